// ostcall from the shell: three processes (this test, ostcall, ostterm) against a linesim
// responder; the reply lines are compared exactly.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "bridge_fixture.h"
#include "xcall/ostcall.h"

namespace {

using ost::testing::has;
using ost::testing::slurp;
using namespace ost::xcall;

// Runs the ostcall program through the shell and compares its output, character for character,
// with reply lines built by reply(). The far end is started by far(), but ostcall itself makes the
// link with its first request, using the line's name. Everything passes through files in the test
// folder: input, output, errors and the optional stream. The last test calls the word and escape
// parsers directly and needs no process.
class Ostcall : public ost::testing::BridgeSession {
protected:
    struct Run {
        int status = -1;
        std::string out, err;
    };
    // Runs ostcall in the test folder with args (already quoted for the shell).
    Run ostcall(const std::string& args, const std::string& input = "", const std::string& lib = "") {
        write(".oc-in", input);
        // The cd makes relative names such as s.bin land in the test folder, and timeout turns a
        // hang into a failing status instead of a stuck test.
        const std::string cmd = "cd '" + dir_ + "' && OSTRALE_SETTINGS_WAIT=0 OSTRALE_XCALL_WAIT=0 timeout 60 '" +
                                OST_BIN_DIR + "/ostcall' --library '" + (lib.empty() ? dir_ : lib) + "' " + args +
                                " < .oc-in > .oc-out 2> .oc-err";
        Run r;
        const int st = std::system(cmd.c_str());
        // -1 marks a shell that did not exit normally, so it can't be mistaken for one of
        // ostcall's own statuses.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(path(".oc-out"));
        r.err = slurp(path(".oc-err"));
        // A sanitizer report fails the test even when the status and the replies are as expected.
        EXPECT_FALSE(has(r.err, "Sanitizer")) << r.err;
        return r;
    }
    // Its ASSERTs return only from this method, so callers check HasFatalFailure() before going
    // on.
    void far() {
        line = std::make_unique<ost::testing::LineSim>(
            std::vector<std::string>{"--exec", far_end(ost::testing::responder(dir_))});
        ASSERT_TRUE(line->ok());
        ASSERT_TRUE(ost::testing::far_ready(dir_));
    }
    // data must be given as ostcall prints it, already escaped. Row and column are fixed at 24 and
    // 1, so a cursor anywhere else fails the comparison.
    static std::string reply(int kind, int err0, int err1, const std::string& data = "", int stopped = 0) {
        return "kind=" + std::to_string(kind) + " err0=" + std::to_string(err0) + " err1=" + std::to_string(err1) +
               " stopped=" + std::to_string(stopped) + " row=24 col=1 data=\"" + data + "\"\n";
    }
};

TEST_F(Ostcall, EveryRequestKindOnce) {
    far();
    if (HasFatalFailure()) return;
    // "stop" gets no reply line of its own: it ends the talk that follows, which reports -4.
    // Twelve requests therefore give eleven lines.
    Run r = ostcall("--area 64 --stream s.bin cmd 'link " + line->a() +
                    "' sendrecv 'ping\\n' 5000 'pong>' send 'hello\\x01\\n' recv 300 zz send 'late\\n' "
                    "irecv 5000 'later>' cmd 'setmacro 2:<a \"b\">' macro 2 macro 16 status stop talk");
    // The time-out (-100) and the refused macro (-25) are results in their lines and leave the
    // exit status at 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reply(1, 0, 0) + reply(0, 0, 0, "pong>") + reply(5, 0, 0) + reply(4, -100, 6) +
                         reply(5, 0, 0) + reply(7, 0, 0, "later>") + reply(1, 0, 0) + reply(6, 0, 0, "a \\\"b\\\"") +
                         reply(6, -25, 0) + reply(3, 0, 0) + reply(2, -4, 0))
        << r.err;
    EXPECT_TRUE(far_got(std::string("hello\x01", 6)));
    const std::string stream = slurp(path("s.bin"));
    ASSERT_GE(stream.size(), 3u);
    // The stream starts with a three-byte encoder record, before any text.
    EXPECT_EQ(stream.substr(0, 3), std::string("\x9B\xFF\x00", 3));
    EXPECT_TRUE(has(stream, "LINKed to"));
    EXPECT_TRUE(has(stream, "Process terminated."));
}

