// ZMODEM throughput next to lrzsz on the same simulated line in one run: ours -> rz,
// sz -> rz and sz -> ours, with a 1 MB file at 115200 bit/s on a clean line, with 50 ms
// latency and with bit errors of 1e-6 and 1e-5 (the same seeds for every row), and a
// 20 MB file on an unlimited line. Efficiency is bytes per second over the line's
// capacity (rate/10 bytes per second); each row moves random bytes and checks them.
//   bench_zmodem [megabytes-at-115200 [megabytes-unlimited]]   (default 1 and 20)
#include "lrzsz_bench.h"
#include "xfer/zmodem.h"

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
    const std::string rz = lrzsz("sh -c 'mkdir -p in && cd in && exec rz -q -y'");
    std::vector<Row> rows = {
        {"ostterm -> rz", rz, [](Xfer& x) { return ZmEngine(x).send_command("src.bin"); }, "",
         g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"sz      -> rz", rz, nullptr, lrzsz("sz -q src.bin"), g_dir / "near/src.bin", g_dir / "far/in/src.bin"},
        {"sz      -> ostterm", lrzsz("sz -q src.bin"), [](Xfer& x) { return ZmEngine(x).receive_command("in/*.*"); },
         "", g_dir / "far/src.bin", g_dir / "near/in/SRC.BIN"},
    };
    std::printf("%s: %zu bytes\n", title, bytes);
    double ours = 0, theirs = 0;
    for (const auto& row : rows) {
        fs::create_directories(g_dir / "near/in");
        fs::current_path(g_dir / "near");
        double secs = transfer(line_args, row.far, row.engine, row.near);
        bool ok = secs > 0 && fs::exists(row.result) && fs::file_size(row.result) == bytes;
        if (ok) {
            std::ifstream a(row.source, std::ios::binary), b(row.result, std::ios::binary);
            std::vector<char> x(bytes), y(bytes);
            a.read(x.data(), static_cast<std::streamsize>(bytes));
            b.read(y.data(), static_cast<std::streamsize>(bytes));
            ok = x == y;
        }
        fs::remove(row.result);
        if (!ok) {
            std::printf("  %-20s failed\n", row.label);
            std::fflush(stdout);
            continue;
        }
        double bps = static_cast<double>(bytes) / secs;
        if (capacity > 0)
            std::printf("  %-20s %8.2f s  %9.0f B/s  efficiency %5.1f%%\n", row.label, secs, bps, 100 * bps / capacity);
        else
            std::printf("  %-20s %8.2f s  %8.2f MB/s\n", row.label, secs, bps / 1e6);
        std::fflush(stdout);
        if (row.engine && row.far == rz) ours = bps;
        if (!row.engine) theirs = bps;
    }
    if (ours > 0 && theirs > 0) std::printf("  ratio ostterm/sz sending: %.2f\n", ours / theirs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    g_bin = fs::absolute(argv[0]).parent_path().string();
    if (std::system("command -v sz >/dev/null 2>&1 && command -v rz >/dev/null 2>&1") != 0) {
        std::printf("bench_zmodem: lrzsz is not installed\n");
        return 0;
    }
    double slow_mb = argc > 1 ? std::atof(argv[1]) : 1;
    double fast_mb = argc > 2 ? std::atof(argv[2]) : 20;
    char tmpl[] = "/tmp/ost-bench-zm-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    port_wait_hooks().console_mode = 0;
    port_wait_hooks().console_ready = [](int) { return 0; };
    fs::path old = fs::current_path();
    const std::size_t slow = static_cast<std::size_t>(slow_mb * (1 << 20));
    if (slow > 0) {
        run_table("115200 bit/s, clean", {"--rate", "115200", "--latency", "1"}, slow, 11520.0);
        run_table("115200 bit/s, 50 ms", {"--rate", "115200", "--latency", "50"}, slow, 11520.0);
        run_table("115200 bit/s, BER 1e-6", {"--rate", "115200", "--latency", "1", "--ber", "1e-6", "--seed", "5"},
                  slow, 11520.0);
        run_table("115200 bit/s, BER 1e-5", {"--rate", "115200", "--latency", "1", "--ber", "1e-5", "--seed", "5"},
                  slow, 11520.0);
    }
    if (fast_mb > 0)
        run_table("unlimited line", {"--latency", "0"}, static_cast<std::size_t>(fast_mb * (1 << 20)), 0);
    fs::current_path(old);
    fs::remove_all(g_dir);
    return 0;
}
