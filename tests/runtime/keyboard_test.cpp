// Keyboard: the xterm key decoder, the pipe-mode reader, the type-ahead, and the real
// key path on a pseudo-terminal standing in for the user's terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/keyboard.h"
#include "runtime/keydecode.h"
#include "runtime/screen.h"
#include "runtime/screenbuf.h"

using namespace ost;

namespace {

std::vector<int> decode(const std::string& in, bool end_with_timeout = true) {
    KeyDecoder d;
    std::vector<int> out;
    for (char c : in) {
        d.feed(uint8_t(c));
        while (d.has_key()) out.push_back(d.pop());
    }
    if (end_with_timeout) d.timeout();
    while (d.has_key()) out.push_back(d.pop());
    return out;
}

struct KeyRow {
    const char* name;
    std::string bytes;
    std::vector<int> keys;
};

const std::vector<KeyRow> kKeyRows = {
    {"letters", "aZ", {'a', 'Z'}},
    {"ctrl-c", "\x03", {3}},
    {"enter", "\r", {13}},
    {"ctrl-j", "\n", {10}},
    {"tab", "\t", {9}},
    {"backspace is 8", "\x7f", {8}},
    {"nul dropped", std::string("\0a", 2), {'a'}},
    {"high byte", "\xe9", {0xE9}},
    {"up", "\x1b[A", {139}},
    {"down", "\x1b[B", {138}},
    {"right", "\x1b[C", {140}},
    {"left", "\x1b[D", {136}},
    {"up ss3", "\x1bOA", {139}},
    {"home", "\x1b[H", {158}},
    {"end", "\x1b[F", {133}},
    {"home ss3", "\x1bOH", {158}},
    {"home vt", "\x1b[1~", {158}},
    {"end vt", "\x1b[4~", {133}},
    {"insert", "\x1b[2~", {156}},
    {"delete", "\x1b[3~", {127}},
    {"page up", "\x1b[5~", {146}},
    {"page down", "\x1b[6~", {148}},
    {"shift up", "\x1b[1;2A", {139}},
    {"alt left", "\x1b[1;3D", {136}},
    {"ctrl delete", "\x1b[3;5~", {127}},
    {"f1", "\x1bOP", {160}},
    {"f4", "\x1bOS", {163}},
    {"f5", "\x1b[15~", {164}},
    {"f6", "\x1b[17~", {165}},
    {"f10", "\x1b[21~", {169}},
    {"f11", "\x1b[23~", {170}},
    {"f12", "\x1b[24~", {171}},
    {"f1 vt", "\x1b[11~", {160}},
    {"f1 linux", "\x1b[[A", {160}},
    {"f5 linux", "\x1b[[E", {164}},
    {"shift f1", "\x1b[1;2P", {192}},
    {"shift f10", "\x1b[21;2~", {201}},
    {"shift f11", "\x1b[23;2~", {202}},
    {"shift f12", "\x1b[24;2~", {203}},
    {"alt f1 = f11", "\x1b[1;3P", {170}},
    {"alt f6", "\x1b[17;3~", {175}},
    {"alt f7 dropped", "\x1b[18;3~", {}},
    {"alt f12 dropped", "\x1b[24;3~", {}},
    {"alt shift f1", "\x1b[1;4P", {202}},
    {"alt shift f6", "\x1b[17;4~", {207}},
    {"alt shift f7 dropped", "\x1b[18;4~", {}},
    {"ctrl f1 is f1", "\x1b[1;5P", {160}},
    {"ctrl shift f2", "\x1b[1;6Q", {193}},
    {"esc-prefixed alt f1", "\x1b\x1bOP", {170}},
    {"esc-prefixed alt up", "\x1b\x1b[A", {139}},
    {"old xterm shift f1", "\x1bO2P", {192}},
    {"shift tab", "\x1b[Z", {157}},
    {"alt shift tab dropped", "\x1b[1;3Z", {}},
    {"alt x delivers x", "\x1bx", {'x'}},
    {"keypad enter", "\x1bOM", {13}},
    {"focus report ignored", "\x1b[I", {}},
    {"private report ignored", "\x1b[?1;2c", {}},
    {"unknown tilde ignored", "\x1b[99~a", {'a'}},
    {"lone esc after quiet time", "\x1b", {27}},
    {"esc esc x", "\x1b\x1bx", {27, 'x'}},
    {"esc then bracket stalls", "\x1b[", {27, '['}},
    {"control byte aborts", "\x1b[1\x03", {3}},
    {"keys in a row", "a\x1b[Ab\x1bOPc", {'a', 139, 'b', 160, 'c'}},
    {"huge parameter", "\x1b[99999999999999;2~", {}},
    {"many parameters", "\x1b[1;2;3;4;5;6;7;8;9A", {}},
};

}  // namespace

