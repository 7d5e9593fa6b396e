// The GET/SEND files, IMAGE and HEXGET forms, CAPTURE, POST and TEXTSEND over a real
// pseudo-terminal line, and the open errors of the file commands.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "comm/access.h"
#include "comm/port.h"
#include "interp/files.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"

namespace ost {
namespace {

namespace fs = std::filesystem;

// Runs the file commands through execute_line and compares the bytes that reach the disk or the
// far end of a pseudo-terminal. SetUp makes a fresh folder for each test, and path(), write() and
// slurp() work on files in it. Tests that need a line call link() first, which connects the slave
// side as the program's port and leaves the master side to play the remote system. TearDown closes
// files, port and descriptors before it deletes the folder. Toggles, session and link state are
// shared with the interpreter, so tests set what they rely on.
class Files : public ProgramTest {
protected:
    void SetUp() override {
        interp().running = true;
        rt().toggles = Toggles{};
        char tmpl[] = "/tmp/ost-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Files are closed while the folder still exists. The port is taken out of the link state
    // before portclose, so the link does not refer to a closed port in between.
    void TearDown() override {
        execute_line(o(), "close");
        session_log_close(o());
        if (link_state().port) {
            Port* p = link_state().port;
            link_state().set_link(nullptr);
            portclose(p);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        rt().toggles = Toggles{};
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) { return dir_ + "/" + name; }
    // The temporary stream is closed at the end of its statement, so the bytes are on disk when
    // the path is returned. Binary mode keeps line ends as given.
    std::string write(const std::string& name, const std::string& body) {
        std::ofstream(path(name), std::ios::binary) << body;
        return path(name);
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Raw mode keeps the terminal driver from echoing or translating bytes, which the exact
    // comparisons depend on. A failed ASSERT leaves only this method, not the calling test.
    void link() {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        ASSERT_EQ(openpty(&master_, &slave_, name, &t, nullptr), 0);
        Port* p = portopen(name, 115200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
        ASSERT_NE(p, nullptr);
        link_state().set_link(p);
    }
    // Everything the far end receives until want bytes came or a second passed quietly.
    std::string far_end(std::size_t want) {
        std::string got;
        char buf[256];
        for (int quiet = 0; quiet < 100 && got.size() < want;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                quiet = 0;
            } else {
                ++quiet;
                usleep(10000);
            }
        }
        return got;
    }
    std::string dir_;
    int master_ = -1, slave_ = -1;
};

// With image on, a lone CR, a lone LF and a CR LF pair each become one CR LF. LF followed by CR is
// not a pair and gives two line ends, as in "d\n\re". With image off the bytes pass unchanged.
TEST_F(Files, ImageLineEnds) {
    struct Row {
        bool image;
        std::string in, out;
    } rows[] = {
        {true, std::string("a\rb\nc\r\nd\n\re", 11), "a\r\nb\r\nc\r\nd\r\n\r\ne"},
        {true, "a\r\nb\nc\r", "a\r\nb\r\nc\r\n"},
        {true, "\n\n", "\r\n\r\n"},
        {false, "a\r\nb\nc\r", "a\r\nb\nc\r"},
        {true, std::string("\0\xff", 2), std::string("\0\xff", 2)},
    };
    for (const Row& r : rows) {
        rt().toggles.image = r.image;
        const std::string f = path("img");
        fs::remove(f);
        ASSERT_EQ(execute_line(o(), ("get " + f).c_str()), 0);
        for (char c : r.in) write_received(o(), static_cast<unsigned char>(c));
        // Closing comes before the comparison so that anything still held back is in the file.
        ASSERT_EQ(execute_line(o(), "close"), 0);
        EXPECT_EQ(slurp(f), r.out);
    }
}

TEST_F(Files, HexgetAndCopySwitch) {
    rt().toggles.hexget = true;
    const std::string f = path("hex");
    ASSERT_EQ(execute_line(o(), ("get " + f).c_str()), 0);
    // The literal is split because "\x1bA" would be read as one hex escape, A being a hex digit.
    ASSERT_EQ(write_get_block(o(), "\x1b" "A", 2), 0);
    ASSERT_EQ(execute_line(o(), "press copy off"), 0);
    ASSERT_EQ(write_get_block(o(), "zz", 2), 0);          // not copying: nothing written
    ASSERT_EQ(execute_line(o(), "press copy=toggle"), 0);
    const std::string twenty(20, '\x10');
    ASSERT_EQ(write_get_block(o(), twenty.data(), 20), 0);  // a line end after 38 digits
    ASSERT_EQ(execute_line(o(), "note get \"!\""), 0);
    ASSERT_EQ(execute_line(o(), "close"), 0);
    // The first line holds 20 bytes as 40 digits: two from the first block and 18 of the twenty.
    // The position in the line thus carries over between blocks and across the pause. The last two
    // bytes start the next line, and the NOTE text follows as plain characters, not as hex.
    std::string want = "1B41";
    for (int i = 0; i < 18; ++i) want += "10";
    want += "\r\n1010!";
    EXPECT_EQ(slurp(f), want);
}

TEST_F(Files, OpenErrorsChangeNothing) {
    const std::string keep = write("keep.txt", "precious");
    rt().toggles.noerase = true;
    EXPECT_EQ(execute_line(o(), ("get " + keep).c_str()), S_EXISTS);
    EXPECT_EQ(slurp(keep), "precious");
    // With no GET, SEND or log file open these commands return 16.
    EXPECT_EQ(execute_line(o(), "note get \"x\""), 16);
    EXPECT_EQ(execute_line(o(), "press copy on"), 16);
    EXPECT_EQ(execute_line(o(), "press put on"), 16);
    EXPECT_EQ(execute_line(o(), "textsend \"x\""), 16);
    EXPECT_EQ(execute_line(o(), "note log \"x\""), 16);
    EXPECT_EQ(execute_line(o(), "press frob"), E_INVALID);
    rt().toggles.noerase = false;

    EXPECT_EQ(execute_line(o(), ("logfile " + dir_ + "/missing/s.log").c_str()), S_NOTFOUND);
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
    // With noerase off, LOGFILE replaces an existing file: only "new" remains of "old contents".
    const std::string log = write("s.log", "old contents");
    ASSERT_EQ(execute_line(o(), ("logfile " + log).c_str()), 0);
    ASSERT_EQ(execute_line(o(), "note log \"new\""), 0);
    EXPECT_EQ(slurp(log), "new");
    // Any operand is written as an unsigned number; a word that is none gives -8.
    ASSERT_EQ(execute_line(o(), "set reg(1) = 7"), 0);
    EXPECT_EQ(execute_line(o(), "note log reg(1)"), 0);
    // 4294967297 is 2^32 + 1, so the digit written is 1.
    EXPECT_EQ(execute_line(o(), "note log 4294967297"), 0);   // wraps to 32 bits
    EXPECT_EQ(execute_line(o(), "note log nosuchword"), E_INVALID);
    EXPECT_EQ(execute_line(o(), "note log \"open"), E_QUOTED);
    // "new", 7 and 1 stand without separators, and the two failed notes added nothing. The log is
    // still open here, so its text is readable without closing it.
    EXPECT_EQ(slurp(log), "new71");

    EXPECT_EQ(execute_line(o(), ("lookup " + keep).c_str()), 0);
    EXPECT_EQ(execute_line(o(), ("lookup " + dir_ + "/nothing").c_str()), S_NOTFOUND);
    EXPECT_EQ(execute_line(o(), ("send " + dir_ + "/nothing").c_str()), S_NOTFOUND);
    EXPECT_EQ(execute_line(o(), ("capture " + path("c")).c_str()), E_NOTLINKED);
    EXPECT_EQ(execute_line(o(), ("post " + keep).c_str()), E_NOTLINKED);
}

TEST_F(Files, CaptureEndsOnEofKey) {
    link();
    session().eof_key = 26;
    const std::string f = path("cap.bin");
    std::string body;
    // The formula yields 1 to 25 or 'x', so the body cannot contain 26, the key that ends the
    // capture. At byte 100 a NUL, 0xFF and ESC are put in to show that such bytes pass through.
    for (int i = 0; i < 600; ++i) body += static_cast<char>(i % 26 == 0 ? 'x' : 1 + (i * 7) % 25);
    body.replace(100, 1, std::string("\0\xff\x1b", 3));
    // CAPTURE does not return until the key arrives, so the sending runs on its own thread; the
    // pause gives the command time to start. The text behind the key must not reach the file.
    std::thread peer([&] {
        usleep(50000);
        std::string all = body + "\x1a" + "after";
        (void)::write(master_, all.data(), all.size());
    });
    EXPECT_EQ(execute_line(o(), ("capture " + f).c_str()), 0);
    peer.join();
    EXPECT_EQ(slurp(f), body);

    // A folder that cannot be written: the open code, nothing received is consumed.
    const std::string ro = path("ro");
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    // Root is not held back by permission bits, so the check makes sense only for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(execute_line(o(), ("capture " + ro + "/c.bin").c_str()), S_PROTECTION);
        EXPECT_FALSE(fs::exists(ro + "/c.bin"));
    }
    EXPECT_EQ(execute_line(o(), ("capture " + dir_ + "/none/c.bin").c_str()), S_NOTFOUND);
}

TEST_F(Files, PostAndTextsendDeliverExactBytes) {
    link();
    session().eof_key = 26;
    std::string body = "line one\r\nline two\n";
    // Covers the 256 byte values, including 26 itself: the EOF key ends the transmission but is
    // not special inside the file.
    for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
    const std::string src = write("post.txt", body);
    ASSERT_EQ(execute_line(o(), ("post " + src).c_str()), 0);
    // One byte more than the file, for the EOF key that POST sends at the end.
    EXPECT_EQ(far_end(body.size() + 1), body + "\x1a");

    rt().toggles.image = true;   // line feeds of the file are not sent
    ASSERT_EQ(execute_line(o(), ("post " + src).c_str()), 0);
    // Only line feeds drop out; carriage returns and the closing EOF key are still expected.
    std::string no_lf;
    for (char c : body + "\x1a")
        if (c != '\n') no_lf += c;
    EXPECT_EQ(far_end(no_lf.size()), no_lf);
    rt().toggles.image = false;

    const std::string s = write("send.txt", "xxlologinyyloginlog");
    ASSERT_EQ(execute_line(o(), ("send " + s).c_str()), 0);
    // TEXTSEND sends up to the given text and skips the text itself. In "xxlologin" the first "lo"
    // looks like a start but is not, so "xxlo" goes out and reading continues behind "login".
    EXPECT_EQ(execute_line(o(), "textsend \"login\""), 0);
    EXPECT_EQ(far_end(4), "xxlo");
    EXPECT_EQ(execute_line(o(), "textsend \"\""), 0);      // one character
    EXPECT_EQ(far_end(1), "y");
    EXPECT_EQ(execute_line(o(), "textsend \"login\""), 0);
    EXPECT_EQ(far_end(1), "y");
    // The remaining "log" is only the beginning of a match. It is still sent, and the end of the
    // file is reported.
    EXPECT_EQ(execute_line(o(), "textsend \"login\""), E_EOF);
    EXPECT_EQ(far_end(3), "log");
    EXPECT_EQ(execute_line(o(), "press put on"), 0);
    EXPECT_EQ(execute_line(o(), "press put maybe"), E_INVALID);
}

// POST draws the status panel afresh afterwards unless the duplex is full.
TEST_F(Files, PostAsksForAFullRedrawUnlessDuplexIsFull) {
    link();
    const std::string src = write("redraw.txt", "abc");
    // 0 is full duplex, the one setting that leaves the redraw flag alone; 1 and -1 must both
    // raise it.
    for (int duplex : {0, 1, -1}) {
        session().duplex = duplex;
        session().full_redraw = false;
        ASSERT_EQ(execute_line(o(), ("post " + src).c_str()), 0) << duplex;
        EXPECT_EQ(session().full_redraw, duplex != 0) << duplex;
        far_end(4);
    }
    session().duplex = 0;
}

// A name without an extension gets .phn, and an empty one falls back to ostrale.phn. The length is
// hours, minutes and seconds: 3725 is 1:02:05, and 36061 is 10:01:01. An empty note leaves two
// blanks before the line end.
TEST_F(Files, PhoneLogEntryLayout) {
    ::setenv("OSTRALE", dir_.c_str(), 1);
    interp().settings.phone_log = 1;
    struct Row {
        const char* configured;   // the settings' phone_log_file
        long seconds;             // length of the call
        const char* note;         // NOTE DIAL text
        const char* file;         // where the line lands, in the library folder
        const char* tail;         // the line after the date and time
    } rows[] = {
        {"ostrale.phn", 0, "", "ostrale.phn", "Length 0:00:00  \r\n"},
        {"calls.log", 3725, "customer call", "calls.log", "Length 1:02:05 customer call \r\n"},
        {"mylog", 59, "", "mylog.phn", "Length 0:00:59  \r\n"},
        {"", 36000 + 61, "x", "ostrale.phn", "Length 10:01:01 x \r\n"},
    };
    const std::regex stamp(R"(\d\d-\d\d-\d{4} \d\d:\d\d )");
    for (const Row& r : rows) {
        std::snprintf(interp().settings.phone_log_file, sizeof interp().settings.phone_log_file, "%s",
                      r.configured);
        const std::string file = path(r.file);
        fs::remove(file);
        const std::string note = std::string("note dial \"") + r.note + "\"";
        ASSERT_EQ(execute_line(o(), note.c_str()), 0);
        // Dating the start back makes the call appear to have lasted the row's number of seconds.
        files().call_start = static_cast<long>(std::time(nullptr)) - r.seconds;
        phone_log_entry(o());
        const std::string line = slurp(file);
        // The date takes 10 characters and the time 5, each with a blank behind it, 17 in all. The
        // check is an ASSERT because substr(17) throws on a shorter line.
        ASSERT_GT(line.size(), 17u) << r.configured;
        EXPECT_TRUE(std::regex_match(line.substr(0, 17), stamp)) << line;
        EXPECT_EQ(line.substr(17), r.tail) << r.configured;
        EXPECT_EQ(files().call_start, 0);
        EXPECT_STREQ(files().phone_note, "");   // the note went with this call
    }
    // A second call appends; NOTE PHONE writes to the same default log.
    std::snprintf(interp().settings.phone_log_file, sizeof interp().settings.phone_log_file, "ostrale.phn");
    files().call_start = static_cast<long>(std::time(nullptr)) - 1;
    phone_log_entry(o());
    ASSERT_EQ(execute_line(o(), "note phone \"hello\""), 0);
    const std::string both = slurp(path("ostrale.phn"));
    // One line end comes from the last table row and one from the second call; "hello" is written
    // without any.
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
    EXPECT_EQ(both.substr(both.size() - 5), "hello") << both;

    // Nothing is logged without a call, with the log off, or where the file cannot be made;
    // the call's start time is forgotten in every case.
    fs::remove(path("ostrale.phn"));
    phone_log_entry(o());
    interp().settings.phone_log = 0;
    // Any start time other than 0 counts as a call; with the log off it must still be reset.
    files().call_start = 100;
    phone_log_entry(o());
    EXPECT_EQ(files().call_start, 0);
    EXPECT_FALSE(fs::exists(path("ostrale.phn")));
    interp().settings.phone_log = 1;
    const OpenWait wait = set_open_wait([](long) {});   // the ten attempts without their pauses
    std::snprintf(interp().settings.phone_log_file, sizeof interp().settings.phone_log_file, "none/x.phn");
    ASSERT_EQ(execute_line(o(), "note dial \"kept\""), 0);
    files().call_start = 100;
    phone_log_entry(o());
    EXPECT_EQ(files().call_start, 0);
    EXPECT_FALSE(fs::exists(path("none")));
    EXPECT_STREQ(files().phone_note, "kept");   // not logged: the note waits for the next call
    // The note was kept on purpose above, so it is cleared here lest it show up in a later test's
    // entry.
    files().phone_note[0] = '\0';
    set_open_wait(wait);
    ::unsetenv("OSTRALE");
}

}  // namespace
}  // namespace ost
