// What the transfer benchmarks share: a transfer on a fresh linesim line between a peer
// program on the far end (lrzsz, C-Kermit, gkermit) and either our engine on the linked
// port or a peer program on the near end, timed from the far end's start until both ends
// are done; and a table of such rows over one random file, checked and printed with
// their efficiency (header-only; one program each).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

static std::string g_bin;
#define OST_BIN_DIR g_bin
#include "../tests/common/linesim.h"
#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/port_line.h"
#include "xfer/xfer.h"

namespace fs = std::filesystem;
using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {


fs::path g_dir;
bool g_row_failed = false;  // a row that failed makes the program's status 1

class NoKeys : public XferConsole {
public:
    bool interrupt_pending() override { return false; }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
};

// A peer command with the interop tests' tcdrain shim (without it lrzsz loses its last
// bytes on a pseudo-terminal).
inline std::string shimmed(const std::string& cmd) {
    std::string shim = g_bin + "/tcdrain_shim.so";
    std::string pre = fs::exists(shim) ? "env LD_PRELOAD=" + shim + " " : "";
    return pre + cmd;
}

// One transfer on a fresh line. `far` runs on end B (in g_dir/far); `near` is either
// our engine (engine set) or a command on end A (in g_dir/near): "{line}" in it is
// replaced by end A's path, otherwise end A is its standard input and output. Returns
// the seconds from start until both ends are done, or -1; `wire` gets the bytes the
// line carried in its busier direction (linesim's count).
double transfer(const std::vector<std::string>& line_args, const std::string& far,
                const std::function<int(Xfer&)>& engine, const std::string& near,
                unsigned long long* wire = nullptr) {
    fs::path go = g_dir / "go", pidfile = g_dir / "far.pid", stats = g_dir / "wire";
    fs::remove(go);
    fs::remove(pidfile);
    fs::remove(stats);
    std::string cmd = "cd '" + (g_dir / "far").string() + "' && while [ ! -e '" + go.string() +
                      "' ]; do sleep 0.01; done; echo $$ > '" + pidfile.string() + "' && exec " + far +
                      " 2>/dev/null";
    std::vector<std::string> args = line_args;
    args.insert(args.end(), {"--exec", cmd, "--once", "--stats", stats.string()});
    ost::testing::LineSim line(args);
    if (!line.ok()) return -1;
    int rc = 0;
    Clock::time_point start;
    pid_t near_pid = -1;
    Port* p = nullptr;
    LinkState link;
    if (engine) {
        p = portopen(line.a().c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
        if (!p || portstatus(p) != 0) return -1;
        link.set_link(p);
    }
    std::ofstream(go.string()) << "go\n";
    int far_pid = 0;
    for (int i = 0; i < 1000 && !far_pid; ++i) {
        std::ifstream f(pidfile);
        if (!(f >> far_pid)) {
            far_pid = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    start = Clock::now();
    if (engine) {
        PortLine pl(link);
        NoKeys keys;
        XferIo io;
        io.line = &pl;
        io.console = &keys;
        io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
            return open_file(out, path, mode, dflt, flags);
        };
        io.opened_name = [] { return last_opened_path(); };
        io.settings.show_messages = false;
        // BENCH_DEBUG=1: the engine's debug lines on standard error, with the seconds since the start.
        if (std::getenv("BENCH_DEBUG")) {
            io.settings.debug = true;
            io.debug = [start](const char* text) {
                std::fprintf(stderr, "%8.3f %s\n", std::chrono::duration<double>(Clock::now() - start).count(), text);
            };
        }
        io.settings.x1k = true;
        io.settings.xcrc = true;
        Xfer x(io);
        rc = engine(x);
    } else {
        near_pid = fork();
        if (near_pid == 0) {
            std::string cmd = near;
            std::string sh;
            if (std::size_t at = cmd.find("{line}"); at != std::string::npos) {
                cmd.replace(at, 6, line.a());
                sh = "cd '" + (g_dir / "near").string() + "' && exec " + cmd + " </dev/null >/dev/null 2>&1";
            } else {
                sh = "cd '" + (g_dir / "near").string() + "' && exec " + cmd + " <'" + line.a() + "' >'" + line.a() +
                     "' 2>/dev/null";
            }
            execl("/bin/sh", "sh", "-c", sh.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(near_pid, &st, 0);
        rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    auto until = Clock::now() + std::chrono::seconds(30);
    while (far_pid > 0 && kill(far_pid, 0) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (p) {
        link.set_link(nullptr);
        portclose(p);
    }
    line.stop();
    if (wire) {
        *wire = 0;
        std::ifstream in(stats);
        for (std::string l; std::getline(in, l);)
            if (std::size_t at = l.find("bytes="); at != std::string::npos)
                *wire = std::max(*wire, std::stoull(l.substr(at + 6)));
    }
    return rc == 0 ? secs : -1;
}

// The comma-separated words of an environment variable; none when it is unset or empty.
std::vector<std::string> env_words(const char* name) {
    std::vector<std::string> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    const std::string s = v;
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

void clean(const fs::path& d) {
    fs::remove_all(d);
    fs::create_directory(d);
}

// One row of a table: the far end's command, and on the near end our engine or a
// command; the file it reads and the one it should produce.
struct BenchRow {
    std::string label;
    std::string far;
    std::function<int(Xfer&)> engine;
    std::string near;
    fs::path source, result;
};

// Runs every row on a fresh line with the same random file (src.bin on both ends) and
// prints its time and efficiency (bytes per second over capacity, the line's bytes per
// second; 0: MB/s). A result may be longer than the file when `padded` (XMODEM keeps its
// padding): the first bytes must match. Returns each row's bytes per second, 0 failed.
std::vector<double> run_rows(const char* title, const std::vector<std::string>& line_args, std::size_t bytes,
                             double capacity, const std::vector<BenchRow>& rows, bool padded = false) {
    std::vector<uint8_t> data(bytes);
    std::mt19937 r(7);
    for (auto& b : data) b = static_cast<uint8_t>(r());
    clean(g_dir / "near");
    clean(g_dir / "far");
    for (const char* side : {"near", "far"}) {
        std::ofstream f(g_dir / side / "src.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::printf("%s: %zu bytes\n", title, bytes);
    std::vector<double> rates;
    // BENCH_ROWS=word,word runs only the rows whose label holds one (the others count as 0).
    const std::vector<std::string> only = env_words("BENCH_ROWS");
    for (const auto& row : rows) {
        if (!picked(only, row.label)) {
            rates.push_back(0);
            continue;
        }
        fs::create_directories(g_dir / "near/in");
        fs::current_path(g_dir / "near");
        unsigned long long wire = 0;
        double secs = transfer(line_args, row.far, row.engine, row.near, &wire);
        bool ok = secs > 0 && fs::exists(row.result) &&
                  (padded ? fs::file_size(row.result) >= bytes : fs::file_size(row.result) == bytes);
        if (ok) {
            std::ifstream a(row.source, std::ios::binary), b(row.result, std::ios::binary);
            std::vector<char> x(bytes), y(bytes);
            a.read(x.data(), static_cast<std::streamsize>(bytes));
            b.read(y.data(), static_cast<std::streamsize>(bytes));
            ok = x == y;
        }
        fs::remove(row.result);
        if (!ok) {
            std::printf("  %-36s failed\n", row.label.c_str());
            std::fflush(stdout);
            g_row_failed = true;
            rates.push_back(0);
            continue;
        }
        double bps = static_cast<double>(bytes) / secs;
        // The line's bytes over the file's: framing, escapes and what was sent again.
        const double over = bytes > 0 && wire > 0 ? 100.0 * (static_cast<double>(wire) / static_cast<double>(bytes) - 1) : 0;
        if (capacity > 0)
            std::printf("  %-36s %8.2f s  %9.0f B/s  efficiency %5.1f%%  wire %+6.1f%%\n", row.label.c_str(), secs, bps,
                        100 * bps / capacity, over);
        else
            std::printf("  %-36s %8.2f s  %8.2f MB/s  wire %+6.1f%%\n", row.label.c_str(), secs, bps / 1e6, over);
        std::fflush(stdout);
        rates.push_back(bps);
    }
    return rates;
}

// "  ratio <what>: ours/theirs" when both rows worked.
void print_ratio(const char* what, double ours, double theirs) {
    if (ours > 0 && theirs > 0) std::printf("  ratio %s: %.2f\n", what, ours / theirs);
    std::fflush(stdout);
}

// The four 115200 bit/s lines (clean, 50 ms, bit errors 1e-6 and 1e-5 with the same
// seed in every row) and the unlimited one, each given to `table`.
void run_lines(const std::function<void(const char*, const std::vector<std::string>&, std::size_t, double)>& run_table,
               double slow_mb, double fast_mb, bool all_slow = true) {
    // BENCH_LINES=word,word runs only the lines whose title holds one ("clean", "50 ms",
    // "1e-6", "1e-5", "unlimited"); BENCH_SEEDS=5,6,7 runs each bit-error line once a seed.
    const std::vector<std::string> only = env_words("BENCH_LINES"), seeds = env_words("BENCH_SEEDS");
    auto table = [&](const char* title, const std::vector<std::string>& args, std::size_t bytes, double capacity) {
        if (!picked(only, title)) return;
        auto seed_at = std::find(args.begin(), args.end(), std::string("--seed"));
        if (seeds.empty() || seed_at == args.end() || seed_at + 1 == args.end()) {
            run_table(title, args, bytes, capacity);
            return;
        }
        for (const auto& seed : seeds) {
            std::vector<std::string> a = args;
            a[static_cast<std::size_t>(seed_at - args.begin()) + 1] = seed;
            const std::string t = std::string(title) + ", seed " + seed;
            run_table(t.c_str(), a, bytes, capacity);
        }
    };
    const std::size_t slow = static_cast<std::size_t>(slow_mb * (1 << 20));
    if (slow > 0) {
        table("115200 bit/s, clean", {"--rate", "115200", "--latency", "1"}, slow, 11520.0);
        if (all_slow) {
            table("115200 bit/s, 50 ms", {"--rate", "115200", "--latency", "50"}, slow, 11520.0);
            table("115200 bit/s, BER 1e-6", {"--rate", "115200", "--latency", "1", "--ber", "1e-6", "--seed", "5"},
                  slow, 11520.0);
            table("115200 bit/s, BER 1e-5", {"--rate", "115200", "--latency", "1", "--ber", "1e-5", "--seed", "5"},
                  slow, 11520.0);
        }
    }
    if (fast_mb > 0) table("unlimited line", {"--latency", "0"}, static_cast<std::size_t>(fast_mb * (1 << 20)), 0);
}

// The common main: checks the peers are there, runs in a fresh folder.
int bench_main(int argc, char** argv, const char* name, const char* needs,
               const std::function<void(double, double)>& body) {
    g_bin = fs::absolute(argv[0]).parent_path().string();
    if (std::system((std::string(needs) + " >/dev/null 2>&1").c_str()) != 0) {
        std::printf("%s: a peer program is not installed\n", name);
        return 0;
    }
    double slow_mb = argc > 1 ? std::atof(argv[1]) : 1;
    double fast_mb = argc > 2 ? std::atof(argv[2]) : 20;
    std::string t = std::string("/tmp/ost-") + name + "-XXXXXX";
    std::vector<char> tmpl(t.begin(), t.end());
    tmpl.push_back(0);
    if (!mkdtemp(tmpl.data())) return 1;
    g_dir = tmpl.data();
    port_wait_hooks().console_mode = 0;
    port_wait_hooks().console_ready = [](int) { return 0; };
    fs::path old = fs::current_path();
    body(slow_mb, fast_mb);
    fs::current_path(old);
    fs::remove_all(g_dir);
    return g_row_failed ? 1 : 0;
}

}  // namespace
