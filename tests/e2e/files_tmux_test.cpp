// The shell escape and KEY PROMPT on a real terminal: ostterm under tmux. After a shell or
// a command has had the terminal, its modes are as they were and the status panel and the
// status line are drawn again; KEY PROMPT takes the next key pressed; TYPE pages a file; the
// Put and Copy keys work the SEND and GET files in talk mode; HELP shows the manual page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/tmux_session.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class FilesTmux : public ost_test::TmuxSession {
protected:
    FilesTmux() : TmuxSession("ost-files") {}

    void start(const std::string& script = "") {
        std::ofstream(dir_ + "/run.sh")
            << "cd " << dir_ << "\n"
            << "OSTRALE=" << dir_ << " SHELL=/bin/sh PS1='inner$ ' LANG=C.UTF-8 LC_ALL=C.UTF-8 "
            << OST_BIN_DIR << "/ostterm " << (script.empty() ? "-n" : script) << "\n"
            << "echo exit-status=$?\n"
            << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
        ASSERT_TRUE(wait_for(script.empty() ? "Ostrale command mode" : "Ostrale talk mode")) << screen();
        // Type-ahead from before the prompt is dropped at start-up: let it settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tty_ = tmux("display -p -t t '#{pane_tty}'");
        while (!tty_.empty() && (tty_.back() == '\n' || tty_.back() == '\r')) tty_.pop_back();
    }
    std::string screen() { return tmux("capture-pane -p -t t"); }
    std::vector<std::string> rows() {
        std::vector<std::string> v;
        std::stringstream ss(screen());
        std::string l;
        while (std::getline(ss, l)) v.push_back(l);
        return v;
    }
    std::string row(int r) {
        auto v = rows();
        return r - 1 < int(v.size()) ? v[r - 1] : std::string();
    }
    bool wait_for(const std::string& text, int on_row = 0) {
        for (int i = 0; i < 100; ++i) {
            const std::string s = on_row ? row(on_row) : screen();
            if (s.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void keys(const std::string& k) { tmux("send-keys -t t " + k); }
    // The terminal's modes as stty sees them from outside.
    std::string modes() { return ost_test::run_command("stty -g < " + tty_); }
    // Types a command line at the prompt and waits until it has run.
    void command(const std::string& line, const std::string& until) {
        keys("-l '" + line + "'");
        keys("Enter");
        ASSERT_TRUE(wait_for(until)) << screen();
    }

    // The status panel (rows 1-11) drawn again as it was, the clock aside.
    bool panel_as(const std::vector<std::string>& was) {
        const auto now = rows();
        if (now.size() < 11 || was.size() < 11) return false;
        for (int r = 0; r < 11; ++r) {
            const bool clock_row = now[r].find("PM ") != std::string::npos || now[r].find("AM ") != std::string::npos;
            const std::size_t n = clock_row ? 30 : std::string::npos;
            if (now[r].substr(0, n) != was[r].substr(0, n)) return false;
        }
        return true;
    }

    std::string tty_;
};

}  // namespace

TEST_F(FilesTmux, ShellEscapeLeavesTheTerminalAsItWas) {
    start();
    command("pwd", "Current working directory is " + dir_);
    const std::string before = modes();
    ASSERT_FALSE(before.empty());
    const auto shown = rows();

    struct Case {
        const char* line;
        const char* output;
    } cases[] = {
        {"! stty -a > inner.txt && echo bang-ran", "bang-ran"},
        {"system echo system-ran", "system-ran"},
        {"amos echo amos-ran", "amos-ran"},
    };
    for (const Case& c : cases) {
        command(c.line, c.output);
        ASSERT_TRUE(wait_for("Press any key to resume")) << screen();
        keys("Space");
        ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
        EXPECT_EQ(screen().find("Press any key to resume"), std::string::npos) << c.line << "\n" << screen();
        EXPECT_EQ(modes(), before) << c.line;
        EXPECT_TRUE(panel_as(shown)) << c.line << "\n" << screen();
    }
    // The command had the terminal in line mode: canonical input with echo.
    const std::string inner = slurp(dir_ + "/inner.txt");
    EXPECT_NE(inner.find(" icanon"), std::string::npos) << inner;
    EXPECT_EQ(inner.find("-icanon"), std::string::npos) << inner;
    EXPECT_NE(inner.find(" echo "), std::string::npos) << inner;

    // "!" and AMOS need a command; SYSTEM alone is the user's shell, until it exits.
    command("!", "no argument given");
    command("system", "Accessing shell: To resume Ostrale exit the /bin/sh shell.");
    ASSERT_TRUE(wait_for("inner$")) << screen();
    keys("-l 'echo inside-$((20+22))'");
    keys("Enter");
    ASSERT_TRUE(wait_for("inside-42")) << screen();
    keys("-l exit");
    keys("Enter");
    ASSERT_TRUE(wait_for("Press any key to resume")) << screen();
    keys("Space");
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    EXPECT_EQ(modes(), before);
    EXPECT_TRUE(panel_as(shown)) << screen();

    // A failing command: its code, and the terminal still as it was.
    command("! exit 3", "Press any key to resume");
    keys("Space");
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    EXPECT_EQ(modes(), before);
    keys("-l quit");
    keys("Enter");
    EXPECT_TRUE(wait_for("exit-status=")) << screen();
}

// The page pause after a command or DIRECT is there to read its output: the output stays
// on the terminal until a key is pressed, and the program's screen comes back after it.
TEST_F(FilesTmux, OutputStaysInViewAtThePagePause) {
    start();
    std::ofstream(dir_ + "/listed-file.txt") << "x";
    for (const char* line : {"! expr 1000 + 234", "direct listed*"}) {
        SCOPED_TRACE(line);
        const std::string out = std::string(line)[0] == '!' ? "1234" : "listed-file.txt";
        keys("-l '" + std::string(line) + "'");
        keys("Enter");
        ASSERT_TRUE(wait_for("Press any key to resume")) << screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_NE(screen().find(out), std::string::npos) << screen();
        EXPECT_NE(screen().find("Press any key to resume"), std::string::npos) << screen();
        keys("Space");
        ASSERT_TRUE(wait_for("Ostrale command mode")) << screen();
        EXPECT_TRUE(wait_for(">", 12)) << screen();
    }
}

// A start-up go file that selects an emulation (which resets the terminal) and shows
// something: the panel is whole, and the output is below it, not written over it.
TEST_F(FilesTmux, StartupGoFileOutputLeavesThePanelWhole) {
    std::ofstream(dir_ + "/boot.ogo") << "emulate vt100\r\npwd\r\n";
    std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                    << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR
                                    << "/ostterm -n boot\nsleep 120\n";
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    ASSERT_TRUE(wait_for("Current working directory is")) << screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto v = rows();
    ASSERT_GE(v.size(), 14u) << screen();
    EXPECT_NE(v[0].find("Quandrel Ostrale"), std::string::npos) << screen();
    EXPECT_EQ(v[1].rfind("\u2502LINKed to", 0), 0u) << screen();
    EXPECT_NE(v[5].find("Emulating vt100"), std::string::npos) << screen();
    int at = -1;
    for (std::size_t r = 0; r < v.size(); ++r)
        if (v[r].find("Current working directory is") != std::string::npos) at = int(r) + 1;
    EXPECT_GT(at, 11) << screen();
}

TEST_F(FilesTmux, KeyPromptTakesTheNextKeyPressed) {
    start();
    keys("-l 'key prompt 0 \"hello\"'");
    keys("Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keys("x");
    EXPECT_TRUE(wait_for("Key translation Y")) << screen();
    // The key given as n itself is not redefined.
    keys("-l 'key prompt 121 \"never\"'");
    keys("Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keys("y");
    keys("-l 'key test'");
    keys("Enter");
    ASSERT_TRUE(wait_for("Press 3 successive space characters")) << screen();
    keys("x");
    ASSERT_TRUE(wait_for("120")) << screen();
    keys("y");
    ASSERT_TRUE(wait_for("121")) << screen();
    keys("Space Space Space");
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    const std::string s = screen();
    EXPECT_NE(s.find("x      120     \"hello\""), std::string::npos) << s;
    EXPECT_NE(s.find("y      121\n"), std::string::npos) << s;   // no translation
    keys("-l quit");
    keys("Enter");
    EXPECT_TRUE(wait_for("exit-status=0")) << screen();
}

TEST_F(FilesTmux, TypePagesAFileAndStopsOnQ) {
    {
        std::ofstream f(dir_ + "/f.txt");
        for (int i = 1; i <= 60; ++i) f << "line " << (i < 10 ? "0" : "") << i << "\n";
    }
    std::ofstream(dir_ + "/empty.txt").close();
    start();
    command("type f.txt", "--more--");
    // A page is the text rows less one: 23 lines of 8 bytes out of 480.
    EXPECT_NE(screen().find("line 23\n--more--(38%)"), std::string::npos) << screen();
    EXPECT_EQ(screen().find("line 24"), std::string::npos) << screen();
    keys("Space");
    ASSERT_TRUE(wait_for("--more--(76%)")) << screen();
    keys("q");
    ASSERT_TRUE(wait_for("Press any key to resume")) << screen();
    EXPECT_EQ(screen().find("line 47"), std::string::npos) << screen();
    keys("Space");
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();

    // An empty file shows nothing and ends with the page pause.
    command("type empty.txt", "Press any key to resume");
    EXPECT_EQ(screen().find("--more--"), std::string::npos) << screen();
    keys("Space");
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    command("type nothing.txt", "file not found");
}

TEST_F(FilesTmux, PutKeySendsTheSendFileInTalkMode) {
    const std::string body = "first line\r\nsecond\r\n";
    std::ofstream(dir_ + "/s.txt", std::ios::binary) << body;
    std::ofstream(dir_ + "/far.sh") << "stty raw -echo\nhead -c " << body.size() << " > " << dir_
                                   << "/got\nprintf 'thanks'\nsleep 20\n";
    ost::testing::LineSim line({"--exec", "sh " + dir_ + "/far.sh"});
    ASSERT_TRUE(line.ok());
    std::ofstream(dir_ + "/t.ogo") << "link " << line.a() << "\r\nsend s.txt\r\nget g.txt\r\ntalk\r\n";
    start("t");
    ASSERT_TRUE(wait_for("Entering talk mode")) << screen();
    keys("-H 1e");   // the Put key, Ctrl-^: the SEND file goes out, a character per turn
    ASSERT_TRUE(wait_for("s.txt file transferred")) << screen();
    ASSERT_TRUE(wait_for("thanks")) << screen();
    EXPECT_EQ(slurp(dir_ + "/got"), body);
    keys("-H 1f");   // the Copy key, Ctrl-_, switches the GET file
    ASSERT_TRUE(wait_for("(GET off)")) << screen();
    keys("C-]");     // the Change key: back to command mode
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    command("close", ">");
    EXPECT_EQ(slurp(dir_ + "/g.txt"), "thanks");
}

TEST_F(FilesTmux, HelpShowsTheManualPage) {
    if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man not installed";
    start();
    command("help", "Help is not available.");   // no manual page in the library folder yet
    fs::copy_file(std::string(OST_SOURCE_DIR) + "/docs/ostterm.1", dir_ + "/ostterm.1");
    const std::string before = modes();
    command("help", "OSTTERM(1)");
    keys("q");
    ASSERT_TRUE(wait_for("Press any key to resume")) << screen();
    keys("Space");
    ASSERT_TRUE(wait_for("Ostrale command mode", 25)) << screen();
    EXPECT_EQ(screen().find("OSTTERM(1)"), std::string::npos) << screen();
    EXPECT_EQ(modes(), before);
}
