// The generic emulation and skimwire as a person sees them: ostterm under tmux, linked to
// a linesim line whose far end prints fixture streams. Screen records place text and write
// the status line; the end signal ends talk mode, the go file and the program. Under skimwire an escape
// sequence from the line is shown, not obeyed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../common/linesim.h"
#include "../common/tmux_session.h"

namespace {

class GenericTmux : public ost_test::TmuxSession {
protected:
    GenericTmux() : TmuxSession("ost-generic", '|') {}
    void TearDown() override {
        line_.reset();
        TmuxSession::TearDown();
    }

    void start(const std::string& emulation, const std::string& far_end) {
        line_ = std::make_unique<ost::testing::LineSim>(
            std::vector<std::string>{"--rate", "115200", "--once", "--exec", far_end});
        ASSERT_TRUE(line_->ok());
        std::ofstream(dir_ + "/t.ogo") << "emulate " << emulation << "\r\nlink " << line_->a() << "\r\ntalk\r\n";
        std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                        << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR
                                        << "/ostterm -n t\n"
                                        << "echo exit-status=$?\n"
                                        << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    }
    std::string screen() { return tmux.screen("t"); }
    std::string row(int r) {
        const std::string s = screen();
        std::size_t p = 0;
        for (int k = 1; k < r && p != std::string::npos; ++k) {
            p = s.find('\n', p);
            if (p != std::string::npos) ++p;
        }
        if (p == std::string::npos) return "";
        return s.substr(p, s.find('\n', p) - p);
    }
    bool wait_for(const std::string& text, double seconds = 10) { return tmux.wait_for("t", text, seconds); }
    void keys(const std::string& k) { tmux("send-keys -t t " + k); }

    std::unique_ptr<ost::testing::LineSim> line_;
};

const std::string kData = OST_TEST_DATA;

}  // namespace

TEST_F(GenericTmux, RecordsPlaceTextAndTheEndSignalEndsTheSession) {
    start("ostgen", "stty -echo -opost; echo generic-ready; read x; cat " + kData +
                        "/ostgen_screen.bin; read x; cat " + kData + "/ostgen_end.bin; exec cat >/dev/null");
    ASSERT_TRUE(wait_for("generic-ready")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("placed text")) << screen();
    ASSERT_TRUE(wait_for("status text")) << screen();
    EXPECT_EQ(row(5).substr(0, 20), "         placed text") << screen();
    EXPECT_EQ(row(25).substr(1, 11), "status text") << screen();
    EXPECT_EQ(screen().find("generic-ready"), std::string::npos) << "the clear record cleared the screen\n" << screen();
    keys("Enter");
    // Talk mode ends with -56 ("Terminal emulation session terminated"), which ends the go
    // file and the program with that code as its exit status.
    EXPECT_TRUE(wait_for("exit-status=200")) << screen();
}

TEST_F(GenericTmux, SkimwireShowsEscapeSequencesInsteadOfObeyingThem) {
    start("skimwire", "stty -echo -opost; printf 'skim-ready\\r\\n'; read x; printf '\\033[2Jafter\\r\\n'; exec cat >/dev/null");
    ASSERT_TRUE(wait_for("skim-ready")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("after")) << screen();
    const std::string s = screen();
    EXPECT_NE(s.find("skim-ready"), std::string::npos) << "the screen was cleared\n" << s;
    EXPECT_NE(s.find("[2Jafter"), std::string::npos) << s;
}
