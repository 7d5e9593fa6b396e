// QDT efficiency over the simulated line (10 000 bytes/s, no real time spent):
// 1 MB of random data sent with TRANSMIT and fetched with RECEIVE, on a clean
// line, with 50 ms latency, and with bit errors (three seeds, median and range).
// Efficiency is bytes per second over the line's byte rate.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/qdt/qdt_pair.h"

namespace {

struct Row {
    const char* name;
    double ber;
    int64_t latency;
};

double run(const Row& r, unsigned seed, bool sending) {
    qdttest::Pair p("bench");
    p.w.ber = r.ber;
    p.w.latency = r.latency;
    p.w.byte_time = 1;
    p.w.rng.seed(seed);
    const auto data = qdttest::random_bytes(1 << 20, seed);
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
        std::fprintf(stderr, "  [%s seed %u: %.0f s, timeouts %lu, nak resends %lu, early %lu, resends %lu, naks %lu, bad %lu, kept %lu, size %zu]\n",
                     sending ? "tx" : "rx", seed, seconds, l.timeouts, l.nak_resends, l.early_resends, l.resends, o.naks_sent, o.bad_frames, o.kept_ahead, l.cur_size);
    }
    return 100.0 * (static_cast<double>(data.size()) / seconds) / 10000.0;
}

}  // namespace

int main() {
    const Row rows[] = {{"clean", 0, 5}, {"50 ms latency", 0, 500}, {"BER 1e-6", 1e-6, 5}, {"BER 1e-5", 1e-5, 5}};
    std::printf("%-16s %22s %22s\n", "line", "TRANSMIT %", "RECEIVE %");
    for (const Row& r : rows) {
        std::printf("%-16s", r.name);
        for (bool sending : {true, false}) {
            std::vector<double> v;
            const int seeds = r.ber > 0 ? 3 : 1;
            for (int s = 0; s < seeds; ++s) v.push_back(run(r, 100 + s, sending));
            std::sort(v.begin(), v.end());
            if (v.size() == 1)
                std::printf(" %22.1f", v[0]);
            else
                std::printf("   %6.1f (%5.1f-%5.1f)", v[1], v[0], v[2]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
