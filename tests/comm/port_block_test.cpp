// Block transfer through the port driver: a_read, a_writeblock, the writer's rule for
// blocks and single bytes, and the wake-up descriptor for callers with their own poll().
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"

using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {

// A small receive ring, so that its marks (750 and 2250) are reached quickly.
constexpr int kRing = 3000;

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        if (openpty(&master, &slave, name, &t, nullptr) == 0) path = name;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

Port* open_term(const std::string& path) {
    return portopen(path.c_str(), 115200, PAR_NONE, 8, 1, kRing, kTermTxSize, 0);
}

unsigned char pattern(size_t i, unsigned seed) {
    return static_cast<unsigned char>((i * 131 + seed + (i >> 8)) & 0xFF);
}

struct PipeMode {
    PipeMode() {
        port_wait_hooks().console_mode = 0;
        port_wait_hooks().console_ready = [](int) { return 0; };
    }
    ~PipeMode() { port_wait_hooks() = PortWaitHooks{}; }
};

// Reads from fd until n bytes came or ms passed.
std::string read_for(int fd, size_t n, int ms) {
    std::string got;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (got.size() < n && Clock::now() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10) <= 0) continue;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// With nobody reading the far end, blocks of c until the device's queue and then the
// transmit ring are full; false when they never fill in 10 s.
bool fill_transmit_ring(Port* p, char c) {
    std::vector<unsigned char> block(4096, static_cast<unsigned char>(c));
    auto until = Clock::now() + std::chrono::seconds(10);
    while (txfree(p) > 0 && Clock::now() < until) {
        while (a_writeblock(p, block.data(), static_cast<int>(block.size())) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return txfree(p) == 0;
}

}  // namespace

// ---- rings, without a device -------------------------------------------------------

TEST(PortBlockRing, ReadTakesWhatIsThereAcrossTheRingEnd) {
    // unread bytes start at `tail` and run for `count` (wrapping); a_read asks for `ask`.
    struct Row {
        int tail, count, ask;
        const char* expect;   // what the read returns
        int left;             // icount afterwards
    };
    const Row rows[] = {
        {0, 5, 100, "abcde", 0},        // all there, fewer than asked
        {0, 5, 3, "abc", 2},            // more there than asked
        {13, 6, 100, "nopabc", 0},      // wraps: 3 before the end, 3 after
        {13, 6, 3, "nop", 3},           // stops exactly at the end
        {15, 2, 2, "pa", 0},            // last byte of the ring, then the first
        {4, 0, 10, "", 0},              // empty: 0 at once
        {4, 16, 16, "efghijklmnopabcd", 0},  // a full ring
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expect);
        Port* p = portopen("", 0, 0, 8, 1, 16, 16, PO_NODEVICE);
        ASSERT_NE(p, nullptr);
        std::memcpy(p->ibuf, "abcdefghijklmnop", 16);
        p->ibuftail = p->ibuf + r.tail;
        p->ibufhead = p->ibuf + (r.tail + r.count) % 16;
        p->icount = r.count;
        char out[32] = {};
        int n = a_read(p, out, r.ask);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.expect);
        EXPECT_EQ(p->icount.load(), r.left);
        // The next single-byte read continues where the block ended.
        int next = a_getc(p);
        if (r.left > 0) EXPECT_EQ(next, "abcdefghijklmnop"[(r.tail + n) % 16]);
        else EXPECT_EQ(next, -1);
        portclose(p);
    }
    char b[4];
    EXPECT_EQ(a_read(nullptr, b, 4), 0);
}

