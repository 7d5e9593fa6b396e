// Kermit throughput next to C-Kermit and gkermit on the same simulated line in one run:
// ours -> C-Kermit and C-Kermit -> ours at our defaults, with PACKETSIZE 1024, and with
// PACKETSIZE 1024 + WINDOW 8 + PREFIXING MINIMAL; gkermit both ways; and C-Kermit ->
// C-Kermit (window 30, 4000-byte packets, cautious prefixing) as the yardstick. A 1 MB
// file at 115200 bit/s on a clean line, with 50 ms latency and with bit errors of 1e-6
// and 1e-5 (the same seeds for every row), and a 20 MB file on an unlimited line.
// Efficiency is bytes per second over the line's capacity (rate/10 bytes per second);
// each row moves random bytes and checks them. The ratios are ours over C-Kermit ->
// C-Kermit. The default sizes take most of an hour: a stop-and-wait row at 50 ms moves
// 94-byte packets at about nine a second. `bench_kermit 0.1 2` gives a rough picture in
// a few minutes (start-up then weighs more).
//   bench_kermit [megabytes-at-115200 [megabytes-unlimited]]   (default 1 and 20)
// BENCH_ROWS, BENCH_LINES and BENCH_SEEDS pick rows, lines and bit-error seeds (see
// peer_bench.h), and BENCH_DEBUG prints our engine's debug lines with their times, e.g.
//   BENCH_ROWS='w8,C-Kermit -> C-Kermit' BENCH_LINES=clean,1e-5 BENCH_SEEDS=5,6,7 bench_kermit 1 0
#include "peer_bench.h"
#include "xfer/kermit.h"

namespace {

struct Setup {
    int packetsize, window;
    bool minimal;
};
const Setup kDefaults{94, 1, false}, kLong{1024, 1, false}, kBest{1024, 8, true};

std::function<int(Xfer&)> ours(Setup s, bool sending) {
    return [s, sending](Xfer& x) {
        KermitConfig cfg;
        cfg.set.packetsize = s.packetsize;
        cfg.set.window = s.window;
        cfg.set.minimal = s.minimal;
        cfg.set.debug = std::getenv("BENCH_DEBUG") != nullptr;   // the lines go to the bench's log
        KermitEngine e(x, cfg);
        return sending ? e.send_command("src.bin") : e.receive_command("in/*.*=");
    };
}

void run_table(const char* title, const std::vector<std::string>& line_args, std::size_t bytes, double capacity) {
    const std::string ck = "kermit -Y -q -i -v 30 -e 4000";
    // Without the tcdrain shim: the Kermit programs do not need it, and its pause after
    // each packet would slow every stop-and-wait row by a third.
    const std::string ck_r = "sh -c 'mkdir -p in && cd in && exec " + ck + " -r'";
    const std::string ck_s = ck + " -s src.bin";
    const std::string gk_r = "sh -c 'mkdir -p in && cd in && exec gkermit -q -P -i -r'";
    const std::string gk_s = "gkermit -q -P -i -s src.bin";
    const std::string ck_near =
        "kermit -Y -q -C \"set line {line}, set speed 115200, set carrier-watch off, set flow none, "
        "set protocol kermit {} {}, set exit hangup off, set window 30, set receive packet-length 4000, "
        "set prefixing cautious, send src.bin, quit\"";
    const fs::path near_src = g_dir / "near/src.bin", far_src = g_dir / "far/src.bin";
    const fs::path far_in = g_dir / "far/in/src.bin";
    std::vector<BenchRow> rows = {
        {"C-Kermit -> C-Kermit", ck_r, nullptr, ck_near, near_src, far_in},
        {"ostterm  -> C-Kermit (defaults)", ck_r, ours(kDefaults, true), "", near_src, far_in},
        {"ostterm  -> C-Kermit (1024)", ck_r, ours(kLong, true), "", near_src, far_in},
        {"ostterm  -> C-Kermit (1024 w8 min)", ck_r, ours(kBest, true), "", near_src, far_in},
        {"C-Kermit -> ostterm (defaults)", ck_s, ours(kDefaults, false), "", far_src, g_dir / "near/in/SRC.BIN"},
        {"C-Kermit -> ostterm (1024)", ck_s, ours(kLong, false), "", far_src, g_dir / "near/in/SRC.BIN"},
        {"C-Kermit -> ostterm (1024 w8 min)", ck_s, ours(kBest, false), "", far_src, g_dir / "near/in/SRC.BIN"},
        {"ostterm  -> gkermit (1024)", gk_r, ours(kLong, true), "", near_src, far_in},
        {"gkermit  -> ostterm (1024)", gk_s, ours(kLong, false), "", far_src, g_dir / "near/in/src.bin"},
    };
    std::vector<double> bps = run_rows(title, line_args, bytes, capacity, rows);
    print_ratio("ostterm/C-Kermit sending, defaults", bps[1], bps[0]);
    print_ratio("ostterm/C-Kermit sending, 1024 w8 min", bps[3], bps[0]);
    print_ratio("ostterm/C-Kermit receiving, 1024 w8 min", bps[6], bps[0]);
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, "bench_kermit", "command -v kermit && command -v gkermit",
                      [](double slow_mb, double fast_mb) { run_lines(run_table, slow_mb, fast_mb); });
}
