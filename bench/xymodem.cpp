// XMODEM-1K and YMODEM throughput next to lrzsz on the same simulated line in the
// same run: a 1 MB file at 115200 bit/s (efficiency = bytes per second / line
// capacity, where 8N1 carries rate/10 bytes per second) and a 20 MB file on an
// unlimited line (MB/s). Each row moves a file of random bytes and checks it.
// lrzsz runs with the interop tests' tcdrain shim (5 ms after each tcdrain, without
// which it loses its last bytes on a pseudo-terminal); at 115200 bit/s that is small
// next to a block's 90 ms, on the unlimited line it slows lrzsz's own sender.
// The default sizes take several minutes (the 115200 rows are line-bound).
//   bench_xymodem [megabytes-at-115200 [megabytes-unlimited]]   (default 1 and 20)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "xfer/xymodem.h"

namespace fs = std::filesystem;
using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_dir;

class NoKeys : public XferConsole {
public:
    bool interrupt_pending() override { return false; }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
};

std::string lrzsz(const std::string& cmd) {
    std::string shim = g_bin + "/tcdrain_shim.so";
    std::string pre = fs::exists(shim) ? "env LD_PRELOAD=" + shim + " " : "";
    return pre + cmd;
}

// One transfer on a fresh line. `far` runs on end B (in g_dir/far); `near` is either
// our engine (engine set) or an lrzsz command on end A (in g_dir/near). Returns the
// seconds from start until both ends are done, or -1.
double transfer(const std::vector<std::string>& line_args, const std::string& far,
                const std::function<int(XyEngine&)>& engine, const std::string& near) {
    fs::path go = g_dir / "go", pidfile = g_dir / "far.pid";
    fs::remove(go);
    fs::remove(pidfile);
    std::string cmd = "cd '" + (g_dir / "far").string() + "' && while [ ! -e '" + go.string() +
                      "' ]; do sleep 0.01; done; echo $$ > '" + pidfile.string() + "' && exec " + far +
                      " 2>/dev/null";
    std::vector<std::string> args = line_args;
    args.insert(args.end(), {"--exec", cmd, "--once"});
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
        io.settings.x1k = true;
        io.settings.xcrc = true;
        Xfer x(io);
        XyEngine e(x);
        rc = engine(e);
    } else {
        near_pid = fork();
        if (near_pid == 0) {
            std::string sh = "cd '" + (g_dir / "near").string() + "' && exec " + near + " <'" + line.a() + "' >'" +
                             line.a() + "' 2>/dev/null";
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
    return rc == 0 ? secs : -1;
}

void clean(const fs::path& d) {
    fs::remove_all(d);
    fs::create_directory(d);
}

struct Row {
    const char* label;
    std::string far;
    std::function<int(XyEngine&)> engine;
    std::string near;
    fs::path source, result;
};

void run_table(const char* title, const std::vector<std::string>& line_args, std::size_t bytes, double capacity) {
    std::vector<uint8_t> data(bytes);
    std::mt19937 r(7);
    for (auto& b : data) b = static_cast<uint8_t>(r());
    clean(g_dir / "near");
    clean(g_dir / "far");
    for (const char* side : {"near", "far"}) {
        std::ofstream f(g_dir / side / "src.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::vector<Row> rows = {
        {"XMODEM-1K  ostterm -> rx -c", lrzsz("rx -q -c -t 100 out.bin"),
         [](XyEngine& e) { return e.send_command("src.bin", 0); }, "", g_dir / "near/src.bin", g_dir / "far/out.bin"},
        {"XMODEM-1K  sx -k   -> rx -c", lrzsz("rx -q -c -t 100 out.bin"), nullptr, lrzsz("sx -q -k src.bin"),
         g_dir / "near/src.bin", g_dir / "far/out.bin"},
        {"XMODEM-1K  sx -k   -> ostterm", lrzsz("sx -q -k src.bin"),
         [](XyEngine& e) { return e.receive_command("out.bin", 0); }, "", g_dir / "far/src.bin", g_dir / "near/OUT.BIN"},
        {"YMODEM     ostterm -> rb", lrzsz("sh -c 'mkdir -p in && cd in && exec rb -q -t 100'"),
         [](XyEngine& e) { return e.send_command("src.bin", XY_BATCH); }, "", g_dir / "near/src.bin",
         g_dir / "far/in/src.bin"},
        {"YMODEM     sb -k   -> rb", lrzsz("sh -c 'mkdir -p in && cd in && exec rb -q -t 100'"), nullptr,
         lrzsz("sb -q -k src.bin"), g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"YMODEM     sb -k   -> ostterm", lrzsz("sb -q -k src.bin"),
         [](XyEngine& e) { return e.receive_command("in/*.*", XY_BATCH); }, "", g_dir / "far/src.bin",
         g_dir / "near/in/SRC.BIN"},
        {"YMODEM-G   sb      -> ostterm", lrzsz("sb -q src.bin"),
         [](XyEngine& e) { return e.receive_command("in/*.*", XY_BATCH | XY_STREAM); }, "", g_dir / "far/src.bin",
         g_dir / "near/in/SRC.BIN"},
    };
    std::printf("%s: %zu bytes\n", title, bytes);
    double ours_x = 0, theirs_x = 0, ours_y = 0, theirs_y = 0;
    for (const auto& row : rows) {
        fs::create_directories(g_dir / "near/in");
        fs::current_path(g_dir / "near");
        double secs = transfer(line_args, row.far, row.engine, row.near);
        bool ok = secs > 0 && fs::exists(row.result) && fs::file_size(row.result) >= bytes;
        if (ok) {
            // XMODEM may add padding: compare the first `bytes` bytes.
            std::ifstream a(row.source, std::ios::binary), b(row.result, std::ios::binary);
            std::vector<char> x(bytes), y(bytes);
            a.read(x.data(), static_cast<std::streamsize>(bytes));
            b.read(y.data(), static_cast<std::streamsize>(bytes));
            ok = x == y;
        }
        fs::remove(row.result);
        if (!ok) {
            std::printf("  %-32s failed\n", row.label);
            std::fflush(stdout);
            continue;
        }
        double bps = static_cast<double>(bytes) / secs;
        if (capacity > 0)
            std::printf("  %-32s %8.2f s  %9.0f B/s  efficiency %5.1f%%\n", row.label, secs, bps, 100 * bps / capacity);
        else
            std::printf("  %-32s %8.2f s  %8.2f MB/s\n", row.label, secs, bps / 1e6);
        std::fflush(stdout);
        std::string l = row.label;
        bool ours = l.find("ostterm") != std::string::npos;
        bool x = l.rfind("XMODEM", 0) == 0 && l.find("-> ostterm") == std::string::npos;
        bool y = l.rfind("YMODEM ", 0) == 0 && l.find("-> ostterm") == std::string::npos;
        if (x) (ours ? ours_x : theirs_x) = bps;
        if (y) (ours ? ours_y : theirs_y) = bps;
    }
    if (ours_x > 0 && theirs_x > 0) std::printf("  ratio XMODEM-1K ostterm/lrzsz sending: %.2f\n", ours_x / theirs_x);
    if (ours_y > 0 && theirs_y > 0) std::printf("  ratio YMODEM    ostterm/lrzsz sending: %.2f\n", ours_y / theirs_y);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    g_bin = fs::absolute(argv[0]).parent_path().string();
    if (std::system("command -v sx >/dev/null 2>&1 && command -v rb >/dev/null 2>&1") != 0) {
        std::printf("bench_xymodem: lrzsz is not installed\n");
        return 0;
    }
    double slow_mb = argc > 1 ? std::atof(argv[1]) : 1;
    double fast_mb = argc > 2 ? std::atof(argv[2]) : 20;
    char tmpl[] = "/tmp/ost-bench-xy-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    port_wait_hooks().console_mode = 0;
    port_wait_hooks().console_ready = [](int) { return 0; };
    fs::path old = fs::current_path();
    if (slow_mb > 0)
        run_table("115200 bit/s", {"--rate", "115200", "--latency", "1"},
                  static_cast<std::size_t>(slow_mb * (1 << 20)), 11520.0);
    if (fast_mb > 0)
        run_table("unlimited line", {"--latency", "0"}, static_cast<std::size_t>(fast_mb * (1 << 20)), 0);
    fs::current_path(old);
    fs::remove_all(g_dir);
    return 0;
}