TEST(PortBlockRing, ReadThroughStopsAfterTheMarkerAndLeavesTheRest) {
    // The ring holds `text` from `tail` on (wrapping); the read stops after the first byte
    // that equals 'x' once masked.
    struct Row {
        int tail;
        const char* text;
        int ask, mask;
        const char* expect;
    };
    const Row rows[] = {
        {0, "abxcd", 100, 0xFF, "abx"},        // stops after the marker
        {0, "abcde", 100, 0xFF, "abcde"},      // no marker: all of it
        {0, "abxcd", 2, 0xFF, "ab"},           // the count ends it first
        {13, "nopxcd", 100, 0xFF, "nopx"},     // marker just past the ring's end
        {13, "nxpqcd", 100, 0xFF, "nx"},       // marker before the ring's end
        {0, "ab\xF8" "cd", 100, 0x7F, "ab\xF8"},  // counts once masked
        {0, "ab\xF8" "cd", 100, 0xFF, "ab\xF8" "cd"},
        {0, "xb", 100, 0xFF, "x"},             // marker first
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expect);
        Port* p = portopen("", 0, 0, 8, 1, 16, 16, PO_NODEVICE);
        ASSERT_NE(p, nullptr);
        const std::string text = r.text;
        for (size_t i = 0; i < text.size(); ++i) p->ibuf[(r.tail + i) % 16] = static_cast<unsigned char>(text[i]);
        p->ibuftail = p->ibuf + r.tail;
        p->ibufhead = p->ibuf + (r.tail + text.size()) % 16;
        p->icount = static_cast<int>(text.size());
        char out[32] = {};
        const int n = a_read_through(p, out, r.ask, 'x', r.mask);
        EXPECT_EQ(std::string(out, static_cast<size_t>(std::max(n, 0))), r.expect);
        // What follows the marker is still there for the next reader.
        char rest[32] = {};
        const int m = a_read(p, rest, 32);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)) + std::string(rest, static_cast<size_t>(m)), text);
        portclose(p);
    }
    char b[4];
    EXPECT_EQ(a_read_through(nullptr, b, 4, 'x', 0xFF), 0);
}

TEST(PortBlockRing, WriteblockStoresAcrossTheRingEndUpToTheWholeRing) {
    // `put` and `pending` describe the ring before the call.
    struct Row {
        int put, pending, len;
        int stored;
        const char* ring;   // the ring's 16 bytes afterwards ('.' untouched)
    };
    const Row rows[] = {
        {0, 0, 5, 5, "ABCDE..........."},
        {12, 0, 7, 7, "EFG.........ABCD"},   // wraps: 4 before the end, 3 after
        {12, 4, 20, 12, "EFGHIJKL....ABCD"},  // 12 free of 16: fills the ring
        {3, 16, 4, 0, "................"},   // full: nothing stored
        {16, 0, 2, 2, "AB.............."},   // put at the end continues at the start
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ring);
        Port* p = portopen("", 0, 0, 8, 1, 16, 16, PO_NODEVICE);
        ASSERT_NE(p, nullptr);
        std::memset(p->tbegin, '.', 16);
        p->tput = p->tbegin + r.put;
        p->tget = p->tbegin + ((r.put - r.pending + 32) % 16);
        p->tcount = r.pending;
        const char* data = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        EXPECT_EQ(a_writeblock(p, data, r.len), r.stored);
        std::string ring(reinterpret_cast<char*>(p->tbegin), 16);
        std::string want(r.ring);
        want.resize(16, '.');
        EXPECT_EQ(ring, want);
        EXPECT_EQ(p->tcount, r.pending + r.stored);
        portclose(p);
    }
    EXPECT_EQ(a_writeblock(nullptr, "x", 1), 0);
}

// ---- over a pty ----------------------------------------------------------------------

