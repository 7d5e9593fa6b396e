// Port driver on real pseudo-terminals: rings, open rules, threads, carrier, breaks.
#include <fcntl.h>
#include <sys/wait.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/wait_for.h"
#include "comm/port.h"
#include "runtime/errors.h"
#include "runtime/screen.h"
#include "runtime/screenbuf.h"

using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {

// A small receive ring, so that its marks (750 and 2250) are reached quickly.
constexpr int kRing = 3000;

using ost_test::wait_for;

// A pty pair: the test holds the master, the driver opens the slave by path.
struct Pty {
    // Both numbers start at -1, so the destructor closes nothing when openpty fails. The path then
    // stays empty, which the tests check before they open the port.
    int master = -1, slave = -1;
    std::string path;
    // Raw settings switch off echo, line editing and newline translation on the slave. Without
    // them the bytes written to the master would come back to it, and the patterns would not
    // arrive unchanged.
    Pty() {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        if (openpty(&master, &slave, name, &t, nullptr) == 0) path = name;
    }
    // The slave descriptor stays open for the whole test. A test can therefore still read the
    // line's settings, or fetch delivered bytes from the master, after the driver has closed its
    // own descriptor.
    ~Pty() { close_master(); if (slave >= 0) close(slave); }
    // Resetting master to -1 lets a test close it early and the destructor call this again.
    // Closing the same number twice could hit a descriptor opened in between.
    void close_master() { if (master >= 0) close(master); master = -1; }
};

Port* open_term(const std::string& path) {
    return portopen(path.c_str(), 115200, PAR_NONE, 8, 1, kRing, kTermTxSize, 0);
}

// Deterministic byte pattern for ordering checks.
unsigned char pattern(size_t i, unsigned seed) { return static_cast<unsigned char>((i * 131 + seed + (i >> 8)) & 0xFF); }

// The wait hooks are shared by the whole process, so this holds them in pipe mode for one scope.
// The destructor puts back the defaults, not the values found before, so hooks a test has set by
// hand are lost after it.
struct PipeMode {
    PipeMode() {
        port_wait_hooks().console_mode = 0;
        port_wait_hooks().console_ready = [](int) { return 0; };
    }
    ~PipeMode() { port_wait_hooks() = PortWaitHooks{}; }
};

}  // namespace

// ---- rings, without a device -------------------------------------------------------

