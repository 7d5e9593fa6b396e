#include "interp/emul_host.h"

#include "comm/access.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"

namespace ost {

namespace {

class ProgramHost final : public EmulHost {
public:
    void screenctl(int row, int col) override { ost::screenctl(row, col); }
    void putscreen(uint8_t ch) override { ost::putscreen(ch); }
    void putscreen_run(const uint8_t* b, std::size_t n) override { ost::putscreen_run(b, n); }
    void putscreenraw(uint8_t ch) override { ost::putscreenraw(ch); }
    void beep() override { ost::beep(); }
    int supportscode(int code) override { return ost::supportscode(code); }
    int screenquery(int kind) override { return ost::screenquery(kind); }
    int text_rows() override { return screen_rows(); }
    int text_columns() override { return screen_columns(); }
    void screennewline() override { ost::screennewline(0); }
    void backspace_erase(bool write_space) override { ost::backspace_erase(write_space); }
    void set_deferred_flush(bool on) override { screen_batch(on); }
    void flush_output() override { screen_flush_frame(); }
    void output_mode(int kind) override {
        if (auto& f = emul_services().output_mode) f(kind);
    }
    void restore_default_colours() override {
        foreground_default();
        background_default();
    }
    bool colour_enabled() override { return screen_options().colour_enabled; }
    bool display_on() override {
        auto& f = screen_hooks().display_on;
        return f ? f() : true;
    }
    bool duplex_full() override {
        auto& f = emul_services().duplex_full;
        return f ? f() : true;
    }
    void set_duplex_full(bool on) override {
        if (auto& f = emul_services().set_duplex_full) f(on);
    }
    void setting_changed() override {
        if (auto& f = emul_services().setting_changed) f();
    }
    int send_key(int key) override {
        if (auto& f = emul_services().send_key) return f(key);
        return key >= 0 && key < 256 ? send_byte(key) : 0;
    }
    int define_key(int key, const char* text, std::size_t n) override {
        auto& f = emul_services().define_key;
        return f ? f(key, text, n) : 0;
    }
    void clear_keys() override {
        if (auto& f = emul_services().clear_keys) f();
    }
    int run_key_file(const char* type) override {
        char path[kLibPathMax + 1];
        int rc = lib_search(path, "keys", type, 0);

        if (rc != 0) return rc;
        auto& f = emul_services().run_go_file;
        return f ? f(path) : run_go_file_now(path, 0, -1, true);  // quietly, as a go file
    }
    void discard_pending_keys() override {
        if (auto& f = emul_services().discard_pending_keys) f();
    }
    bool capture_open() override {
        auto& f = emul_services().capture_open;
        return f ? f() : false;
    }
    void capture_write(const char* s, std::size_t n) override {
        if (auto& f = emul_services().capture_write) f(s, n);
    }
    std::string readable(uint8_t ch) override {
        auto& f = emul_services().readable;
        return f ? f(ch) : EmulHost::readable(ch);
    }
};

}  // namespace

EmulServices& emul_services() {
    static EmulServices services;
    return services;
}

Emulator& emulator() {
    static ProgramHost host;
    static Emulator emu(host);
    return emu;
}

// At start-up the emulation is tty, chosen through the same steps as EMULATE: it draws
// nothing, so the start-up screen stays as the console layer left it.
void init_emulation() { emulator().choose(Emul::Tty); }

}  // namespace ost