TEST(PortBlockThreads, TenMegabytesEachWayInRandomBlocksNothingLostOrReordered) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    const size_t total = 10u << 20;
    std::atomic<bool> far_ok{true};
    std::atomic<size_t> far_got{0};
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    std::thread far([&] {
        size_t sent = 0, got = 0;
        unsigned char out[8192], in[8192];
        auto until = Clock::now() + std::chrono::seconds(60);
        while ((sent < total || got < total) && Clock::now() < until) {
            bool idle = true;
            if (sent < total) {
                size_t n = std::min(sizeof out, total - sent);
                for (size_t i = 0; i < n; ++i) out[i] = pattern(sent + i, 1);
                ssize_t w = write(pty.master, out, n);
                if (w > 0) { sent += static_cast<size_t>(w); idle = false; }
            }
            ssize_t r = read(pty.master, in, sizeof in);
            if (r > 0) {
                idle = false;
                for (ssize_t i = 0; i < r; ++i)
                    if (in[i] != pattern(got + static_cast<size_t>(i), 2)) far_ok = false;
                got += static_cast<size_t>(r);
                far_got = got;
            }
            if (idle) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    PipeMode pipe;
    std::mt19937 rng(1234);
    size_t sent = 0, got = 0;
    bool ok = true;
    std::vector<unsigned char> chunk(20000), in(20000);
    auto until = Clock::now() + std::chrono::seconds(60);
    while ((sent < total || got < total) && Clock::now() < until) {
        bool idle = true;
        if (sent < total) {
            // Block sizes from 1 to beyond the ring, so blocks wrap and get cut short.
            size_t n = std::min<size_t>(1 + rng() % chunk.size(), total - sent);
            for (size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i, 2);
            int k = a_writeblock(p, chunk.data(), static_cast<int>(n));
            sent += static_cast<size_t>(k);
            idle &= k == 0;
        }
        int want = 1 + static_cast<int>(rng() % in.size());
        int k = a_read(p, in.data(), want);
        for (int i = 0; i < k; ++i)
            if (in[static_cast<size_t>(i)] != pattern(got + static_cast<size_t>(i), 1)) ok = false;
        got += static_cast<size_t>(k);
        if (idle && k == 0) waitdata(p, 20, 0);
    }
    far.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, total);
    EXPECT_EQ(far_got.load(), total);
    EXPECT_TRUE(far_ok.load());
    EXPECT_EQ(portstatus(p), 0);
    portclose(p);
}

TEST(PortBlockThreads, BlockReadBelowTheLowMarkRestartsAStoppedReceiver) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    const size_t total = 9000;
    std::vector<unsigned char> data(total);
    for (size_t i = 0; i < total; ++i) data[i] = pattern(i, 9);
    ASSERT_EQ(write(pty.master, data.data(), total), static_cast<ssize_t>(total));
    auto until = Clock::now() + std::chrono::seconds(5);
    while (p->icount.load() < kRing && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(p->icount.load(), kRing);
    EXPECT_TRUE(p->receive_stopped);
    // Down to the low mark exactly: still stopped. One byte more restarts it.
    std::vector<unsigned char> got(total);
    size_t n = static_cast<size_t>(a_read(p, got.data(), kRing - p->low_mark));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p->icount.load(), p->low_mark);
    n += static_cast<size_t>(a_read(p, got.data() + n, 1));
    PipeMode pipe;
    until = Clock::now() + std::chrono::seconds(10);
    while (n < total && Clock::now() < until) {
        int k = a_read(p, got.data() + n, static_cast<int>(total - n));
        if (k == 0) waitdata(p, 2000, 0);
        n += static_cast<size_t>(k);
    }
    EXPECT_EQ(n, total);
    EXPECT_TRUE(got == data);
    portclose(p);
}

TEST(PortBlockThreads, PurgeDropsWhatWasReceivedAndLaterBytesArriveWhole) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    ASSERT_EQ(write(pty.master, "old bytes", 9), 9);
    auto until = Clock::now() + std::chrono::seconds(2);
    while (p->icount.load() < 9 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(purgerx(p), 0);
    char buf[64];
    EXPECT_EQ(a_read(p, buf, sizeof buf), 0);
    ASSERT_EQ(write(pty.master, "new", 3), 3);
    PipeMode pipe;
    std::string got;
    until = Clock::now() + std::chrono::seconds(2);
    while (got.size() < 3 && Clock::now() < until) {
        int k = a_read(p, buf, sizeof buf);
        if (k == 0) waitdata(p, 1000, 0);
        got.append(buf, static_cast<size_t>(k));
    }
    EXPECT_EQ(got, "new");
    portclose(p);
}

// A typed key waits out the writer's gathering pause (25 ms) so that keys typed together
// leave together; a block never does. Each of twenty blocks is timed from the call to its
// arrival: with the pause none could arrive sooner than 25 ms.
TEST(PortBlockThreads, BlocksSkipTheGatheringPauseSingleBytesKeepIt) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    auto fastest = std::chrono::hours(1) + Clock::duration{};
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));   // the writer is idle again
        auto t0 = Clock::now();
        ASSERT_EQ(a_writeblock(p, "block", 5), 5);
        ASSERT_EQ(read_for(pty.master, 5, 2000), "block");
        fastest = std::min(fastest, Clock::now() - t0);
    }
    EXPECT_LT(fastest, std::chrono::milliseconds(20));

    // A single byte is held for the pause; a second one typed within it joins it. The
    // writer must be idle first (on a busy machine it may still be finishing the last
    // block, and would take the byte with it).
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> g(p->tx_lock);
            if (!p->writer_busy) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    ASSERT_EQ(a_putc('a', p), 1);
    ASSERT_EQ(a_putc('b', p), 1);
    EXPECT_EQ(read_for(pty.master, 2, 2000), "ab");
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
    portclose(p);
}