TEST(PortRing, EmptyReceiveRingAnswersMinusOneAndNullRecordRules) {
    // With PO_NODEVICE the rings exist without a terminal behind them. The ring tests can
    // therefore set the pointers and counts by hand and know what is stored.
    Port* p = portopen("", 0, 0, 8, 1, kRing, kTermTxSize, PO_NODEVICE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(portstatus(p), 0);
    EXPECT_EQ(a_getc(p), -1);
    // The marks are a quarter and three quarters of the receive ring: 3000 / 4 = 750 and 3000 * 3
    // / 4 = 2250.
    EXPECT_EQ(p->low_mark, 750);
    EXPECT_EQ(p->high_mark, 2250);
    portclose(p);

    // A null port gives each kind of call its own answer: a read looks empty, a status or a store
    // is E_NOTLINKED, counts are 0, and waitdata says 1 as if there were something to fetch.
    EXPECT_EQ(a_getc(nullptr), -1);
    EXPECT_EQ(a_putc('x', nullptr), E_NOTLINKED);
    EXPECT_EQ(portstatus(nullptr), E_NOTLINKED);
    EXPECT_EQ(txfree(nullptr), 0);
    EXPECT_EQ(rxcount(nullptr), 0);
    EXPECT_EQ(rxnearlyfull(nullptr), E_NOTLINKED);
    EXPECT_EQ(waitdata(nullptr, 100, 0), 1);
    EXPECT_EQ(portname(nullptr), nullptr);
    EXPECT_EQ(portclose(nullptr), nullptr);
}

TEST(PortRing, TransmitRingTakesSizeMinusOneThroughPutc) {
    Port* p = portopen("", 0, 0, 8, 1, kRing, kTermTxSize, PO_NODEVICE);
    ASSERT_NE(p, nullptr);
    // a_putc answers 1 for a stored byte and 0 for a full ring. The limit of 20000 ends the loop
    // even if the ring never reports full.
    int stored = 0;
    while (a_putc('A', p) == 1 && stored < 20000) ++stored;
    EXPECT_EQ(stored, 16383);
    EXPECT_EQ(a_putc('A', p), 0);
    // The one byte still free is the one a_putc will not use: 16383 stored and 1 free make a ring
    // of 16384.
    EXPECT_EQ(txfree(p), 1);
    portclose(p);
}

TEST(PortRing, WriteFillsToRingEndThenContinuesAtStart) {
    Port* p = portopen("", 0, 0, 8, 1, 16, 16, PO_NODEVICE);
    ASSERT_NE(p, nullptr);
    const char* first = "0123456789AB";
    EXPECT_EQ(a_write(first, 1, 12, p), 12);
    // The writer has sent them all.
    p->tget += 12;
    p->tcount = 0;
    const char* second = "abcdefghij";
    // From offset 12 there are 16 - 12 = 4 bytes to the end, so a_write stores 4 of the 10
    // although 16 are free. A caller has to advance by the answer and call again for the rest.
    EXPECT_EQ(a_write(second, 1, 10, p), 4);   // contiguous room before the end
    EXPECT_EQ(std::memcmp(p->tbegin + 12, "abcd", 4), 0);
    EXPECT_EQ(a_write(second + 4, 1, 6, p), 6);
    EXPECT_EQ(std::memcmp(p->tbegin, "efghij", 6), 0);
    EXPECT_EQ(p->tcount, 10);
    // Whole elements only; elemsize 0 stores nothing.
    EXPECT_EQ(a_write("xyzxyz", 3, 2, p), 2);   // 6 bytes free: two elements of 3
    EXPECT_EQ(a_write("xy", 2, 1, p), 0);       // no room for a whole element
    EXPECT_EQ(a_write("xyz", 0, 5, p), 0);
    portclose(p);
}

TEST(PortRing, GivenBackBytesAcrossTheRingEndAreReadNext) {
    Port* p = portopen("", 0, 0, 8, 1, 16, 16, PO_NODEVICE);
    ASSERT_NE(p, nullptr);
    // The tail just past the ring's start: what is given back wraps to its end.
    p->ibuf[1] = 'Z';
    p->ibuftail = p->ibuf + 1;
    p->ibufhead = p->ibuf + 2;
    p->icount = 1;
    // The bytes go in front of the tail: Y to offset 0 and X to offset 15, the ring's end. Reading
    // from 15 then gives X, Y and Z in that order.
    EXPECT_EQ(a_give_back(p, "XY", 2), 0);
    EXPECT_EQ(a_getc(p), 'X');
    EXPECT_EQ(a_getc(p), 'Y');
    EXPECT_EQ(a_getc(p), 'Z');
    EXPECT_EQ(a_getc(p), -1);
    const std::string many(17, 'm');
    EXPECT_EQ(a_give_back(p, many.data(), 17), -1);   // more than the ring
    // Only the count matters for this check: 16 - 10 leaves 6 bytes free, one fewer than the 7
    // given back.
    p->icount = 10;
    EXPECT_EQ(a_give_back(p, many.data(), 7), -1);    // more than the free space
    portclose(p);
}

TEST(PortRing, SearchModes) {
    // want is the number of unread bytes up to and including the end of the first match, or 0 for
    // none: OK in "xok" ends at byte 3. The bytes EF and EB become o and k once bit 7 is cleared.
    // Mode 1 clears that bit as well as upper-casing, so it finds OK in them too.
    struct Row {
        const char* unread;
        const char* text;
        int mode;
        int want;
    } rows[] = {
        {"xok", "OK", 1, 3},          // upper-cased
        {"xok", "OK", 0, 0},          // unchanged: no match
        {"xok", "ok", 0, 3},
        {"x\xEF\xEB", "ok", 2, 3},   // bit 7 cleared
        {"x\xEF\xEB", "ok", 0, 0},
        {"x\xEF\xEB", "OK", 1, 3},
        {"aab", "ab", 0, 3},          // restart one byte after the previous start
        {"o", "OK", 1, 0},            // fewer unread bytes than the text
        {"CONNECT 9600\r", "CONNECT", 0, 7},
    };
    for (const Row& r : rows) {
        Port* p = portopen("", 0, 0, 8, 1, 8, 8, PO_NODEVICE);
        ASSERT_NE(p, nullptr);
        // Start near the end so the unread bytes wrap.
        size_t n = std::strlen(r.unread);
        // In a ring of 8 the start is 6, so the three bytes of "xok" lie at offsets 6, 7 and 0,
        // and the match itself runs across the end.
        size_t start = 6 % p->rxsize;
        // "CONNECT 9600" with its carriage return is 13 bytes and does not fit in 8. This row gets
        // a ring of 32 and starts at 28, so it wraps after "CONN".
        if (n > static_cast<size_t>(p->rxsize)) { portclose(p); p = portopen("", 0, 0, 8, 1, 32, 8, PO_NODEVICE); start = 28; }
        for (size_t i = 0; i < n; ++i) p->ibuf[(start + i) % p->rxsize] = static_cast<unsigned char>(r.unread[i]);
        // The tail and the count alone describe the unread bytes here. The head stays where the
        // open left it, so the search has to go by the other two.
        p->ibuftail = p->ibuf + start;
        p->icount = static_cast<int>(n);
        EXPECT_EQ(portsearch(p, r.text, static_cast<int>(std::strlen(r.text)), r.mode), r.want)
            << r.unread << " / " << r.text << " mode " << r.mode;
        EXPECT_EQ(p->icount.load(), static_cast<int>(n));   // nothing consumed
        portclose(p);
    }
}

// ---- open rules ---------------------------------------------------------------------

TEST(PortOpen, ByPathByEnvironmentAndComMapping) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Port* p = open_term(pty.path);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(portstatus(p), 0);
    EXPECT_STREQ(portname(p), pty.path.c_str());
    // Opening a port makes it the current one, and closing it leaves no current port.
    EXPECT_EQ(current_port(), p);
    portclose(p);
    EXPECT_EQ(current_port(), nullptr);

    // A bare name is /dev/NAME ("pts/N").
    std::string bare = pty.path.substr(5);
    p = open_term(bare);
    EXPECT_EQ(portstatus(p), 0);
    portclose(p);

    // COM77 means /dev/ttyS76, which is not here: the environment variable COM77 is used.
    setenv("COM77", pty.path.c_str(), 1);
    p = open_term("COM77");
    EXPECT_EQ(portstatus(p), 0);
    EXPECT_STREQ(portname(p), pty.path.c_str());
    portclose(p);
    unsetenv("COM77");
}

