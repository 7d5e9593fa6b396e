// libFuzzer harness for the telnet engine: server bytes in arbitrary pieces never give
// more data than came in, and whatever the negotiation did, data we encode comes back
// unchanged through an engine in the same modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/telnet.h"

namespace {

struct Sink : ost::TelnetSink {
    std::string got, replies;
    void data(const unsigned char* b, std::size_t n) override { got.append(reinterpret_cast<const char*>(b), n); }
    void reply(const unsigned char* b, std::size_t n) override { replies.append(reinterpret_cast<const char*>(b), n); }
    void modem_state(int bits) override {
        if (bits < 0 || bits > 255) std::abort();
    }
    void line_state(int bits) override {
        if (bits < 0 || bits > 255) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ost::Telnet t;
    t.start((data[0] & 1) != 0);
    const std::size_t piece = 1 + data[1] % 17;
    Sink sink;
    for (std::size_t at = 2; at < size; at += piece) {
        std::size_t n = size - at < piece ? size - at : piece;
        t.receive(data + at, n, sink);
    }
    if (sink.got.size() > size) std::abort();
    if (sink.replies.size() > 3 * size) std::abort();

    // Round trip of the input as data, in the modes the negotiation left.
    std::string wire(2 * size + 2, '\0');
    std::size_t used = 0;
    std::size_t n = t.encode(data, size, reinterpret_cast<unsigned char*>(wire.data()), wire.size(), &used);
    if (used != size) std::abort();
    ost::Telnet peer;
    peer.start(false);
    if (!t.binary_out()) {
        Sink s;
        const unsigned char refuse[] = {ost::telnet::IAC, ost::telnet::WONT, ost::telnet::OPT_BINARY};
        peer.receive(refuse, sizeof refuse, s);
    }
    Sink back;
    peer.receive(reinterpret_cast<const unsigned char*>(wire.data()), n, back);
    if (back.got != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
}