// A block goes straight to the device only when nothing waits in the ring: typed keys
// held for the gathering pause go out before it, and a key after it comes after it.
TEST(PortBlockThreads, ABlockKeepsItsPlaceAmongHeldKeys) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    ASSERT_EQ(a_putc('a', p), 1);
    ASSERT_EQ(a_putc('b', p), 1);
    ASSERT_EQ(a_writeblock(p, "CDE", 3), 3);
    ASSERT_EQ(a_putc('f', p), 1);
    EXPECT_EQ(read_for(pty.master, 6, 2000), "abCDEf");
    ASSERT_EQ(a_writeblock(p, "GH", 2), 2);   // the ring is empty: this one goes directly
    ASSERT_EQ(a_putc('i', p), 1);
    EXPECT_EQ(read_for(pty.master, 3, 2000), "GHi");
    portclose(p);
}

TEST(PortBlockThreads, WaitDescriptorWakesAPollOnDataAndHangUp) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    int fd = port_wait_fd(p);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(port_wait_fd(nullptr), -1);
    EXPECT_EQ(port_wait_arm(nullptr), 1);

    EXPECT_EQ(port_wait_arm(p), 0);   // nothing there: the caller may sleep
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 50), 0);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(pty.master, "xy", 2), 2);
    });
    EXPECT_EQ(poll(&pf, 1, 5000), 1);
    later.join();
    // Bytes already there: arming says so, whether or not the wake-up was consumed.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (p->icount.load() < 2 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(port_wait_arm(p), 1);
    char buf[8];
    EXPECT_EQ(a_read(p, buf, sizeof buf), 2);
    EXPECT_EQ(port_wait_arm(p), 0);

    // The far end going away wakes the poll too, and arming reports it.
    close(pty.master);
    pty.master = -1;
    pf.revents = 0;
    EXPECT_EQ(poll(&pf, 1, 5000), 1);
    EXPECT_EQ(port_wait_arm(p), 1);
    portclose(p);
}

TEST(PortBlockThreads, WaittxSleepsUntilTheWriterMakesRoom) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    EXPECT_EQ(waittx(nullptr, 10), 1);
    EXPECT_EQ(waittx(p, 10000), 1);   // room: at once
    // Nobody reads the far end: the device's queue and then the ring fill up.
    // The device may still take a piece now and then while it fills (more so on a busy
    // machine): the ring is topped up until 50 ms pass without room.
    std::vector<unsigned char> block(4096, 'f');
    auto until = Clock::now() + std::chrono::seconds(10);
    bool stayed_full = false;
    while (!stayed_full && Clock::now() < until) {
        while (a_writeblock(p, block.data(), static_cast<int>(block.size())) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stayed_full = txfree(p) == 0 && waittx(p, 500) == 0;
    }
    ASSERT_TRUE(stayed_full);
    std::thread far([&] { read_for(pty.master, 1u << 20, 1000); });
    auto t0 = Clock::now();
    EXPECT_EQ(waittx(p, 100000), 1);   // woken by the writer, long before 10 s
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_GT(txfree(p), 0);
    far.join();
    portclose(p);
}

// The wait for a low-water mark: at once when the ring holds no more than the mark, a
// time-out while nobody takes anything, and woken by the writer once the far end reads.
TEST(PortBlockThreads, WaittxBelowWakesAtTheMark) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    EXPECT_EQ(waittx_below(p, 0, 10), 1);   // empty
    ASSERT_TRUE(fill_transmit_ring(p, 'w'));
    EXPECT_EQ(waittx_below(p, kTermTxSize, 10), 1);   // the whole ring is within the mark
    auto t0 = Clock::now();
    EXPECT_EQ(waittx_below(p, 1024, 1000), 0);      // nobody reads: 100 ms, then no
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
    std::thread far([&] { read_for(pty.master, 1u << 20, 1000); });
    t0 = Clock::now();
    EXPECT_EQ(waittx_below(p, 1024, 100000), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_GE(txfree(p), kTermTxSize - 1024);
    far.join();
    portclose(p);
}

