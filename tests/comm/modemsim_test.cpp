// The modem simulator on its own: AT commands, results per dialed number, the online
// state with its escape, a far-end program, auto-answer.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../common/modemsim.h"

using ost::testing::ModemSim;
using Clock = std::chrono::steady_clock;

namespace {

// The terminal side of the simulated line. Bytes that arrive after a matched text stay in got_, so
// consecutive until() calls walk through one continuous stream and a reply is not lost when two
// come in one read.
class Line {
public:
    explicit Line(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode keeps the terminal layer from echoing, holding input until a newline, or
        // translating \r and \n, so the exact strings compared below are the simulator's own.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Line() { if (fd_ >= 0) close(fd_); }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& s) {
        ssize_t w = write(fd_, s.data(), s.size());
        (void)w;
    }
    // Reads until `want` has arrived (returns everything read) or ms pass.
    std::string until(const std::string& want, int ms = 3000) {
        // An empty `want` never matches, so the call collects for the full ms; the tests use that
        // to prove silence.
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            // Checked before polling, so text left over from the previous call matches without any
            // wait.
            if (!want.empty() && got_.find(want) != std::string::npos) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char b[512];
                ssize_t n = read(fd_, b, sizeof b);
                if (n > 0) got_.append(b, static_cast<size_t>(n));
            }
        }
        // The result includes bytes read past the match, and these are also kept for the next
        // call: with "OK\r\ncd" and want "OK\r\n", all of it is returned and "cd" stays. On a
        // timeout everything is returned and nothing kept.
        std::string r = got_;
        size_t at = want.empty() ? std::string::npos : got_.find(want);
        got_ = at == std::string::npos ? "" : got_.substr(at + want.size());
        return r;
    }

private:
    int fd_ = -1;
    std::string got_;
};

// "-" means no suffix, and a suffix is joined to the speed, as in "CONNECT 14400/ARQ". The program
// is the rest of the row, spaces included; "busy+ok" gives two results for one dial.
const char kBook[] =
    "# number result speed suffix delay program\n"
    "100 connect 14400 /ARQ 50\n"
    "101 connect 2400 - 50\n"
    "102 busy - - 50\n"
    "103 noanswer - - 50\n"
    "104 nodialtone - - 50\n"
    "105 error - - 50\n"
    "106 busy+ok - - 50\n"
    "9123 connect 9600 /V42 50\n"
    "200 connect 19200 - 50 printf 'login: '; sleep 0.3\n";

TEST(ModemSim, ResultPerDialedNumber) {
    ModemSim m(kBook);
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    // The order matters: the first row's E0, Q0 and V1 stay in force for the rows after it. The
    // dial strings vary the modifiers, spaces and commas, yet "1,0 3" must still find row 103.
    struct { const char* dial; const char* text; } cases[] = {
        {"ATE0Q0V1DT100\r", "\r\nCONNECT 14400/ARQ\r\n"},
        {"ATE0DP101\r", "\r\nCONNECT 2400\r\n"},
        {"ATD102\r", "\r\nBUSY\r\n"},
        {"ATD 1,0 3\r", "\r\nNO ANSWER\r\n"},
        {"ATDW104\r", "\r\nNO DIALTONE\r\n"},
        {"ATD105\r", "\r\nERROR\r\n"},
        {"ATN106\r", "\r\nBUSY\r\n\r\nOK\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.dial);
        l.send(c.dial);
        std::string got = l.until(c.text, 5000);
        EXPECT_NE(got.find(c.text), std::string::npos) << got;
        // A connected row leaves the simulator online, where the next dial command would pass as
        // data. Silence, +++ and ATH bring it back to command mode first.
        if (std::string(c.text).find("CONNECT") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            l.send("+++");
            EXPECT_NE(l.until("OK\r\n").find("OK"), std::string::npos);
            l.send("ATH\r");
            EXPECT_NE(l.until("OK\r\n").find("OK"), std::string::npos);
        }
    }
}

TEST(ModemSim, EchoQuietVerboseAndErrors) {
    ModemSim m(kBook);
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    l.send("AT\r");
    EXPECT_EQ(l.until("OK\r\n"), "AT\r\r\nOK\r\n");          // echo on after power-up
    l.send("ATE0\r");
    l.until("OK\r\n");
    l.send("ATV0\r");
    // With V0 a result is just the digit and \r, without the surrounding line breaks.
    EXPECT_EQ(l.until("0\r"), "0\r");                          // numeric results
    l.send("AT%%\r");
    EXPECT_EQ(l.until("4\r"), "4\r");                          // ERROR as a number
    l.send("ATQ1V1\r");
    EXPECT_EQ(l.until("", 400), "");                           // quiet: nothing at all
    l.send("ATZ\r");
    // No "ATZ" in front of the reply: echo was still off while the command was typed, and Z turns
    // it on only for the next one.
    EXPECT_EQ(l.until("OK\r\n"), "\r\nOK\r\n");               // Z: results back
    l.send("AT\r");
    EXPECT_EQ(l.until("OK\r\n"), "AT\r\r\nOK\r\n");            // ... and the echo
    l.send("\x18" "garbage\r");                                // Ctrl-X, then a non-command
    l.send("ATS0=3S0?\r");
    std::string got = l.until("OK\r\n");
    EXPECT_NE(got.find("003"), std::string::npos) << got;
    // The first and the last "OK" are at the same place, so there is only one.
    EXPECT_EQ(got.find("OK"), got.rfind("OK")) << got;        // the non-command got no reply
    auto log = m.log();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "AT");
}

