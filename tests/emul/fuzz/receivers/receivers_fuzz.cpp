// libFuzzer harness for the receivers that do not use the ANSI parser: any byte stream,
// fed in pieces, with the emulation picked by the first byte, drawn either on a checking
// host or on the real screen layer (console mode, no terminal). The model and the screen
// layer's cursor must stay in bounds, and a label line written to the status line is
// never longer than the width.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emul/emulator.h"
#include "runtime/screenbuf.h"

namespace {

struct CheckingHost : ost::EmulHost {
    long calls = 0;
    bool in_status = false;
    int status_chars = 0;
    const ost::Emulator* emu = nullptr;
    void screenctl(int row, int col) override {
        ++calls;
        if (row != -1) return;
        if (col == 130 || col == 54) {
            in_status = true;
            status_chars = 0;
        } else if (col == 129) {
            in_status = false;
        }
    }
    void putscreen(uint8_t) override {
        ++calls;
        // Wyse label lines; the generic emulation's status text is the remote side's own.
        if (in_status && &emu->current() == &ost::descriptor(ost::Emul::Wyse60) &&
            ++status_chars > emu->model().width - 1)
            __builtin_trap();
    }
    int send_key(int) override { return 0; }
    bool capture_open() override { return true; }
    void capture_write(const char*, std::size_t n) override { calls += static_cast<long>(n); }
};

// The real screen layer behind the emulation.
struct ScreenHost : ost::EmulHost {
    ost::Screen s;
    ScreenHost() {
        s.sink = [](const char*, std::size_t) {};
        s.configure(ost::SCR_CONSOLE, ost::Screen::Render::Plain, false, 25, 80);
        s.console_start(true);
        s.init_defaults(false, false);
    }
    void screenctl(int row, int col) override { s.screenctl(row, col); }
    void putscreen(uint8_t ch) override { s.putscreen(ch, false); }
    void putscreenraw(uint8_t ch) override { s.putscreen(ch, false); }
    void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n) override {
        s.putchar_unicode(ch, raw, n, false);
    }
    int screenquery(int kind) override { return s.screenquery(kind); }
    int text_rows() override { return s.rows(); }
    int text_columns() override { return s.columns(); }
    void backspace_erase(bool write_space) override { s.backspace_erase(write_space); }
    int send_key(int) override { return 0; }
    bool capture_open() override { return true; }
    void capture_write(const char*, std::size_t) override {}
    void check() const {
        if (s.cursor_row() < 1 || s.cursor_row() > ost::Screen::kMaxRows || s.cursor_col() < 1 ||
            s.cursor_col() > s.columns() || s.columns() > ost::Screen::kMaxCols)
            __builtin_trap();
    }
};

void check(const ost::Emulator& e) {
    const ost::ScreenModel& m = e.model();
    if (m.row < 1 || m.row > m.height || m.col < 1 || m.col > m.width || m.height > ost::kModelRows ||
        m.width > ost::kModelCols || m.top < 1 || m.bottom > m.height || m.top > m.bottom)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const ost::Emul kinds[] = {ost::Emul::Wyse60, ost::Emul::Ostgen, ost::Emul::Tty,
                                      ost::Emul::Native, ost::Emul::Skimwire};
    CheckingHost checking;
    ScreenHost* screen = (data[0] & 0x40) ? new ScreenHost : nullptr;
    ost::EmulHost& host = screen ? static_cast<ost::EmulHost&>(*screen) : checking;
    ost::Emulator e(host);
    checking.emu = &e;
    e.choose(kinds[(data[0] & 7) % 5]);
    if (data[0] & 0x08) e.emset_getmode("all");
    if (data[0] & 0x10) e.emset_getmode("text");
    if (data[0] & 0x20) e.set_readback(true);
    if (data[1] & 0x80) e.set_charset(ost::Charset::Utf8);  // far end's text decoded from UTF-8
    std::size_t chunk = 1 + (data[1] & 31);
    data += 2;
    size -= 2;
    while (size > 0) {
        std::size_t n = size < chunk ? size : chunk;
        e.receiveblock(data, n);
        check(e);
        if (screen) screen->check();
        data += n;
        size -= n;
    }
    e.talkcontrol(5);
    e.talkcontrol(6);
    e.talkcontrol(0);
    check(e);
    if (screen) screen->check();
    delete screen;
    return 0;
}