TEST_F(Ostcall, RequestsFromStandardInput) {
    far();
    if (HasFatalFailure()) return;
    // The empty line is skipped: five lines come in and four replies go out.
    Run r = ostcall("-i", "cmd link " + line->a() + "\n\nsendrecv \"ping\\n\" 5000 pong>\nmacro 16\n"
                    "cmd say \"done^J\"\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reply(1, 0, 0) + reply(0, 0, 0, "pong>") + reply(6, -25, 0) + reply(1, 0, 0)) << r.err;
    EXPECT_TRUE(far_got("done"));
}

TEST_F(Ostcall, EndedEarlyAndStartFailure) {
    Run r = ostcall("cmd quit cmd 'say \"x\"'");
    // The second request finds ostterm gone. It prints no line, and 158 becomes the exit status.
    EXPECT_EQ(r.status, 158) << r.err;
    EXPECT_EQ(r.out, reply(1, 0, 0, "", 1));
    // No settings file where ostterm looks: status 1 and its message.
    const std::string empty = dir_ + "/empty";
    ASSERT_EQ(system(("mkdir -p '" + empty + "'").c_str()), 0);
    // ostcall runs with the test folder as its current folder, so the settings file there goes too
    // and not just the library's.
    std::remove(path("ostrale.unq").c_str());
    r = ostcall("cmd 'set reg(1) = 1'", "", empty);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "OSTRALE.unq")) << r.err;
    // A program that is not ostterm at all.
    r = ostcall("--ostterm /nonexistent/ostterm status");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "could not start")) << r.err;
}

TEST(OstcallWords, EscapesAndRequestLines) {
    std::string s;
    EXPECT_EQ(unescape("a\\r\\n\\t\\\\\\\"\\x41\\x7\\0z", &s), 0);
    // Ten bytes with the NUL, hence the explicit length. \x7 shows that one hex digit is enough
    // when no second follows.
    EXPECT_EQ(s, std::string("a\r\n\t\\\"A\x07\0z", 10));
    // A backslash with nothing after it, an unknown letter, and \x without a hex digit.
    for (const char* bad : {"\\", "\\q", "\\xg"}) EXPECT_EQ(unescape(bad, &s), -1) << bad;
    // Output is stricter than input: bytes without a short escape get two hex digits in capitals.
    EXPECT_EQ(escape(std::string("a\"\\\r\n\t\x01\xff", 8)), "a\\\"\\\\\\r\\n\\t\\x01\\xFF");

    std::vector<CallRequest> q;
    std::string err;
    // The match text after recv is optional. A word that names a request starts the next one, so
    // these eight words make four requests.
    ASSERT_TRUE(parse_requests({"recv", "10", "cmd", "x", "recv", "5", "m", "stop"}, &q, &err)) << err;
    ASSERT_EQ(q.size(), 4u);
    EXPECT_FALSE(q[0].has_match);  // "cmd" is the next request, not a match text
    EXPECT_TRUE(q[2].has_match);
    EXPECT_EQ(q[2].match, "m");
    q.clear();
    ASSERT_TRUE(parse_request_line("  cmd say \"a  b\"", &q, &err));
    // cmd takes the rest of the line as it stands, with its quotes and both blanks; the other
    // requests split and unescape their words.
    EXPECT_EQ(q[0].text, "say \"a  b\"");
    ASSERT_TRUE(parse_request_line("sendrecv \"x y\\r\" 100 \"ok>\"", &q, &err));
    // q was not cleared, and a parsed line is added at the end, so this request is the second.
    EXPECT_EQ(q[1].text, "x y\r");
    EXPECT_EQ(q[1].ms, 100);
    EXPECT_EQ(q[1].match, "ok>");
    // In turn: no limit, a limit that is no number, no macro number, an unknown request, an open
    // quote, a word too many and a bad escape.
    for (const char* bad : {"recv", "recv x", "macro", "bogus", "send \"open", "send a b", "send \\q"})
        EXPECT_FALSE(parse_request_line(bad, &q, &err)) << bad;
}

}  // namespace
