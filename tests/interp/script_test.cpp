// Line preparation, the dispatcher and the go-file stack, driven through the interpreter's
// own operations on real files in a temporary folder.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "runtime/errors.h"

namespace ost {
namespace {

namespace fs = std::filesystem;

// Follows a script line from disk to its effect. The first tests clean single lines in a buffer;
// the others write small go files, put them on the stack with push_go_file, fetch lines with
// next_go_command and pass some to execute_line. A fetched line lies in the interpreter's cmd_buf
// until the next fetch overwrites it. The interpreter object also carries the status, the abort
// mode and the message and trace switches from one line to the next, so the order of calls within
// a test matters.
class LinePreparation : public ProgramTest {};

TEST_F(LinePreparation, StripComment) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"say a;b", "say a"},
        {"say \"a;b\"", "say \"a;b\""},
        {"say \"a;b\" ; rest", "say \"a;b\""},
        {"say \"a;b", "say \"a;b"},           // unterminated quote keeps the rest
        {"say \"x\";\"y\"", "say \"x\""},
        {"# say x", ""},
        {" # say x", " # say x"},             // only a '#' in the first column
        {"go x  \t ", "go x"},
        {";", ""},
        {"   ", ""},
        {"", ""},
    };
    // A ';' inside quotes is text and one outside starts the comment. Blanks left at the end go
    // too, so "say \"a;b\" ; rest" ends right after the closing quote.
    for (const Row& r : rows) {
        char out[kCmdLen + 1];
        strip_comment(out, sizeof out, r.in);
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char small[5];
    // The size counts the closing NUL: five bytes keep four characters.
    strip_comment(small, sizeof small, "abcdefgh");
    EXPECT_STREQ(small, "abcd");
}

