// The Wyse 60 keyboard through talk mode: ostterm under tmux with EMULATE wyse60 runs the
// key file keys.wy1, and the far end of a linesim line records what each key sends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/tmux_session.h"

namespace {

namespace fs = std::filesystem;

class WyseKeysTmux : public ost_test::TmuxSession {
protected:
    WyseKeysTmux() : TmuxSession("ost-wykeys") {}
    void TearDown() override {
        line_.reset();
        TmuxSession::TearDown();
    }

    std::string recorded() {
        std::ifstream in(dir_ + "/keys.out", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<ost::testing::LineSim> line_;
};

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

}  // namespace

TEST_F(WyseKeysTmux, EachKeySendsWhatAWyse60KeyboardSends) {
    fs::copy_file(std::string(OST_SOURCE_DIR) + "/share/keys.wy1", dir_ + "/keys.wy1");
    // The far end takes every byte as it comes and keeps it.
    line_ = std::make_unique<ost::testing::LineSim>(std::vector<std::string>{
        "--rate", "115200", "--once", "--exec", "stty raw -echo; exec cat > '" + dir_ + "/keys.out'"});
    ASSERT_TRUE(line_->ok());
    std::ofstream(dir_ + "/t.ogo") << "emulate wyse60\r\nlink " << line_->a() << "\r\ntalk\r\n";
    std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\nOSTRALE=" << dir_ << " " << OST_BIN_DIR
                                    << "/ostterm -n t\nsleep 120\n";
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    ASSERT_TRUE(tmux.wait_for("t", "Ostrale talk mode", 10)) << tmux.screen("t");

    struct Key {
        const char* name;  // as tmux send-keys names it
        std::string sends;
    };
    std::vector<Key> keys = {
        {"Up", "\x0b"},      {"Down", "\x0a"},     {"Left", "\x08"},  {"Right", "\x0c"},
        {"Home", "\x1e"},    {"BTab", "\x1bI"},    {"IC", "\x1bQ"},   {"DC", "\x1bW"},
        {"PPage", "\x1bJ"},  {"NPage", "\x1bK"},
    };
    static const char* const kF[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    for (int i = 0; i < 12; ++i) keys.push_back({kF[i], std::string("\x01") + static_cast<char>('@' + i) + "\r"});
    // One key at a time, so a key that sends nothing or the wrong thing is named.
    std::string want;
    for (const Key& k : keys) {
        want += k.sends;
        tmux(std::string("send-keys -t t ") + k.name);
        const bool arrived = ost_test::poll_until([&] { return recorded().size() >= want.size(); }, 5);
        ASSERT_TRUE(arrived) << k.name << " sent nothing: " << hex(recorded());
        ASSERT_EQ(hex(recorded()), hex(want)) << k.name;
    }
}
