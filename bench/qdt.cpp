// QDT efficiency next to lrzsz's ZMODEM in one run. QDT runs over the simulated line
// (10 000 bytes/s, no real time spent): random data sent with TRANSMIT and fetched with
// RECEIVE, on a clean line, with 50 ms latency, and with bit errors of 1e-6 and 1e-5
// (three seeds, median and range). lrzsz's sz -> rz moves the same amount over a real
// linesim line at 115200 bit/s with the same four settings (one seed), as the yardstick.
// Efficiency is bytes per second over the line's byte rate. QDT_BENCH_DETAIL=1 prints
// each QDT run's counters.
//   bench_qdt [megabytes]   (default 1; each lrzsz row takes about 90 s per megabyte)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/qdt/qdt_pair.h"
#include "peer_bench.h"

namespace {

struct Row {
    const char* name;
    double ber;
    int64_t latency;
};

const Row kRows[] = {{"clean", 0, 5}, {"50 ms latency", 0, 500}, {"BER 1e-6", 1e-6, 5}, {"BER 1e-5", 1e-5, 5}};

double run(const Row& r, unsigned seed, bool sending, std::size_t bytes) {
    qdttest::Pair p("bench");
    p.w.ber = r.ber;
    p.w.latency = r.latency;
    p.w.byte_time = 1;
    p.w.rng.seed(seed);
    const auto data = qdttest::random_bytes(bytes, seed);
    qdttest::write_file(p.base / (sending ? "src" : "root") / "m.bin", data);
    int64_t t0 = 0, t1 = 0;
    int rc = -99;
    p.run([&] {
        // The first command starts the server; time only the second one's file.
        std::vector<uint8_t> one(1, 0);
        qdttest::write_file(p.base / "src" / "w.bin", one);
        p.transmit("w.bin");
        t0 = p.w.now;
        rc = sending ? p.transmit("m.bin") : p.receive("m.bin");
        t1 = p.w.now;
        p.release();
    });
    const auto got = qdttest::read_file(p.base / (sending ? "root" : "in") / "m.bin");
    if (rc != 0 || got != data) return -1;
    const double seconds = static_cast<double>(t1 - t0) / 10000.0;
    if (std::getenv("QDT_BENCH_DETAIL")) {
        const auto& l = sending ? p.client.link : p.server.link;
        const auto& o = sending ? p.server.link : p.client.link;
        std::fprintf(stderr,
                     "  [%s seed %u: %.1f s, timeouts %lu, nak resends %lu, early %lu, resends %lu, naks %lu, "
                     "bad %lu, kept %lu, size %zu]\n",
                     sending ? "tx" : "rx", seed, seconds, l.timeouts, l.nak_resends, l.early_resends, l.resends,
                     o.naks_sent, o.bad_frames, o.kept_ahead, l.cur_size);
    }
    return 100.0 * (static_cast<double>(data.size()) / seconds) / 10000.0;
}

// The QDT rows; returns each row's TRANSMIT and RECEIVE medians (-1: a run failed).
std::vector<std::pair<double, double>> qdt_rows(std::size_t bytes) {
    std::printf("QDT over the simulated line, 10 000 bytes/s: %zu bytes\n", bytes);
    std::printf("  %-16s %22s %22s\n", "line", "TRANSMIT %", "RECEIVE %");
    std::vector<std::pair<double, double>> medians;
    for (const Row& r : kRows) {
        std::printf("  %-16s", r.name);
        double m[2] = {0, 0};
        for (bool sending : {true, false}) {
            std::vector<double> v;
            const int seeds = r.ber > 0 ? 3 : 1;
            for (int s = 0; s < seeds; ++s) v.push_back(run(r, 100 + s, sending, bytes));
            std::sort(v.begin(), v.end());
            if (v[0] < 0) {
                g_row_failed = true;
                std::printf(" %22s", "failed");
            } else if (v.size() == 1) {
                std::printf(" %22.1f", v[0]);
            } else {
                std::printf("   %6.1f (%5.1f-%5.1f)", v[1], v[0], v[2]);
            }
            m[sending ? 0 : 1] = v[0] < 0 ? -1 : v[v.size() / 2];
        }
        medians.emplace_back(m[0], m[1]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return medians;
}

}  // namespace

int main(int argc, char** argv) {
    const double mb = argc > 1 ? std::atof(argv[1]) : 1;
    const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(mb * (1 << 20)));
    const auto qdt = qdt_rows(bytes);
    // lrzsz on a real line with the same settings (the shared four 115200 bit/s lines).
    std::vector<double> lrzsz;
    char mb_arg[32];
    std::snprintf(mb_arg, sizeof mb_arg, "%g", static_cast<double>(bytes) / (1 << 20));
    char* args[] = {argv[0], mb_arg, nullptr};
    const char* needs = "command -v sz >/dev/null && command -v rz";
    const int rc = bench_main(2, args, "bench_qdt", needs, [&](double slow_mb, double) {
        auto table = [&](const char* title, const std::vector<std::string>& line_args, std::size_t n, double capacity) {
            const std::string rz = shimmed("sh -c 'mkdir -p in && cd in && exec rz -q -y'");
            const std::vector<BenchRow> rows = {
                {"sz -> rz", rz, nullptr, shimmed("sz -q src.bin"), g_dir / "near/src.bin", g_dir / "far/in/src.bin"}};
            const auto bps = run_rows(title, line_args, n, capacity, rows);
            lrzsz.push_back(bps[0] > 0 ? 100 * bps[0] / capacity : -1);
        };
        run_lines(table, slow_mb, 0);
    });
    if (lrzsz.size() == std::size(kRows)) {
        std::printf("Efficiency %%, side by side (QDT: median of the seeds)\n");
        std::printf("  %-16s %10s %10s %10s\n", "line", "TRANSMIT", "RECEIVE", "sz -> rz");
        for (std::size_t i = 0; i < lrzsz.size(); ++i)
            std::printf("  %-16s %10.1f %10.1f %10.1f\n", kRows[i].name, qdt[i].first, qdt[i].second, lrzsz[i]);
        for (std::size_t i = 0; i < lrzsz.size(); ++i)
            print_ratio((std::string("QDT TRANSMIT/sz, ") + kRows[i].name).c_str(), qdt[i].first, lrzsz[i]);
    }
    return rc != 0 || g_row_failed ? 1 : 0;
}