// A caller that writes from its own thread: the device takes what it can, the caller
// waits for room as long as it said, and the rest goes to the ring; a later block goes
// behind what the ring holds, so the far end gets every byte in order.
TEST(PortBlockThreads, WriteblockWaitWritesFromTheCallerAndKeepsOrder) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    std::string big(256 * 1024, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(pattern(i, 3));
    auto t0 = Clock::now(), until = t0;
    const int k = a_writeblock_wait(p, big.data(), static_cast<int>(big.size()), 1000);   // nobody reads
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
    ASSERT_GT(k, 0);
    EXPECT_LT(k, static_cast<int>(big.size()));
    EXPECT_LT(txfree(p), kTermTxSize) << "what the device did not take is in the ring";
    std::string got;
    std::thread first([&] { got = read_for(pty.master, static_cast<size_t>(k) + 4, 5000); });
    until = Clock::now() + std::chrono::seconds(5);
    while (a_writeblock_wait(p, "TAIL", 4, 1000) == 0 && Clock::now() < until) waittx(p, 1000);
    first.join();
    EXPECT_TRUE(got == big.substr(0, static_cast<size_t>(k)) + "TAIL") << got.size() << " of " << k + 4;

    // A far end that reads: the whole block goes from the caller's thread.
    std::string far;
    std::thread reader([&] { far = read_for(pty.master, big.size(), 10000); });
    EXPECT_EQ(a_writeblock_wait(p, big.data(), static_cast<int>(big.size()), 50000), static_cast<int>(big.size()));
    reader.join();
    EXPECT_TRUE(far == big) << far.size();
    portclose(p);
}

// ---- a consumer that reads the device itself ------------------------------------------

// Reads n bytes with a_read, a_getc and waitrx only (no other waits), as a receiving
// engine does; gives up after ms.
std::string take(Port* p, size_t n, int ms, std::mt19937* rng = nullptr) {
    std::string got;
    unsigned char buf[5000];
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && Clock::now() < until) {
        if (rng && (*rng)() % 4 == 0) {
            int c = a_getc(p);
            if (c >= 0) got.push_back(static_cast<char>(c));
            else waitrx(p, 200);
            continue;
        }
        const int want = rng ? 1 + static_cast<int>((*rng)() % sizeof buf) : static_cast<int>(sizeof buf);
        const int k = a_read(p, buf, std::min<int>(want, static_cast<int>(n - got.size())));
        if (k > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(k));
        else waitrx(p, 200);
    }
    return got;
}

// A port on a pseudo-terminal for the tests of held reads, and the far end's doing
// 50 ms later.
class PortClaimedReads : public ::testing::Test {
protected:
    void SetUp() override {
        p = open_term(pty.path);
        ASSERT_EQ(portstatus(p), 0);
    }
    void TearDown() override {
        if (later.joinable()) later.join();
        port_release_reads(p);
        portclose(p);
    }
    void soon(std::function<void()> what) {
        later = std::thread([what] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            what();
        });
    }
    Pty pty;
    Port* p = nullptr;
    std::thread later;
};

