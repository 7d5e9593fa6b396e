// EMULATE, GENERIC and EMSET as command lines.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "interp/emul_host.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "runtime/keyboard.h"
#include "runtime/screenbuf.h"

namespace ost {
namespace {

// Drives the emulate, generic and emset handlers with whole command lines and checks return codes
// together with the state they leave. run() puts the line in the interpreter's buffer, sets the
// cursor behind the first word and picks the handler from that word. The tests then look at the
// emulator, the key translations, the captured screen text or the status panel. Emulator settings
// carry over from one run() to the next within a test, so the order of the calls matters.
class CmdEmul : public ProgramTest {
protected:
// Runs a handler with its arguments on the command line, as the dispatcher leaves them.
    int run(const char* line) {
    Interp& in = interp();
    // strncpy adds no terminator when the line has kCmdLen characters or more; the searches below
    // need one, so lines must be shorter or the buffer must hold a zero behind that range.
    std::strncpy(in.cmd_buf, line, kCmdLen);
    const char* args = std::strchr(in.cmd_buf, ' ');
    // Without a blank the cursor rests on the terminator, so a bare "emset" hands over an empty
    // argument string.
    in.cmd_cursor = args ? args + 1 : in.cmd_buf + std::strlen(in.cmd_buf);
    std::string word(in.cmd_buf, args ? args - in.cmd_buf : std::strlen(in.cmd_buf));
    if (word == "emulate") return cmd_emulate(o(), interp().cmd_cursor);
    if (word == "generic") return cmd_generic(o(), interp().cmd_cursor);
    return cmd_emset(o(), interp().cmd_cursor);
}

};

TEST_F(CmdEmul, EmulateGenericEmset) {
    EXPECT_EQ(run("emulate vt52"), 0);
    EXPECT_STREQ(emulator().current().name, "vt52");
    // A refused name leaves the emulation chosen before in force.
    EXPECT_EQ(run("emulate v"), -8);
    EXPECT_STREQ(emulator().current().name, "vt52");
    EXPECT_EQ(run("generic on"), 0);
    EXPECT_STREQ(emulator().current().name, "ostgen");
    EXPECT_EQ(run("emulate vt100"), 0);
    // Inside the quotes a doubled quote stands for one, so "AB""C" is stored as four characters.
    EXPECT_EQ(run("emset answerback \"AB\"\"C\""), 0);
    EXPECT_STREQ(emulator().answerback(), "AB\"C");
    EXPECT_EQ(run("emset answerback \"open"), -22);
    // The escapes read in turn: ^W is 87 & 31 = 0x17, ^^ is a plain caret, and ^65 is the
    // character with code 65, 'A'.
    EXPECT_EQ(run("emset answerback \"965379^W^^^65\""), 0);
    EXPECT_STREQ(emulator().answerback(), "965379\x17^A");
    // A text of 50 characters is refused with the same code as a missing closing quote.
    EXPECT_EQ(run(("emset answerback \"" + std::string(50, 'x') + "\"").c_str()), -22);
    EXPECT_EQ(run("emset answerback"), -9);
    EXPECT_EQ(run("emset getmode text"), 0);
    EXPECT_EQ(emulator().getmode(), 1);
    EXPECT_EQ(run("emset getmode"), -9);
    EXPECT_EQ(run("emset width narrow"), 0);
    EXPECT_EQ(emulator().model().width, 132);
    EXPECT_EQ(run("emset width wide"), 0);
    EXPECT_EQ(run("emset printkey \"p\""), 0);
    EXPECT_EQ(emulator().printkey(), 'p');
    EXPECT_EQ(run("emset local \"xyz\""), 0);
    EXPECT_EQ(emulator().model().at(emulator().model().row, 1).ch, 'x');
    EXPECT_EQ(run("emset frobnicate"), -8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(run("emset"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Emulation is vt100"), std::string::npos);
    EXPECT_NE(out.find("Getmode: text"), std::string::npos);
    EXPECT_EQ(run("emulate off"), 0);
    EXPECT_EQ(run("emset width 80"), -8);
    EXPECT_EQ(run("emset reset"), 0);
}

// The emulation's key file runs quietly and to its end: its messages are not shown, and
// an interrupt key typed meanwhile does not cut the key definitions short.
TEST_F(CmdEmul, KeyFileRunsQuietlyAndToItsEnd) {
    char tmpl[] = "/tmp/ost-keyfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The unknown command comes first, so the keys get defined only if the file goes on after an
    // error.
    std::ofstream(dir + "/keys.an1") << "nosuchcommand\nkey set 65 \"A1\"\nkey set 66 \"B1\"\n";
    const char* old_lib = std::getenv("OSTRALE");
    // Copied because setenv may invalidate what getenv returned; old_lib itself is later only
    // tested for null.
    const std::string saved_lib = old_lib ? old_lib : "";
    ::setenv("OSTRALE", dir.c_str(), 1);
    Screen screen;
    std::string shown;
    screen.configure(SCR_CONSOLE, Screen::Render::Plain, false, 25, 80);
    screen.sink = [&shown](const char* d, std::size_t n) { shown.append(d, n); };
    set_current_screen(&screen);
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    const int saved_stdin = ::dup(0);
    ::dup2(keys[0], 0);
    // Waiting in the pipe before the key file starts, so the interrupt is pending while the
    // definitions run.
    ASSERT_EQ(::write(keys[1], "\x03", 1), 1);  // the interrupt key, typed ahead
    interp().running = true;
    clearinterrupt();

    EXPECT_EQ(run("emulate vt100"), 0);
    screen.flush();
    EXPECT_EQ(translation_of(o(), 65), "A1");
    EXPECT_EQ(translation_of(o(), 66), "B1");
    EXPECT_EQ(shown.find("command error"), std::string::npos) << shown;
    EXPECT_TRUE(interp().show_messages);

    while (consoleready(0)) getkey(0);
    clearinterrupt();
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(keys[0]);
    ::close(keys[1]);
    // The screen is a local object, so the global pointer to it must be dropped before the test
    // returns.
    set_current_screen(nullptr);
    if (old_lib) ::setenv("OSTRALE", saved_lib.c_str(), 1);
    else ::unsetenv("OSTRALE");
    std::filesystem::remove_all(dir);
}

TEST_F(CmdEmul, EmsetCharsetShowsInTheStatusPanel) {
    EXPECT_EQ(run("emulate vt100"), 0);
    EXPECT_EQ(run("emset charset latin-1"), 0);
    EXPECT_EQ(emulator().charset(), Charset::Latin1);
    char text[160];
    status_item_text(o(), ST_OPTIONS, text, sizeof text);
    EXPECT_NE(std::string(text).find("charset latin-1"), std::string::npos) << text;
    EXPECT_NE(session().marks & (1u << ST_OPTIONS), 0u);
    EXPECT_EQ(run("emset charset klingon"), -8);
    EXPECT_EQ(run("emset charset"), E_NOARG);
    // Neither the unknown name nor the missing argument disturbed the set chosen earlier.
    EXPECT_EQ(emulator().charset(), Charset::Latin1);
}

}  // namespace
}  // namespace ost
