// tarvsrv at a terminal: the start-up questions (an unknown port asked again, the
// interrupt key ends with status 3) and the status screen with its counters and
// the caller's last command; the interrupt key ends the server with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../common/linesim.h"
#include "../common/tmux.h"

namespace {

// Runs tarvsrv in a detached 80 by 25 tmux pane, types keys into it and checks the text it shows.
// The pane's shell prints the exit status after the server ends, so a status is checked as screen
// text too. The sleep then holds the pane open long enough for that text to be read. One test
// stops at the start-up questions; the other passes port and speed as arguments and plays the
// caller on the far end of a simulated line.
std::string tarvsrv_in(const std::string& dir, const std::string& args) {
    return "'cd " + dir + " && " OST_BIN_DIR "/tarvsrv " + args + "; echo EXIT=$?; sleep 30'";
}

}  // namespace

TEST(TarvsrvTerminal, QuestionsAndTheInterruptKey) {
    if (!ost_test::tmux_available()) GTEST_SKIP() << "no tmux";
    ost_test::TmuxServer tmux;
    tmux.start("tarvsrv-q");
    tmux("new-session -d -s t -x 80 -y 25 " + tarvsrv_in("/tmp", ""));
    ASSERT_TRUE(tmux.wait_for("t", "(e.g. COM2) :", 5)) << tmux.screen("t");
    tmux("send-keys -t t com9 Enter");
    ASSERT_TRUE(tmux.wait_for("t", "Not a defined port. Please press ^C to abort or try again.", 5)) << tmux.screen("t");
    // The same process must take this answer, since a refused port asks again rather than ending.
    tmux("send-keys -t t COM1 Enter");
    ASSERT_TRUE(tmux.wait_for("t", "Enter the baud rate (50-115200):", 5)) << tmux.screen("t");
    tmux("send-keys -t t C-c");
    EXPECT_TRUE(tmux.wait_for("t", "EXIT=3", 5)) << tmux.screen("t");
}

TEST(TarvsrvTerminal, StatusScreen) {
    if (!ost_test::tmux_available()) GTEST_SKIP() << "no tmux";
    ost::testing::LineSim line;
    ASSERT_TRUE(line.ok());
    const int a = ::open(line.a().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(a, 0);
    termios t;
    tcgetattr(a, &t);
    // Raw mode turns off echo and output processing, so the server's bytes are not sent back to it
    // and the "\r" below goes out unchanged.
    cfmakeraw(&t);
    tcsetattr(a, TCSANOW, &t);
    ost_test::TmuxServer tmux;
    tmux.start("tarvsrv-s");
    tmux("new-session -d -s t -x 80 -y 25 " + tarvsrv_in("/tmp", "-p " + line.b() + " -b 9600"));
    ASSERT_TRUE(tmux.wait_for("t", "Press interrupt key to end", 5)) << tmux.screen("t");
    std::this_thread::sleep_for(std::chrono::milliseconds(3800));  // the modem set-up
    ASSERT_EQ(::write(a, "xyzzy\r", 6), 6);
    ASSERT_TRUE(tmux.wait_for("t", "Last remote command:  xyzzy", 5)) << tmux.screen("t");
    const std::string s = tmux.screen("t");
    EXPECT_NE(s.find("     Tarvo allows remote users to transfer files using QDT protocol\n"), std::string::npos) << s;
    // One search over adjoining rows also proves their order, and that the xyzzy command left both
    // counters at 0.
    EXPECT_NE(s.find("Modem port: " + line.b() + "\nBaud rate: 9600\n\nFiles received: 0\nFiles transmitted: 0\n"),
              std::string::npos)
        << s;
    tmux("send-keys -t t C-c");
    EXPECT_TRUE(tmux.wait_for("t", "EXIT=0", 8)) << tmux.screen("t");
    ::close(a);
}
