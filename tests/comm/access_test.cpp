// Port access helpers over a real pty: not linked, carrier rules, waits, stall rule.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"
#include "runtime/state.h"

using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the link helpers against a real pty: the port under test opens the slave by name, while the
// test holds the master and plays the far end. The runtime state and the wait hooks are shared by
// the whole program, so both SetUp and TearDown reset them and no toggle or lambda from one test
// reaches the next.
struct Linked : ::testing::Test {
    int master = -1, slave = -1;
    Port* p = nullptr;
    bool interrupt = false;
    LinkState link;

    void SetUp() override {
        char name[128];
        termios t{};
        // Raw mode keeps the terminal layer from echoing, holding back lines or translating bytes
        // such as CR, XON and XOFF.
        cfmakeraw(&t);
        ASSERT_EQ(openpty(&master, &slave, name, &t, nullptr), 0);
        p = portopen(name, 9600, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
        ASSERT_EQ(portstatus(p), 0);
        link = LinkState{};
        link.set_link(p);
        rt() = RuntimeState{};
        port_wait_hooks() = PortWaitHooks{};
        port_wait_hooks().interrupt_flag = [this] { return interrupt; };
    }
    void TearDown() override {
        // The link and the hooks let go of the port and the fixture before portclose, so neither
        // is left pointing at a closed port.
        link.set_link(nullptr);
        link = LinkState{};
        port_wait_hooks() = PortWaitHooks{};
        rt() = RuntimeState{};
        portclose(p);
        if (master >= 0) close(master);
        close(slave);
    }
    void far_sends(const std::string& s) {
        ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Waits up to about two seconds (1000 turns of 2 ms) on the receive counter, without taking a
    // byte from the port.
    bool arrived(int n) {
        for (int i = 0; i < 1000 && p->icount.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return p->icount.load() >= n;
    }
};

}  // namespace

// Without a port the answers differ by kind: actions mostly return E_NOTLINKED, while the counts
// are 0, the carrier counts as good and a wait ends as a plain timeout.
TEST(AccessUnlinked, EveryHelperSaysNotLinked) {
    LinkState link;
    EXPECT_EQ(link.require_link(), E_NOTLINKED);
    EXPECT_EQ(link.carrier_ok(), 1);
    EXPECT_EQ(link.line_check(), 0);
    EXPECT_EQ(link.read_byte_now(), E_NOTLINKED);
    EXPECT_EQ(link.send_byte('a'), E_NOTLINKED);
    EXPECT_EQ(link.queue_byte('a'), E_NOTLINKED);
    EXPECT_EQ(link.give_back("x", 1), E_NOTLINKED);
    EXPECT_EQ(link.modem_ready(), E_NOTLINKED);
    EXPECT_EQ(link.drop_dtr(), 0);
    EXPECT_EQ(link.bytes_waiting(), 0);
    EXPECT_EQ(link.output_pending(), 0);
    EXPECT_EQ(link.output_free(), 0);
    EXPECT_EQ(link.wait_byte(0, 0), -1);
}

TEST_F(Linked, SendAndReceiveBytes) {
    EXPECT_EQ(link.require_link(), 0);
    EXPECT_EQ(link.modem_ready(), E_NOMODEM);
    link.modem_selected = true;
    EXPECT_EQ(link.modem_ready(), 0);
    for (char c : std::string("AT\r")) EXPECT_EQ(link.send_byte(c), 0);
    link.drain_output();
    // Zeroed and larger than the three bytes expected, so the string comparison finds a
    // terminator.
    char buf[8] = {};
    for (int i = 0; i < 100; ++i) {
        ssize_t r = read(master, buf, sizeof buf);
        if (r == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_STREQ(buf, "AT\r");
    far_sends("OK");
    EXPECT_EQ(link.wait_byte(10000, 0), 'O');
    EXPECT_EQ(link.read_byte_now(), 'K');
    EXPECT_EQ(link.read_byte_now(), -1);
    // Given back, the bytes come before what arrived after them.
    far_sends("!");
    EXPECT_EQ(link.give_back("OK", 2), 0);
    EXPECT_EQ(link.read_byte_now(), 'O');
    EXPECT_EQ(link.read_byte_now(), 'K');
    // This one waits, since the "!" may still be on its way when the two returned bytes have been
    // read.
    EXPECT_EQ(link.wait_byte(10000, 0), '!');
    // One byte more than the receive size the port was opened with, so it cannot fit even in an
    // empty buffer.
    const std::string too_many(kTermRxSize + 1, 'x');
    EXPECT_EQ(link.give_back(too_many.data(), static_cast<int>(too_many.size())), -1);
}

TEST_F(Linked, WaitByteTimesAndLeftover) {
    auto t0 = Clock::now();
    EXPECT_EQ(link.wait_byte(0, 0), -1);   // looks once, no sleep
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10));
    t0 = Clock::now();
    // Limits count tenths of a millisecond: 1500 is 150 ms, checked with slack on both sides.
    EXPECT_EQ(link.wait_byte(1500, 0), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 400);

    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        far_sends("z");
    });
    // Two seconds, of which the sender's 60 ms delay uses about 600 units, leaving roughly 19400.
    long left = 20000;
    EXPECT_EQ(link.wait_byte_left(&left, 0), 'z');
    later.join();
    EXPECT_GT(left, 10000);   // most of the two seconds are left
    EXPECT_LT(left, 20000);
}

