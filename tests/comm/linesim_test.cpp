// The line simulator on its own (rate, bit errors) and the port driver across it
// (hang-up, a program on the far end, a line that dies mid-transfer).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "comm/port.h"
#include "runtime/errors.h"

using namespace ost;
using ost::testing::LineSim;
using Clock = std::chrono::steady_clock;

namespace {

int open_raw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Sends data from fd `from` to fd `to`; returns what arrived and when the first and
// last bytes came.
std::vector<unsigned char> pump(int from, int to, const std::vector<unsigned char>& data, double* first_s,
                                double* last_s, int quiet_ms = 2000) {
    std::vector<unsigned char> got;
    size_t off = 0;
    Clock::time_point first{}, last{};
    auto quiet_since = Clock::now();
    while (got.size() < data.size()) {
        pollfd fds[2] = {{to, POLLIN, 0}, {from, static_cast<short>(off < data.size() ? POLLOUT : 0), 0}};
        poll(fds, 2, 50);
        if (off < data.size() && (fds[1].revents & POLLOUT)) {
            ssize_t w = write(from, data.data() + off, std::min<size_t>(4096, data.size() - off));
            if (w > 0) off += static_cast<size_t>(w);
        }
        if (fds[0].revents & POLLIN) {
            unsigned char buf[8192];
            ssize_t r = read(to, buf, sizeof buf);
            if (r > 0) {
                auto now = Clock::now();
                if (got.empty()) first = now;
                last = now;
                quiet_since = now;
                got.insert(got.end(), buf, buf + r);
            }
        }
        if (Clock::now() - quiet_since > std::chrono::milliseconds(quiet_ms)) break;
    }
    auto origin = first;
    if (first_s) *first_s = 0;
    if (last_s) *last_s = std::chrono::duration<double>(last - origin).count();
    return got;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    unsigned x = seed;
    for (auto& b : v) { x = x * 1103515245u + 12345u; b = static_cast<unsigned char>(x >> 16); }
    return v;
}

}  // namespace

TEST(LineSim, MeasuredRateIsTheSetRate) {
    for (int rate : {9600, 57600}) {
        LineSim line({"--rate", std::to_string(rate)});
        ASSERT_TRUE(line.ok());
        int a = open_raw(line.a()), b = open_raw(line.b());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        size_t n = static_cast<size_t>(rate / 10 * 1.5);   // 1.5 s of line time
        auto data = random_bytes(n, 3);
        double t0, t1;
        auto got = pump(a, b, data, &t0, &t1);
        ASSERT_EQ(got, data);
        double measured = (static_cast<double>(n) - 1) * 10.0 / (t1 - t0);
        EXPECT_NEAR(measured, rate, rate * 0.02) << "set " << rate;
        close(a);
        close(b);
    }
}

