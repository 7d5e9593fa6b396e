// Feeds arbitrary bytes, as the far end's side of the line, to the Kermit packet
// reader and decoder, the send-init parser, and the receive and GET state tables
// (file opening, writing, text display), and the sender's windowed data phase (the
// answers to its packets). The first byte picks the variant; the
// line's clock moves by each wait's limit once the input runs out, so time-outs and
// retries cost nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "runtime/errors.h"
#include "xfer/kermit.h"
#include "../../common/fuzz_feed.h"

namespace {

using ost::fuzz::FeedLine;
using ost::fuzz::NoKeys;

std::filesystem::path g_dir;

void reader_and_decoder(const uint8_t* data, std::size_t size, int variant) {
    ost::KermitReader rd;
    rd.check = 1 + variant % 3;
    rd.seven = variant & 4;
    rd.fallback1 = variant & 8;
    rd.maxlen = (variant & 16) ? 1024 : 94;
    ost::KermitCodec c;
    c.qbin = (variant & 32) ? '&' : 0;
    c.rept = (variant & 64) ? '~' : 0;
    static uint8_t out[ost::kKermitDecodeMax];
    for (std::size_t i = 0; i < size; ++i) {
        if (rd.feed(data[i]) != ost::KermitReader::Packet) continue;
        if (rd.length < 0 || rd.length > ost::kKermitMaxData + 3) __builtin_trap();
        long n = ost::kermit_decode(c, rd.data(), static_cast<std::size_t>(rd.length), out, sizeof out);
        if (n > static_cast<long>(sizeof out)) __builtin_trap();
    }
    long n = ost::kermit_decode(c, data, size < 2048 ? size : 2048, out, sizeof out);
    if (n > static_cast<long>(sizeof out)) __builtin_trap();
    ost::KermitParams p = ost::kermit_parse_params(data, size < 40 ? size : 40);
    if (p.maxl < 10 || p.maxl > 94 || p.time < 1 || p.npad < 0 || (p.maxlx != 0 && p.maxlx < 10)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ost-kfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::filesystem::current_path(g_dir);
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int variant = data[0];
    ++data;
    --size;
    reader_and_decoder(data, size, variant);

    std::filesystem::create_directory("in");
    FeedLine line(data, size);
    NoKeys keys;
    ost::XferIo io;
    io.line = &line;
    io.console = &keys;
    io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
        return ost::open_file(out, path, mode, dflt, flags);
    };
    io.opened_name = [] { return ost::last_opened_path(); };
    io.settings.show_messages = (variant & 1) != 0;
    io.message = [](int, const char*) {};
    {
        ost::KermitConfig cfg;
        cfg.set.retries = 4;
        cfg.set.packetsize = (variant & 2) ? 1024 : 94;
        cfg.set.window = (variant & 64) ? 8 : 1;
        ost::Xfer x(io);
        ost::KermitEngine e(x, cfg, ost::KermitLine{(variant & 4) != 0, (variant & 8) != 0});
        if (variant & 128) {
            std::FILE* f = std::fopen("out.bin", "wb");
            for (int i = 0; f && i < 3000; ++i) std::fputc(i * 7, f);
            if (f) std::fclose(f);
            e.send_command("out.bin");
        } else switch ((variant >> 4) % 4) {
        case 0: e.receive_command("in/*.*="); break;
        case 1: e.receive_command("/append"); break;
        case 2: e.get_command("x.bin"); break;
        default: e.server_command('D', "*"); break;
        }
    }
    // Whatever was received stays inside the working folder; start the next input
    // with it empty.
    for (const auto& entry : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove_all(entry.path());
    return 0;
}
