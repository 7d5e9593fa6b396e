// Talk mode's receive pump and PEEK on a real pseudo-terminal port.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/access.h"
#include "comm/port.h"
#include "interp/interp.h"
#include "interp/talk.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {
namespace {

using Clock = std::chrono::steady_clock;

// A port on the slave side of a pty; the test plays the far end on the master side.
class PtyLine {
public:
    explicit PtyLine(LinkState& link) : link_(link) {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        if (openpty(&master_, &slave_, name, &t, nullptr) != 0) return;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        port_ = portopen(name, 115200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
        link_.set_link(port_);
    }
    ~PtyLine() {
        link_.set_link(nullptr);
        if (port_) portclose(port_);
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    bool ok() const { return port_ != nullptr; }
    // Sends bytes from the far end and waits until the receive ring holds them all
    // (rxcount also counts what still waits in the device, which a_getc cannot see yet).
    bool deliver(const std::string& bytes) {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
        for (int i = 0; i < 200; ++i) {
            if (port_->icount.load() >= static_cast<int>(bytes.size())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void send_later(std::string bytes, int ms) {
        writer_ = std::thread([this, bytes, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            ssize_t n = ::write(master_, bytes.data(), bytes.size());
            (void)n;
        });
    }
    void join() {
        if (writer_.joinable()) writer_.join();
    }
    // What the far end has received once the line stayed quiet for a tenth of a second.
    std::string far_reads() {
        std::string got;
        char buf[256];
        for (int quiet = 0; quiet < 10;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                quiet = 0;
            } else {
                ++quiet;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return got;
    }

private:
    int master_ = -1, slave_ = -1;
    Port* port_ = nullptr;
    LinkState& link_;
    std::thread writer_;
};

class TalkPump : public ProgramTest {};

TEST_F(TalkPump, BatchesOfWhatHasArrivedAndTheZmodemStartAfterStarCan) {
    struct Row {
        const char* what;
        bool zauto;
        std::string input;
        std::vector<int> batches;
        int starts;
    };
    const std::string x99(99, 'x');
    const std::vector<Row> rows = {
        {"star CAN ends the batch", true, "ab*\x18" "cd", {4, 2}, 1},
        {"CAN without star before it", true, "ab\x18*cd", {6}, 0},
        {"ZAUTO off", false, "ab*\x18" "cd", {6}, 0},
        {"what has arrived is one batch", true, std::string(250, 'y'), {250}, 0},
        {"star CAN after a long run", true, x99 + "*\x18z", {101, 1}, 1},
    };
    PtyLine line(link_state());
    ASSERT_TRUE(line.ok());
    int starts = 0;
    // A ZMODEM service that counts the automatic starts.
    struct CountingZmodem : ZmodemService {
        int* starts;
        explicit CountingZmodem(int* s) : starts(s) {}
        int auto_download(Ostterm&) override {
            ++*starts;
            return 0;
        }
    };
    o().zmodem = std::make_unique<CountingZmodem>(&starts);
    testing::internal::CaptureStdout();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        rt().toggles.zauto = r.zauto;
        starts = 0;
        ASSERT_TRUE(line.deliver(r.input));
        std::vector<int> got;
        for (int n; (n = receive_pump(o())) > 0;) got.push_back(n);
        EXPECT_EQ(got, r.batches);
        EXPECT_EQ(starts, r.starts);
    }
    testing::internal::GetCapturedStdout();
    rt().toggles.zauto = false;
}

class TalkPeek : public ProgramTest {};

TEST_F(TalkPeek, WaitsForAQuietSpellAndChecksItsArgument) {
    EXPECT_EQ(execute_line(o(), "peek 1"), E_NOTLINKED);
    PtyLine line(link_state());
    ASSERT_TRUE(line.ok());
    for (const char* bad : {"peek x", "peek .5", "peek 1x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(execute_line(o(), bad), E_INVALID);
    }
    bool interrupt = false;
    port_wait_hooks().interrupt_poll = [&interrupt] { return interrupt; };
    testing::internal::CaptureStdout();
    // A byte after 0.3 s starts the 0.5 s limit again: PEEK returns after about 0.8 s.
    line.send_later("k", 300);
    const auto t0 = Clock::now();
    EXPECT_EQ(execute_line(o(), "peek 0.5"), 0);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    line.join();
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_GE(took, 0.75);
    EXPECT_LT(took, 3.0);
    EXPECT_NE(shown.find('k'), std::string::npos);
    EXPECT_FALSE(interp().talk_request);

    interrupt = true;
    testing::internal::CaptureStdout();
    execute_line(o(), "peek 5");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(interp().err0, E_INTERRUPT);
    port_wait_hooks().interrupt_poll = nullptr;
}

// Talk mode with keys typed on standard input (a pipe the test writes into) in console or
// pipe mode; the change key is Ctrl-].
class TalkKeys : public ProgramTest {
protected:
    void start(int mode) {
        screen_.configure(mode, Screen::Render::Plain, false, 25, 80);
        screen_.sink = [](const char*, std::size_t) {};
        set_current_screen(&screen_);
        interp().running = true;
        session().change_key = 29;
        ASSERT_EQ(::pipe(keys_), 0);
        saved_stdin_ = ::dup(0);
        ::dup2(keys_[0], 0);
    }
    void TearDown() override {
        if (typer_.joinable()) typer_.join();
        clearinterrupt();
        if (saved_stdin_ >= 0) {
            ::dup2(saved_stdin_, 0);
            ::close(saved_stdin_);
            ::close(keys_[0]);
            ::close(keys_[1]);
        }
        set_current_screen(nullptr);
    }
    // Each step after its pause: keys to type, or "SIGINT" for a Ctrl-C event.
    void type_later(std::vector<std::pair<int, std::string>> steps) {
        typer_ = std::thread([this, steps] {
            for (const auto& [ms, what] : steps) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                if (what == "SIGINT") {
                    ::raise(SIGINT);
                } else {
                    ssize_t n = ::write(keys_[1], what.data(), what.size());
                    (void)n;
                }
            }
        });
    }
    bool screen_shows(char c) {
        for (int r = 1; r <= 25; ++r)
            if (screen_.row_text(r).find(c) != std::string::npos) return true;
        return false;
    }
    Screen screen_;
    int keys_[2] = {-1, -1}, saved_stdin_ = -1;
    std::thread typer_;
};

// A typed Ctrl-C goes to the far end once, in console and in pipe mode; it does not come
// back as an interrupt on the next turn.
TEST_F(TalkKeys, TypedCtrlCGoesOutOnce) {
    for (int mode : {SCR_CONSOLE, SCR_PIPE}) {
        SCOPED_TRACE(mode);
        start(mode);
        PtyLine line(link_state());
        ASSERT_TRUE(line.ok());
        type_later({{0, "a\x03"}, {200, "b\x1d"}});
        EXPECT_EQ(talk_mode(o()), 0);
        EXPECT_EQ(line.far_reads(), "a\x03" "b");
        EXPECT_EQ(interruptflag(), 0);
        TearDown();
        saved_stdin_ = -1;
    }
}

// A Ctrl-C event (no key) is the interrupt key for the far end only where the input is a
// pipe or the bridge; on the console it stays an interrupt.
TEST_F(TalkKeys, CtrlCEventIsAKeyOnlyInPipeMode) {
    for (int mode : {SCR_CONSOLE, SCR_PIPE}) {
        SCOPED_TRACE(mode);
        start(mode);
        PtyLine line(link_state());
        ASSERT_TRUE(line.ok());
        installctrlhandler();
        clearinterrupt();
        type_later({{100, "SIGINT"}, {300, "\x1d"}});
        EXPECT_EQ(talk_mode(o()), 0);
        removectrlhandler();
        EXPECT_EQ(line.far_reads(), mode == SCR_PIPE ? "\x03" : "");
        TearDown();
        saved_stdin_ = -1;
    }
}

// The host turns local echo on with the send/receive mode while talk mode runs: the keys
// typed after it are echoed.
TEST_F(TalkKeys, HostSwitchesDuplexWithSendReceiveMode) {
    start(SCR_CONSOLE);
    PtyLine line(link_state());
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(execute_line(o(), "emulate vt100"), 0);
    session().duplex = 0;
    ASSERT_TRUE(line.deliver("\033[12l"));
    type_later({{300, "x"}, {200, "\x1d"}});
    EXPECT_EQ(talk_mode(o()), 0);
    EXPECT_EQ(session().duplex, 1);
    EXPECT_EQ(line.far_reads(), "x");
    EXPECT_TRUE(screen_shows('x'));
}

}  // namespace
}  // namespace ost