TEST(KeyDecoder, XtermSequencesToKeyCodes) {
    for (const KeyRow& r : kKeyRows) EXPECT_EQ(decode(r.bytes), r.keys) << r.name;
}

TEST(KeyDecoder, SameKeysWhenTheBytesArriveSplit) {
    // A sequence cut between two reads (no quiet time in between) decodes the same.
    for (const KeyRow& r : kKeyRows) {
        for (std::size_t cut = 1; cut < r.bytes.size(); ++cut) {
            KeyDecoder d;
            std::vector<int> out;
            for (std::size_t i = 0; i < r.bytes.size(); ++i) {
                if (i == cut)
                    while (d.has_key()) out.push_back(d.pop());
                d.feed(uint8_t(r.bytes[i]));
            }
            d.timeout();
            while (d.has_key()) out.push_back(d.pop());
            EXPECT_EQ(out, r.keys) << r.name << " cut at " << cut;
        }
    }
}

TEST(KeyDecoder, PlanesOfTheKeyTable) {
    EXPECT_EQ(function_key_code(1, 2), function_key_code(11, 0));  // Alt+F1 = F11 = 170
    EXPECT_EQ(function_key_code(1, 3), function_key_code(11, 1));  // Alt+Shift+F1 = Shift+F11
    EXPECT_EQ(function_key_code(7, 2), 0);
    EXPECT_EQ(backtab_code(1), 157);
    EXPECT_EQ(backtab_code(0), 9);
    for (int plane = 0; plane < 4; ++plane) EXPECT_EQ(nav_key_code(NavKey::PageUp, plane), 146);
}

TEST(KeyDecoder, ExtendedKeyCodes) {
    struct Row { int ext, key; };
    const Row rows[] = {{15, 157}, {59, 160}, {68, 169}, {71, 158}, {83, 127}, {84, 192}, {93, 201},
                        {94, 170}, {99, 175}, {104, 202}, {109, 207}, {133, 170}, {136, 203},
                        {145, 151}, {155, 129}, {166, 141}, {0, -1}, {70, -1}, {200, -1}};
    for (const Row& r : rows) EXPECT_EQ(extended_key_code(r.ext), r.key) << r.ext;
}

TEST(KeyDecoder, RandomBytesNeverCrashAndAlwaysSettle) {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        KeyDecoder d;
        int n = int(rng() % 64);
        for (int i = 0; i < n; ++i) {
            uint8_t b = (rng() % 3 == 0) ? uint8_t("\x1b[O;0123~ABPZ"[rng() % 13]) : uint8_t(rng());
            d.feed(b);
            while (d.has_key()) {
                int k = d.pop();
                ASSERT_GT(k, 0);
                ASSERT_LT(k, 256);
            }
        }
        d.timeout();
        EXPECT_FALSE(d.pending());
        while (d.has_key()) d.pop();
    }
}

// ---- pipe mode -----------------------------------------------------------------------------

namespace {

// Bytes of standard input; `ready` answers whether more bytes follow in the same burst.
class VecSource : public ByteSource {
public:
    explicit VecSource(std::string b, std::size_t burst_end = std::string::npos)
        : bytes_(std::move(b)), burst_end_(burst_end) {}
    int read_byte() override { return pos_ < bytes_.size() ? uint8_t(bytes_[pos_++]) : kEnd; }
    bool ready() override { return pos_ < bytes_.size() && pos_ < burst_end_; }
    std::size_t pos_ = 0;

private:
    std::string bytes_;
    std::size_t burst_end_;
};

// Captures what the screen shows while a test runs.
struct Capture {
    Screen s;
    std::string text;
    Capture() {
        s.sink = [this](const char* p, std::size_t n) { text.append(p, n); };
        set_current_screen(&s);
    }
    ~Capture() { set_current_screen(nullptr); }
};

}  // namespace

