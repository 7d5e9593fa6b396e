// Feeds arbitrary bytes to the ZMODEM readers and receiver, as the far end's side of
// the line. The first byte picks the variant: the header reader, the subpacket
// reader with either CRC, the file information parser, or the whole receiver (plain,
// with RECOVERY, and as started from talk mode). Once the input runs out the
// line's clock moves by each wait's limit, so time-outs and retries cost nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "runtime/errors.h"
#include "xfer/zmodem.h"
#include "../../../common/fuzz_feed.h"

namespace {

using ost::fuzz::FeedLine;
using ost::fuzz::NoKeys;

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ost-zmfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::filesystem::current_path(g_dir);
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int variant = data[0] % 7;
    ++data;
    --size;
    FeedLine line(data, size);
    NoKeys keys;
    ost::XferIo io;
    io.line = &line;
    io.console = &keys;
    io.settings.show_messages = false;
    io.settings.retries = 4;
    io.settings.timeout = 10000;
    ost::Xfer x(io);
    x.ftx.retrylimit = 4;
    {
        ost::ZmEngine e(x);
        switch (variant) {
        case 0:
            for (int i = 0; i < 8; ++i) e.ReadHeader();
            break;
        case 1:
        case 2: {
            uint8_t buf[1100];
            for (int i = 0; i < 8; ++i) {
                int len = -1;
                int r = e.read_subpacket(buf, &len, variant == 2);
                if (len < 0 || len > 1024) __builtin_trap();
                if (r >= 0 && (r < ost::ZCRCE || r > ost::ZCRCW)) __builtin_trap();
            }
            break;
        }
        case 3: {
            ost::ZFileInfo i = ost::parse_zfile_info(data, size);
            if (std::strlen(i.name) >= sizeof i.name) __builtin_trap();
            break;
        }
        case 4: e.receive_command("in/*.*"); break;
        case 5: e.receive_command("/recovery /hash"); break;
        default: e.receive_command("", ost::ZM_AUTOSTART); break;
        }
    }
    // Whatever was received stays inside the working folder; the next input starts
    // with it empty.
    for (const auto& entry : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove_all(entry.path());
    std::filesystem::create_directory(g_dir / "in");
    return 0;
}
