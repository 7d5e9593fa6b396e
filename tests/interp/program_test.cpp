// The program object: two programs in one process keep their own state; the hooks that
// wire_program sets reach the program; QUIT's drain has its bound; the emulator's answers
// to the far end go through the key translations.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "comm/port.h"
#include "interp/commands.h"
#include "interp/program.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"

namespace ost {
namespace {

// A pseudo-terminal linked as the program's port; the test is the far end.
class PtyLink {
public:
    explicit PtyLink(Ostterm& o, bool far_reads = true) : o_(o) {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        if (openpty(&master_, &slave_, name, &t, nullptr) != 0) return;
        (void)far_reads;
        port_ = portopen(name, 115200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
        if (port_ != nullptr && portstatus(port_) == 0) o_.link.set_link(port_);
    }
    ~PtyLink() {
        if (o_.link.port != nullptr) {
            o_.link.set_link(nullptr);
            portclose(port_);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    bool ok() const { return o_.link.port != nullptr; }
    std::string far_reads(std::size_t want) {
        std::string got;
        char buf[256];
        for (int i = 0; i < 200 && got.size() < want; ++i) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            else usleep(5000);
        }
        return got;
    }
    void far_sends(const std::string& s) {
        ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
        for (int i = 0; i < 200 && port_->icount.load() < static_cast<int>(s.size()); ++i) usleep(5000);
    }
    int master() const { return master_; }

private:
    Ostterm& o_;
    int master_ = -1, slave_ = -1;
    Port* port_ = nullptr;
};

TEST(TwoPrograms, KeepTheirOwnRegistersMacrosSettingsAndGoFiles) {
    char tmpl[] = "/tmp/ost-two-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/a.ogo") << "set reg(1) = 1\nset reg(1) = reg(1) + 1\n";
    std::ofstream(dir + "/b.ogo") << "set reg(1) = 100\n";

    Ostterm one, two;
    one.interp.running = two.interp.running = true;
    testing::internal::CaptureStdout();
    // Turn by turn, each program's commands change only its own state.
    EXPECT_EQ(one.run("set reg(2) = 5"), 0);
    EXPECT_EQ(two.run("set reg(2) = 7"), 0);
    EXPECT_EQ(one.run("setmacro 3:first"), 0);
    EXPECT_EQ(two.run("setmacro 3:second"), 0);
    EXPECT_EQ(one.run("timeout 3"), 0);
    EXPECT_EQ(two.run("terse on"), 0);
    EXPECT_EQ(one.run("packetsize 512"), 0);
    {
        ProgramScope s1(one);
        ASSERT_EQ(push_go_file(one, (dir + "/a.ogo").c_str()), 0);
    }
    {
        ProgramScope s2(two);
        ASSERT_EQ(push_go_file(two, (dir + "/b.ogo").c_str()), 0);
    }
    // The two go-file stacks are read alternately.
    for (int i = 0; i < 2; ++i) {
        {
            ProgramScope s1(one);
            if (next_go_command(one, 0) == NL_LINE) execute_line(one, one.interp.cmd_buf);
        }
        {
            ProgramScope s2(two);
            if (next_go_command(two, 0) == NL_LINE) execute_line(two, two.interp.cmd_buf);
        }
    }
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(one.session.reg[2], 5u);
    EXPECT_EQ(two.session.reg[2], 7u);
    EXPECT_EQ(one.session.reg[1], 2u);
    EXPECT_EQ(two.session.reg[1], 100u);
    EXPECT_STREQ(macro_text(one, 3), "first");
    EXPECT_STREQ(macro_text(two, 3), "second");
    EXPECT_EQ(one.session.packet_timeout, 30000);
    EXPECT_NE(two.session.packet_timeout, 30000);
    EXPECT_EQ(one.session.packet_size, 512);
    EXPECT_NE(two.session.packet_size, 512);
    EXPECT_FALSE(one.rt.toggles.terse);
    EXPECT_TRUE(two.rt.toggles.terse);
    EXPECT_STRNE(one.interp.path[0], two.interp.path[0]);
    std::filesystem::remove_all(dir);
}

class Program : public ProgramTest {
protected:
    void SetUp() override {
        screen_.configure(SCR_CONSOLE, Screen::Render::Plain, false, 25, 80);
        screen_.sink = [this](const char* d, std::size_t n) { out_.append(d, n); };
        set_current_screen(&screen_);
        interp().running = true;
    }
    void TearDown() override {
        unwire_program();
        set_current_screen(nullptr);
    }
    std::string output() {
        screen_.flush();
        return out_;
    }
    Screen screen_;
    std::string out_;
};

// The far end never reads: the queued output cannot drain, and QUIT gives up after its
// half second instead of waiting for ever.
TEST_F(Program, QuitOnALineThatNeverDrainsEndsWithinItsBound) {
    PtyLink line(o());
    ASSERT_TRUE(line.ok());
    // Fill the pseudo-terminal and the transmit ring: whatever is queued then stays.
    std::string block(4096, 'q');
    for (int i = 0; i < 100; ++i) {
        const int room = link_state().output_free();
        if (room > 0) a_write(block.data(), 1, std::min(room, static_cast<int>(block.size())), link_state().port);
        usleep(2000);
    }
    ASSERT_GT(link_state().output_pending(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_line(o(), "quit"), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(interp().running);
    EXPECT_EQ(link_state().port, nullptr);
}

// A device-attributes request answered by VT100: a translation of ESC changes what the far
// end receives, as it would for a typed ESC.
TEST_F(Program, EmulatorAnswersGoThroughTheKeyTranslations) {
    PtyLink line(o());
    ASSERT_TRUE(line.ok());
    testing::internal::CaptureStdout();
    ASSERT_EQ(execute_line(o(), "emulate vt100"), 0);
    testing::internal::GetCapturedStdout();
    const uint8_t da[] = {0x1b, '[', 'c'};
    emulator().receiveblock(da, sizeof da);
    const std::string plain = line.far_reads(3);
    ASSERT_GE(plain.size(), 3u);
    EXPECT_EQ(plain[0], '\x1b');

    ASSERT_EQ(key_store().store(27, "<esc>", 5), 0);
    emulator().receiveblock(da, sizeof da);
    const std::string translated = line.far_reads(plain.size() + 4);
    EXPECT_EQ(translated, "<esc>" + plain.substr(1));
}

// SHOW BUFFER names the received bytes as the other displays do.
TEST_F(Program, ShowBufferNamesEsc) {
    wire_program(o());
    PtyLink line(o());
    ASSERT_TRUE(line.ok());
    line.far_sends("a\x1b");
    EXPECT_EQ(execute_line(o(), "show buffer"), 0);
    const std::string shown = output();
    EXPECT_NE(shown.find("ESC"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("^["), std::string::npos) << shown;
}

// Ctrl-\ while UNTIL waits: the break's work ends the session and closes the port under the
// waiting command, which must stop at once instead of searching the closed port's buffer.
TEST_F(Program, UntilStopsWhenCtrlBackslashEndsTheSession) {
    wire_program(o());
    PtyLink line(o());
    ASSERT_TRUE(line.ok());
    // Standard input that neither ends nor brings a key, whatever the test runner gives.
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    const int saved_stdin = ::dup(0);
    ::dup2(keys[0], 0);
    installctrlhandler();
    clearinterrupt();
    raise(SIGQUIT);  // its work runs at UNTIL's first look at the keyboard after it comes
    const auto t0 = std::chrono::steady_clock::now();
    const int r = execute_line(o(), "until \"never arrives\" 3");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    removectrlhandler();
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(keys[0]);
    ::close(keys[1]);
    EXPECT_EQ(r, E_INTERRUPT);
    EXPECT_LT(took, 2.0);
    EXPECT_FALSE(interp().running);
    EXPECT_EQ(link_state().port, nullptr);
}

}  // namespace
}  // namespace ost
