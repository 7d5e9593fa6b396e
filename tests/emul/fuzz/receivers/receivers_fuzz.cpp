// libFuzzer harness for the receivers that do not use the ANSI parser: any byte stream,
// fed in pieces, with the emulation picked by the first byte. The model must stay in
// bounds, and a label line written to the status line is never longer than the width.
#include <cstddef>
#include <cstdint>

#include "emul/emulator.h"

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
        if (in_status && ++status_chars > emu->model().width - 1) __builtin_trap();
    }
    int send_key(int) override { return 0; }
    bool capture_open() override { return true; }
    void capture_write(const char*, std::size_t n) override { calls += static_cast<long>(n); }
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
    CheckingHost host;
    ost::Emulator e(host);
    host.emu = &e;
    e.choose(kinds[(data[0] & 7) % 5]);
    if (data[0] & 0x08) e.emset_getmode("all");
    if (data[0] & 0x10) e.emset_getmode("text");
    if (data[0] & 0x20) e.set_readback(true);
    std::size_t chunk = 1 + (data[1] & 31);
    data += 2;
    size -= 2;
    while (size > 0) {
        std::size_t n = size < chunk ? size : chunk;
        e.receiveblock(data, n);
        check(e);
        data += n;
        size -= n;
    }
    e.talkcontrol(5);
    e.talkcontrol(6);
    e.talkcontrol(0);
    check(e);
    return 0;
}
