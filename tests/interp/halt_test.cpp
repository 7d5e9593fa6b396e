// Script debugging driven by keys: the Pause key halts a running go file, lines are then
// typed at the prompt, SSTEP runs one line of the file and RESUME lets it go on.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/keyboard.h"

namespace ost {
namespace {

// Standard input replaced by a pipe the test writes keys into.
struct KeysOnStdin {
    int saved = -1, wfd = -1;
    KeysOnStdin() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        saved = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        wfd = fds[1];
    }
    ~KeysOnStdin() {
        if (wfd >= 0) ::close(wfd);
        if (saved >= 0) {
            ::dup2(saved, 0);
            ::close(saved);
        }
    }
    void type(const std::string& s) { ASSERT_EQ(::write(wfd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

class Halt : public ProgramTest {};

TEST_F(Halt, PauseKeyHaltsAndStepsAScript) {
    char tmpl[] = "/tmp/ost-halt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/h.ogo";
    std::ofstream(file) << "one\ntwo\nthree\n";

    KeysOnStdin keys;
    Interp& in = interp();
    in.running = true;
    session().pause_key = 16;   // Ctrl-P
    rt().set_debug(Debug::Script, true);
    ASSERT_EQ(push_go_file(o(), file.c_str()), 0);
    in.err0 = 42;

    testing::internal::CaptureStdout();
    keys.type("\x10" "sstep\n");
    ASSERT_EQ(next_line(o()), NL_LINE);          // halted: the line comes from the keyboard
    EXPECT_TRUE(in.halted);
    EXPECT_STREQ(in.cmd_buf, "sstep");
    in.err0 = 7;
    execute_line(o(), in.cmd_buf);
    EXPECT_EQ(in.err0, 42);                   // the status saved when the script halted
    ASSERT_EQ(next_line(o()), NL_LINE);          // one line of the script
    EXPECT_STREQ(in.cmd_buf, "one");
    EXPECT_TRUE(in.halted);
    keys.type("\x10");                        // Pause at the halted prompt steps too
    EXPECT_EQ(next_line(o()), NL_NONE);
    ASSERT_EQ(next_line(o()), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "two");
    keys.type("resume\n");
    ASSERT_EQ(next_line(o()), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "resume");
    execute_line(o(), in.cmd_buf);
    EXPECT_FALSE(in.halted);
    ASSERT_EQ(next_line(o()), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "three");
    testing::internal::GetCapturedStdout();

    rt().set_debug(Debug::Script, false);
    unwind_go_files(o());
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ost