TEST_F(Linked, InterruptEndsAnInterruptibleWaitOnly) {
    interrupt = true;
    EXPECT_EQ(link.wait_byte(20000, 1), E_CARRIER);   // -4, the interrupt stays pending
    EXPECT_TRUE(interrupt);
    // With 0 as second argument the pending interrupt is ignored and the full 30 ms run out.
    EXPECT_EQ(link.wait_byte(300, 0), -1);
    far_sends("b");
    // The byte must be in before the wait starts, or the pending interrupt would end it first.
    ASSERT_TRUE(arrived(1));
    EXPECT_EQ(link.wait_byte(20000, 1), 'b');   // a waiting byte comes first
}

TEST_F(Linked, CarrierRules) {
    far_sends("xy");
    ASSERT_TRUE(arrived(2));
    close(master);
    // Marks the master as closed so that TearDown does not close the descriptor a second time.
    master = -1;
    for (int i = 0; i < 500 && (modemstatus(p) & MS_DCD); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // CARRIER off: nothing is reported about the carrier.
    EXPECT_EQ(link.carrier_ok(), 1);
    EXPECT_EQ(link.line_check(), 0);
    // Takes just one of the two bytes; 'y' stays behind for the carrier-on half.
    EXPECT_EQ(link.wait_byte(0, 0), 'x');

    // CARRIER on: bytes already received first, then the loss, at once.
    rt().toggles.carrier = true;
    bool talk_ended = false;
    link.on_carrier_lost = [&] { talk_ended = true; };
    EXPECT_EQ(link.carrier_ok(), 0);
    EXPECT_EQ(link.wait_byte(20000, 0), 'y');
    auto t0 = Clock::now();
    EXPECT_EQ(link.wait_byte(20000, 0), E_RETRIES);   // -3 inside wait_byte
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
    // The same loss has two codes: wait_byte gives E_RETRIES, the direct read and the line check
    // E_CARRIER.
    EXPECT_EQ(link.read_byte_now(), E_CARRIER);
    EXPECT_EQ(link.line_check(), E_CARRIER);
    EXPECT_TRUE(talk_ended);
}

TEST_F(Linked, StallRuleRefusesUntilCleared) {
    // Hold the line: output waits for XON that never comes.
    ASSERT_EQ(setinflow(p, IN_XONXOFF), 0);
    ASSERT_EQ(write(master, "\x13", 1), 1);   // XOFF
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The limit is in seconds, hence the 1000 ms lower bound below. The cap of 200000 bytes ends
    // the filling loop if output never stalls, and r is then still 0 and fails the check.
    link.stall_limit = 1;
    int r = 0;
    long sent = 0;
    auto t0 = Clock::now();
    while ((r = link.send_byte('s')) == 0 && sent < 200000) ++sent;
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(link.output_stalled);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1000));
    // Refused at once while the flag is set; queue_byte tries again.
    t0 = Clock::now();
    EXPECT_EQ(link.send_byte('s'), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(50));
    ASSERT_EQ(write(master, "\x11", 1), 1);   // XON: the line moves again
    EXPECT_EQ(link.queue_byte('q'), 0);
    // A byte accepted by queue_byte does not clear the flag, so send_byte still refuses.
    EXPECT_EQ(link.send_byte('s'), -1);
    link.set_link(p);   // LINK clears the flag
    EXPECT_EQ(link.send_byte('s'), 0);
}

// A byte the line refuses is waited for at most until the interrupt key, and signal
// work that closes the port meanwhile ends the wait without touching the closed port.
TEST_F(Linked, StalledOutputHonoursTheInterruptAndClosedPort) {
    ASSERT_EQ(setinflow(p, IN_XONXOFF), 0);
    ASSERT_EQ(write(master, "\x13", 1), 1);   // XOFF: nothing leaves
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Two minutes, far beyond the five-second bound below, so the stall rule cannot be what ends
    // these waits.
    link.stall_limit = 120;
    for (int what = 0; what < 2; ++what) {
        SCOPED_TRACE(what == 0 ? "interrupt key" : "port closed by signal work");
        auto t0 = Clock::now();
        int polls = 0;
        port_wait_hooks().interrupt_poll = [&] {
            // Quiet for the first 300 ms, so the wait is under way before the interrupt or the
            // unlinking strikes.
            if (Clock::now() - t0 < std::chrono::milliseconds(300)) return false;
            ++polls;
            if (what == 0) return true;
            // Just detaches the link; p itself stays open for the steps after the loop and for
            // TearDown.
            link.set_link(nullptr);  // as FINISH does from the control thread's work
            return false;
        };
        int r = 0;
        // Queues until the held line takes no more; the second pass starts with the output the
        // first one left.
        while ((r = link.queue_byte('s')) == 0) {}
        EXPECT_EQ(r, what == 0 ? E_INTERRUPT : E_NOTLINKED);
        EXPECT_GT(polls, 0);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        EXPECT_FALSE(link.output_stalled);
    }
    link.set_link(p);
    // The lambda refers to locals of the loop body, which are gone by now, so it must not be
    // called again.
    port_wait_hooks().interrupt_poll = nullptr;
    purgetx(p);
}

TEST_F(Linked, PortErrorPassesThrough) {
    // Sets the error by hand; each helper must return that status unchanged instead of a code of
    // its own.
    p->status = S_DEVERROR;
    EXPECT_EQ(link.line_check(), S_DEVERROR);
    EXPECT_EQ(link.send_byte('x'), S_DEVERROR);
    EXPECT_EQ(link.queue_byte('x'), S_DEVERROR);
    p->status = 0;
}
