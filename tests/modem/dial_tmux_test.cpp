// DIAL typed at the keyboard, as a person sees it: ostterm under tmux with modemsim as the
// modem. A call that connects enters talk mode with the far end's login prompt; the
// interrupt key cancels a call that does not answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../common/modemsim.h"
#include "../common/tmux_session.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class DialTmux : public ost_test::TmuxSession {
protected:
    DialTmux() : TmuxSession("ost-dial", '|') {}

    void start(const std::string& modem_path) {
        std::ofstream(dir_ + "/t.ogo") << "emulate vt100\r\nlink " << modem_path
                                       << "\r\nmodem at\r\n";
        std::ofstream(dir_ + "/run.sh")
            << "cd " << dir_ << "\n"
            // Ctrl-C also signals the terminal's process group: the shell must outlive it.
            << "trap '' INT\n"
            << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR
            << "/ostterm -n t\n"
            << "echo exit-status=$?\n"
            << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    }

    std::string screen() { return tmux.screen("t"); }
    bool wait_for(const std::string& text, double seconds = 15) { return tmux.wait_for("t", text, seconds); }
    void keys(const std::string& k) { tmux("send-keys -t t " + k); }
    void text(const std::string& t) { tmux("send-keys -t t -l '" + t + "'"); }

};

TEST_F(DialTmux, KeyboardDialEntersTalkModeAndTheInterruptCancels) {
    ost::testing::ModemSim modem(
        "5551234 connect 14400 /ARQ 100 printf 'Welcome\\r\\nlogin: '; exec sleep 60\n"
        "777 connect 9600 - 30000\n");
    ASSERT_TRUE(modem.ok());
    start(modem.path());
    ASSERT_TRUE(wait_for("Ostrale command mode")) << screen();

    // The interrupt key ends the wait for the modem's answer: the call is cancelled.
    text("dial 777");
    keys("Enter");
    auto log_has = [&](const std::string& l) {
        for (const auto& x : modem.log()) {
            if (x == l) return true;
        }
        return false;
    };
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!log_has("ATE0Q0V1D777") && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(log_has("ATE0Q0V1D777"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = Clock::now();
    keys("C-c");
    ASSERT_TRUE(wait_for("call aborted")) << screen();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(14));
    EXPECT_EQ(screen().find("Ostrale talk mode"), std::string::npos) << screen();

    // A call that connects: talk mode with the far end's prompt.
    text("dial 5551234");
    keys("Enter");
    ASSERT_TRUE(wait_for("login:")) << screen();
    EXPECT_TRUE(wait_for("Ostrale talk mode")) << screen();

    keys("'|'");
    ASSERT_TRUE(wait_for("Ostrale command mode")) << screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    text("quit");
    keys("Enter");
    EXPECT_TRUE(wait_for("exit-status=0", 30)) << screen();
}

}  // namespace