TEST_F(LinePreparation, RemoveLabel) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"loop: say x", " say x"},
        {"loop:", ""},
        {"  loop: say x", " say x"},
        {"\tloop:\tsay", "\tsay"},
        {"loop:say x", "loop:say x"},      // ':' not followed by a delimiter
        {"a:b: go", " go"},                // the first ':' is not a label end, the second is
        {"say loop: x", "say loop: x"},    // only the first word
        {"x:=1", "=1"},
        {"go", "go"},
        {"", ""},
        {":<text", ":<text"},
    };
    // A ':' ends a label when a delimiter or the end of the line follows, and that delimiter stays
    // in the text. "a:b: go" therefore passes over the first ':' and leaves " go", while "x:=1"
    // leaves "=1" because '=' counts as a delimiter.
    for (const Row& r : rows) {
        char buf[kCmdLen + 1];
        // remove_label edits its argument in place, so the literal is first copied to a writable
        // buffer.
        std::snprintf(buf, sizeof buf, "%s", r.in);
        remove_label(buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
}

class Script : public ProgramTest {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/ost-interp-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        interp().running = true;
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& body) {
        std::string p = dir_ + "/" + name;
        // Binary mode keeps CR, NUL and high bytes as given. The temporary stream closes at the
        // end of the statement, so the file is complete before its path is returned. An existing
        // file is replaced.
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    // Every line the go-file stack hands out until it is empty.
    std::vector<std::string> drain(int limit = 100) {
        // Each line is copied out of cmd_buf before the next fetch overwrites it. The limit ends
        // the loop if a script were to hand out lines for ever.
        std::vector<std::string> lines;
        while (limit-- > 0 && next_go_command(o(), 0) == NL_LINE) lines.push_back(interp().cmd_buf);
        return lines;
    }
    std::string dir_;
};

TEST_F(Script, LineReadingRules) {
    std::string body = "one\r\n\r\nt\x1aw\x1ao\n";
    // Longer than a command line can be: the first kCmdLen characters are kept and the rest is
    // dropped, not handed out as a further line.
    body += std::string(10000, 'x') + "\n";
    // 0xC1 without its top bit is 0x41, 'A', and 0xE2 becomes 0x62, 'b'.
    body += std::string("\xC1\xE2", 2) + "\n";   // high bits removed
    body += "last";                               // no line feed
    auto p = write("a.ogo", body);
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    auto lines = drain();
    // The blank line counts as a line, and so does the last one without a line feed.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "");
    // The 0x1A bytes are taken out and the text around them closes up; they do not end the file.
    EXPECT_EQ(lines[2], "two");
    EXPECT_EQ(lines[3], std::string(kCmdLen, 'x'));
    EXPECT_EQ(lines[4], "Ab");
    EXPECT_EQ(lines[5], "last");
    EXPECT_FALSE(interp().go_active);
    EXPECT_TRUE(interp().trace);
}

TEST_F(Script, BinaryGarbageNeverOverruns) {
    // Every byte value, NULs and long lines included; no ':' or '!' and every line starts
    // with a digit, so no directive, label or shell escape can come out of it.
    std::string body;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    unsigned x = 12345;
    for (int i = 0; i < 50000; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        char c = static_cast<char>(x >> 16);
        // The reader drops the top bit, so 0xBA would arrive as ':' as well; the comparison has to
        // drop it too.
        if ((c & 0x7F) == ':' || (c & 0x7F) == '!') c = '.';
        // The same holds for line ends: 0x8A reads as a line feed, and the byte after it must also
        // become the digit.
        if (body.empty() || (body.back() & 0x7F) == '\n') c = '7';
        body += c;
    }
    auto p = write("g.ogo", body);
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    int n = 0;
    // The body has 50000 bytes and cannot give 100000 lines, so the bound matters just when the
    // reader stops advancing.
    while (next_go_command(o(), 0) == NL_LINE && n < 100000) {
        EXPECT_LE(std::strlen(interp().cmd_buf), static_cast<std::size_t>(kCmdLen));
        // The result is ignored because most of these lines are not commands; what counts is that
        // the call returns and reading goes on.
        execute_line(o(), interp().cmd_buf);
        ++n;
    }
    EXPECT_FALSE(interp().go_active);
}

TEST_F(Script, NestingLimitAndRestart) {
    auto p = write("n.ogo", "x\n");
    std::vector<std::string> paths;
    for (int i = 0; i < kGoLevels; ++i) {
        paths.push_back(write("n" + std::to_string(i) + ".ogo", "line" + std::to_string(i) + "\n"));
        ASSERT_EQ(push_go_file(o(), paths.back().c_str()), 0);
    }
    EXPECT_EQ(interp().depth, kGoLevels);
    // A full stack refuses a further file and keeps the files it has.
    EXPECT_EQ(push_go_file(o(), p.c_str()), E_GOLEVEL);
    EXPECT_EQ(interp().depth, kGoLevels);
    // The running file pushed again restarts in place.
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(interp().cmd_buf, "line7");
    // The file is already on top, so it goes back to its first line without taking a level. That
    // is why this works on a full stack, and why "line7" is read a second time.
    ASSERT_EQ(push_go_file(o(), paths.back().c_str()), 0);
    EXPECT_EQ(interp().depth, kGoLevels);
    auto lines = drain();
    // The innermost file ends first and each end returns to its caller. The eight names match
    // kGoLevels, and a change of that limit changes this list.
    std::vector<std::string> want = {"line7", "line6", "line5", "line4", "line3", "line2", "line1", "line0"};
    EXPECT_EQ(lines, want);
}

TEST_F(Script, CallerIsReadAgainFromDiskAtItsOffset) {
    auto inner = write("inner.ogo", "i1\n");
    auto outer = write("outer.ogo", "o1\no2\no3\n");
    ASSERT_EQ(push_go_file(o(), outer.c_str()), 0);
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(interp().cmd_buf, "o1");
    ASSERT_EQ(push_go_file(o(), inner.c_str()), 0);
    // The caller changes on disk while the nested file runs: the new text is what runs on.
    write("outer.ogo", "o1\nO2\nO3\n");
    // After "o1" the caller's place is byte 3. The rewritten file has lines of the same length, so
    // byte 3 is the start of "O2"; with other lengths the reading would go on in the middle of a
    // line.
    EXPECT_EQ(drain(), (std::vector<std::string>{"i1", "O2", "O3"}));
}

TEST_F(Script, CallerGoneShowsMessageAndReturnsFurther) {
    auto a = write("a.ogo", "a1\na2\n");
    auto b = write("b.ogo", "b1\nb2\n");
    auto c = write("c.ogo", "c1\n");
    ASSERT_EQ(push_go_file(o(), a.c_str()), 0);
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    ASSERT_EQ(push_go_file(o(), b.c_str()), 0);
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    ASSERT_EQ(push_go_file(o(), c.c_str()), 0);
    // "b2" is still unread at this point and is lost with the file; reading goes on in the next
    // caller out, after "a1".
    fs::remove(b);
    testing::internal::CaptureStdout();
    auto lines = drain();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines, (std::vector<std::string>{"c1", "a2"}));
    EXPECT_NE(out.find("\a%Could not return to " + b + " go file."), std::string::npos) << out;
}

