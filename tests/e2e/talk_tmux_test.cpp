// Talk mode as a person sees it: ostterm under tmux, linked to a linesim line whose far end
// is an interactive bash. Keys reach the far end, the Change key comes back to the prompt,
// the idle limit and a far end that goes away end talk mode with their messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/tmux_session.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TalkTmux : public ost_test::TmuxSession {
protected:
    TalkTmux() : TmuxSession("ost-talk", '|') {}
    void TearDown() override {
        line_.reset();
        TmuxSession::TearDown();
    }

    // Starts the far end (a shell, or far_end as the command) and ostterm with a go file
    // made of setup lines followed by TALK.
    void start(const std::vector<std::string>& setup, const std::string& far_end = "") {
        const std::string shell =
            far_end.empty() ? "PS1='far$ ' exec bash --norc --noprofile -i" : far_end;
        line_ = std::make_unique<ost::testing::LineSim>(
            std::vector<std::string>{"--rate", "115200", "--once", "--exec", shell});
        ASSERT_TRUE(line_->ok());
        {
            std::ofstream go(dir_ + "/t.ogo");
            go << "emulate vt100\r\nlink " << line_->a() << "\r\n";
            for (const auto& l : setup) go << l << "\r\n";
            go << "talk\r\n";
        }
        std::ofstream(dir_ + "/run.sh")
            << "cd " << dir_ << "\n"
            << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 sh -c 'echo $$ > ostterm.pid; exec \"$0\" -n t' "
            << OST_BIN_DIR << "/ostterm\n"
            << "echo exit-status=$?\n"
            << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!in_talk_mode() && Clock::now() < until) {
            if (screen().find("feature not available") != std::string::npos) {
                GTEST_SKIP() << "a command the go file needs is not built yet";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string screen() { return tmux.screen("t"); }
    std::string status_line() {
        std::string s = screen();
        std::size_t end = s.find_last_not_of('\n');
        if (end == std::string::npos) return "";
        std::size_t begin = s.rfind('\n', end);
        return s.substr(begin == std::string::npos ? 0 : begin + 1, end + 1);
    }
    bool wait_for(const std::string& text, double seconds = 10) { return tmux.wait_for("t", text, seconds); }
    bool in_talk_mode() { return status_line().find("Ostrale talk mode") != std::string::npos; }
    bool wait_talk(bool talk, double seconds = 10) {
        return ost_test::poll_until([&] { return in_talk_mode() == talk; }, seconds);
    }
    void keys(const std::string& k) { tmux("send-keys -t t " + k); }
    void text(const std::string& t) { tmux("send-keys -t t -l '" + t + "'"); }

    std::unique_ptr<ost::testing::LineSim> line_;
};

}  // namespace

TEST_F(TalkTmux, TypingReachesTheFarEndAndTheChangeKeyReturns) {
    start({});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    ASSERT_TRUE(wait_for("far$")) << screen();
    text("echo $((6*7))X");
    keys("Enter");
    ASSERT_TRUE(wait_for("42X")) << "the far end ran the typed line\n" << screen();

    keys("'|'");
    ASSERT_TRUE(wait_talk(false)) << screen();
    EXPECT_NE(status_line().find("Ostrale command mode"), std::string::npos) << screen();

    // Back in: had the Change key been sent, bash would now see "|echo ..." and complain.
    text("talk");
    keys("Enter");
    ASSERT_TRUE(wait_talk(true)) << screen();
    text("echo again$((1+1))");
    keys("Enter");
    ASSERT_TRUE(wait_for("again2")) << screen();
    EXPECT_EQ(screen().find("syntax error"), std::string::npos) << screen();
    keys("'|'");
    ASSERT_TRUE(wait_talk(false)) << screen();
    text("quit");
    keys("Enter");
    EXPECT_TRUE(wait_for("exit-status=0")) << screen();
}

