// ostterm on a real terminal: tmux gives it an 80x25 UTF-8 window and shows what a person
// would see. Status line on row 25, colours from the settings, Ctrl-C and Ctrl-\ at the
// prompt, and the terminal left as it was found.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/tmux.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

using ost_test::run_command;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l)) v.push_back(l);
    return v;
}

class TmuxOstterm : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ost_test::tmux_available()) GTEST_SKIP() << "tmux not installed";
        char tmpl[] = "/tmp/ost-tmux-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        tmux.start("ost-screen");
        ost::settings_record rec;
        ost::settings_new(rec);
        rec.foreground = 5;  // yellow
        rec.background = 2;  // blue
        rec.keep_colors = 0;
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    void TearDown() override {
        tmux.stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    ost_test::TmuxServer tmux;

    // Starts ostterm in a shell that records the terminal modes before and after it.
    void start() {
        std::ofstream(dir_ + "/run.sh")
            << "trap : INT QUIT\n"  // Ctrl-C and Ctrl-\ are for ostterm, not the shell
            << "printf 'before-marker\\n'\n"
            << "stty -g > " << dir_ << "/stty.before\n"
            << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR << "/ostterm -n\n"
            << "echo $? > " << dir_ << "/status\n"
            << "stty -g > " << dir_ << "/stty.after\n"
            << "printf 'after-marker\\n'\n"
            << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
        ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    }
    std::string screen(bool escapes = false) { return tmux(std::string("capture-pane -p -t t") + (escapes ? " -e" : "")); }
    std::string row(int r) {
        auto v = lines(screen());
        return r - 1 < int(v.size()) ? v[r - 1] : std::string();
    }
    bool wait_for(const std::string& text, int on_row = 0) {
        for (int i = 0; i < 100; ++i) {
            if (on_row ? row(on_row).find(text) != std::string::npos : screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void keys(const std::string& k) { tmux("send-keys -t t " + k); }

    std::string dir_;
};

}  // namespace

TEST_F(TmuxOstterm, StatusLineColoursAndRestoreAfterQuit) {
    start();
    EXPECT_EQ(row(25).substr(0, 20), "Ostrale command mode");
    // The prompt row is reused for every command, so the last line is checked before Enter.
    for (int i = 1; i <= 29; ++i) keys("'nosuch" + std::to_string(i) + "' Enter");
    keys("nosuch30");
    ASSERT_TRUE(wait_for(">nosuch30")) << screen();
    keys("Enter");
    EXPECT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    EXPECT_EQ(screen().find("before-marker"), std::string::npos);  // scrolled off the text rows
    // Yellow on blue from the settings file: bright yellow (93) on blue (44).
    std::string esc = screen(true);
    EXPECT_NE(esc.find("\x1b[93m\x1b[44m"), std::string::npos) << esc.substr(0, 200);

    keys("quit Enter");
    ASSERT_TRUE(wait_for("after-marker")) << screen();
    std::string s = screen();
    EXPECT_NE(s.find("before-marker"), std::string::npos) << "the user's screen comes back";
    EXPECT_EQ(s.find("Ostrale command mode"), std::string::npos);
    EXPECT_EQ(slurp(dir_ + "/stty.before"), slurp(dir_ + "/stty.after"));
    EXPECT_FALSE(slurp(dir_ + "/stty.before").empty());
}

TEST_F(TmuxOstterm, CtrlCDiscardsTheLine) {
    start();
    keys("abc");
    ASSERT_TRUE(wait_for(">abc")) << screen();
    keys("C-c");
    keys("zzz");
    ASSERT_TRUE(wait_for(">zzz")) << screen();
    EXPECT_EQ(screen().find("abczzz"), std::string::npos) << screen();
    keys("Enter");
    keys("quit Enter");
    EXPECT_TRUE(wait_for("after-marker")) << screen();
}

TEST_F(TmuxOstterm, CtrlBackslashRunsTheFinishWork) {
    start();
    keys("C-\\\\");
    EXPECT_TRUE(wait_for("after-marker")) << screen();
    EXPECT_EQ(slurp(dir_ + "/stty.before"), slurp(dir_ + "/stty.after"));
}

// A command that clears the screen for a full redraw and then fails: its message is shown
// after the redraw, so it stays in view until the next command.
TEST_F(TmuxOstterm, MessageOfACommandThatAsksForARedrawStaysInView) {
    start();
    struct Case {
        const char* command;
        const char* key_after;  // answers the page pause; "" when there is none
        const char* message;
    };
    const Case cases[] = {
        {"terse bogus", "", "invalid argument"},
        {"! exit 3", "Space", "out of memory"},
    };
    for (const Case& c : cases) {
        keys(std::string("'") + c.command + "' Enter");
        if (*c.key_after != '\0') {
            ASSERT_TRUE(wait_for("Press any key")) << c.command << "\n" << screen();
            keys(c.key_after);
        }
        // Back at the prompt: the command, its message and the status redraw are all done.
        for (int i = 0; i < 100 && row(12) != ">"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(row(12), ">") << c.command << "\n" << screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_NE(screen().find(c.message), std::string::npos) << c.command << "\n" << screen();
        EXPECT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    }
    keys("quit Enter");
    EXPECT_TRUE(wait_for("after-marker")) << screen();
}