// What the reader thread had taken before the claim comes first; while the claim holds
// the reader takes nothing (the ring stays as it is until the consumer reads), and a
// megabyte through the 3000-byte ring arrives whole and in order; after the release the
// reader thread fills the ring again by itself.
TEST_F(PortClaimedReads, BytesBeforeDuringAndAfterAClaimArriveInOrder) {
    std::string before(2500, 'b');
    ASSERT_EQ(write(pty.master, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    auto until = Clock::now() + std::chrono::seconds(2);
    while (p->icount.load() < 2500 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(p->icount.load(), 2500);
    ASSERT_TRUE(port_claim_reads(p));
    EXPECT_TRUE(port_claim_reads(p));   // held already
    ASSERT_EQ(write(pty.master, "during", 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p->icount.load(), 2500) << "the reader thread went on reading";
    EXPECT_EQ(take(p, 2506, 2000), before + "during");

    const size_t total = 1u << 20;
    std::string sent(total, 0);
    for (size_t i = 0; i < total; ++i) sent[i] = static_cast<char>(pattern(i, 5));
    std::thread far([&] {
        for (size_t at = 0; at < total;) {
            ssize_t w = write(pty.master, sent.data() + at, std::min<size_t>(7000, total - at));
            if (w > 0) at += static_cast<size_t>(w);
        }
    });
    std::mt19937 rng(77);
    const std::string got = take(p, total, 30000, &rng);
    far.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == sent);

    port_release_reads(p);
    ASSERT_EQ(write(pty.master, "after", 5), 5);
    until = Clock::now() + std::chrono::seconds(2);
    while (p->icount.load() < 5 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(p->icount.load(), 5);
    EXPECT_EQ(take(p, 5, 1000), "after");
    EXPECT_EQ(portstatus(p), 0);
}

// A sender looks for the far end's answer between blocks without ever waiting (a block
// read, then a byte): bytes that come are still seen.
TEST_F(PortClaimedReads, LooksWithoutWaitingSeeNewBytes) {
    ASSERT_TRUE(port_claim_reads(p));
    soon([this] { ASSERT_EQ(write(pty.master, "ZRPOS", 5), 5); });
    std::string got;
    unsigned char buf[16];
    auto until = Clock::now() + std::chrono::seconds(5);
    while (got.size() < 5 && Clock::now() < until) {
        const int k = a_read(p, buf, 2);
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(std::max(k, 0)));
        if (k == 0) {
            const int c = a_getc(p);
            if (c >= 0) got.push_back(static_cast<char>(c));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(got, "ZRPOS");
}

// The far end going away while the consumer holds the reads ends its wait and shows as
// a hang-up, as it does through the reader thread.
TEST_F(PortClaimedReads, HangUpEndsTheWait) {
    ASSERT_TRUE(port_claim_reads(p));
    soon([this] {
        close(pty.master);
        pty.master = -1;
    });
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!port_gone(p) && Clock::now() < until) {
        if (a_getc(p) < 0) waitrx(p, 1000);
    }
    EXPECT_TRUE(port_gone(p));
    EXPECT_LT(Clock::now() + std::chrono::seconds(4), until);
}

// A purge drops what waits in the transmit ring as well as the device's queue: after it
// the far end gets what is written next, not the ring's stale 16 KB first. (A
// pseudo-terminal keeps up to 4 KB at its other end that no flush reaches.)
TEST(PortBlockThreads, PurgeDropsTheQueuedRing) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    ASSERT_TRUE(fill_transmit_ring(p, 's'));   // the device is full and the ring too
    EXPECT_EQ(purgetx(p), 0);
    EXPECT_EQ(txfree(p), kTermTxSize);
    ASSERT_EQ(a_writeblock(p, "END", 3), 3);
    std::string got = read_for(pty.master, 1u << 20, 1000);
    ASSERT_TRUE(got.ends_with("END")) << got.size();
    EXPECT_LE(got.size(), 4096u + 3u) << "the ring's stale bytes were sent after the purge";
    portclose(p);
}

// ---- the access helpers' block forms ---------------------------------------------------

TEST(AccessBlock, ReadAndSendBlocksOnTheLinkedPort) {
    LinkState link;
    link.set_link(nullptr);
    char buf[8];
    EXPECT_EQ(link.read_block(buf, 8), E_NOTLINKED);
    EXPECT_EQ(link.send_block("ab", 2), E_NOTLINKED);
    EXPECT_EQ(link.line_wait_fd(), -1);

    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    link.set_link(p);
    std::string big(40000, 'z');   // more than the transmit ring: queued as room appears
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(pattern(i, 3));
    std::string far;
    std::thread reader([&] { far = read_for(pty.master, big.size(), 10000); });
    EXPECT_EQ(link.send_block(big.data(), big.size()), 0);
    reader.join();
    EXPECT_EQ(far, big);

    EXPECT_EQ(link.read_block(buf, 8), 0);
    ASSERT_EQ(write(pty.master, "hello", 5), 5);
    PipeMode pipe;
    std::string got;
    auto until = Clock::now() + std::chrono::seconds(2);
    while (got.size() < 5 && Clock::now() < until) {
        int k = link.read_block(buf, 3);
        ASSERT_GE(k, 0);
        if (k == 0) waitdata(p, 1000, 0);
        got.append(buf, static_cast<size_t>(k));
    }
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(link.line_wait_fd(), port_wait_fd(p));

    // A stalled line refuses blocks at once, as it refuses bytes.
    link.output_stalled = true;
    EXPECT_EQ(link.send_block("ab", 2), -1);
    link.clear_output_stall();
    link.set_link(nullptr);
    portclose(p);
}
