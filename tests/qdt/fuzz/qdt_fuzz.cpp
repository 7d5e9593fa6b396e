// Feeds arbitrary bytes to the QDT receive path. The first byte picks the
// variant: the receive machine with frame check and run expansion behind each
// quoting mode; the description decoders (element form, and the fixed layout
// with the option words of its text); or a serving engine on a scratch root
// reading the bytes as its line, after which nothing may exist outside the root.
// The line's clock moves by each wait's limit once the input runs out.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "qdt/qdt_session.h"
#include "../../common/fuzz_feed.h"

namespace {

using ost::fuzz::FeedLine;
using ost::fuzz::NoKeys;

std::filesystem::path g_dir;

void receive_path(const uint8_t* data, std::size_t size, ost::qdt::Quote mode) {
    using namespace ost::qdt;
    Receiver rx;
    rx.init(4096);
    Quoter q(mode);
    std::vector<uint8_t> out(4096);
    for (std::size_t i = 0; i < size; ++i) {
        const int v = q.decode(data[i]);
        if (v < 0) continue;
        if (!rx.feed(static_cast<uint8_t>(v))) continue;
        if (rx.stored() > 4096) __builtin_trap();
        const FrameInfo f = check_frame(rx.packet(), rx.stored(), 4096);
        if (f.good) {
            const long n = expand_runs(rx.packet(), f.data_len, rx.markers(), out.data(), out.size());
            if (n > static_cast<long>(out.size())) __builtin_trap();
        }
        rx.restart();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ost-qdtfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::filesystem::create_directory(g_dir / "root");
    std::filesystem::current_path(g_dir / "root");
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int variant = data[0] % 6;
    ++data;
    --size;
    using namespace ost::qdt;
    switch (variant) {
    case 0: receive_path(data, size, Quote::None); break;
    case 1: receive_path(data, size, Quote::Strip); break;
    case 2: receive_path(data, size, Quote::Xnet); break;
    case 3: {
        Desc d;
        decode_desc(data, size, &d);
        if (d.spec.size() > 500 || d.sname.size() > 50) __builtin_trap();
        break;
    }
    case 5: {
        Desc d;
        decode_fixed(data, size, &d);
        if (d.options.size() > 83 || d.spec.size() > 83) __builtin_trap();
        std::vector<uint8_t> again;
        if (d.size <= 0xFFFFFFFELL) encode_fixed(d, false, (size & 1) != 0, &again);
        break;
    }
    default: {
        FeedLine line(data, size);
        NoKeys keys;
        ost::XferIo io;
        io.line = &line;
        io.console = &keys;
        io.settings.show_messages = false;
        {
            ost::Xfer x(io);
            Engine server;
            server.root = (g_dir / "root").string();
            server.wait_forever = false;
            server.serve(x);
        }
        // Nothing outside the root; start the next input with it empty.
        for (const auto& e : std::filesystem::directory_iterator(g_dir))
            if (e.path().filename() != "root") __builtin_trap();
        for (const auto& e : std::filesystem::directory_iterator(g_dir / "root")) std::filesystem::remove_all(e.path());
        break;
    }
    }
    return 0;
}
