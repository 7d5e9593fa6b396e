// The port driver through ser2net: a linesim cable whose end A is ser2net's device and
// whose end B the test holds as the far serial line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../common/linesim.h"
#include "../common/ser2net.h"
#include "../common/wait_for.h"
#include "comm/port.h"
#include "read_port.h"
#include "runtime/errors.h"

using namespace ost;
using ost::testing::LineSim;
using ost::testing::Ser2net;
using Clock = std::chrono::steady_clock;

namespace {

using ost_test::wait_for;
using ost_test::read_port;

int open_raw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The settings ser2net gave its device, as the device shows them.
struct Seen {
    speed_t speed = 0;
    tcflag_t cflag = 0;
};
Seen device_settings(const std::string& path) {
    Seen s;
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return s;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        s.speed = cfgetospeed(&t);
        s.cflag = t.c_cflag;
    }
    close(fd);
    return s;
}

std::string read_fd(int fd, std::size_t want, int ms) {
    std::string got;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && Clock::now() < until) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

std::string every_byte(int rounds) {
    std::string s;
    for (int r = 0; r < rounds; ++r)
        for (int c = 0; c < 256; ++c) s += static_cast<char>(c ^ r);
    return s;
}

}  // namespace

TEST(Ser2net, BytesBothWaysAndSettingsReachTheFarDevice) {
    LineSim line;
    ASSERT_TRUE(line.ok());
    Ser2net s2n(line.a());
    ASSERT_TRUE(s2n.ok());
    Port* p = portopen(s2n.name().c_str(), 38400, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    int far = open_raw(line.b());
    ASSERT_GE(far, 0);
    EXPECT_TRUE(wait_for([&] { return device_settings(line.a()).speed == B38400; }, 3000));

    // Every byte value, 0xFF too, both ways.
    const std::string data = every_byte(8);
    std::size_t off = 0;
    while (off < data.size()) {
        int n = a_writeblock(p, data.data() + off, static_cast<int>(data.size() - off));
        if (n > 0) off += static_cast<std::size_t>(n);
        else waittx(p, 1000);
    }
    {
        std::string got = read_fd(far, data.size(), 5000);
        EXPECT_TRUE(got == data) << got.size();
        for (size_t i = 0; i < got.size() && i < data.size(); ++i)
            if (got[i] != data[i]) { ADD_FAILURE() << "first difference at " << i; break; }
    }
    ASSERT_EQ(write(far, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(read_port(p, data.size(), 5000) == data);

    // BAUD 9600 with 7E1, then 57600 with two stop bits. A pseudo-terminal keeps the
    // speed and the stop bits it is given but always shows eight data bits and no
    // parity, so those two are checked on the wire against a server of the test's own.
    EXPECT_EQ(setlineparams(p, 9600, PAR_EVEN, 7, 1), 0);
    EXPECT_TRUE(wait_for([&] {
        Seen s = device_settings(line.a());
        return s.speed == B9600 && !(s.cflag & CSTOPB);
    }, 3000));
    EXPECT_EQ(setlineparams(p, 57600, PAR_ODD, 8, 2), 0);
    EXPECT_TRUE(wait_for([&] {
        Seen s = device_settings(line.a());
        return s.speed == B57600 && (s.cflag & CSTOPB);
    }, 3000));
    // Hardware flow control reaches it too.
    EXPECT_EQ(setoutflow(p, OUT_RTS), 0);
    EXPECT_TRUE(wait_for([&] { return (device_settings(line.a()).cflag & CRTSCTS) != 0; }, 3000));
    EXPECT_EQ(setoutflow(p, 0), 0);
    EXPECT_TRUE(wait_for([&] { return (device_settings(line.a()).cflag & CRTSCTS) == 0; }, 3000));
    close(far);
    portclose(p);
}

TEST(Ser2net, RawTcpLineThroughSer2net) {
    LineSim line;
    ASSERT_TRUE(line.ok());
    Ser2net s2n(line.a(), false);
    ASSERT_TRUE(s2n.ok());
    Port* p = portopen(s2n.name("tcp").c_str(), 0, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    int far = open_raw(line.b());
    ASSERT_GE(far, 0);
    const std::string data = every_byte(4);
    ASSERT_EQ(a_writeblock(p, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_TRUE(read_fd(far, data.size(), 5000) == data);
    ASSERT_EQ(write(far, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(read_port(p, data.size(), 5000) == data);
    close(far);
    portclose(p);
}

TEST(Ser2net, FarPortGoingAwayDropsTheCarrier) {
    LineSim line;
    ASSERT_TRUE(line.ok());
    Ser2net s2n(line.a());
    ASSERT_TRUE(s2n.ok());
    Port* p = portopen(s2n.name().c_str(), 0, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(modemstatus(p) & MS_DCD, 0);
    line.hangup('a');   // ser2net's device goes away under it
    EXPECT_TRUE(wait_for([&] { return (modemstatus(p) & MS_DCD) == 0; }, 5000));
    portclose(p);
}