TEST(ModemSim, SemicolonKeepsTheDigitsForTheNextDial) {
    ModemSim m(kBook);
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    l.send("ATE0Q0V1D9;\r");
    EXPECT_NE(l.until("OK\r\n").find("OK"), std::string::npos);
    // The 9 held back by the semicolon goes in front, which makes 9123; 123 alone has no row in
    // the book. The log still shows each command as typed.
    l.send("ATD123\r");
    EXPECT_NE(l.until("CONNECT 9600/V42\r\n").find("CONNECT 9600/V42"), std::string::npos);
    auto log = m.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "ATE0Q0V1D9;");
    EXPECT_EQ(log[1], "ATD123");
}

TEST(ModemSim, OnlineEscapeNeedsGuardTimeAndOResumes) {
    ModemSim m(kBook);
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    l.send("ATE0D101\r");
    l.until("CONNECT 2400\r\n");
    l.send("hello+++world");                                   // no guard time: plain data
    EXPECT_EQ(l.until("world"), "hello+++world");             // the far end echoes
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    l.send("+++");
    // The +++ itself also travels to the far end, whose echo comes back ahead of OK.
    EXPECT_EQ(l.until("OK\r\n", 3000), "+++\r\nOK\r\n");
    l.send("ATO\r");
    EXPECT_NE(l.until("CONNECT 2400\r\n").find("CONNECT"), std::string::npos);
    l.send("back");
    EXPECT_EQ(l.until("back"), "back");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    l.send("+++");
    l.until("OK\r\n", 3000);
    l.send("ATH\r");
    EXPECT_NE(l.until("OK\r\n").find("OK"), std::string::npos);
    // After ATH there is no call left to resume, so ATO must fail.
    l.send("ATO\r");
    EXPECT_NE(l.until("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
}

TEST(ModemSim, FarEndProgramAndItsEndDropsTheLine) {
    ModemSim m(kBook);
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    l.send("ATE0D200\r");
    std::string got = l.until("NO CARRIER\r\n", 5000);
    size_t c = got.find("CONNECT 19200"), lg = got.find("login: "), nc = got.find("NO CARRIER");
    // These must stop the test before the order is compared: npos is the largest size_t, so a
    // missing "NO CARRIER" would pass EXPECT_LT.
    ASSERT_NE(c, std::string::npos) << got;
    ASSERT_NE(lg, std::string::npos) << got;
    ASSERT_NE(nc, std::string::npos) << got;
    EXPECT_LT(c, lg);
    EXPECT_LT(lg, nc);
    l.send("AT\r");                                             // back in command mode
    EXPECT_NE(l.until("OK\r\n").find("OK"), std::string::npos);
}

TEST(ModemSim, KeyDuringDialingAbortsAndDtrDropsTheCall) {
    ModemSim m("300 connect 9600 - 2000\n301 connect 9600 - 50\n");
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    l.send("ATE0D300\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l.send("\x18");
    // The key is sent 200 ms into a 2000 ms delay, and the 1000 ms limit ends before that delay
    // does, so the result can only come from the abort.
    EXPECT_NE(l.until("NO CARRIER\r\n", 1000).find("NO CARRIER"), std::string::npos);
    l.send("ATD301\r");
    l.until("CONNECT 9600\r\n");
    m.control("dtr");
    EXPECT_NE(l.until("NO CARRIER\r\n", 2000).find("NO CARRIER"), std::string::npos);
}

TEST(ModemSim, AutoAnswerAfterS0Rings) {
    // The sleep keeps the answering program running after its greeting, so its end does not drop
    // the line during the checks.
    ModemSim m("", {"--ring-ms", "150", "--answer", "printf 'welcome'; sleep 2"});
    ASSERT_TRUE(m.ok());
    Line l(m.path());
    ASSERT_TRUE(l.ok());
    l.send("ATE0S0=2\r");
    l.until("OK\r\n");
    m.control("ring");
    std::string got = l.until("welcome", 4000);
    // If no RING came, r1 + 1 wraps to 0 and the second search fails as well, so the check of r2
    // covers both.
    size_t r1 = got.find("RING"), r2 = got.find("RING", r1 + 1), c = got.find("CONNECT 9600");
    ASSERT_NE(r2, std::string::npos) << got;
    ASSERT_NE(c, std::string::npos) << got;
    EXPECT_LT(r2, c);
    EXPECT_EQ(got.find("RING", r2 + 1), std::string::npos);
}

TEST(ModemSim, HighBitAndMuteModes) {
    {
        ModemSim m("", {"--highbit"});
        ASSERT_TRUE(m.ok());
        Line l(m.path());
        l.send("ATE0\r");
        std::string got = l.until("", 500);
        // Without this, an empty reply would skip the loop and pass with nothing checked.
        ASSERT_FALSE(got.empty());
        // For example, \r (0x0D) has to arrive as 0x8D.
        for (unsigned char ch : got) EXPECT_TRUE(ch & 0x80);
    }
    {
        ModemSim m("", {"--reply", "mute"});
        ASSERT_TRUE(m.ok());
        Line l(m.path());
        l.send("ATE0Q0V1\r");
        EXPECT_EQ(l.until("", 500), "");
        // Mute silences only the replies; the command is still received and logged.
        ASSERT_EQ(m.log().size(), 1u);
    }
}

}  // namespace
