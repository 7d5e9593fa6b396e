// ZMODEM throughput next to lrzsz on the same simulated line in one run: ours -> rz,
// sz -> rz and sz -> ours, with a 1 MB file at 115200 bit/s on a clean line, with 50 ms
// latency and with bit errors of 1e-6 and 1e-5 (the same seeds for every row), and a
// 20 MB file on an unlimited line. Efficiency is bytes per second over the line's
// capacity (rate/10 bytes per second); each row moves random bytes and checks them.
//   bench_zmodem [megabytes-at-115200 [megabytes-unlimited]]   (default 1 and 20)
#include "peer_bench.h"
#include "xfer/zmodem.h"

namespace {

void run_table(const char* title, const std::vector<std::string>& line_args, std::size_t bytes, double capacity) {
    const std::string rz = shimmed("sh -c 'mkdir -p in && cd in && exec rz -q -y'");
    std::vector<BenchRow> rows = {
        {"ostterm -> rz", rz, [](Xfer& x) { return ZmEngine(x).send_command("src.bin"); }, "",
         g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"sz      -> rz", rz, nullptr, shimmed("sz -q src.bin"), g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"sz      -> ostterm", shimmed("sz -q src.bin"), [](Xfer& x) { return ZmEngine(x).receive_command("in/*.*"); },
         "", g_dir / "far/src.bin", g_dir / "near/in/src.bin"},
    };
    std::vector<double> bps = run_rows(title, line_args, bytes, capacity, rows);
    print_ratio("ostterm/sz sending", bps[0], bps[1]);
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, "bench_zmodem", "command -v sz && command -v rz",
                      [](double slow_mb, double fast_mb) { run_lines(run_table, slow_mb, fast_mb); });
}
