// ostcall on a terminal: the stream drawn in a tmux pane, talk mode's keys passed on, and
// nothing from the far host reaching the terminal raw.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "../common/linesim.h"
#include "../common/ostterm_run.h"
#include "../common/tmux_session.h"

namespace {

class OstcallTmux : public ost_test::TmuxSession {
protected:
    OstcallTmux() : TmuxSession("ost-call") {}
    void TearDown() override {
        line_.reset();
        TmuxSession::TearDown();
    }
    std::string screen() { return tmux.screen("t"); }
    bool wait_for(const std::string& text, double seconds = 10) { return tmux.wait_for("t", text, seconds); }
    std::string title() { return tmux("display-message -p -t t '#{pane_title}'"); }

    std::unique_ptr<ost::testing::LineSim> line_;
};

TEST_F(OstcallTmux, PanelTalkAndHostileBytes) {
    // The far end answers "hi" with a title change, two 0x9B bytes and a greeting.
    std::ofstream(dir_ + "/far.sh") << "stty -echo\n"
                                    << "while IFS= read -r line; do\n"
                                    << "  printf '%s\\n' \"$line\" >> '" << dir_ << "/got.txt'\n"
                                    << "  printf '\\033]2;HACKED\\007\\233\\2330far-hello\\r\\n'\n"
                                    << "done\n";
    line_ = std::make_unique<ost::testing::LineSim>(std::vector<std::string>{"--exec", "sh " + dir_ + "/far.sh"});
    ASSERT_TRUE(line_->ok());
    std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                    << "LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR << "/ostcall --library " << dir_
                                    << " cmd 'link " << line_->a() << "' status talk\n"
                                    << "echo exit-status=$?\n"
                                    << "sleep 120\n";
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    tmux("select-pane -t t -T before");
    ASSERT_TRUE(wait_for("LINKed to")) << screen();
    EXPECT_TRUE(wait_for("Emulating")) << screen();
    const std::string title_before = title();
    // Keys typed before talk mode starts would be flushed with the terminal's mode change.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    tmux("send-keys -t t -l hi");
    tmux("send-keys -t t Enter");
    ASSERT_TRUE(wait_for("far-hello")) << screen();
    EXPECT_TRUE(ost::testing::has(ost::testing::slurp(dir_ + "/got.txt"), "hi")) << "typed text reached the far end";
    EXPECT_EQ(title(), title_before) << "the far host changed the pane title";

    tmux("send-keys -t t 'C-]'");
    ASSERT_TRUE(wait_for("exit-status=0")) << screen();
    EXPECT_EQ(title(), title_before);
    const std::string s = screen();
    EXPECT_EQ(s.find("HACKED"), std::string::npos) << s;
}

}  // namespace
