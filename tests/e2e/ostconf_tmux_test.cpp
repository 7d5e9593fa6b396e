// ostconf run for real in a tmux pane: what a person sees, the keys a person types, and
// the settings file it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

// Drives ostconf the way a person does: the fixture starts it in a detached tmux pane, sends keys
// and polls captures of the screen, so each step waits for the text that proves the last one took
// effect. The shell in the pane writes the exit status to a file in the scratch folder, and
// status() polls for that file. Only then do the tests look at the settings file, by its fields or
// byte for byte.
std::string shell_out(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class OstconfTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/ostconf-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A server socket of its own, named by process id, lets TearDown use kill-server without
        // ending other tmux sessions.
        tmux_ = "tmux -L ostconf-e2e-" + std::to_string(::getpid()) + " ";
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed mkdtemp, when there is no folder and no
        // server to clear away.
        if (dir_.empty()) return;
        std::system((tmux_ + "kill-server >/dev/null 2>&1").c_str());
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts ostconf with args in an 80 x 25 pane; the exit status lands in dir/status.
    void start(const std::string& args) {
        // The backslash keeps $? from the outer shell, which would expand it inside the double
        // quotes before ostconf had even started. The sleep keeps the pane alive, so the last
        // screen can still be captured after ostconf ends.
        std::string cmd = "cd " + dir_ + " && OSTCONF_WAIT=0 " + OST_BIN_DIR + "/ostconf " +
                          args + "; echo \\$? > " + dir_ + "/status; sleep 60";
        std::string line = tmux_ + "new-session -d -s t -x 80 -y 25 \"" + cmd + "\"";
        ASSERT_EQ(std::system(line.c_str()), 0);
    }
    std::string screen() { return shell_out(tmux_ + "capture-pane -p -t t"); }
    // Waits up to ten seconds for text to appear on the screen.
    bool wait_for(const std::string& text) {
        // Text already on the screen matches at once, so wait for something the previous screen
        // did not show. Text broken over two rows is not found, because a capture ends each row
        // with a line feed.
        for (int i = 0; i < 200; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen();
        return false;
    }
    // Sends tmux key names (or literal text with -l) and lets the program draw.
    void keys(const std::string& k, bool literal = false) {
        // Without -l a word such as Enter or C-z is a key name; with it the characters are typed
        // one by one. The text sits in single quotes, so it cannot contain one.
        std::string line = tmux_ + "send-keys -t t " + (literal ? "-l '" + k + "'" : k);
        ASSERT_EQ(std::system(line.c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Waits for ostconf to end. The redirection creates the file before echo fills it, so an empty
    // file counts as not ready and is read again; -1 means nothing came in about ten seconds.
    int status() {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(dir_ + "/status");
            int s;
            if (in >> s) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::string bytes_of(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // dir_ stays empty until SetUp has made the folder; tmux_ ends in a space so that a subcommand
    // can be appended directly.
    std::string dir_, tmux_;
};

}  // namespace

TEST_F(OstconfTmux, NewFileThroughEveryScreen) {
    const std::string file = dir_ + "/ostrale.unq";
    start(file);
    ASSERT_TRUE(wait_for("Could not open " + file));
    ASSERT_TRUE(wait_for("Press I to install the ostrale.unq file."));
    keys("I");
    ASSERT_TRUE(wait_for("Save All Changes And End Session"));
    EXPECT_TRUE(wait_for("Use arrow keys to navigate"));

    keys("Enter");  // Modem Dialing Settings: no password yet
    ASSERT_TRUE(wait_for("Dialing Macros and Password"));
    keys("Down");
    keys("ATDT5551234", true);
    keys("Escape");

    keys("k");
    keys("Enter");
    ASSERT_TRUE(wait_for("Special Key Definitions"));
    EXPECT_TRUE(wait_for("Change [^]  ]"));  // the defaults: Ctrl-], Ctrl-^, Ctrl-_
    EXPECT_TRUE(wait_for("Put    [^^  ]"));
    // Sent literally, as a caret and a Y, not as the control character itself.
    keys("^Y", true);  // the Break key: Ctrl-Y
    keys("Escape");

    keys("f");
    keys("Enter");
    ASSERT_TRUE(wait_for("File Transfer Protocol Settings"));
    // Ctrl-Z goes ahead of the digits, and the record read back below must hold exactly 25, with
    // nothing left of the earlier value.
    keys("C-z");
    keys("25", true);
    keys("Down");
    keys("C-z");
    keys("7", true);
    keys("Escape");

    keys("o");
    keys("Enter");
    ASSERT_TRUE(wait_for("Allow Ostrale to set colors?"));
    keys("y");
    keys("Enter");
    ASSERT_TRUE(wait_for("Foreground color:"));
    EXPECT_TRUE(wait_for("Sample Text"));
    keys("C-z");
    // 9 is over the limit: Enter brings up the message, a second Enter leaves it, and the field is
    // then filled again with 6, the value the file must hold.
    keys("9", true);
    keys("Enter");
    ASSERT_TRUE(wait_for("value too high - press return to retry."));
    keys("Enter");
    keys("C-z");
    keys("6", true);
    keys("Enter");
    keys("C-z");
    keys("2", true);
    keys("Escape");

    keys("p");
    keys("Enter");
    ASSERT_TRUE(wait_for("Phone Log File Settings"));
    keys(" ", true);  // the toggle flips Y to N
    keys("Down");
    keys("C-z");
    keys("calls.phn", true);
    keys("Enter");

    keys("s");
    keys("Enter");
    // Waiting for the exit status also makes sure that ostconf has finished with the file before
    // it is read.
    EXPECT_EQ(status(), 0);

    ost::settings_record rec;
    ost::settings_new(rec);
    ASSERT_EQ(ost::settings_read(rec, file.c_str()), 0);
    EXPECT_EQ(fs::file_size(file), 428u);
    EXPECT_STREQ(rec.dial_macro[0], "ATDT5551234");
    // Y is the 25th letter, so Ctrl-Y is stored as 25. The Change key below was not edited and
    // keeps its default Ctrl-], code 29.
    EXPECT_EQ(rec.break_key, 25);
    EXPECT_EQ(rec.change_key, 29);
    EXPECT_EQ(rec.packet_timeout, 25);
    EXPECT_EQ(rec.retries, 7);
    // The stored flag has the opposite sense of the question: answering y to letting Ostrale set
    // colors gives 0.
    EXPECT_EQ(rec.keep_colors, 0);
    EXPECT_EQ(rec.foreground, 6);
    EXPECT_EQ(rec.background, 2);
    EXPECT_EQ(rec.phone_log, 0);
    EXPECT_STREQ(rec.phone_log_file, "calls.phn");

    // ostterm finds the file in the library folder, accepts it and runs.
    std::string out = shell_out("cd " + dir_ + " && echo quit | SKWCTL_TTY=1 OSTRALE=" + dir_ +
                                " OSTRALE_SETTINGS_WAIT=0 timeout 20 " + OST_BIN_DIR +
                                "/ostterm -n 2>&1; echo \"status=$?\"");
    // shell_out returns only text, so the status is echoed into it. A hang fails here too, as
    // timeout would then report 124.
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("Could not open"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error code"), std::string::npos) << out;
}

TEST_F(OstconfTmux, DamagedFileShowsThePromptAndKeepsTheFile) {
    const std::string file = dir_ + "/bad.unq";
    // The same 428 bytes as a good file, so its length alone does not give the damage away.
    std::string junk(428, 'x');
    junk[0] = 1;
    std::ofstream(file, std::ios::binary) << junk;
    start(file);
    ASSERT_TRUE(wait_for("Error code 5 in " + file));
    EXPECT_TRUE(wait_for("Damaged " + file));
    EXPECT_TRUE(wait_for("ostconf manages the ostral.unq file for Quandrel Ostrale software."));
    EXPECT_TRUE(wait_for("Please choose:"));
    // Any change to the file after this key would show in the byte comparison below; declining
    // must leave it as it was and end with status 1.
    keys("x");
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(bytes_of(file), junk);
}

TEST_F(OstconfTmux, ReadOnlyTargetOnSave) {
    const std::string file = dir_ + "/ro.unq";
    ost::settings_record rec;
    ost::settings_new(rec);
    ASSERT_EQ(ost::settings_write(rec, file.c_str()), 0);
    const std::string before = bytes_of(file);
    // Write permission goes only after the starting file is written and its bytes are kept for the
    // comparison at the end.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    start(file);
    ASSERT_TRUE(wait_for("Save All Changes And End Session"));
    keys("r");
    keys("Enter");
    ASSERT_TRUE(wait_for("All settings have been reset to default values"));
    keys("Enter");
    keys("s");
    keys("Enter");
    ASSERT_TRUE(wait_for("Cannot write " + file + " - Permission denied"));
    keys("Enter");
    // The refused save leaves the session open, so it takes the quit entry to end it, and the
    // status is 0 although nothing was saved.
    keys("q");
    keys("Enter");
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(bytes_of(file), before);
}

TEST_F(OstconfTmux, UnknownSwitch) {
    // ostconf ends by itself here without a key; its message can still be read because the pane
    // outlives it.
    start("-x");
    EXPECT_TRUE(wait_for("unknown switch x"));
    EXPECT_TRUE(wait_for("ostconf {unq file name} to edit existing .unq file."));
    EXPECT_EQ(status(), 1);
}