TEST(PortOpen, FailuresGiveClearCodes) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // A COM99 set in the environment could supply a path and turn the first row into a successful
    // open.
    unsetenv("COM99");
    char dir[] = "/tmp/porttest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/plain";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    struct Row {
        std::string name;
        int want;
    } rows[] = {
        {"COM99", S_NOTFOUND},
        {"/dev/no-such-port", S_NOTFOUND},
        {dir, S_NODEVICE},           // a folder is no port
        {file, S_NODEVICE},          // nor is a plain file
        {"/dev/null", S_NODEVICE},   // a device that is no tty
    };
    for (const Row& r : rows) {
        auto t0 = Clock::now();
        Port* p = open_term(r.name);
        // A failed open still returns a port. It holds the code of the failure, has no descriptor,
        // answers a_putc with that same code, and must be closed like any other.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(portstatus(p), r.want) << r.name;
        EXPECT_EQ(p->fd, -1);
        EXPECT_EQ(a_putc('x', p), r.want);
        // The time limit covers the open and the store: neither may sit waiting on a name that
        // cannot work.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
        portclose(p);
    }
    unlink(file.c_str());
    rmdir(dir);
}

TEST(PortOpen, PortHeldElsewhereIsBusy) {
    Pty pty;
    Port* first = open_term(pty.path);
    ASSERT_EQ(portstatus(first), 0);
    // Another process holds it.
    pid_t child = fork();
    if (child == 0) {
        Port* second = open_term(pty.path);
        int st = portstatus(second);
        portclose(second);
        // The child reports through its exit status because a failed EXPECT in it would not reach
        // the parent. _exit skips the exit handlers and destructors that belong to the parent's
        // copy of the test.
        _exit(st == E_BUSY ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // DEBUG NOLOCK opens it all the same.
    Port* nolock = portopen(pty.path.c_str(), 9600, 0, 8, 1, 100, 100, PO_NOLOCK);
    EXPECT_EQ(portstatus(nolock), 0);
    portclose(nolock);
    portclose(first);
    Port* again = open_term(pty.path);
    EXPECT_EQ(portstatus(again), 0);   // released at close
    portclose(again);
}

TEST(PortOpen, RejectedLineCodesSetStatusButOpen) {
    Pty pty;
    // Each rejected row has one value out of range: parity 2, 9 data bits or stop code 4. The
    // accepted rows show that stop code 3 goes with 5 data bits.
    struct Row {
        int parity, data, stop, want;
    } rows[] = {
        {PAR_NONE, 8, 1, 0}, {PAR_EVEN, 7, 1, 0}, {PAR_MARK, 7, 2, 0}, {PAR_SPACE, 5, 3, 0},
        {2, 8, 1, E_BAUD},   {0, 9, 1, E_BAUD},   {0, 8, 4, E_BAUD},
    };
    for (const Row& r : rows) {
        Port* p = portopen(pty.path.c_str(), 9600, r.parity, r.data, r.stop, 100, 100, 0);
        EXPECT_EQ(portstatus(p), r.want) << r.parity << r.data << r.stop;
        EXPECT_GE(p->fd, 0);   // fully open all the same
        portclose(p);
    }
    Port* p = open_term(pty.path);
    EXPECT_EQ(setlineparams(p, 38400, PAR_EVEN, 7, 1), 0);
    EXPECT_EQ(p->baudrate, 38400u);
    EXPECT_EQ(setlineparams(p, 38400, 4, 8, 1), E_BAUD);
    // 9600 with parity 0, 8 data bits and 1 stop bit is accepted elsewhere in these tests. E_BAUD
    // here is what the rejected call before it left behind.
    EXPECT_EQ(setlineparams(p, 9600, 0, 8, 1), E_BAUD);   // sticky
    portclose(p);
}

// ---- threads over a pty ------------------------------------------------------------

TEST(PortThreads, ReceiveStopsAtRingSizeAndRestartsBelowLowMark) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    // 12000 bytes are four times the ring, so the sender still has data waiting when the ring is
    // full, and a receiver that did not stop would overwrite what is unread.
    const size_t total = 12000;
    std::thread sender([&] {
        size_t off = 0;
        unsigned char buf[512];
        while (off < total) {
            size_t n = std::min(sizeof buf, total - off);
            // The shifted term in pattern keeps it from repeating every 256 bytes: pattern(0, 7)
            // is 7 but pattern(256, 7) is 8. A loss of exactly 256 bytes is therefore noticed.
            for (size_t i = 0; i < n; ++i) buf[i] = pattern(off + i, 7);
            ssize_t w = write(pty.master, buf, n);
            if (w > 0) off += static_cast<size_t>(w);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(wait_for([&] { return p->icount.load() == kRing; }, 5000));
    // The pause gives a receiver that had not really stopped the time to store more and spoil the
    // count or the pattern.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p->icount.load(), kRing);   // stopped, not overwritten
    EXPECT_TRUE(p->receive_stopped);
    EXPECT_EQ(rxnearlyfull(p), 500);
    // Reading down to 751 does not restart; below 750 does.
    size_t got = 0;
    bool ok = true;
    while (p->icount.load() > 751) ok &= a_getc(p) == pattern(got++, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p->icount.load(), 751);
    // These two reads take the count from 751 to 749, one below the low mark. A count above 749
    // afterwards can only come from newly received bytes.
    ok &= a_getc(p) == pattern(got++, 7);
    ok &= a_getc(p) == pattern(got++, 7);
    EXPECT_TRUE(wait_for([&] { return p->icount.load() > 749; }, 2000));
    PipeMode pipe;
    while (got < total) {
        int c = a_getc(p);
        if (c < 0) {
            // An answer of 0 means the wait ran out with no data. Leaving the loop then lets the
            // final count show the loss instead of the test hanging.
            if (waitdata(p, 20000, 0) == 0) break;
            continue;
        }
        if (c != pattern(got, 7)) { ok = false; break; }
        ++got;
    }
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, total);
    portclose(p);
}

TEST(PortThreads, TenMegabytesEachWayNothingLostOrReordered) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    // The two directions use different seeds, 1 towards the driver and 2 away from it. Bytes
    // echoed back or taken from the wrong ring would not match.
    const size_t total = 10u << 20;
    std::atomic<bool> far_ok{true};
    std::atomic<size_t> far_got{0};
    int fl = fcntl(pty.master, F_GETFL);
    // The far thread reads and writes in turn. A blocking write could stop it while the driver
    // also waits for room, and then neither side would read.
    fcntl(pty.master, F_SETFL, fl | O_NONBLOCK);
    // The far end: sends its stream and checks ours.
    std::thread far([&] {
        size_t sent = 0, got = 0;
        unsigned char out[4096], in[8192];
        // Both loops have a limit of 60 seconds, so lost bytes end as a wrong total and not as an
        // endless wait.
        auto until = Clock::now() + std::chrono::seconds(60);
        while ((sent < total || got < total) && Clock::now() < until) {
            bool idle = true;
            if (sent < total) {
                size_t n = std::min(sizeof out, total - sent);
                for (size_t i = 0; i < n; ++i) out[i] = pattern(sent + i, 1);
                ssize_t w = write(pty.master, out, n);
                // A write may take just part of the block. Only that part is counted, and the next
                // round builds the pattern again from the new offset, so nothing is skipped or
                // sent twice.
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
    size_t sent = 0, got = 0;
    bool ok = true;
    unsigned char chunk[4096];
    auto until = Clock::now() + std::chrono::seconds(60);
    while ((sent < total || got < total) && Clock::now() < until) {
        if (sent < total) {
            size_t n = std::min(sizeof chunk, total - sent);
            for (size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i, 2);
            // a_write stores what fits up to the ring's end, possibly 0. Advancing by its answer
            // makes the next chunk start at the first byte not yet stored.
            sent += static_cast<size_t>(a_write(chunk, 1, static_cast<int>(n), p));
        }
        int c;
        int burst = 0;
        while ((c = a_getc(p)) >= 0) {
            if (c != pattern(got, 1)) ok = false;
            ++got;
            ++burst;
        }
        // The loop waits only when a round received nothing. The last argument 0 does not ask to
        // be woken for transmit space, so the short timeout is what brings the loop back to its
        // unsent bytes.
        if (burst == 0) waitdata(p, 20, 0);
    }
    // Joining first makes far_got final before it is compared.
    far.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, total);
    EXPECT_EQ(far_got.load(), total);
    EXPECT_TRUE(far_ok.load());
    EXPECT_EQ(portstatus(p), 0);
    portclose(p);
}

TEST(PortThreads, CloseDeliversWhatWasHandedOver) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    // The 3002 bytes fit in the transmit ring in one call. The different last two bytes make a
    // missing tail easy to see in the failure message.
    std::string msg(3000, 'q');
    msg += "OO";
    ASSERT_EQ(a_write(msg.data(), 1, static_cast<int>(msg.size()), p), static_cast<int>(msg.size()));
    portclose(p);   // at once, before the writer's 25 ms gather has passed
    std::string got;
    char buf[4096];
    // Reading starts only after portclose has returned. Without blocking, the loop can try up to
    // 100 times with 5 ms pauses and then fail, where a blocking read would hang on missing bytes.
    int fl = fcntl(pty.master, F_GETFL);
    fcntl(pty.master, F_SETFL, fl | O_NONBLOCK);
    for (int i = 0; i < 100 && got.size() < msg.size(); ++i) {
        ssize_t r = read(pty.master, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, msg);
}

TEST(PortThreads, FarEndClosingIsALostCarrierAndNoHang) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    // A pseudo-terminal has no modem lines, so carrier here stands for the far end being open. It
    // drops once the master is closed.
    EXPECT_EQ(modemstatus(p) & MS_DCD, MS_DCD);
    LineStatusReport r;
    linestatus(p, &r);
    ASSERT_EQ(write(pty.master, "hi", 2), 2);
    // Both bytes must be in the ring before the master closes, since the hang-up could discard
    // what the driver has not yet read.
    ASSERT_TRUE(wait_for([&] { return p->icount.load() == 2; }, 2000));
    pty.close_master();
    ASSERT_TRUE(wait_for([&] { return (modemstatus(p) & MS_DCD) == 0; }, 2000));
    EXPECT_EQ(portnews(p), 1);
    linestatus(p, &r);
    EXPECT_EQ(r.modem & MS_DCD_CHANGED, MS_DCD_CHANGED);
    EXPECT_EQ(r.modem & MS_DCD, 0);
    EXPECT_EQ(a_getc(p), 'h');   // what came before is still there
    EXPECT_EQ(a_getc(p), 'i');
    // Writing into the dead line: a device error, not a hang.
    for (int i = 0; i < 100; ++i) a_putc('x', p);
    EXPECT_TRUE(wait_for([&] { return portstatus(p) == S_DEVERROR; }, 2000));
    auto t0 = Clock::now();
    portclose(p);
    // Unsent bytes may still be in the transmit ring. Close must give up on them, as a dead line
    // will never take them.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST(PortThreads, SendbreakHoldsAboutNUnitsOfOneEighteenth) {
    Pty pty;
    Port* p = open_term(pty.path);
    auto t0 = Clock::now();
    // 18 units of an eighteenth are about one second. The lower limit allows a few milliseconds of
    // rounding, and the upper one allows for a busy machine.
    EXPECT_EQ(sendbreak(p, 18), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 990);
    EXPECT_LT(ms, 1300);
    portclose(p);
}

TEST(PortThreads, WaitdataWakesOnDataOnAKeyAndTimesOut) {
    Pty pty;
    Port* p = open_term(pty.path);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    // Console mode is set up with a pipe as the keyboard. key_available always says no, so the key
    // test passes only if the wait watches key_fd itself.
    port_wait_hooks().console_mode = 1;
    port_wait_hooks().key_fd = keys[0];
    port_wait_hooks().key_available = [] { return false; };

    // Nothing there: timeout 0 answers 0 in console mode, a timeout runs out.
    EXPECT_EQ(waitdata(p, 0, 0), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(waitdata(p, 1000, 0), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
    EXPECT_EQ(waitdata(p, 0, 1), 1);   // transmit ring empty wakes when asked

    // The byte is written 100 ms later so that the main thread is normally already waiting.
    // Returning well within two seconds shows that data, not the timeout, ended the wait.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(pty.master, "d", 1), 1);
    });
    t0 = Clock::now();
    EXPECT_EQ(waitdata(p, 50000, 0), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    later.join();
    // The byte has to be taken out here. Left in the ring, it would end the next wait at once and
    // hide whether the key did.
    EXPECT_EQ(a_getc(p), 'd');

    std::thread key([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(keys[1], "k", 1), 1);
    });
    t0 = Clock::now();
    EXPECT_EQ(waitdata(p, 50000, 0), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    key.join();

    // Pipe mode: timeout 0 answers 1.
    port_wait_hooks() = PortWaitHooks{};
    PipeMode pm;
    EXPECT_EQ(waitdata(p, 0, 0), 1);
    close(keys[0]);
    close(keys[1]);
    portclose(p);
}

TEST(PortThreads, DeviceClosedUnderTheThreadsEndsQuietly) {
    Pty pty;
    Port* p = open_term(pty.path);
    ASSERT_EQ(portstatus(p), 0);
    // Another descriptor takes the device's number: the threads see a dead device.
    int fd = p->fd;
    int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    // dup2 closes the driver's terminal and puts /dev/null under the same number in one step. The
    // number stays valid, but reads on it give end of file and terminal calls fail, so the threads
    // must end by themselves.
    dup2(null, fd);
    close(null);
    for (int i = 0; i < 50; ++i) a_putc('z', p);
    auto t0 = Clock::now();
    portclose(p);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

TEST(PortStatus, PtyModemAndCounts) {
    Pty pty;
    Port* p = open_term(pty.path);
    EXPECT_EQ(modemstatus(p), MS_CTS | MS_DSR | MS_DCD);
    // There is no DTR or CTS line behind a pseudo-terminal, yet these calls must report success so
    // that callers need no special case.
    EXPECT_EQ(setdtr(p, 0), 0);
    EXPECT_EQ(setinflow(p, IN_CTS), 0);
    EXPECT_EQ(setoutflow(p, OUT_XONXOFF), 0);
    EXPECT_EQ(setinflow(p, 0), 0);
    EXPECT_EQ(setoutflow(p, 0), 0);
    // An empty ring reports its whole size as free, although a_putc would stop one byte earlier.
    EXPECT_EQ(txfree(p), kTermTxSize);
    EXPECT_EQ(p->baudrate, 115200u);
    EXPECT_EQ(purgetx(p), 0);
    const unsigned* e = errorcounters(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0] + e[1] + e[2] + e[3] + e[4], 0u);
    portclose(p);
}

TEST(PortStatus, ShowReceivedPurgeAndListing) {
    Pty free_pty, busy_pty;
    Port* p = open_term(free_pty.path);
    ASSERT_EQ(portstatus(p), 0);
    // The third byte is a control character, so the display has to cope with more than letters,
    // and it must be counted like the others.
    ASSERT_EQ(write(free_pty.master, "ab\x01", 3), 3);
    ASSERT_TRUE(wait_for([&] { return p->icount.load() == 3; }, 2000));
    EXPECT_EQ(showreceived(p, 0), 3);   // shown, not consumed
    EXPECT_EQ(showreceived(p, 2), 3);
    EXPECT_EQ(p->icount.load(), 3);
    EXPECT_EQ(purgerx(p), 0);
    EXPECT_EQ(p->icount.load(), 0);
    EXPECT_EQ(a_getc(p), -1);
    ASSERT_EQ(write(free_pty.master, "c", 1), 1);   // reading goes on after the purge
    ASSERT_TRUE(wait_for([&] { return p->icount.load() == 1; }, 2000));
    EXPECT_EQ(a_getc(p), 'c');
    portclose(p);

    // One free, one held, one missing: two listed.
    Port* held = open_term(busy_pty.path);
    ASSERT_EQ(portstatus(held), 0);
    std::string names = free_pty.path + " " + busy_pty.path + " /dev/no-such-tty";
    // The answer counts the ports that exist, whether free or held. The missing name is left out.
    EXPECT_EQ(listports(names.c_str(), 0), 2);
    portclose(held);
}

// The listing is lines of output where the cursor stands, one port a line, whatever the
// names' length; nothing is drawn over the rows above.
TEST(PortStatus, ListingIsOnePortALineBelowTheCursor) {
    Pty free_pty, busy_pty;
    Port* held = open_term(busy_pty.path);
    ASSERT_EQ(portstatus(held), 0);
    Screen screen;
    screen.configure(SCR_CONSOLE, Screen::Render::Plain, false, 25, 80);
    // The sink throws the output away, so the checks read the screen's own rows.
    screen.sink = [](const char*, std::size_t) {};
    set_current_screen(&screen);
    screenctl(1, 1);
    printmsg(0, "panel");
    screenctl(14, 1);
    // The missing name stands between the two real ones. The busy port must still be on row 15,
    // directly below the free one, with no gap for the name left out.
    const std::string names = free_pty.path + " /dev/no-such-tty " + busy_pty.path;
    EXPECT_EQ(listports(names.c_str(), 0), 2);
    const std::string first = screen.row_text(14), second = screen.row_text(15);
    // The screen is local to this test, so the current-screen pointer must be cleared before it
    // goes out of scope.
    set_current_screen(nullptr);
    portclose(held);
    EXPECT_EQ(screen.row_text(1).substr(0, 5), "panel");
    for (int r = 2; r < 14; ++r) EXPECT_EQ(screen.row_text(r).find_first_not_of(' '), std::string::npos) << r;
    EXPECT_EQ(first.find(free_pty.path), 0u) << first;
    EXPECT_NE(first.find("  free"), std::string::npos) << first;
    EXPECT_EQ(second.find(busy_pty.path), 0u) << second;
    EXPECT_NE(second.find("  busy"), std::string::npos) << second;
    EXPECT_EQ(screen.row_text(16).find("1 ports free out of 2 ports listed."), 0u) << screen.row_text(16);
}

// ---- what opening and closing leave on the line ----------------------------------------

// Rate 0 keeps the speed the line already has (it used to force 9600).
TEST(PortOpen, RateZeroKeepsTheLinesSpeed) {
    for (speed_t speed : {B19200, B1200}) {
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        termios t{};
        tcgetattr(pty.slave, &t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(pty.slave, TCSANOW, &t);
        Port* p = portopen(pty.path.c_str(), 0, PAR_NONE, 8, 1, 100, 100, 0);
        ASSERT_EQ(portstatus(p), 0);
        // speed_t holds a termios code and not necessarily the rate itself, so the expected number
        // is chosen by hand.
        unsigned long want = speed == B19200 ? 19200 : 1200;
        EXPECT_EQ(p->baudrate, want);
        EXPECT_EQ(portrate(p), want);
        portclose(p);
        // The line itself still runs at that speed.
        p = portopen(pty.path.c_str(), 0, PAR_NONE, 8, 1, 100, 100, 0);
        EXPECT_EQ(portrate(p), want);
        portclose(p);
    }
}

// Every way a device open fails gives the code of its cause: missing, no such device,
// protected, held elsewhere.
TEST(PortOpen, OpenFailuresByCause) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Mode 0600 shuts out all but the owner, which gives the last row its refusal when the child
    // runs as another user.
    chmod(pty.path.c_str(), 0600);
    char dir[] = "/tmp/portdev.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A character device whose driver is not there (a major number nobody has).
    std::string nodev = std::string(dir) + "/nodev";
    // Making a device node needs privileges. Without them the row is skipped, as its path would
    // merely be missing and would test the wrong cause.
    bool have_nodev = mknod(nodev.c_str(), S_IFCHR | 0666, makedev(240, 77)) == 0;
    struct Row {
        std::string path;
        bool as_nobody;  // opened by a user without access
        int want;
    } rows[] = {
        {"/dev/no-such-port", false, S_NOTFOUND},
        {std::string(dir) + "/missing/ttyS0", false, S_NOTFOUND},
        {nodev, false, S_NOTFOUND},
        {pty.path, true, S_PROTECTION},
    };
    for (const Row& r : rows) {
        if (r.path == nodev && !have_nodev) continue;
        // Giving up the user identity cannot be undone, so it happens in a child. The parent keeps
        // the rights it needs for the later rows and for removing the files.
        pid_t child = fork();
        if (child == 0) {
            // The group must change first, because after setuid the process may no longer change
            // its group. Exit code 99 marks a child that could not switch.
            if (r.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
            Port* p = open_term(r.path);
            int st = portstatus(p);
            portclose(p);
            // An exit status has 8 bits. Setting bit 7 keeps a mismatch from looking like success:
            // an unexpected open with status 0 exits with 128, and the message below shows the low
            // 7 bits, 0.
            _exit(st == r.want ? 0 : (st & 0x7F) | 0x80);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << r.path << " gave " << (WEXITSTATUS(status) & 0x7F);
    }
    unlink(nodev.c_str());
    rmdir(dir);
}

// Opening clears HUPCL, so closing (QUIT, UNLINK, the program ending) keeps DTR and a
// call up; a close meant to hang up puts back what was found.
TEST(PortOpen, CloseKeepsTheLineUpUnlessAHangUpIsMeant) {
    for (bool hang_up : {false, true}) {
        for (bool found : {true, false}) {
            SCOPED_TRACE(std::string(hang_up ? "hang-up close" : "plain close") +
                         (found ? ", HUPCL found set" : ", HUPCL found clear"));
            Pty pty;
            ASSERT_FALSE(pty.path.empty());
            termios t{};
            // The test's own slave descriptor refers to the same terminal as the driver's, so it
            // can set HUPCL beforehand and see what the driver does to it.
            tcgetattr(pty.slave, &t);
            if (found) t.c_cflag |= HUPCL;
            else t.c_cflag &= ~HUPCL;
            tcsetattr(pty.slave, TCSANOW, &t);
            Port* p = open_term(pty.path);
            ASSERT_EQ(portstatus(p), 0);
            tcgetattr(pty.slave, &t);
            EXPECT_FALSE(t.c_cflag & HUPCL) << "while open";
            // The request has to come before portclose, which acts on it while the port still
            // exists.
            if (hang_up) port_hang_up_at_close(p);
            portclose(p);
            tcgetattr(pty.slave, &t);
            // HUPCL comes back in one of the four cases: a hang-up close of a line that had it
            // set. If it was found clear, putting back what was found leaves it clear.
            EXPECT_EQ((t.c_cflag & HUPCL) != 0, hang_up && found) << "after close";
        }
    }
}
