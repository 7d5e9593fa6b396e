// Feeds arbitrary bytes, as the far end's side of the line, to the XMODEM/YMODEM
// receiver (block receiver, batch header parser, received-name conversion and file
// writing), and the batch header parser on its own. The first byte picks the
// variant; the line's clock moves by each wait's limit once the input runs out,
// so time-outs and retries cost nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "runtime/errors.h"
#include "xfer/xymodem.h"
#include "../../common/fuzz_feed.h"

namespace {

using ost::fuzz::FeedLine;
using ost::fuzz::NoKeys;

struct Variant {
    uint32_t flags;
    bool xcrc, image;
    const char* args;
};
const Variant kVariants[] = {
    {0, false, false, "got.bin"},     {0, true, true, "got.bin"},
    {ost::XY_STREAM, true, false, "got.bin"}, {ost::XY_BATCH, true, false, ""},
    {ost::XY_BATCH, true, true, "in/*.*"},    {ost::XY_BATCH | ost::XY_STREAM, true, false, ""},
};

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ost-xyfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::filesystem::current_path(g_dir);
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Variant& v = kVariants[data[0] % std::size(kVariants)];
    ++data;
    --size;

    ost::YHeaderInfo h = ost::parse_yheader(data, size < 1024 ? size : 1024);
    if (std::strlen(h.name) >= sizeof h.name) __builtin_trap();
    if (h.end_of_batch != (h.name[0] == 0)) __builtin_trap();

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
    io.settings.show_messages = false;
    io.settings.xcrc = v.xcrc;
    io.settings.image = v.image;
    io.settings.retries = 4;
    {
        ost::Xfer x(io);
        ost::XyEngine e(x);
        e.receive_command(v.args, v.flags);
    }
    // Whatever was received stays inside the working folder; start the next input
    // with it empty.
    for (const auto& entry : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove_all(entry.path());
    return 0;
}
