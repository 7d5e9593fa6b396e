// XMODEM-1K and YMODEM throughput next to lrzsz on the same simulated line in the
// same run: a 1 MB file at 115200 bit/s (efficiency = bytes per second / line
// capacity, where 8N1 carries rate/10 bytes per second) and a 20 MB file on an
// unlimited line (MB/s). Each row moves a file of random bytes and checks it.
// lrzsz runs with the interop tests' tcdrain shim (5 ms after each tcdrain, without
// which it loses its last bytes on a pseudo-terminal); at 115200 bit/s that is small
// next to a block's 90 ms, on the unlimited line it slows lrzsz's own sender.
// The default sizes take several minutes (the 115200 rows are line-bound).
//   bench_xymodem [megabytes-at-115200 [megabytes-unlimited]]   (default 1 and 20)
#include "lrzsz_bench.h"
#include "xfer/xymodem.h"

namespace {

struct Row {
    const char* label;
    std::string far;
    std::function<int(Xfer&)> engine;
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
         [](Xfer& x) { return XyEngine(x).send_command("src.bin", 0); }, "", g_dir / "near/src.bin", g_dir / "far/out.bin"},
        {"XMODEM-1K  sx -k   -> rx -c", lrzsz("rx -q -c -t 100 out.bin"), nullptr, lrzsz("sx -q -k src.bin"),
         g_dir / "near/src.bin", g_dir / "far/out.bin"},
        {"XMODEM-1K  sx -k   -> ostterm", lrzsz("sx -q -k src.bin"),
         [](Xfer& x) { return XyEngine(x).receive_command("out.bin", 0); }, "", g_dir / "far/src.bin", g_dir / "near/OUT.BIN"},
        {"YMODEM     ostterm -> rb", lrzsz("sh -c 'mkdir -p in && cd in && exec rb -q -t 100'"),
         [](Xfer& x) { return XyEngine(x).send_command("src.bin", XY_BATCH); }, "", g_dir / "near/src.bin",
         g_dir / "far/in/src.bin"},
        {"YMODEM     sb -k   -> rb", lrzsz("sh -c 'mkdir -p in && cd in && exec rb -q -t 100'"), nullptr,
         lrzsz("sb -q -k src.bin"), g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"YMODEM     sb -k   -> ostterm", lrzsz("sb -q -k src.bin"),
         [](Xfer& x) { return XyEngine(x).receive_command("in/*.*", XY_BATCH); }, "", g_dir / "far/src.bin",
         g_dir / "near/in/SRC.BIN"},
        {"YMODEM-G   sb      -> ostterm", lrzsz("sb -q src.bin"),
         [](Xfer& x) { return XyEngine(x).receive_command("in/*.*", XY_BATCH | XY_STREAM); }, "", g_dir / "far/src.bin",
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
