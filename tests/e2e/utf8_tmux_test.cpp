// A far end that prints UTF-8, as a person sees it: ostterm under tmux, linked to a linesim
// line whose far end is a shell. Each row the far end prints must look exactly as the same
// bytes printed in a plain tmux pane (tmux drops an invalid byte where we show U+FFFD);
// a CP437 host under bbs still gets its box drawing; a typed character reaches the far end
// in its character set.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/tmux_session.h"

namespace {

// The far end's table: one row per case, each behind its marker.
constexpr char kFarScript[] =
    "printf 'R1:h\\303\\251llo caf\\303\\251 \\342\\227\\217 \\342\\234\\223\\r\\n'\n"
    "printf 'R2:\\342\\225\\224\\342\\225\\220\\342\\225\\227\\342\\224\\202\\342\\224\\224\\r\\n'\n"
    "printf 'R3:\\344\\270\\255\\346\\226\\207 \\352\\260\\200|\\r\\n'\n"
    "printf 'R4:\\360\\237\\230\\200\\360\\237\\216\\211!\\r\\n'\n"
    "printf 'R5:e\\314\\201 a\\314\\200|\\r\\n'\n"
    "printf 'R6:a\\377b\\r\\n'\n"
    "printf 'R7:x\\342\\234'; sleep 0.3; printf '\\223y\\r\\n'\n"
    "printf 'R8:\\311\\315\\273\\r\\n'\n"
    "printf 'R9:END\\r\\n'\n";

// The rows of a pane that carry the markers, without trailing blanks.
std::vector<std::string> marked_rows(const std::string& screen) {
    std::vector<std::string> rows(10);
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find('R');
        if (at == std::string::npos || at + 2 >= line.size() || line[at + 2] != ':') continue;
        const int n = line[at + 1] - '0';
        if (n < 1 || n > 9) continue;
        line.erase(line.find_last_not_of(' ') + 1);
        rows[n] = line.substr(at);
    }
    return rows;
}

class Utf8Tmux : public ost_test::TmuxSession {
protected:
    Utf8Tmux() : TmuxSession("ost-utf8", '|') {}
    void TearDown() override {
        line_.reset();
        TmuxSession::TearDown();
    }

    void start(const std::string& emulation, const std::vector<std::string>& setup = {}) {
        std::ofstream(dir_ + "/far.sh") << kFarScript;
        line_ = std::make_unique<ost::testing::LineSim>(std::vector<std::string>{
            "--rate", "115200", "--once", "--exec", "PS1='far$ ' LANG=C.UTF-8 exec sh -i"});
        ASSERT_TRUE(line_->ok());
        {
            std::ofstream go(dir_ + "/t.ogo");
            go << "emulate " << emulation << "\r\nlink " << line_->a() << "\r\n";
            for (const auto& l : setup) go << l << "\r\n";
            go << "talk\r\n";
        }
        std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                        << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 " << OST_BIN_DIR
                                        << "/ostterm -n t\n"
                                        << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
        ASSERT_TRUE(tmux.wait_for("t", "Ostrale talk mode", 10)) << screen();
        ASSERT_TRUE(tmux.wait_for("t", "far$", 10)) << screen();
    }
    std::string screen() { return tmux.screen("t"); }
    void type(const std::string& t) {
        tmux("send-keys -t t -l '" + t + "'");
        tmux("send-keys -t t Enter");
    }
    void type_e_to_od() {
        type("od -An -tx1");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        type("\xC3\xA9");
        tmux("send-keys -t t C-d");
    }
    // The same bytes printed in a plain pane.
    std::vector<std::string> reference() {
        tmux("new-session -d -x 80 -y 25 -s ref 'LANG=C.UTF-8 sh " + dir_ + "/far.sh; sleep 60'");
        EXPECT_TRUE(tmux.wait_for("ref", "R9:END", 10));
        return marked_rows(tmux.screen("ref"));
    }

    std::unique_ptr<ost::testing::LineSim> line_;
};

void expect_rows_as_in_a_plain_pane(const std::vector<std::string>& ours, const std::vector<std::string>& plain,
                                    const std::string& screen) {
    for (int n = 1; n <= 7; ++n) {
        ASSERT_FALSE(plain[n].empty()) << "row R" << n << " in the plain pane";
        if (n == 6) continue;
        EXPECT_EQ(ours[n], plain[n]) << "row R" << n << "\n" << screen;
    }
    EXPECT_EQ(plain[6], "R6:ab");  // tmux drops the invalid byte ...
    EXPECT_EQ(ours[6], "R6:a\xEF\xBF\xBD" "b") << screen;  // ... we show it replaced
    EXPECT_EQ(ours[7], "R7:x\xE2\x9C\x93y") << "a sequence split over two writes joins\n" << screen;
}

TEST_F(Utf8Tmux, Vt100ShowsTheFarEndsUtf8AsAPlainPaneDoes) {
    start("vt100");
    if (HasFatalFailure()) return;
    type("sh " + dir_ + "/far.sh");
    ASSERT_TRUE(tmux.wait_for("t", "R9:END", 10)) << screen();
    const std::string s = screen();
    expect_rows_as_in_a_plain_pane(marked_rows(s), reference(), s);
}

TEST_F(Utf8Tmux, TtyShowsTheFarEndsUtf8AsAPlainPaneDoes) {
    start("tty");
    if (HasFatalFailure()) return;
    type("sh " + dir_ + "/far.sh");
    ASSERT_TRUE(tmux.wait_for("t", "R9:END", 10)) << screen();
    const std::string s = screen();
    expect_rows_as_in_a_plain_pane(marked_rows(s), reference(), s);
}

TEST_F(Utf8Tmux, BbsStillDrawsCodePage437) {
    start("bbs");
    if (HasFatalFailure()) return;
    type("sh " + dir_ + "/far.sh");
    ASSERT_TRUE(tmux.wait_for("t", "R9:END", 10)) << screen();
    EXPECT_EQ(marked_rows(screen())[8], "R8:\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97") << screen();  // ╔═╗
}

// A typed é reaches the far end in its character set: od there shows the bytes it got.
TEST_F(Utf8Tmux, TypedCharacterGoesOutAsUtf8) {
    start("vt100", {"emset charset utf-8"});
    if (HasFatalFailure()) return;
    type_e_to_od();
    EXPECT_TRUE(tmux.wait_for("t", "c3 a9 0a", 10)) << screen();
}

TEST_F(Utf8Tmux, TypedCharacterGoesOutAsLatin1) {
    start("vt100", {"emset charset latin-1"});
    if (HasFatalFailure()) return;
    type_e_to_od();
    EXPECT_TRUE(tmux.wait_for("t", "e9 0a", 10)) << screen();
}

}  // namespace