TEST_F(TalkTmux, IdleLimitEndsTalkModeAfterQuietSeconds) {
    start({"idle 5"});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    ASSERT_TRUE(wait_for("far$")) << screen();
    const auto quiet_from = Clock::now();
    // Still talking after three quiet seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(in_talk_mode()) << screen();
    ASSERT_TRUE(wait_for("no user activity timeout", 8)) << screen();
    // Measured from when this test saw the prompt, which on a busy machine (the sanitizer
    // build) can be a second after ostterm got it and its idle clock started.
    const double waited = std::chrono::duration<double>(Clock::now() - quiet_from).count();
    EXPECT_GE(waited, 3.5);
    EXPECT_TRUE(wait_talk(false)) << screen();
}

// An idle session sleeps without a timer; a shutdown signal still ends it at once.
TEST_F(TalkTmux, IdleSessionEndsOnSigterm) {
    start({});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    ASSERT_TRUE(wait_for("far$")) << screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream pid_file(dir_ + "/ostterm.pid");
    long pid = 0;
    ASSERT_TRUE(pid_file >> pid) << "no pid file";
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    EXPECT_TRUE(wait_for("exit-status=143", 3)) << screen();
}

TEST_F(TalkTmux, FarEndClosingIsALostCarrier) {
    start({});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    ASSERT_TRUE(wait_for("far$")) << screen();
    text("exit");
    keys("Enter");
    ASSERT_TRUE(wait_for("loss of modem carrier")) << screen();
    EXPECT_TRUE(wait_talk(false)) << screen();
}

// Local echo: the far end reads without echoing, so whatever shows was echoed by us.
TEST_F(TalkTmux, DuplexDecidesTheLocalEcho) {
    struct Row {
        const char* duplex;
        bool echoed;
    };
    for (const Row& r : {Row{"full", false}, Row{"half", true}}) {
        SCOPED_TRACE(r.duplex);
        TearDown();
        SetUp();
        start({std::string("duplex ") + r.duplex}, "stty -echo; echo quiet-end-ready; exec cat >/dev/null");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(wait_talk(true)) << screen();
        ASSERT_TRUE(wait_for("quiet-end-ready")) << screen();
        text("hello123");
        keys("Enter");
        text("mark");
        if (r.echoed) {
            EXPECT_TRUE(wait_for("mark")) << screen();
            const std::string s = screen();
            // CR is echoed as a new line: "mark" starts the line below "hello123".
            const std::size_t h = s.find("hello123");
            ASSERT_NE(h, std::string::npos) << s;
            EXPECT_EQ(s.substr(s.find('\n', h) + 1, 4), "mark") << s;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            EXPECT_EQ(screen().find("hello123"), std::string::npos) << screen();
        }
    }
}

// GUARD drops received TAB (and other controls but BEL, BS, LF, FF, CR); CONTROL shows
// them in readable form.
TEST_F(TalkTmux, GuardAndControlFilterReceivedControls) {
    struct Row {
        const char* setting;
        const char* shown;
    };
    for (const Row& r : {Row{"guard on", "<AB>"}, Row{"control on", "<A^IB>"}}) {
        SCOPED_TRACE(r.setting);
        TearDown();
        SetUp();
        start({r.setting}, "stty -echo; echo far-ready; while read x; do printf '<A\\tB>\\r\\n'; done");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(wait_talk(true)) << screen();
        ASSERT_TRUE(wait_for("far-ready")) << screen();
        keys("Enter");
        EXPECT_TRUE(wait_for(r.shown)) << screen();
    }
}

// The key file shipped in the library folder gives the ANSI emulations their cursor and
// keypad keys; the far end shows what arrives with cat -v.
TEST_F(TalkTmux, ShippedKeyFileSendsCursorAndKeypadKeys) {
    struct Row {
        const char* emulation;
        const char* expected;  // Up Down Right Left F1 PageDown, as cat -v shows them
    };
    for (const Row& r : {Row{"vt100", "<^[[A^[[B^[[C^[[D^[OP^[[6~>"},
                         Row{"vt52", "<^[A^[B^[C^[D^[P^[6~>"}}) {
        SCOPED_TRACE(r.emulation);
        TearDown();
        SetUp();
        fs::copy_file(std::string(OST_LIB_DIR) + "/keys.an1", dir_ + "/keys.an1");
        start({std::string("emulate ") + r.emulation},
              "stty -echo -icanon; echo keys-ready; exec cat -v");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(wait_talk(true)) << screen();
        ASSERT_TRUE(wait_for("keys-ready")) << screen();
        text("<");
        keys("Up Down Right Left F1 PageDown");
        text(">");
        EXPECT_TRUE(wait_for(r.expected)) << screen();
    }
}

