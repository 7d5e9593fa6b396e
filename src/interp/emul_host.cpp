#include "interp/emul_host.h"

#include "comm/access.h"
#include "interp/files.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "interp/program.h"
#include "interp/session.h"
#include "platform/pathio.h"
#include "platform/term.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"

namespace ost {

namespace {

class ProgramHost final : public EmulHost {
public:
    explicit ProgramHost(Ostterm& o) : o_(o) {}

    void screenctl(int row, int col) override { ost::screenctl(row, col); }
    void putscreen(uint8_t ch) override { ost::putscreen(ch); }
    void putscreen_run(const uint8_t* b, std::size_t n) override { ost::putscreen_run(b, n); }
    void putscreenraw(uint8_t ch) override { ost::putscreenraw(ch); }
    void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n) override {
        ost::putchar_unicode(ch, raw, n);
    }
    void beep() override { ost::beep(); }
    int supportscode(int code) override { return ost::supportscode(code); }
    int screenquery(int kind) override { return ost::screenquery(kind); }
    int text_rows() override { return screen_rows(); }
    int text_columns() override { return screen_columns(); }
    void screennewline() override { ost::screennewline(0); }
    void backspace_erase(bool write_space) override { ost::backspace_erase(write_space); }
    void set_deferred_flush(bool on) override { screen_batch(on); }
    void flush_output() override { screen_flush_frame(); }
    void restore_default_colours() override {
        foreground_default();
        background_default();
    }
    bool colour_enabled() override { return screen_options().colour_enabled; }
    // SRM set means the terminal does not echo: full duplex.
    bool duplex_full() override { return o_.session.duplex == 0; }
    void set_duplex_full(bool full) override { o_.session.duplex = full ? 0 : 1; }
    void setting_changed() override { mark_status(o_, ST_EMULATION); }
    // What the emulation sends (keys and its answers to the host) goes through the key
    // translations first, as a typed key does.
    int send_key(int key) override {
        const std::string text = translation_of(o_, key);
        if (!text.empty()) {
            for (char c : text) {
                if (int rc = o_.link.send_byte(static_cast<unsigned char>(c))) return rc;
            }
            return 0;
        }
        return key >= 0 && key < 256 ? o_.link.send_byte(key) : 0;
    }
    int define_key(int key, const char* text, std::size_t n) override {
        // The old translation goes only when the new one fits.
        const int rc = o_.keys.replace(key, text, static_cast<int>(n));
        mark_status(o_, ST_KEYS);
        return rc;
    }
    void clear_keys() override {
        o_.keys.clear();
        mark_status(o_, ST_KEYS);
    }
    int run_key_file(const char* type) override {
        char path[kLibPathMax + 1];
        const int rc = lib_search(path, "keys", type, 0);
        if (rc != 0) return rc;
        // Quietly and to its end: no trace, no messages, and an interrupt key waits until
        // the keys are all defined.
        return run_go_file_now(o_, path, 0, 0, false);
    }
    void discard_pending_keys() override { discard_typeahead(); }
    bool capture_open() override {
        const FileState& f = o_.files;
        return f.get_open && f.copying && f.get != nullptr;
    }
    void capture_write(const char* s, std::size_t n) override {
        write_get_block(o_, s, static_cast<int>(n));
    }
    std::string readable(uint8_t ch) override { return ost::readable(o_, ch, false); }

private:
    Ostterm& o_;
};

}  // namespace

std::unique_ptr<EmulHost> make_program_host(Ostterm& o) { return std::make_unique<ProgramHost>(o); }

// At start-up the emulation is tty, chosen through the same steps as EMULATE: it draws
// nothing, so the start-up screen stays as the console layer left it. A UTF-8 locale
// makes utf-8 the far end's character set where the emulation's own is not cp437; a
// "Charset" line in the user's configuration file names one for every emulation.
void init_emulation(Ostterm& o) {
    Emulator& e = o.emulator();
    e.set_terminal_utf8(platform::locale_utf8());
    std::string value;
    const std::string user = platform::user_config_file();
    if (!user.empty() && platform::config_lookup(user, "Charset", value)) {
        const int c = match_word(kCharsetNames, value.c_str());
        if (c >= 0) e.set_preferred_charset(c);
        else printmsg(2, "Charset \"%s\" in %s is not utf-8, cp437, latin-1 or ascii", value.c_str(), user.c_str());
    }
    e.choose(Emul::Tty);
}

}  // namespace ost
