// The command level over a real pseudo-terminal: the processor reads through the
// port driver on the slave side, the test types raw bytes on the master side.
// Keyword minimums, the banner, TYPE's line width, DIRECT, the editing keys,
// the password and its delays, and a root that no name may leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <crypt.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "comm/access.h"
#include "comm/port.h"
#include "runtime/state.h"
#include "server/commands.h"
#include "server/password.h"
#include "xfer/port_line.h"

using namespace ost;
using namespace ost::server;
namespace fs = std::filesystem;

namespace {

// Shared by the test thread and the processor's thread, hence atomic. The port's interrupt hooks
// and the processor's stop callback all read it, so setting it ends a blocked read as well as the
// command loop.
std::atomic<bool> g_stop{false};

// Keeps what the processor reports to the console, so that tests can check which command lines got
// there and in what form.
class Recorder : public ServerConsole {
public:
    void show_command(const std::string& line) override { commands.push_back(line); }
    void show_counters(unsigned long, unsigned long) override {}
    void message(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> commands, messages;
};

// The $6$ prefix selects SHA-512 crypt, and the fixed salt gives the same hash on each run.
// crypt_r returns a pointer into data, so the result is copied into the string before data goes
// out of scope.
std::string hash_of(const char* word) {
    crypt_data data{};
    return crypt_r(word, "$6$saltsalt$", &data);
}

// Runs the processor on its own thread against a scratch folder and a pseudo-terminal. A test puts
// files and cp_ settings in place first, then calls start, since run uses them from the other
// thread. After that it talks only through the master side. Where run is expected to return, the
// test joins the thread and looks at rc_; otherwise TearDown stops it.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-tarvo-XXXXXX";
        base_ = mkdtemp(tmpl);
        fs::create_directories(base_ / "root" / "a" / "deep");
        fs::create_directories(base_ / "outside");
        std::ofstream(base_ / "outside" / "secret") << "TOPSECRET\n";
        std::ofstream(base_ / "root" / "a" / "in.txt") << "inside\n";
        // Both links lead out of the root: DIRECT lists them by name, but CD and TYPE must refuse
        // to follow them.
        fs::create_symlink("/", base_ / "root" / "up");
        fs::create_symlink(base_ / "outside" / "secret", base_ / "root" / "leak");
        g_stop = false;
        // The hooks are reached by reference and outlive the fixture, so TearDown puts the
        // defaults back.
        auto& h = port_wait_hooks();
        h.console_mode = 0;
        h.console_ready = [](int) { return 0; };
        h.interrupt_flag = [] { return g_stop.load(); };
        h.interrupt_poll = [] { return g_stop.load(); };
        rt().toggles = Toggles{};
        char name[256];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        // Raw mode keeps the line discipline from adding an echo of its own or turning CR into LF,
        // which would spoil the exact byte comparisons.
        termios t;
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        port_ = portopen(name, 115200, 0, 8, 1, kServerRingSize, kServerRingSize, 0);
        ASSERT_NE(port_, nullptr);
        ASSERT_EQ(port_->status.load(), 0);
        link_.set_link(port_);
        cp_.root = fs::canonical(base_ / "root").string();
        // Long enough to measure, yet short enough for five wrong passwords in a row; the login
        // test expects at least 20 ms and then 40 ms.
        cp_.first_delay_ms = 20;
    }
    void TearDown() override {
        // The thread must be stopped and joined first, because it reads through the link and the
        // port that are taken away next. A test that has already joined it leaves nothing to join
        // here.
        g_stop = true;
        if (thread_.joinable()) thread_.join();
        link_.set_link(nullptr);
        portclose(port_);
        ::close(slave_);
        ::close(master_);
        fs::remove_all(base_);
        port_wait_hooks() = PortWaitHooks{};
    }

    void start() {
        thread_ = std::thread([this] { rc_ = cp_.run(); });
        // Takes the first prompt off the line, so that the next read begins with the echo of what
        // the test types.
        EXPECT_EQ(read_until("."), ".");
    }
    // Sends the bytes as they are, with no carriage return added, so a test can leave a line half
    // typed or send a single key.
    void type(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // What the caller sees until the text ends with `end` (or 5 s pass).
    std::string read_until(const std::string& end, int ms = 5000) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            // Only the tail is compared, so the output has to pause right after `end`. If more
            // bytes arrive in the same read, the loop goes on until the tail matches again or the
            // time is up.
            if (got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0) break;
            pollfd pf{master_, POLLIN, 0};
            // The short poll lets the loop look at the deadline even when nothing arrives.
            if (::poll(&pf, 1, 20) == 1) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got;
    }
    // Types a command line and returns the answer up to the next prompt.
    std::string command(const std::string& line) {
        type(line + "\r");
        // The prompt is recognised as a dot at the start of a line, because answers such as "User
        // logged off." contain dots of their own.
        return read_until("\r\n.");
    }