TEST_F(Script, GotoFindsIndentedLabelsOnly) {
    auto p = write("g.ogo",
                   "start\n"
                   "x loop: wrong1\n"
                   "xloop: wrong2\n"
                   " \t loop: right\n"
                   "after\n");
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    // The label must be the first word of its line, with blanks before it allowed. Reading goes on
    // just behind the ':', so the next line is " right", not the whole line.
    EXPECT_EQ(goto_label(o(), "loop"), 0);
    EXPECT_EQ(drain(), (std::vector<std::string>{" right", "after"}));

    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    testing::internal::CaptureStdout();
    // A failed search leaves the go file on the stack, so the tries below still have a file to
    // search.
    EXPECT_EQ(goto_label(o(), "Loop"), E_NOLABEL);   // case matters
    EXPECT_EQ(goto_label(o(), std::string(120, 'L').c_str()), E_NOLABEL);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Label {Loop} not found."), std::string::npos);
    // Empties the stack so that the next search runs with no go file at all.
    unwind_go_files(o());
    testing::internal::CaptureStdout();
    EXPECT_EQ(goto_label(o(), "loop"), E_NOLABEL);   // no go file
    testing::internal::GetCapturedStdout();
}

TEST_F(Script, DirectivesAndDisplayBlock) {
    auto sub = write("sub.ogo", "s1\n:x\ns2\n");
    auto p = write("d.ogo",
                   ":<one line>ignored\n"
                   ":<block\n"
                   "go on; still shown\n"
                   "end>tail\n"
                   ":s\n"
                   "after-s\n"
                   ":R\n"
                   "after-r\n"
                   ":T\n"
                   ":U\n"
                   ":Z not a directive\n"
                   "  :x\n"
                   "never\n");
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    Interp& in = interp();
    testing::internal::CaptureStdout();
    // One call works through the display blocks and ":s" before it has a line to hand out. Text
    // after the closing '>' is dropped.
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "after-s");
    EXPECT_FALSE(in.show_messages);
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "after-r");
    EXPECT_TRUE(in.show_messages);
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, ":Z not a directive");
    // ":T" turns tracing on and ":U" off again within one fetch; the later one holds.
    EXPECT_FALSE(in.trace);
    EXPECT_FALSE(in.show_messages);
    EXPECT_EQ(next_go_command(o(), 0), NL_NONE);   // "  :x" left the file
    std::string out = testing::internal::GetCapturedStdout();
    // A display block is cut at ';' like a command line, so "go on; still shown" prints as "go
    // on".
    EXPECT_EQ(out, "one line\nblock\ngo on\nend\n");

    // The switches outlive the file that set them, so messages are turned on again before the
    // second run.
    in.show_messages = true;
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    ASSERT_EQ(push_go_file(o(), sub.c_str()), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "s1");
    // "s2" is skipped. Nothing of d.ogo was read before sub.ogo went on top, so its saved place is
    // the beginning.
    ASSERT_EQ(next_go_command(o(), 0), NL_LINE);   // ":x" returns to d.ogo, which starts over
    EXPECT_STREQ(in.cmd_buf, "after-s");
    testing::internal::GetCapturedStdout();
    unwind_go_files(o());
}

TEST_F(Script, DispatcherStatus) {
    Interp& in = interp();
    testing::internal::CaptureStdout();
    struct Row {
        const char* line;
        int result;
        int err0;           // after the line
        int abort_mode;
    } rows[] = {
        {"", 0, 0, 0},
        {"   ", 0, 0, 0},
        {"g", E_COMMAND, E_COMMAND, 0},
        {"", 0, E_COMMAND, 0},            // nothing changes
        {"set", E_NOARG, E_NOARG, 0},     // argument check before the status-transparent call
        {"abort 2", 0, E_NOARG, 3},       // status-transparent
        {"abort 8", E_INVALID, E_NOARG, 3},
        {"abort x", E_INVALID, E_NOARG, 3},
        {"ABORT 0", 0, E_NOARG, 0},
        {"sstep", 0, E_NOARG, 0},
        {"resume", 0, E_NOARG, 0},
        {"goto nowhere", E_NOLABEL, E_NOLABEL, 0},
        {"go nosuchfile", S_NOTFOUND, S_NOTFOUND, 0},
        {"haltpoint", 0, S_NOTFOUND, 0},
        {":x", E_COMMAND, E_COMMAND, 0},  // outside bridge mode
        {"alarm maybe", E_INVALID, E_INVALID, 0},
    };
    // The rows share one program and depend on their order: err0 and abort_mode carry over. After
    // "set" fails, the abort rows leave err0 at E_NOARG even when they fail themselves, until
    // "goto nowhere" stores a new code.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(execute_line(o(), r.line), r.result);
        EXPECT_EQ(in.err0, r.err0);
        EXPECT_EQ(in.abort_mode, r.abort_mode);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("%Out of range, must be 0 to 7"), std::string::npos);
    EXPECT_NE(out.find("Not halted, can't single step."), std::string::npos);
    EXPECT_NE(out.find("No script to resume."), std::string::npos);
}