TEST(PipeKeys, BelSequences) {
    struct Row { std::string in; std::vector<int> keys; const char* printed; };
    const std::vector<Row> rows = {
        {"a", {'a'}, ""},
        {"\x07" "1", {160}, ""},
        {"\x07" "9", {168}, ""},
        {"\x07" ":", {169}, ""},
        {"\x07" ";", {170}, ""},
        {"\x07" "\"", {171}, ""},
        {"\x07" "'", {172}, ""},
        {"\x07" "`", {173}, ""},
        {"\x07" "~", {174}, ""},
        {"\x07" "[1", {192}, ""},
        {"\x07" "]2", {203}, ""},
        {"\x07" "<3", {226}, ""},
        {"\x07", {7}, ""},
        {"\x07" "x", {160}, "unknown keypress subvalue=160, y=120"},
        {"\x07" "[x", {192}, "unknown keypress subvalue=192, y=120"},
        {"\x07" "[", {192}, "unknown keypress subvalue=192, y=0"},
        {"\x03", {3}, ""},
        {"", {3}, ""},
        {"ab", {'a', 'b', 3}, ""},
    };
    for (const Row& r : rows) {
        Capture cap;
        VecSource src(r.in);
        std::vector<int> got;
        bool ended = false;
        for (std::size_t i = 0; i < r.keys.size(); ++i) got.push_back(pipe_readkey(src, &ended));
        EXPECT_EQ(got, r.keys) << r.in;
        EXPECT_EQ(ended, r.keys.back() == 3 && r.in.find('\x03') == std::string::npos) << r.in;
        EXPECT_NE(cap.text.find(r.printed), std::string::npos) << r.in;
    }
}

TEST(PipeKeys, LoneBelBeforeAPauseIsBel) {
    VecSource src("\x07" "1", 1);  // BEL, then a pause before the digit
    bool ended = false;
    EXPECT_EQ(pipe_readkey(src, &ended), 7);
    EXPECT_EQ(pipe_readkey(src, &ended), '1');
}

TEST(PipeKeys, RandomBytesNeverCrash) {
    std::mt19937 rng(5);
    for (int round = 0; round < 500; ++round) {
        Capture cap;
        std::string in;
        int n = int(rng() % 40);
        for (int i = 0; i < n; ++i) in.push_back(rng() % 2 ? '\x07' : char(rng()));
        VecSource src(in, rng() % 41);
        bool ended = false;
        int guard = 0;
        while (!ended && guard++ < 100) {
            int k = pipe_readkey(src, &ended);
            ASSERT_GE(k, 0);
            ASSERT_LT(k, 256);
        }
        EXPECT_TRUE(ended);
    }
}

TEST(TypeAhead, EightyKeysKeptAFullBufferRefusesTheNext) {
    TypeAhead t;
    for (int i = 0; i < 79; ++i) EXPECT_TRUE(t.append('A' + i % 26));
    EXPECT_TRUE(t.append(300));  // key codes above 255 are kept whole
    EXPECT_EQ(t.count, 80);
    EXPECT_TRUE(t.full());
    EXPECT_FALSE(t.append('z'));  // refused, and nothing already stored is lost
    EXPECT_EQ(t.count, 80);
    for (int i = 0; i < 79; ++i) ASSERT_EQ(t.take(), 'A' + i % 26);
    EXPECT_EQ(t.take(), 300);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.take(), 0);
    t.append('q');
    EXPECT_EQ(t.take(), 'q');
}

TEST(KeyDecoderRoom, FeedingWithinRoomLosesNoKey) {
    KeyDecoder d;
    std::string sent, got;
    // Plain keys and an unfinished sequence that a time-out turns into keys.
    for (int round = 0; round < 50; ++round) {
        while (d.room() > 0) {
            char c = static_cast<char>('a' + sent.size() % 26);
            d.feed(static_cast<uint8_t>(c));
            sent += c;
        }
        EXPECT_GE(d.room(), 0u);
        if (round % 2 == 0) {
            while (d.has_key()) got += static_cast<char>(d.pop());
        } else {
            for (int i = 0; i < 3 && d.has_key(); ++i) got += static_cast<char>(d.pop());
        }
    }
    while (d.has_key()) got += static_cast<char>(d.pop());
    EXPECT_EQ(got, sent);
    d.feed(0x1B);
    d.feed('[');
    d.feed('1');
    ASSERT_TRUE(d.can_time_out());
    d.timeout();
    std::string tail;
    while (d.has_key()) tail += static_cast<char>(d.pop());
    EXPECT_EQ(tail, "\x1b[1");
    for (int i = 0; i < 5; ++i) d.feed('x');
    d.feed(3);
    d.feed('y');
    EXPECT_TRUE(d.take_through(3));
    EXPECT_EQ(d.pop(), 'y');
    EXPECT_FALSE(d.take_through(3));
}

// ---- the real key path on a pseudo-terminal ----------------------------------------------------