    fs::path base_;
    int master_ = -1, slave_ = -1;
    Port* port_ = nullptr;
    // The order of these members matters: line_ is built on link_, and cp_ on line_ and console_,
    // so each comes after what it is given.
    LinkState link_;
    PortLine line_{link_};
    Recorder console_;
    CommandProcessor cp_{line_, console_, [] { return g_stop.load(); }};
    std::thread thread_;
    // Stays at -99 until run returns; tests read it after joining the thread.
    std::atomic<int> rc_{-99};
};

}  // namespace

// The result is relative to the root, with no leading slash, and empty means the root itself. A
// name starting with a slash begins again at the root, and ".." at the root stays there: from "a",
// "../../../x" climbs once, stays put twice and ends as "x".
TEST(WithinRoot, NamesStayBeneathTheRoot) {
    const struct {
        const char* cwd;
        const char* name;
        const char* want;
    } cases[] = {
        {"", "x", "x"},         {"a", "x", "a/x"},           {"a", "/x", "x"},         {"a", "..", ""},
        {"", "../x", "x"},      {"a", "../../../x", "x"},    {"", "a/../../x", "x"},   {"a/b", "./c/./d", "a/b/c/d"},
        {"", "/", ""},          {"", "/etc/passwd", "etc/passwd"}, {"a", "", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(within_root(c.cwd, c.name), c.want) << c.cwd << " + " << c.name;
}

// The rows share one session, so their order matters: "cd a" changes the folder, "cd" alone only
// reports it, and "cd /" goes back so that DIRECT finds the three entries made by SetUp.
TEST_F(Commands, KeywordsAndAnswers) {
    start();
    const struct {
        const char* line;
        const char* answer;  // part of what comes back
    } cases[] = {
        {"l", "User logged in to /\r\n"},
        {"logo", "?logo?\r\n"},  // LOGOFF needs five letters
        {"logout", "User logged off.\r\n"},
        {"b", "User logged off.\r\n"},
        {"tarvo", "TARVO is the error-free file server"},
        {"tarvo /q", "TARVO.EXE version 2.000, Build date: "},
        {"cd a", "User logged in to /a\r\n"},
        {"cd", "User logged in to /a\r\n"},
        {"cd /", "User logged in to /\r\n"},
        {"  direct", "a \r\nleak \r\nup \r\nA total of 3 files\r\n"},
        {"xyzzy \x01", "\a\r\n?xyzzy ?\r\n"},  // a control byte rings and is not kept
    };
    for (const auto& c : cases) {
        const std::string got = command(c.line);
        EXPECT_NE(got.find(c.answer), std::string::npos) << c.line << " -> " << got;
    }
    EXPECT_EQ(console_.commands.back(), "xyzzy ");
    // Sent with type and not command, because run returns here and no further prompt would come.
    type("kiltrv\r");
    thread_.join();
    EXPECT_EQ(rc_, CommandProcessor::kStop);
}

// An option such as /x makes run return kServe after the start text, whereas plain "tarvo" in the
// table above only prints its help. The chosen quoting is left in cp_.quote, read here once the
// thread has ended.
TEST_F(Commands, TarvoStartsTheServerLoop) {
    start();
    type("tarvo /x\r");
    EXPECT_EQ(read_until("=\xBD"), "tarvo /x\r\n=\xBD");
    thread_.join();
    EXPECT_EQ(rc_, CommandProcessor::kServe);
    EXPECT_EQ(cp_.quote, qdt::Quote::Xnet);
}

TEST_F(Commands, TypeCutsLongLinesAndDirectWideListsFourALine) {
    std::ofstream(base_ / "root" / "long.txt") << std::string(200, 'x') << "\r\nend\n" << std::string(79, 'y') << "\n";
    for (const char* n : {"f1", "f2", "f3"}) std::ofstream(base_ / "root" / n) << n;
    start();
    const std::string t = command("type long.txt");
    const std::string x79(79, 'x'), y79(79, 'y');
    // 200 characters come out as 79 + 79 + 42. The line of exactly 79 is not cut and gets no empty
    // line after it, and both CR LF and bare LF in the file are sent as CR LF.
    EXPECT_NE(t.find("\r\n" + x79 + "\r\n" + x79 + "\r\n" + std::string(42, 'x') + "\r\nend\r\n" + y79 + "\r\n."),
              std::string::npos)
        << t;
    // Seven names in sorted order, four to a row and padded to one width, leave three for the
    // second row.
    const std::string d = command("direct /w");
    EXPECT_NE(d.find("a                  f1                 f2                 f3                 \r\n"
                     "leak               long.txt           up                 \r\n"
                     "A total of 7 files\r\n"),
              std::string::npos)
        << d;
    EXPECT_NE(command("direct f*").find("f1 \r\nf2 \r\nf3 \r\nA total of 3 files"), std::string::npos);
    EXPECT_NE(command("direct nothing*").find("%no such files\r\nA total of 0 files"), std::string::npos);
}

// Each question is answered by a single key without a carriage return. Only names answered with y
// count, so declining f1 leaves a total of one.
TEST_F(Commands, DirectQueryAsksTheCaller) {
    for (const char* n : {"f1", "f2"}) std::ofstream(base_ / "root" / n) << n;
    start();
    type("direct /q f*\r");
    EXPECT_NE(read_until("f1 (Y/N)? ").find("f1 (Y/N)? "), std::string::npos);
    type("n");
    EXPECT_NE(read_until("f2 (Y/N)? ").find("f2 (Y/N)? "), std::string::npos);
    type("y");
    const std::string rest = read_until("\r\n.");
    EXPECT_NE(rest.find("f2 \r\nA total of 1 files"), std::string::npos) << rest;
}

TEST_F(Commands, CallerStopsAndHoldsText) {
    std::string body;
    for (int i = 0; i < 100; ++i) body += "line " + std::to_string(i) + "\n";
    std::ofstream(base_ / "root" / "many.txt") << body;
    start();
    type("type many.txt\r");
    EXPECT_NE(read_until("line 1\r\n").find("line 0\r\n"), std::string::npos);
    type("\x13");  // Ctrl-S holds the text
    // Waiting for text that never comes simply drains the line: output already under way when
    // Ctrl-S arrives may still come through. The 400 ms of silence after that shows the hold.
    read_until("never", 300);
    EXPECT_EQ(read_until("never", 400), "");
    type("\x03");  // Ctrl-C while held stops it
    const std::string rest = read_until(".");
    // Had Ctrl-C merely released the hold, the remaining lines would follow here.
    EXPECT_EQ(rest.find("line 20"), std::string::npos) << rest;
    EXPECT_NE(command("l").find("User logged in"), std::string::npos);
}

TEST_F(Commands, EditingKeysAndTheLongestLine) {
    start();
    // An erase is echoed as backspace, space, backspace. The line now holds "cd", so of the three
    // DELs below two erase and the third finds it empty.
    type("cx\bd");
    EXPECT_EQ(read_until("\b \bd"), "cx\b \bd");
    type("\x7F\x7F\x7F");  // two erase, the third rings
    EXPECT_EQ(read_until("\a"), "\b \b\b \b\a");
    type("junk\x15");  // Ctrl-U erases the whole line
    EXPECT_EQ(read_until("\b \b\b \b\b \b\b \b"), "junk\b \b\b \b\b \b\b \b");
    type("l\x01");  // other control bytes ring
    EXPECT_EQ(read_until("\a"), "l\a");
    // The empty command sends just the carriage return, which completes the "l" typed before; the
    // control byte has left no trace in it.
    EXPECT_NE(command("").find("User logged in"), std::string::npos);
    type("abc\x03");  // Ctrl-C drops the line
    EXPECT_EQ(read_until("\r\n."), "abc^C\r\n.");
    type(std::string(140, 'z'));  // 132 are kept, the rest ring
    const std::string echo = read_until(std::string(8, '\a'));
    EXPECT_EQ(echo, std::string(132, 'z') + std::string(8, '\a'));
    EXPECT_NE(command("").find("?" + std::string(132, 'z') + "?"), std::string::npos);
    // A line longer than anything sensible stays bounded too.
    type(std::string(10000, 'q') + "\r");
    EXPECT_NE(read_until("?\r\n.").find("?" + std::string(132, 'q') + "?"), std::string::npos);
}

TEST_F(Commands, NothingOutsideTheRoot) {
    fs::create_directories(base_ / "root" / "x");
    start();
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"cd ..", "User logged in to /\r\n"},
        {"cd ../../..", "User logged in to /\r\n"},
        {"cd /etc", "not found"},
        {"cd a/../../x", "User logged in to /x\r\n"},
        {"cd /", "User logged in to /\r\n"},
        {"cd up", "rotect"},
        {"type ../outside/secret", "?cannot open ../outside/secret - file not found."},
        {"type /etc/passwd", "?cannot open /etc/passwd - file not found."},
        {"type a/../../outside/secret", "file not found"},
        {"type leak", "cannot type leak:\r\n"},
        {"type up/etc/passwd", "cannot type up/etc/passwd:\r\n"},
        {"type a", "cannot type a:\r\n"},  // a folder is not typed
        {"direct up/*", "rotect"},
        {"direct ../*", "A total of 4 files"},
        {"direct /etc/passwd", "not found"},
    };
    for (const auto& c : cases) {
        const std::string got = command(c.line);
        EXPECT_NE(got.find(c.answer), std::string::npos) << c.line << " -> " << got;
        EXPECT_EQ(got.find("TOPSECRET"), std::string::npos) << c.line;
        // An /etc/passwd entry for root starts this way, so finding it would mean the system file
        // had been typed.
        EXPECT_EQ(got.find("root:"), std::string::npos) << c.line;
    }
}