// Like a serial port: a writer is held once about 4 KB wait for the line, and a flush
// of the output throws away whatever has not gone onto the line yet.
TEST(LineSim, AFullTransmitQueueHoldsTheWriterAndAFlushEmptiesIt) {
    LineSim line({"--rate", "9600"});
    ASSERT_TRUE(line.ok());
    int a = open_raw(line.a()), b = open_raw(line.b());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Small writes, as a port's writer makes on a slow line (one large write fills the
    // pty before the simulator can hold it: that part is flushed all the same).
    const std::vector<unsigned char> x(256, 'x');
    size_t taken = 0;
    for (auto until = Clock::now() + std::chrono::milliseconds(800); Clock::now() < until;) {
        ssize_t w = write(a, x.data(), x.size());
        if (w > 0) taken += static_cast<size_t>(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // 0.8 s of line time is about 770 bytes, and a busy machine lets a few writes in
    // before the writer is held; a pty alone takes 20 KB.
    EXPECT_GE(taken, 4096u);
    EXPECT_LT(taken, 10240u);
    ASSERT_EQ(tcflush(a, TCOFLUSH), 0);
    const std::string end = "END";
    pollfd room{a, POLLOUT, 0};
    ASSERT_EQ(poll(&room, 1, 1000), 1);   // the emptied queue lets the writer go on
    ASSERT_EQ(write(a, end.data(), end.size()), 3);
    std::string got;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (got.find(end) == std::string::npos && Clock::now() < until) {
        pollfd p{b, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[8192];
            ssize_t r = read(b, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
    }
    ASSERT_NE(got.find(end), std::string::npos);
    // What was on the line when the flush came still arrives; the queue behind it does not.
    EXPECT_LT(got.size() - end.size(), std::size_t{2048}) << got.size();
    close(a);
    close(b);
}

TEST(LineSim, BitErrorRateFlipsAboutThatManyBits) {
    LineSim line({"--ber", "0.001", "--seed", "42"});
    ASSERT_TRUE(line.ok());
    int a = open_raw(line.a()), b = open_raw(line.b());
    auto data = random_bytes(100000, 9);
    auto got = pump(a, b, data, nullptr, nullptr);
    ASSERT_EQ(got.size(), data.size());   // errors flip bits, they lose no bytes
    long flips = 0;
    for (size_t i = 0; i < data.size(); ++i) flips += __builtin_popcount(got[i] ^ data[i]);
    // 800 000 bits at 1e-3: 800 expected, sd about 28.
    EXPECT_GT(flips, 680);
    EXPECT_LT(flips, 920);
    close(a);
    close(b);
}

TEST(LineSim, DropRateLosesBytes) {
    LineSim line({"--drop", "0.01"});
    ASSERT_TRUE(line.ok());
    int a = open_raw(line.a()), b = open_raw(line.b());
    auto data = random_bytes(50000, 5);
    auto got = pump(a, b, data, nullptr, nullptr, 500);
    EXPECT_GT(got.size(), 49000u);
    EXPECT_LT(got.size(), 49900u);
    close(a);
    close(b);
}

TEST(LineSim, DriverBothWaysAcrossASlowLineWithLatency) {
    LineSim line({"--rate", "115200", "--latency", "2"});
    ASSERT_TRUE(line.ok());
    Port* p = portopen(line.a().c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    int b = open_raw(line.b());
    port_wait_hooks().console_mode = 0;
    port_wait_hooks().console_ready = [](int) { return 0; };
    auto out = random_bytes(20000, 1), in = random_bytes(20000, 2);
    std::vector<unsigned char> far_got, near_got;
    size_t out_off = 0, in_off = 0;
    auto until = Clock::now() + std::chrono::seconds(20);
    while ((far_got.size() < out.size() || near_got.size() < in.size()) && Clock::now() < until) {
        if (out_off < out.size())
            out_off += static_cast<size_t>(a_write(out.data() + out_off, 1, static_cast<int>(out.size() - out_off), p));
        if (in_off < in.size()) {
            ssize_t w = write(b, in.data() + in_off, std::min<size_t>(1024, in.size() - in_off));
            if (w > 0) in_off += static_cast<size_t>(w);
        }
        unsigned char buf[4096];
        ssize_t r = read(b, buf, sizeof buf);
        if (r > 0) far_got.insert(far_got.end(), buf, buf + r);
        int c;
        while ((c = a_getc(p)) >= 0) near_got.push_back(static_cast<unsigned char>(c));
        waitdata(p, 20, 0);
    }
    EXPECT_EQ(far_got, out);
    EXPECT_EQ(near_got, in);
    port_wait_hooks() = PortWaitHooks{};
    portclose(p);
    close(b);
}

TEST(LineSim, HangupIsALostCarrierAndTheEndCanBeOpenedAgain) {
    LineSim line;
    ASSERT_TRUE(line.ok());
    Port* p = portopen(line.a().c_str(), 9600, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    EXPECT_EQ(modemstatus(p) & MS_DCD, MS_DCD);
    line.hangup('a');
    auto until = Clock::now() + std::chrono::seconds(3);
    while ((modemstatus(p) & MS_DCD) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(modemstatus(p) & MS_DCD, 0);
    portclose(p);
    // A fresh pty took the symlink: the cable works again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p = portopen(line.a().c_str(), 9600, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    int b = open_raw(line.b());
    ASSERT_EQ(write(b, "up", 2), 2);
    until = Clock::now() + std::chrono::seconds(3);
    while (p->icount.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(a_getc(p), 'u');
    EXPECT_EQ(a_getc(p), 'p');
    portclose(p);
    close(b);
}

TEST(LineSim, LineDyingMidTransferGivesDeviceErrorNoHang) {
    LineSim line({"--rate", "38400"});
    ASSERT_TRUE(line.ok());
    Port* p = portopen(line.a().c_str(), 38400, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    auto data = random_bytes(16000, 4);
    ASSERT_GT(a_write(data.data(), 1, static_cast<int>(data.size()), p), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    line.hangup('a');   // EIO under the threads
    auto until = Clock::now() + std::chrono::seconds(5);
    while ((modemstatus(p) & MS_DCD) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(modemstatus(p) & MS_DCD, 0);
    // Whatever still goes out meets the dead device: status 7, not a silent loss.
    until = Clock::now() + std::chrono::seconds(5);
    while (portstatus(p) == 0 && Clock::now() < until) {
        a_putc('y', p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(portstatus(p), S_DEVERROR);
    EXPECT_EQ(a_putc('x', p), S_DEVERROR);
    auto t0 = Clock::now();
    portclose(p);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST(LineSim, ProgramOnTheFarEnd) {
    LineSim line({"--exec", "stty raw -echo; exec tr a-z A-Z"});
    ASSERT_TRUE(line.ok());
    Port* p = portopen(line.a().c_str(), 9600, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // let stty run
    const char* msg = "hello\n";
    ASSERT_EQ(a_write(msg, 1, 6, p), 6);
    std::string got;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (got.find("HELLO") == std::string::npos && Clock::now() < until) {
        int c = a_getc(p);
        if (c >= 0) got += static_cast<char>(c);
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(got.find("HELLO"), std::string::npos) << got;
    portclose(p);
    EXPECT_EQ(line.stop(), 0);
}