namespace {

// Puts the slave side of a pty on standard input for the length of a test.
struct PtyStdin {
    int master = -1, slave = -1, saved = -1;
    PtyStdin() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        saved = dup(0);
        dup2(slave, 0);
    }
    ~PtyStdin() {
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        }
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    void type(const std::string& s) { ASSERT_EQ(write(master, s.data(), s.size()), ssize_t(s.size())); }
    bool ok() const { return saved >= 0; }
};

struct Quiet {  // the screen output of a test goes to a string
    Screen s;
    std::string text;
    explicit Quiet(int mode = SCR_CONSOLE) {
        s.sink = [this](const char* p, std::size_t n) { text.append(p, n); };
        s.configure(mode, Screen::Render::Plain, true, 25, 80);
        set_current_screen(&s);
    }
    ~Quiet() { set_current_screen(nullptr); }
};

}  // namespace

TEST(KeyboardPty, KeysFromATerminal) {
    PtyStdin pty;
    ASSERT_TRUE(pty.ok());
    Quiet q;
    setcbreakmode();
    pty.type("a\x1b[A\x1b[23;2~\r");
    EXPECT_EQ(getkey(1), 'a');
    EXPECT_EQ(getkey(1), 139);
    EXPECT_EQ(getkey(1), 202);
    EXPECT_EQ(getkey(1), 13);  // Enter is 13, not translated to a line feed
    auto t0 = std::chrono::steady_clock::now();
    pty.type("\x1b");
    EXPECT_EQ(getkey(1), 27);  // a lone ESC after the quiet time
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 40);
    EXPECT_LT(ms, 1000);
    termios t{};
    tcgetattr(0, &t);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(t.c_lflag & ISIG);
    setrawmode();
    tcgetattr(0, &t);
    EXPECT_FALSE(t.c_lflag & ISIG);
    setlinemode();
    tcgetattr(0, &t);
    EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST(KeyboardPty, InterruptKeyAndTypeAhead) {
    PtyStdin pty;
    ASSERT_TRUE(pty.ok());
    Quiet q;
    setrawmode();
    clearinterrupt();
    pty.type("xy");
    usleep(20000);
    EXPECT_EQ(interruptpoll(), 0);
    EXPECT_EQ(interruptpoll(), 0);
    EXPECT_EQ(consoleready(1), 1);
    pty.type("\x03");
    usleep(20000);
    EXPECT_EQ(interruptpoll(), 1);  // Ctrl-C typed in raw mode: flag 1, type-ahead gone
    EXPECT_EQ(consoleready(1), 0);
    clearinterrupt();
    pty.type("k");
    usleep(20000);
    interruptpoll();
    pty.type("m");
    EXPECT_EQ(getkey(1), 'k');  // type-ahead first
    EXPECT_EQ(getkey(1), 'm');
    pty.type("\x03");
    EXPECT_EQ(readkey(), 3);
    EXPECT_EQ(interruptflag(), 1);
    clearinterrupt();
    setcbreakmode();
}

// A paste far larger than any of our buffers, read while a command polls for the
// interrupt key and then as keys: every byte arrives, in order.
TEST(KeyboardPty, PastedTextIsNeverDropped) {
    PtyStdin pty;
    ASSERT_TRUE(pty.ok());
    Quiet q;
    setrawmode();
    clearinterrupt();
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>(i % 7 == 6 ? '\r' : 'a' + (i * 7) % 26);
    pty.type(text);
    usleep(50000);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(interruptpoll(), 0);
        keyavailable();
    }
    std::string got;
    while (got.size() < text.size()) got += static_cast<char>(getkey(1));
    EXPECT_EQ(got, text);
    // The interrupt key behind a full type-ahead still interrupts.
    pty.type(std::string(90, 'k') + "\x03");
    usleep(50000);
    int flag = 0;
    for (int i = 0; i < 200 && !flag; ++i) flag = interruptpoll();
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(consoleready(1), 0);
    clearinterrupt();
    setcbreakmode();
}

TEST(KeyboardPty, AskYesNo) {
    PtyStdin pty;
    ASSERT_TRUE(pty.ok());
    Quiet q;
    setcbreakmode();
    pty.type("qY");
    EXPECT_EQ(askyesno(), 1);
    pty.type("n");
    EXPECT_EQ(askyesno(), 0);
    setrawmode();  // the pty is not our controlling terminal: Ctrl-C must arrive as a byte
    pty.type("\x03");
    EXPECT_EQ(askyesno(), 2);
    setcbreakmode();
    clearinterrupt();
    EXPECT_NE(q.text.find("Y"), std::string::npos);
    EXPECT_NE(q.text.find("user interrupt"), std::string::npos);
}