TEST_F(Commands, LoginFolderNeedsThePassword) {
    cp_.need_login = true;
    cp_.password_hash = hash_of("right");
    start();
    // While a login is needed even KILTRV is refused, so a caller without the password cannot stop
    // the server.
    for (const char* c : {"tarvo /s", "cd a", "type a/in.txt", "direct", "kiltrv"})
        EXPECT_NE(command(c).find("not logged in.\r\n"), std::string::npos) << c;
    type("l\r");
    EXPECT_EQ(read_until("Password: "), "l\r\nPassword: ");
    type("wrong\r");
    auto t0 = std::chrono::steady_clock::now();
    std::string a = read_until("\r\n.");
    EXPECT_EQ(a, "\r\ninvalid login.\r\n.");  // the password is not echoed
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    type("l\rwrong\r");
    t0 = std::chrono::steady_clock::now();
    read_until("invalid login.\r\n.");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));  // doubled
    type("login\r");
    read_until("Password: ");
    type("right\r");
    EXPECT_NE(read_until("\r\n.").find("User logged in to /\r\n"), std::string::npos);
    // A good login clears the count left by the two wrong passwords above.
    EXPECT_EQ(cp_.failures, 0);
    EXPECT_NE(command("type a/in.txt").find("inside\r\n"), std::string::npos);
    // Logging off brings the refusal back, not just the message.
    EXPECT_NE(command("bye").find("User logged off."), std::string::npos);
    EXPECT_NE(command("cd a").find("not logged in."), std::string::npos);
    for (const auto& m : console_.commands) EXPECT_EQ(m.find("right"), std::string::npos) << m;
}

