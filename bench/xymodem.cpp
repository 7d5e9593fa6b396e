// XMODEM-1K and YMODEM throughput next to lrzsz on the same simulated line in the
// same run: a 1 MB file at 115200 bit/s (efficiency = bytes per second / line
// capacity, where 8N1 carries rate/10 bytes per second) and a 20 MB file on an
// unlimited line (MB/s). Each row moves a file of random bytes and checks it.
// lrzsz runs with the interop tests' tcdrain shim (5 ms after each tcdrain, without
// which it loses its last bytes on a pseudo-terminal); at 115200 bit/s that is small
// next to a block's 90 ms, on the unlimited line it slows lrzsz's own sender.
// The default sizes take several minutes (the 115200 rows are line-bound).
//   bench_xymodem [megabytes-at-115200 [megabytes-unlimited]]   (default 1 and 20)
#include "peer_bench.h"
#include "xfer/xymodem.h"

namespace {

void run_table(const char* title, const std::vector<std::string>& line_args, std::size_t bytes, double capacity) {
    const std::string rb = shimmed("sh -c 'mkdir -p in && cd in && exec rb -q -t 100'");
    std::vector<BenchRow> rows = {
        {"XMODEM-1K  ostterm -> rx -c", shimmed("rx -q -c -t 100 out.bin"),
         [](Xfer& x) { return XyEngine(x).send_command("src.bin", 0); }, "", g_dir / "near/src.bin", g_dir / "far/out.bin"},
        {"XMODEM-1K  sx -k   -> rx -c", shimmed("rx -q -c -t 100 out.bin"), nullptr, shimmed("sx -q -k src.bin"),
         g_dir / "near/src.bin", g_dir / "far/out.bin"},
        {"XMODEM-1K  sx -k   -> ostterm", shimmed("sx -q -k src.bin"),
         [](Xfer& x) { return XyEngine(x).receive_command("out.bin", 0); }, "", g_dir / "far/src.bin", g_dir / "near/out.bin"},
        {"YMODEM     ostterm -> rb", rb, [](Xfer& x) { return XyEngine(x).send_command("src.bin", XY_BATCH); }, "",
         g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"YMODEM     sb -k   -> rb", rb, nullptr, shimmed("sb -q -k src.bin"), g_dir / "near/src.bin",
         g_dir / "far/in/src.bin"},
        {"YMODEM     sb -k   -> ostterm", shimmed("sb -q -k src.bin"),
         [](Xfer& x) { return XyEngine(x).receive_command("in/*.*", XY_BATCH); }, "", g_dir / "far/src.bin",
         g_dir / "near/in/src.bin"},
        {"YMODEM-G   sb      -> ostterm", shimmed("sb -q src.bin"),
         [](Xfer& x) { return XyEngine(x).receive_command("in/*.*", XY_BATCH | XY_STREAM); }, "", g_dir / "far/src.bin",
         g_dir / "near/in/src.bin"},
    };
    // XMODEM may add padding: the first `bytes` bytes are compared.
    std::vector<double> bps = run_rows(title, line_args, bytes, capacity, rows, true);
    print_ratio("XMODEM-1K ostterm/lrzsz sending", bps[0], bps[1]);
    print_ratio("YMODEM    ostterm/lrzsz sending", bps[3], bps[4]);
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, "bench_xymodem", "command -v sx && command -v rb",
                      [](double slow_mb, double fast_mb) { run_lines(run_table, slow_mb, fast_mb, false); });
}