// Runs body in a child process whose standard input is a fresh pipe (body gets the
// pipe's write end): the end of input is for good, and later tests must not inherit
// it. The child's exit status, -1 when it did not exit (alarm: a read that waited).
static int in_child_on_a_pipe(const std::function<int(int)>& body) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(5);
        int p[2];
        if (pipe(p) != 0) _exit(100);
        dup2(p[0], 0);
        close(p[0]);
        _exit(body(p[1]));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KeyboardPipe, ClosedInputEndsForGood) {
    EXPECT_EQ(in_child_on_a_pipe([](int w) {
                  int fails = 0;
                  Quiet q(SCR_PIPE);
                  if (write(w, "\x07;\x07]2z", 6) != 6) return 101;
                  close(w);
                  fails |= getkey(1) == 170 ? 0 : 1;
                  fails |= getkey(1) == 203 ? 0 : 2;
                  fails |= getkey(1) == 'z' ? 0 : 4;
                  fails |= inputended() == 0 ? 0 : 8;
                  fails |= getkey(1) == 3 ? 0 : 16;
                  fails |= inputended() == 1 ? 0 : 32;
                  fails |= getkey(1) == 3 ? 0 : 64;  // at once: no read waits after the end
                  fails |= consoleready(0) == 1 ? 0 : 128;
                  return fails;
              }),
              0);
}

// A transfer looks for its abort keys with keyavailable and readkey while a script's
// type-ahead waits on a pipe that stays open: every key it is told of is read at once,
// and once they are taken it is told of none (a read there would wait for good).
TEST(KeyboardPipe, KeysAnnouncedOnAnOpenPipeAreRead) {
    EXPECT_EQ(in_child_on_a_pipe([](int w) {
                  int fails = 0;
                  Quiet q(SCR_PIPE);
                  if (write(w, "ab", 2) != 2) return 101;
                  std::string got;
                  while (keyavailable()) got += static_cast<char>(readkey());
                  fails |= got == "ab" ? 0 : 1;
                  fails |= inputended() == 0 ? 0 : 2;
                  return fails;
              }),
              0)
        << "-1: a key read waited on the open pipe";
}

// Standard input that is a file or /dev/null is read, not peeked at: its bytes arrive,
// then its end, once, without a message on every poll. (A child process: the end of
// input is for good.)
TEST(KeyboardPipe, FileOrDevNullIsReadToItsEnd) {
    char tmpl[] = "/tmp/ost-stdin-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ab", 2), 2);
    close(fd);
    struct Row {
        const char* path;
        std::string keys;
    } rows[] = {{"/dev/null", ""}, {tmpl, "ab"}};
    for (const Row& r : rows) {
        pid_t child = fork();
        if (child == 0) {
            int in = open(r.path, O_RDONLY);
            dup2(in, 0);
            int fails = 0;
            {
                Quiet q(SCR_PIPE);
                for (int i = 0; i < 5; ++i) fails |= consoleready(0) == 1 ? 0 : 1;
                std::string got;
                for (std::size_t i = 0; i < r.keys.size(); ++i) got += static_cast<char>(getkey(1));
                fails |= got == r.keys ? 0 : 2;
                fails |= getkey(1) == 3 ? 0 : 4;
                fails |= inputended() == 1 ? 0 : 8;
                fails |= consoleready(0) == 1 ? 0 : 16;
                fails |= q.text.empty() ? 0 : 32;  // no "wepeeked", no ioctl complaint
            }
            _exit(fails);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << r.path;
    }
    unlink(tmpl);
}

TEST(ControlHandler, SignalsRecordAndFinishRunsSerialised) {
    Quiet q;
    std::atomic<int> finished{0};
    keyboard_hooks().finish = [&](const char* name) {
        EXPECT_STREQ(name, "SIGQUIT");
        finished.fetch_add(1);
    };
    installctrlhandler();
    clearinterrupt();
    raise(SIGINT);
    for (int i = 0; i < 200 && interruptflag() != 2; ++i) usleep(5000);
    EXPECT_EQ(interruptflag(), 2);
    raise(SIGQUIT);
    usleep(50000);
    EXPECT_EQ(finished.load(), 0);  // the main thread runs: the work waits for it
    for (int i = 0; i < 200 && finished.load() == 0; ++i) {
        interruptpoll();  // a waiting point lets the work run here
        usleep(5000);
    }
    EXPECT_EQ(finished.load(), 1);
    EXPECT_NE(q.text.find("Aborted by SIGQUIT"), std::string::npos);
    reinstallctrlhandler();
    EXPECT_EQ(interruptflag(), 0);
    removectrlhandler();
    keyboard_hooks().finish = nullptr;
}
