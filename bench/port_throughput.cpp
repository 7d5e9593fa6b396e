// Port driver throughput over a pty pair, next to socat and cat moving the same bytes
// over the same kind of pair. Prints MB/s for each (best of three runs) and the driver's
// ratio to the faster peer, for the single-byte calls and the block calls. Then the
// same bytes from a pty through ser2net: into the driver on an rfc2217: and a tcp:
// line, and into socat connected to the same server.
//   bench_port_throughput [megabytes]   (default 20)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/ser2net.h"
#include "comm/port.h"

using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {

struct Pair {
    int master = -1, slave = -1;
    std::string path;
    Pair() {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        if (openpty(&master, &slave, name, &t, nullptr) == 0) path = name;
    }
    ~Pair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// Reads n bytes from fd; returns seconds from start, or -1 when they stopped coming.
double drain_fd(int fd, size_t n, Clock::time_point start) {
    std::vector<unsigned char> buf(65536);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return -1;
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r > 0) got += static_cast<size_t>(r);
        else if (r < 0 && errno != EAGAIN && errno != EINTR) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// block: a_writeblock (the protocols' block write) instead of a_write.
double driver_send(size_t n, bool block) {
    Pair pair;
    Port* p = portopen(pair.path.c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    if (portstatus(p) != 0) { portclose(p); return -1; }
    std::vector<unsigned char> chunk(16384, 'D');
    auto start = Clock::now();
    double secs = -1;
    std::thread far([&] { secs = drain_fd(pair.master, n, start); });
    size_t sent = 0;
    while (sent < n) {
        int want = static_cast<int>(std::min(chunk.size(), n - sent));
        int k = block ? a_writeblock(p, chunk.data(), want) : a_write(chunk.data(), 1, want, p);
        if (k == 0) waittx(p, 10000);
        sent += static_cast<size_t>(k);
    }
    far.join();
    portclose(p);
    return secs;
}

// block: a_read (the protocols' block read) instead of a_getc.
double driver_receive(size_t n, bool block) {
    Pair pair;
    Port* p = portopen(pair.path.c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    if (portstatus(p) != 0) { portclose(p); return -1; }
    port_wait_hooks().console_mode = 0;
    port_wait_hooks().console_ready = [](int) { return 0; };
    auto start = Clock::now();
    std::thread far([&] {
        std::vector<unsigned char> chunk(65536, 'R');
        size_t sent = 0;
        while (sent < n) {
            ssize_t w = write(pair.master, chunk.data(), std::min(chunk.size(), n - sent));
            if (w > 0) sent += static_cast<size_t>(w);
        }
    });
    size_t got = 0;
    std::vector<unsigned char> buf(65536);
    while (got < n) {
        if (block) {
            int k = a_read(p, buf.data(), static_cast<int>(buf.size()));
            if (k > 0) { got += static_cast<size_t>(k); continue; }
        } else if (a_getc(p) >= 0) {
            ++got;
            continue;
        }
        if (waitdata(p, 50000, 0) == 0) break;
    }
    double secs = got == n ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
    far.join();
    portclose(p);
    return secs;
}

// A peer program writing the file into the slave side while we read the master.
double peer_send(const std::string& command_fmt, const std::string& file, size_t n) {
    Pair pair;
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, command_fmt.c_str(), file.c_str(), pair.path.c_str());
    auto start = Clock::now();
    double secs = -1;
    std::thread far([&] { secs = drain_fd(pair.master, n, start); });
    int rc = std::system(cmd);
    far.join();
    return rc == 0 ? secs : -1;
}

// Writes n bytes into the pty's master side (ser2net's device is the slave side).
void feed_master(int master, size_t n) {
    std::vector<unsigned char> chunk(65536, 'N');
    size_t sent = 0;
    while (sent < n) {
        ssize_t w = write(master, chunk.data(), std::min(chunk.size(), n - sent));
        if (w > 0) sent += static_cast<size_t>(w);
        else if (w < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

// n bytes from the pty through ser2net into the driver on a network line.
double net_driver_receive(size_t n, bool rfc2217) {
    Pair pair;
    ost::testing::Ser2net s2n(pair.path, rfc2217);
    if (!s2n.ok()) return -1;
    Port* p = portopen(s2n.name(rfc2217 ? "rfc2217" : "tcp").c_str(), 0, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    if (portstatus(p) != 0) { portclose(p); return -1; }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // ser2net opens the device
    auto start = Clock::now();
    std::thread far([&] { feed_master(pair.master, n); });
    std::vector<unsigned char> buf(16384);
    size_t got = 0;
    auto last = Clock::now();
    while (got < n && Clock::now() - last < std::chrono::seconds(5)) {
        int r = a_read(p, buf.data(), static_cast<int>(buf.size()));
        if (r > 0) { got += static_cast<size_t>(r); last = Clock::now(); }
        else waitrx(p, 1000);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    far.join();
    portclose(p);
    return got == n ? secs : -1;
}

// The same bytes into socat connected to ser2net's raw port (read here from its output).
double net_socat_receive(size_t n) {
    Pair pair;
    ost::testing::Ser2net s2n(pair.path, false);
    if (!s2n.ok()) return -1;
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "socat -u TCP:127.0.0.1:%d - 2>/dev/null", s2n.port());
    std::FILE* out = popen(cmd, "r");
    if (!out) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // connected, device open
    auto start = Clock::now();
    std::thread far([&] { feed_master(pair.master, n); });
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < n) {
        size_t r = std::fread(buf.data(), 1, std::min(buf.size(), n - got), out);
        if (r == 0) break;
        got += r;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    far.join();
    s2n.stop();   // the connection ends, and socat with it
    pclose(out);
    return got == n ? secs : -1;
}

void line(const char* what, size_t n, double secs, double base) {
    if (secs <= 0) {
        std::printf("%-28s  failed\n", what);
        return;
    }
    double mbs = static_cast<double>(n) / secs / 1e6;
    if (base > 0)
        std::printf("%-28s %8.1f MB/s   ratio %.2f\n", what, mbs, (static_cast<double>(n) / secs) / base);
    else
        std::printf("%-28s %8.1f MB/s\n", what, mbs);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
    size_t n = mb << 20;
    char file[] = "/tmp/portbench.XXXXXX";
    int fd = mkstemp(file);
    if (fd < 0) return 1;
    std::vector<unsigned char> block(1 << 20, 'F');
    for (size_t i = 0; i < mb; ++i) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    close(fd);

    // Each figure is the best of three runs: the machine may be shared, and the peers'
    // figures are as exposed to that as ours.
    auto best_of = [](auto run) {
        double best = -1;
        for (int i = 0; i < 3; ++i) {
            double t = run();
            if (t > 0 && (best < 0 || t < best)) best = t;
        }
        return best;
    };
    double cat = best_of([&] { return peer_send("cat %s > %s", file, n); });
    double socat = best_of([&] { return peer_send("socat -u FILE:%s FILE:%s,raw 2>/dev/null", file, n); });
    double best = 0;
    if (cat > 0) best = std::max(best, static_cast<double>(n) / cat);
    if (socat > 0) best = std::max(best, static_cast<double>(n) / socat);

    std::printf("%zu MB over a pty pair (ratio = driver / best peer)\n", mb);
    line("cat file > pty", n, cat, 0);
    line("socat file -> pty", n, socat, 0);
    line("driver a_write -> pty", n, best_of([&] { return driver_send(n, false); }), best);
    line("driver a_writeblock -> pty", n, best_of([&] { return driver_send(n, true); }), best);
    line("pty -> driver a_getc", n, best_of([&] { return driver_receive(n, false); }), best);
    line("pty -> driver a_read", n, best_of([&] { return driver_receive(n, true); }), best);

    double via_socat = best_of([&] { return net_socat_receive(n); });
    double net_base = via_socat > 0 ? static_cast<double>(n) / via_socat : 0;
    std::printf("%zu MB from a pty through ser2net (ratio = driver / socat)\n", mb);
    line("ser2net -> socat", n, via_socat, 0);
    line("ser2net -> driver rfc2217:", n, best_of([&] { return net_driver_receive(n, true); }), net_base);
    line("ser2net -> driver tcp:", n, best_of([&] { return net_driver_receive(n, false); }), net_base);
    unlink(file);
    return 0;
}