// need_login stays unset here: having a password hash is enough for LOGIN to ask. The fifth
// failure makes run return kHangUp without help from the test.
TEST_F(Commands, FifthWrongPasswordHangsUp) {
    cp_.password_hash = hash_of("right");
    start();
    for (int i = 1; i <= 5; ++i) {
        type("l\r");
        EXPECT_NE(read_until("Password: ").find("Password: "), std::string::npos) << i;
        type("nope\r");
        // After the fifth no prompt follows: the call is hung up.
        EXPECT_EQ(read_until(i < 5 ? "invalid login.\r\n." : "invalid login.\r\n"),
                  i < 5 ? "\r\ninvalid login.\r\n." : "\r\ninvalid login.\r\n")
            << i;
    }
    thread_.join();
    EXPECT_EQ(rc_, CommandProcessor::kHangUp);
    EXPECT_EQ(cp_.failures, 5);
}

TEST_F(Commands, ConsoleInterruptEndsTheRead) {
    start();
    type("half a line");
    // Waits for the echo, so that the processor is in the middle of reading a line when the stop
    // flag is set.
    read_until("line");
    g_stop = true;
    thread_.join();
    EXPECT_EQ(rc_, CommandProcessor::kStop);
}

TEST(Password, FileRules) {
    char tmpl[] = "/tmp/ost-pw-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path f = dir / "pw";
    std::string hash, error;
    std::ofstream(f) << hash_of("s3cret") << "\n";
    // Set explicitly, because the mode of a new file depends on the umask.
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(load_password(f.string(), &hash, &error), 0) << error;
    EXPECT_TRUE(password_matches("s3cret", hash));
    // A prefix of the word and an empty word must both fail.
    EXPECT_FALSE(password_matches("s3cre", hash));
    EXPECT_FALSE(password_matches("", hash));
    fs::permissions(f, fs::perms::others_write, fs::perm_options::add);
    EXPECT_NE(load_password(f.string(), &hash, &error), 0);
    EXPECT_NE(error.find("others"), std::string::npos);
    std::ofstream(f) << "plain text password\n";
    // Replaces the whole mode, removing the write bit for others added above, so the refusal that
    // follows can only come from the content not being a hash.
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(load_password(f.string(), &hash, &error), 0);
    EXPECT_NE(load_password((dir / "missing").string(), &hash, &error), 0);
    fs::remove_all(dir);
}
