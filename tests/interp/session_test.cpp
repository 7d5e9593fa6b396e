// Ending a session with an open port, CHAIN's capture of its arguments and the ":"
// command of bridge mode.
#include <gtest/gtest.h>

#include "handler_fixture.h"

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

// Checks the commands that end or redirect a session by the state they leave in the interpreter.
// QUIT runs against a real port on a pseudo-terminal, with the test reading the far end; CHAIN and
// the ":" directives need just the interpreter's flags. Bridge mode is the switch that matters
// here: it forbids CHAIN and allows ":".
class Session : public ProgramTest {};

TEST_F(Session, QuitDeliversQueuedOutputAndClosesThePort) {
    interp().running = true;
    int master = -1, slave = -1;
    char name[128];
    termios t{};
    // Raw mode keeps the terminal layer from echoing or changing bytes, so the far end sees what
    // was written.
    cfmakeraw(&t);
    ASSERT_EQ(openpty(&master, &slave, name, &t, nullptr), 0);
    Port* p = portopen(name, 115200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_NE(p, nullptr);
    link_state().set_link(p);
    const std::string text = "bye now";
    ASSERT_EQ(a_write(text.data(), 1, static_cast<int>(text.size()), p), static_cast<int>(text.size()));
    // Quit must send the waiting bytes before it closes the port and clears the link, so p is not
    // used after this line.
    EXPECT_EQ(execute_line(o(), "quit"), 0);
    EXPECT_FALSE(interp().running);
    EXPECT_EQ(link_state().port, nullptr);
    std::string got;
    char buf[64];
    // The slave side is still open here; on Linux, reading the master fails once the last slave is
    // closed.
    for (int i = 0; i < 100 && got.size() < text.size(); ++i) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else usleep(10000);
    }
    EXPECT_EQ(got, text);
    ::close(master);
    ::close(slave);
}

TEST_F(Session, ChainKeepsItsArgumentsAndEndsTheLoop) {
    Interp& in = interp();
    in.running = true;
    EXPECT_EQ(execute_line(o(), "chain /bin/echo one  two\tthree"), 0);
    EXPECT_TRUE(in.chain_pending);
    EXPECT_FALSE(in.running);
    // The arguments stay one text with both blanks and the tab, not split into words.
    EXPECT_STREQ(in.chain_args, "/bin/echo one  two\tthree");

    Ostterm bridged;
    ProgramScope scope(bridged);
    bridged.interp.running = true;
    bridged.interp.bridge_mode = true;
    testing::internal::CaptureStdout();
    // The refusal leaves the loop running and nothing pending.
    EXPECT_EQ(execute_line(bridged, "chain /bin/true"), E_COMMAND);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "The chain command is not allowed via the XCALL."),
              std::string::npos);
    EXPECT_TRUE(bridged.interp.running);
    EXPECT_FALSE(bridged.interp.chain_pending);
}

TEST_F(Session, ColonDirectivesInBridgeMode) {
    Interp& in = interp();
    in.bridge_mode = true;
    in.show_messages = true;
    EXPECT_EQ(execute_line(o(), ":S"), 0);
    EXPECT_FALSE(in.show_messages);
    EXPECT_EQ(execute_line(o(), ":r"), 0);
    EXPECT_TRUE(in.show_messages);
    EXPECT_EQ(execute_line(o(), ":U"), 0);
    EXPECT_FALSE(in.trace);
    EXPECT_EQ(execute_line(o(), ":t"), 0);
    EXPECT_TRUE(in.trace);
    EXPECT_EQ(execute_line(o(), ":"), E_NOARG);
    in.bridge_mode = false;
    // Outside bridge mode the line is an unknown command, and its S has no effect on messages.
    EXPECT_EQ(execute_line(o(), ":S"), E_COMMAND);
    EXPECT_TRUE(in.show_messages);
}

}  // namespace
}  // namespace ost