// What talk mode receives goes into an open GET file, exactly as it came off the line.
TEST_F(TalkTmux, GetFileCollectsWhatTalkModeReceives) {
    start({"get cap.txt"}, "stty -echo -opost; printf 'cap-ready\\r\\n'; read x; printf 'one\\ttwo\\033[1mB\\r\\n'; exec cat >/dev/null");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    ASSERT_TRUE(wait_for("cap-ready")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("one")) << screen();
    keys("'|'");
    ASSERT_TRUE(wait_talk(false)) << screen();
    text("close");
    keys("Enter");
    text("quit");
    keys("Enter");
    ASSERT_TRUE(wait_for("exit-status=0")) << screen();
    std::ifstream in(dir_ + "/cap.txt", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "cap-ready\r\none\ttwo\033[1mB\r\n");
}

// The Meta character is typed at the prompt as itself: a SAY with "^M" typed there sends the
// line and its carriage return to the far end.
TEST_F(TalkTmux, MetaEscapesCanBeTypedAtThePrompt) {
    start({});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    ASSERT_TRUE(wait_for("far$")) << screen();
    keys("'|'");
    ASSERT_TRUE(wait_talk(false)) << screen();
    text("say \"echo typed\\meta^M\"");
    keys("Enter");
    text("talk");
    keys("Enter");
    ASSERT_TRUE(wait_talk(true)) << screen();
    EXPECT_TRUE(wait_for("typedmeta")) << screen();
}

// An emulation that keeps no screen of its own (tty, the one in use when no EMULATE ran)
// goes on below the command-mode output when TALK is typed: what the far end sends does not
// land on the status panel.
TEST_F(TalkTmux, TtyTalkStartsBelowThePanel) {
    line_ = std::make_unique<ost::testing::LineSim>(std::vector<std::string>{
        "--rate", "115200", "--once", "--exec", "stty -echo; read x; echo tty-far-text; exec cat >/dev/null"});
    ASSERT_TRUE(line_->ok());
    std::ofstream(dir_ + "/t.ogo") << "link " << line_->a() << "\r\n";
    std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                    << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR
                                    << "/ostterm -n t\nsleep 120\n";
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    ASSERT_TRUE(wait_for("Ostrale command mode")) << screen();
    text("talk");
    keys("Enter");
    ASSERT_TRUE(wait_talk(true)) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("tty-far-text")) << screen();
    const std::string s = screen();
    std::size_t row = 0;
    for (std::size_t p = 0; p < s.find("tty-far-text"); ++p) row += s[p] == '\n';
    EXPECT_GT(row, 10u) << s;
    EXPECT_NE(s.find("\u2502LINKed to"), std::string::npos) << s;
}

// A paste far larger than the key decoder's queue reaches the far end whole and in
// order: keys that do not fit wait in the terminal instead of being dropped.
TEST_F(TalkTmux, PastedTwentyKilobytesArriveWhole) {
    const std::size_t n = 20000;
    std::string text;
    for (std::size_t i = 0; text.size() < n; ++i) {
        text += "line " + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz 0123456789";
        text += (i % 2) ? '\n' : ' ';
    }
    text.resize(n);
    std::ofstream(dir_ + "/paste.txt", std::ios::binary) << text;
    start({}, "stty raw -echo; exec head -c " + std::to_string(n) + " > " + dir_ + "/got");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_talk(true)) << screen();
    tmux("load-buffer " + dir_ + "/paste.txt");
    tmux("paste-buffer -t t");
    ASSERT_TRUE(ost_test::poll_until(
        [&] { return fs::exists(dir_ + "/got") && fs::file_size(dir_ + "/got") >= n; }, 30))
        << (fs::exists(dir_ + "/got") ? fs::file_size(dir_ + "/got") : 0) << " bytes arrived\n"
        << screen();
    std::ifstream in(dir_ + "/got", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want = text;
    for (auto& c : want)
        if (c == '\n') c = '\r';  // a paste types Enter for each line end
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}
