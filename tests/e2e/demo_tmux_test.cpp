// make demo as a newcomer meets it: scripts/demo under tmux reaches talk mode with the far
// end's shell, a typed command runs there, the Change key returns to the prompt and QUIT
// ends the demo.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../common/tmux.h"

namespace {

class DemoTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ost_test::tmux_available()) GTEST_SKIP() << "tmux not installed";
        tmux.start("ost-demo");
    }
    std::string screen() { return tmux.screen("d"); }
    bool wait_for(const std::string& text, double seconds = 15) { return tmux.wait_for("d", text, seconds); }
    ost_test::TmuxServer tmux;
};

}  // namespace

TEST_F(DemoTmux, ReachesTalkModeOnTheSimulatedLineAndQuits) {
    const std::string build = std::filesystem::path(OST_BIN_DIR).parent_path().string();
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s d 'cd " + build + " && " + OST_SOURCE_DIR +
         "/scripts/demo " + build + "; echo demo-ended=$?; sleep 60'");
    ASSERT_TRUE(wait_for("Ostrale talk mode")) << screen();
    // The far end's prompt says it is the far end, not the local shell's user@host.
    ASSERT_TRUE(wait_for("[far end]")) << screen();
    tmux("send-keys -t d -l 'echo $((6*7))X'");
    tmux("send-keys -t d Enter");
    ASSERT_TRUE(wait_for("42X")) << "the far end's shell ran the line\n" << screen();
    tmux("send-keys -t d 'C-]'");  // the Change key
    ASSERT_TRUE(wait_for("Ostrale command mode")) << screen();
    tmux("send-keys -t d -l quit");
    tmux("send-keys -t d Enter");
    EXPECT_TRUE(wait_for("demo-ended=0")) << screen();
}
