// libFuzzer harness for the ANSI receiver: any byte stream, fed in pieces, with the
// emulation picked by the first byte. The model must stay in bounds whatever arrives.
// The host draws nothing: the receiver's own speed is what is measured.
#include <cstddef>
#include <cstdint>

#include "emul/emulator.h"

namespace {

struct NullHost : ost::EmulHost {
    long calls = 0;
    void screenctl(int, int) override { ++calls; }
    void putscreen(uint8_t) override { ++calls; }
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
    const uint8_t first = data[0];
    static const ost::Emul kinds[] = {ost::Emul::Vt100, ost::Emul::Vt52, ost::Emul::Bbs, ost::Emul::Sco};
    NullHost host;
    ost::Emulator e(host);
    e.choose(kinds[data[0] & 3]);
    if (data[0] & 4) e.emset_getmode("all");
    if (data[0] & 8) e.emset_getmode("printer");
    if (data[1] & 0x80) e.set_charset(ost::Charset::Utf8);  // far end's text decoded from UTF-8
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
    // Entering and leaving talk mode redraws the whole model through the host: a path of
    // its own, taken by one input in sixteen so the receiver itself gets the time.
    if ((first & 0xF0) == 0xF0) {
        e.talkcontrol(5);
        e.talkcontrol(6);
        e.talkcontrol(0);
        check(e);
    }
    return 0;
}