TEST_F(Script, PendingExpansionErrorReplacesTheLine) {
    Interp& in = interp();
    // Stands for a macro expansion that failed before the line reached the dispatcher.
    in.pending_expansion = E_MACROILLEGAL;
    // The waiting error is returned instead of running the command, so abort_mode stays 0. It is
    // used up by this call, and the same line then works.
    EXPECT_EQ(execute_line(o(), "abort 1"), E_MACROILLEGAL);
    EXPECT_EQ(in.err0, E_MACROILLEGAL);
    EXPECT_EQ(in.report_code, E_MACROILLEGAL);
    EXPECT_EQ(in.abort_mode, 0);
    EXPECT_EQ(execute_line(o(), "abort 1"), 0);
    EXPECT_EQ(in.abort_mode, 1);
}

TEST_F(Script, AbortPolicy) {
    Interp& in = interp();
    auto p = write("a.ogo", "x\n");
    EXPECT_EQ(abort_policy(o(), E_COMMAND), ABORT_NONE);   // mode 0
    in.abort_mode = 1;
    EXPECT_EQ(abort_policy(o(), E_COMMAND), ABORT_NONE);   // no go file
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    EXPECT_EQ(abort_policy(o(), 0), ABORT_NONE);
    EXPECT_EQ(abort_policy(o(), E_REPORTED), ABORT_NONE);
    // With this latch set a file that is not found counts as an expected outcome and does not stop
    // the script.
    in.latch_missing_ok = true;
    EXPECT_EQ(abort_policy(o(), S_NOTFOUND), ABORT_NONE);
    in.latch_missing_ok = false;
    EXPECT_FALSE(in.aborted);
    // Mode 1 asks the caller to finish and leaves the go file open. Mode 4, tried below, empties
    // the stack inside the call.
    EXPECT_EQ(abort_policy(o(), S_NOTFOUND), ABORT_FINISH);
    EXPECT_TRUE(in.go_active);
    in.abort_mode = 4;
    EXPECT_EQ(abort_policy(o(), E_COMMAND), ABORT_UNWOUND);
    EXPECT_FALSE(in.go_active);
}

TEST_F(Script, HaltAndStep) {
    Interp& in = interp();
    auto p = write("h.ogo", "a\nb\n");
    ASSERT_EQ(push_go_file(o(), p.c_str()), 0);
    // haltpoint saves this value. Commands given during the halt may change err0, but sstep and
    // resume both put 5 back, so the script goes on with its own status.
    in.err0 = 5;
    rt().set_debug(Debug::Script, true);
    testing::internal::CaptureStdout();
    execute_line(o(), "haltpoint");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\ahaltpoint!"), std::string::npos);
    EXPECT_TRUE(in.halted);
    in.err0 = 9;
    execute_line(o(), "sstep");
    EXPECT_EQ(in.err0, 5);
    EXPECT_TRUE(in.single_step);
    in.err0 = 7;
    execute_line(o(), "resume");
    EXPECT_EQ(in.err0, 5);
    EXPECT_FALSE(in.halted);
    // With script debugging off, haltpoint does nothing, so it can stay in a script.
    rt().set_debug(Debug::Script, false);
    execute_line(o(), "haltpoint");
    EXPECT_FALSE(in.halted);
    unwind_go_files(o());
}

TEST_F(Script, ByeFileRunsThenFinishIsInjected) {
    Interp& in = interp();
    auto bye = write("b.ogo", "in-bye\n");
    auto main = write("m.ogo", "m1\nm2\n");
    ASSERT_EQ(push_go_file(o(), main.c_str()), 0);
    std::string cmd = "bye " + bye;
    // The file is noted here and read when the session is about to end.
    EXPECT_EQ(execute_line(o(), cmd.c_str()), 0);
    // With a bye file noted, finish does not end the session yet: it drops the running go file, so
    // "m1" and "m2" are not read, and puts the bye file in its place.
    EXPECT_EQ(execute_line(o(), "finish"), 0);
    EXPECT_TRUE(in.running);
    EXPECT_EQ(next_go_command(o(), 0), NL_LINE);
    EXPECT_STREQ(in.cmd_buf, "in-bye");
    // The end of the bye file brings no line but sets finish_injection, which next_line turns into
    // a FINISH command.
    EXPECT_EQ(next_go_command(o(), 0), NL_NONE);
    EXPECT_TRUE(in.finish_injection);
    EXPECT_EQ(next_line(o()), NL_LINE);   // delivered before any key is looked at
    EXPECT_STREQ(in.cmd_buf, "FINISH");
    EXPECT_FALSE(in.finish_injection);
    // The bye file has been used, so this second finish really ends the session.
    EXPECT_EQ(execute_line(o(), in.cmd_buf), 0);
    EXPECT_FALSE(in.running);
    EXPECT_FALSE(in.go_active);

    in.running = true;
    std::string missing = "bye " + dir_ + "/nothere.ogo";
    EXPECT_EQ(execute_line(o(), missing.c_str()), S_NOTFOUND);
    // A name that cannot be found is not kept.
    EXPECT_STREQ(in.bye_file, "");
}

}  // namespace
}  // namespace ost
