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
// Three environment variables pick part of the table (all rows and lines without them):
//   KERMIT_BENCH_ROWS   rows whose label contains one of these comma-separated words
//   KERMIT_BENCH_LINES  lines whose title contains one of them ("clean", "50 ms",
//                       "1e-6", "1e-5", "unlimited")
//   KERMIT_BENCH_SEEDS  seeds for the bit-error lines, each run in turn (default 5)
// and KERMIT_BENCH_DEBUG names a file for our engine's debug lines (with times in ms).
// e.g. KERMIT_BENCH_ROWS='w8,C-Kermit -> C-Kermit' KERMIT_BENCH_LINES=clean,1e-5
//      KERMIT_BENCH_SEEDS=5,6,7 bench_kermit 1 0
#include <algorithm>

#include "peer_bench.h"
#include "xfer/kermit.h"

namespace {

// The comma-separated words of an environment variable; none when it is unset or empty.
std::vector<std::string> env_words(const char* name) {
    std::vector<std::string> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    std::string s = v;
    for (std::size_t at = 0; at <= s.size();) {
        std::size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        if (comma > at) out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// True when no words are given or the text contains one of them.
bool picked(const std::vector<std::string>& words, const std::string& text) {
    if (words.empty()) return true;
    for (const auto& w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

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
        std::FILE* log = nullptr;
        if (const char* path = std::getenv("KERMIT_BENCH_DEBUG")) log = std::fopen(path, "a");
        if (log) {
            cfg.set.debug = true;
            x.io.debug = [log, &x](const char* text) {
                std::fprintf(log, "%10.1f %s\n", static_cast<double>(x.io.line->clock()) / 10, text);
            };
        }
        KermitEngine e(x, cfg);
        int rc = sending ? e.send_command("src.bin") : e.receive_command("in/*.*=");
        if (log) {
            x.io.debug = nullptr;
            std::fclose(log);
        }
        return rc;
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
    const std::vector<std::string> row_words = env_words("KERMIT_BENCH_ROWS");
    std::vector<std::size_t> kept;
    std::vector<BenchRow> chosen;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (picked(row_words, rows[i].label)) {
            kept.push_back(i);
            chosen.push_back(rows[i]);
        }
    if (chosen.empty()) return;
    std::vector<double> got = run_rows(title, line_args, bytes, capacity, chosen);
    std::vector<double> bps(rows.size(), 0);
    for (std::size_t k = 0; k < kept.size(); ++k) bps[kept[k]] = got[k];
    print_ratio("ostterm/C-Kermit sending, defaults", bps[1], bps[0]);
    print_ratio("ostterm/C-Kermit sending, 1024 w8 min", bps[3], bps[0]);
    print_ratio("ostterm/C-Kermit receiving, 1024 w8 min", bps[6], bps[0]);
}

// run_table on the lines picked, a bit-error line once for each seed asked for.
void run_picked(const char* title, const std::vector<std::string>& line_args, std::size_t bytes, double capacity) {
    if (!picked(env_words("KERMIT_BENCH_LINES"), title)) return;
    const std::vector<std::string> seeds = env_words("KERMIT_BENCH_SEEDS");
    auto seed_at = std::find(line_args.begin(), line_args.end(), std::string("--seed"));
    if (seeds.empty() || seed_at == line_args.end() || seed_at + 1 == line_args.end()) {
        run_table(title, line_args, bytes, capacity);
        return;
    }
    for (const auto& seed : seeds) {
        std::vector<std::string> args = line_args;
        args[static_cast<std::size_t>(seed_at - line_args.begin()) + 1] = seed;
        std::string t = std::string(title) + ", seed " + seed;
        run_table(t.c_str(), args, bytes, capacity);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, "bench_kermit", "command -v kermit && command -v gkermit",
                      [](double slow_mb, double fast_mb) { run_lines(run_picked, slow_mb, fast_mb); });
}
