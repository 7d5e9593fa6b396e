// ZAUTO as a person sees it: ostterm under tmux in talk mode with an interactive bash at the
// far end of a linesim line; typing `sz` there sends a file that arrives here by itself, and
// talk mode goes on. With ZAUTO off nothing is written; an existing name is not replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class ZautoTmux : public ost_test::TmuxSession {
protected:
    ZautoTmux() : TmuxSession("ost-zauto", '|') {}
    void TearDown() override {
        line_.reset();
        TmuxSession::TearDown();
    }

    // A far-end shell in its own folder (with the file to send) and ostterm in talk mode.
    void start(const std::string& zauto) {
        if (std::system("command -v sz >/dev/null 2>&1") != 0) GTEST_SKIP() << "lrzsz is not installed";
        fs::create_directory(dir_ + "/far");
        payload_.clear();
        for (int i = 0; i < 3000; ++i) payload_ += static_cast<char>((i * 7 + i / 256) & 0xFF);
        std::ofstream(dir_ + "/far/zf.bin", std::ios::binary) << payload_;
        const std::string shim = std::string(OST_BIN_DIR) + "/tcdrain_shim.so";
        const std::string shell = "cd " + dir_ + "/far && PS1='far$ ' exec env LD_PRELOAD=" + shim +
                                  " bash --norc --noprofile -i";
        line_ = std::make_unique<ost::testing::LineSim>(
            std::vector<std::string>{"--rate", "115200", "--once", "--exec", shell});
        ASSERT_TRUE(line_->ok());
        std::ofstream(dir_ + "/t.ogo") << "emulate vt100\r\nlink " << line_->a() << "\r\nzauto " << zauto
                                       << "\r\ntalk\r\n";
        std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                        << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR
                                        << "/ostterm -n t\n"
                                        << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
        ASSERT_TRUE(wait_for("far$")) << screen();
    }
    std::string screen() { return tmux.screen("t"); }
    bool wait_for(const std::string& text, double seconds = 10) { return tmux.wait_for("t", text, seconds); }
    void text(const std::string& t) { tmux("send-keys -t t -l '" + t + "'"); }
    void enter() { tmux("send-keys -t t Enter"); }
    bool wait_file(const std::string& path, double seconds) {
        return ost_test::poll_until([&] { return slurp(path) == payload_; }, seconds);
    }

    std::unique_ptr<ost::testing::LineSim> line_;
    std::string payload_;
};

}  // namespace

TEST_F(ZautoTmux, SzTypedAtTheFarEndDeliversTheFileAndTalkGoesOn) {
    start("on");
    if (IsSkipped() || HasFatalFailure()) return;
    text("sz -q zf.bin");
    enter();
    ASSERT_TRUE(wait_file(dir_ + "/zf.bin", 20)) << screen();
    // Still in talk mode: the shell answers (typed again if the receive was still
    // closing and took the line).
    bool answered = false;
    for (int i = 0; i < 4 && !answered; ++i) {
        text("echo back$((40+2))");
        enter();
        answered = wait_for("back42", 5);
    }
    EXPECT_TRUE(answered) << screen();
}

TEST_F(ZautoTmux, OffWritesNothing) {
    start("off");
    if (IsSkipped() || HasFatalFailure()) return;
    text("sz -q zf.bin");
    enter();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(fs::exists(dir_ + "/zf.bin"));
}

// The skip ends the session at once; the shell's prompt follows sz's last bytes so
// closely that it arrives in the same block, and must still be shown.
TEST_F(ZautoTmux, AnExistingNameIsNotReplaced) {
    std::ofstream(dir_ + "/zf.bin") << "keep me";
    start("on");
    if (IsSkipped() || HasFatalFailure()) return;
    text("sz -q zf.bin");
    enter();
    // sz ends (the file was refused) and the shell answers again; keys typed while the
    // receive runs go to it, so the prompt is awaited first.
    ASSERT_TRUE(ost_test::poll_until([&] {
        std::string s = screen();
        std::size_t at = s.find("Receiving");
        return at != std::string::npos && s.find("far$", at) != std::string::npos;
    }, 30)) << screen();
    // The receive may still be closing when the prompt shows; a line typed into it is
    // the transfer's, so it is typed again until the shell answers.
    bool answered = false;
    for (int i = 0; i < 4 && !answered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        text("echo done$((1+2))");
        enter();
        answered = wait_for("done3", 5);
    }
    EXPECT_TRUE(answered) << screen();
    EXPECT_EQ(slurp(dir_ + "/zf.bin"), "keep me");
}
