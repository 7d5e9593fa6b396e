// Ending a session with an open port, CHAIN's capture of its arguments and the ":"
// command of bridge mode.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "comm/access.h"
#include "comm/port.h"
#include "interp/interp.h"
#include "runtime/errors.h"

namespace ost {
namespace {

TEST(Session, QuitDeliversQueuedOutputAndClosesThePort) {
    reset_interp();
    interp().running = true;
    int master = -1, slave = -1;
    char name[128];
    termios t{};
    cfmakeraw(&t);
    ASSERT_EQ(openpty(&master, &slave, name, &t, nullptr), 0);
    Port* p = portopen(name, 115200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_NE(p, nullptr);
    set_link(p);
    const std::string text = "bye now";
    ASSERT_EQ(a_write(text.data(), 1, static_cast<int>(text.size()), p), static_cast<int>(text.size()));
    EXPECT_EQ(execute_line("quit"), 0);
    EXPECT_FALSE(interp().running);
    EXPECT_EQ(link_state().port, nullptr);
    std::string got;
    char buf[64];
    for (int i = 0; i < 100 && got.size() < text.size(); ++i) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else usleep(10000);
    }
    EXPECT_EQ(got, text);
    ::close(master);
    ::close(slave);
}

TEST(Session, ChainKeepsItsArgumentsAndEndsTheLoop) {
    reset_interp();
    Interp& in = interp();
    in.running = true;
    EXPECT_EQ(execute_line("chain /bin/echo one  two\tthree"), 0);
    EXPECT_TRUE(in.chain_pending);
    EXPECT_FALSE(in.running);
    EXPECT_STREQ(in.chain_args, "/bin/echo one  two\tthree");

    reset_interp();
    interp().running = true;
    interp().bridge_mode = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(execute_line("chain /bin/true"), E_COMMAND);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "The chain command is not allowed via the XCALL."),
              std::string::npos);
    EXPECT_TRUE(interp().running);
    EXPECT_FALSE(interp().chain_pending);
}

TEST(Session, ColonDirectivesInBridgeMode) {
    reset_interp();
    Interp& in = interp();
    in.bridge_mode = true;
    in.show_messages = true;
    EXPECT_EQ(execute_line(":S"), 0);
    EXPECT_FALSE(in.show_messages);
    EXPECT_EQ(execute_line(":r"), 0);
    EXPECT_TRUE(in.show_messages);
    EXPECT_EQ(execute_line(":U"), 0);
    EXPECT_FALSE(in.trace);
    EXPECT_EQ(execute_line(":t"), 0);
    EXPECT_TRUE(in.trace);
    EXPECT_EQ(execute_line(":"), E_NOARG);
    in.bridge_mode = false;
    EXPECT_EQ(execute_line(":S"), E_COMMAND);
    EXPECT_TRUE(in.show_messages);
}

}  // namespace
}  // namespace ost
