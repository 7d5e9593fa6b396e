// ncurses programs as the far end of a Wyse 60: ostterm under tmux (EMULATE wyse60, talk
// mode) linked to a linesim line whose far end runs tests/tools/curses_screens with TERM
// naming a test entry compiled here with tic (data/wy60-ostterm.ti: the wy60 entry with
// only what the emulation does differently on purpose).
//
// After every screen the program writes ncurses' own record of it (curscr) and waits for
// a key; the pane's rows 1-24 must then equal that record, characters and attributes as
// our console shows them, and its soft labels take our status line. kGlyphs lists how
// line-drawing cells are drawn; there is no other expected difference. The same at 132
// columns, the keys by name, and less and vim against a plain tmux pane given the same
// keys. OST_WYSE_DUMP=<folder> writes every screen there; OST_WYSE_SEEDS="4 5" runs
// other seeds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/pane_capture.h"
#include "../common/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ost_test::Rows;

constexpr int kRows = 24;

// Line-drawing cells: the acsc letter ncurses records, the Wyse graphics byte the test
// entry maps it to, and the glyph our console draws for that byte.
struct Glyph {
    char acs;
    char wyse;
    char32_t ours;
};
constexpr Glyph kGlyphs[] = {
    {'j', '5', U'\u2518'}, {'k', '3', U'\u2510'}, {'l', '2', U'\u250C'}, {'m', '1', U'\u2514'},
    {'n', '8', U'\u253C'}, {'q', ':', U'\u2500'}, {'t', '4', U'\u251C'}, {'u', '9', U'\u2524'},
    {'v', '=', U'\u2534'}, {'w', '0', U'\u252C'}, {'x', '6', U'\u2502'},
    {'a', ';', U'\u2593'},  // checkerboard: the Wyse's dark shade
};

char32_t glyph(char acs) {
    for (const Glyph& g : kGlyphs)
        if (g.acs == acs) return g.ours;
    return static_cast<char32_t>(acs);  // not in acsc: ncurses sent the letter itself
}

// Attribute bits of the record (see curses_screens.cpp).
enum : int { kAcs = 1, kStandout = 2, kReverse = 4, kDim = 8, kUnderline = 16, kBold = 32 };

// How the console shows a cell drawn with the record's attributes. The test entry (as
// wy60) draws standout as reverse and dim (ESC G t); bold has no Wyse form and sgr draws
// it reversed; underline has no console form.
int expected_look(int a) {
    int look = ost_test::kPlain;
    if (a & (kStandout | kReverse | kBold)) look |= ost_test::kReverse;
    if (a & (kStandout | kDim)) look |= ost_test::kDim;
    return look;
}

struct Record {
    int step = 0;
    std::string name;
    Rows text;
    std::vector<std::vector<int>> attrs;
    std::string labels;  // empty until the program set its soft labels
    bool labels_set = false;
};

// Reads the program's record; false while there is none (yet) or it is incomplete.
bool read_record(const std::string& path, Record& rec) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line.rfind("step ", 0) != 0) return false;
    std::istringstream head(line.substr(5));
    head >> rec.step >> rec.name;
    rec.text.clear();
    rec.attrs.clear();
    rec.labels_set = false;
    while (std::getline(in, line)) {
        if (line == "end") return static_cast<int>(rec.text.size()) == kRows;
        if (line.rfind("labels ", 0) == 0) {
            rec.labels = line.substr(7);
            rec.labels_set = true;
            continue;
        }
        const auto tab = line.find('\t');
        if (tab == std::string::npos) return false;
        std::u32string row;
        std::vector<int> attrs;
        for (std::size_t i = 0; i < tab; ++i) {
            const int a = i + tab + 1 < line.size() ? line[i + tab + 1] - '@' : 0;
            row.push_back(a & kAcs ? glyph(line[i]) : static_cast<char32_t>(line[i]));
            attrs.push_back(a);
        }
        ost_test::trim_right(row);
        rec.text.push_back(row);
        rec.attrs.push_back(attrs);
    }
    return false;
}

std::vector<unsigned> seeds() {
    std::vector<unsigned> out;
    if (const char* s = std::getenv("OST_WYSE_SEEDS")) {
        std::istringstream in(s);
        for (unsigned v; in >> v;) out.push_back(v);
    }
    if (out.empty()) out = {1, 2, 3};
    return out;
}

constexpr int kSteps = 17;  // screens a seed draws (curses_screens.cpp)

class WyseCursesTmux : public ost_test::TmuxSession {
protected:
    WyseCursesTmux() : TmuxSession("ost-wycurses") {}

    void SetUp() override {
        TmuxSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (std::system("command -v tic >/dev/null 2>&1") != 0) GTEST_SKIP() << "tic not installed";
        if (!fs::exists(std::string(OST_BIN_DIR) + "/curses_screens")) GTEST_SKIP() << "built without ncurses";
        const std::string tic = "tic -x -o '" + dir_ + "/terminfo' '" + OST_TEST_DATA + "/wy60-ostterm.ti' 2>&1";
        ASSERT_EQ(std::system((tic + " >/dev/null").c_str()), 0) << ost_test::run_command(tic);
        if (const char* d = std::getenv("OST_WYSE_DUMP")) dump_ = d;
    }
    void TearDown() override {
        TmuxSession::TearDown();  // the far end gets its hang-up here
        line_.reset();
    }

    // ostterm in a width x 25 pane, talking to a line whose far end runs `program` (a
    // shell command) under the test entry.
    void start(const std::string& program, int width = 80, const std::string& entry = "wy60-ostterm") {
        line_ = std::make_unique<ost::testing::LineSim>(std::vector<std::string>{
            "--once", "--exec",
            "stty rows 24 cols " + std::to_string(width) + "; export TERMINFO='" + dir_ + "/terminfo' TERM=" +
                entry + " ESCDELAY=200; " + program});
        ASSERT_TRUE(line_->ok());
        std::ofstream(dir_ + "/t.ogo") << "emulate wyse60\r\nlink " << line_->a() << "\r\ntalk\r\n";
        std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\nOSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 "
                                        << OST_BIN_DIR << "/ostterm -n t\nsleep 120\n";
        tmux("-f /dev/null new-session -d -x " + std::to_string(width) + " -y 25 -s t 'sh " + dir_ + "/run.sh'");
    }

    std::string capture(bool escapes, int last_row = kRows - 1) {
        return tmux("capture-pane -p" + std::string(escapes ? " -e" : "") + " -t t -S 0 -E " +
                    std::to_string(last_row));
    }
    std::u32string status_row() {
        Rows rows = ost_test::pane_rows(capture(false, kRows), kRows + 1);
        return rows[kRows];
    }

    // Waits for the record of `step` and for the pane to show it (or to stand still
    // showing something else); returns the record, the pane's rows and what differs.
    void wait_screen(const std::string& record, int step, Record& rec, Rows& ours, std::string& wrong) {
        bool have = false, settled = false;
        std::string last;
        auto still_at = Clock::time_point{};
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!have) {
                have = read_record(record, rec) && rec.step == step;
                if (!have) continue;
            }
            // One capture for both the characters and the attributes.
            const std::string e = capture(true);
            ours = Rows(kRows);
            ost_test::walk(e, [](const std::vector<int>&) {},
                           [&](std::size_t r, char32_t c) { if (r < ours.size()) ours[r].push_back(c); });
            for (auto& r : ours) ost_test::trim_right(r);
            wrong = differences(rec, ours, e);
            if (wrong.empty()) {
                settled = true;
                break;
            }
            if (e != last) {
                last = e;
                still_at = Clock::now();
            } else if (Clock::now() - still_at > std::chrono::milliseconds(2000)) {
                settled = true;  // still, and different
                break;
            }
        }
        ASSERT_TRUE(have) << "no record of step " << step << " in " << record << "\n" << tmux.screen("t");
        ASSERT_TRUE(settled) << "the pane never stood still at step " << step;
    }

    // The differences of one screen, as text (empty: none).
    static std::string differences(const Record& rec, const Rows& ours, const std::string& looks_capture) {
        std::string wrong;
        for (int r = 0; r < kRows; ++r)
            if (ours[r] != rec.text[r])
                wrong += "row " + std::to_string(r + 1) + "\n  ours:  \"" + ost_test::encode_utf8(ours[r]) +
                         "\"\n  curscr: \"" + ost_test::encode_utf8(rec.text[r]) + "\"\n";
        if (!wrong.empty()) return wrong;
        // A plain letter to tell the console's colours apart.
        std::pair<int, int> plain{0, 0};
        for (int r = 0; r < kRows && plain.first == 0; ++r)
            for (std::size_t c = 0; c < rec.text[r].size(); ++c)
                if (rec.text[r][c] != U' ' && rec.attrs[r][c] == 0) {
                    plain = {r + 1, static_cast<int>(c) + 1};
                    break;
                }
        if (plain.first == 0) return "";
        const ost_test::Looks got = ost_test::console_looks(looks_capture, plain, kRows);
        for (int r = 0; r < kRows; ++r)
            for (std::size_t c = 0; c < rec.text[r].size(); ++c) {
                if (rec.text[r][c] == U' ') continue;
                const int want = expected_look(rec.attrs[r][c]);
                const int g = c < got[r].size() ? got[r][c] : ost_test::kUnknown;
                if (g != want && wrong.size() < 2000)
                    wrong += "row " + std::to_string(r + 1) + " column " + std::to_string(c + 1) + " '" +
                             ost_test::encode_utf8(std::u32string(1, rec.text[r][c])) + "': " +
                             ost_test::look_name(g) + ", expected " + ost_test::look_name(want) + "\n";
            }
        return wrong;
    }

    void dump(const std::string& base, const Record& rec, const Rows& ours) {
        if (dump_.empty()) return;
        fs::create_directories(dump_);
        std::ofstream(dump_ + "/" + base + ".ours") << ost_test::show(ours);
        std::ofstream(dump_ + "/" + base + ".curscr") << ost_test::show(rec.text);
    }

    // Every screen of every seed through one talk-mode session (the far end runs the
    // program once per seed), then back to command mode. `setup` runs first at the far end.
    void run_screens(int width, const std::string& entry, const std::vector<unsigned>& list,
                     const std::string& setup = "") {
        // A slow line's costs: ncurses then deletes characters (ESC W) rather than rewrite
        // the rest of a line, and pads with fewer NULs.
        std::string program = "stty 1200; " + setup + "for s in";
        for (unsigned s : list) program += " " + std::to_string(s);
        program += "; do " + std::string(OST_BIN_DIR) + "/curses_screens screens $s '" + dir_ + "/rec.'$s; done";
        start(program, width, entry);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tmux.wait_for("t", "Ostrale talk mode", 10)) << tmux.screen("t");
        for (unsigned seed : list) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " at " + std::to_string(width) +
                         " columns (run it alone with OST_WYSE_SEEDS=" + std::to_string(seed) + ")");
            bool labels_seen = false;
            for (int step = 1; step <= kSteps; ++step) {
                Record rec;
                Rows ours;
                std::string wrong;
                wait_screen(dir_ + "/rec." + std::to_string(seed), step, rec, ours, wrong);
                if (HasFatalFailure()) return;
                dump(std::to_string(width) + "-" + std::to_string(seed) + "-" + std::to_string(step) + "-" + rec.name,
                     rec, ours);
                ASSERT_TRUE(wrong.empty()) << "step " << step << " (" << rec.name << ") differs\n" << wrong << "ours:\n"
                                           << ost_test::show(ours) << "curscr:\n" << ost_test::show(rec.text);
                if (rec.labels_set) {
                    // The terminal's label line is our status line, all but its last column.
                    std::u32string want = ost_test::decode_utf8(rec.labels.substr(0, static_cast<std::size_t>(width - 1)));
                    ost_test::trim_right(want);
                    ost_test::poll_until([&] { return status_row() == want; }, 3);
                    EXPECT_EQ(ost_test::encode_utf8(status_row()), ost_test::encode_utf8(want)) << "step " << step;
                    labels_seen = true;
                }
                tmux("send-keys -t t n");
            }
            EXPECT_TRUE(labels_seen);
        }
        // Leaving talk mode gives the status line back to ostterm: the labels go.
        tmux("send-keys -t t 'C-]'");
        ost_test::poll_until([&] { return status_row() == U"Ostrale command mode"; }, 5);
        EXPECT_EQ(ost_test::encode_utf8(status_row()), "Ostrale command mode");
    }

    // A real program through ostterm (pane "t", under the test entry) and, as reference,
    // in a plain tmux pane ("r", TERM=tmux-256color), given the same keys step by step:
    // after every step the text rows of the two are the same. `command` is run from a
    // folder holding text.txt, a fixed file of numbered lines.
    struct ProgramStep {
        std::string what;
        std::vector<std::string> keys;  // tmux send-keys arguments, one call each
    };
    void compare_with_plain(const std::string& command, const std::vector<ProgramStep>& steps) {
        // Each side has its own copy (vim keeps a swap file beside it).
        for (const char* side : {"/ours", "/ref"}) {
            fs::create_directories(dir_ + side);
            std::ofstream text(dir_ + side + "/text.txt");
            for (int i = 1; i <= 200; ++i) {
                text << "line " << i << ":";
                for (int w = 0; w < 1 + i % 9; ++w) text << " word" << (i * 7 + w * 3) % 101;
                text << "\n";
            }
        }
        const std::string env = "export LESS= LESSHISTFILE=- LESSKEYIN=/dev/null LANG=C LC_ALL=C; ";
        start("cd '" + dir_ + "/ours'; " + env + "exec " + command);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tmux.wait_for("t", "Ostrale talk mode", 10)) << tmux.screen("t");
        std::ofstream(dir_ + "/ref.sh") << "cd '" << dir_ << "/ref'\n" << env << "export TERM=tmux-256color\n"
                                        << command << "\nsleep 120\n";
        tmux("new-session -d -x 80 -y 24 -s r 'sh " + dir_ + "/ref.sh'");
        auto rows = [&](const std::string& pane) {
            return ost_test::pane_rows(tmux("capture-pane -p -t " + pane + " -S 0 -E " + std::to_string(kRows - 1)),
                                       kRows);
        };
        // Waits until both panes are still (and, after keys, show a new screen) and
        // compares them.
        Rows before_ours, before_ref;
        auto settle = [&](const std::string& what) {
            Rows ours, ref, last_ours, last_ref;
            auto still_at = Clock::now();
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
                ours = rows("t");
                ref = rows("r");
                if (ours != last_ours || ref != last_ref) {
                    last_ours = ours;
                    last_ref = ref;
                    still_at = Clock::now();
                    continue;
                }
                const bool empty = ref == Rows(kRows), unchanged = ours == before_ours || ref == before_ref;
                if (!empty && !unchanged && ours == ref && Clock::now() - still_at > std::chrono::milliseconds(150)) break;
                if (!empty && Clock::now() - still_at > std::chrono::milliseconds(3000)) break;
            }
            if (!dump_.empty()) {
                fs::create_directories(dump_);
                std::string base = dump_ + "/" + command.substr(0, command.find(' ')) + "-";
                for (char ch : what) base += ch == ' ' ? '_' : ch;
                std::ofstream(base + ".ours") << ost_test::show(ours);
                std::ofstream(base + ".ref") << ost_test::show(ref);
            }
            std::string wrong;
            for (int r = 0; r < kRows; ++r)
                if (ours[r] != ref[r])
                    wrong += "row " + std::to_string(r + 1) + "\n  ours:      \"" + ost_test::encode_utf8(ours[r]) +
                             "\"\n  reference: \"" + ost_test::encode_utf8(ref[r]) + "\"\n";
            before_ours = ours;
            before_ref = ref;
            EXPECT_TRUE(wrong.empty()) << what << ": rows differ\n" << wrong << "ours:\n" << ost_test::show(ours)
                                       << "reference:\n" << ost_test::show(ref);
            return wrong.empty();
        };
        if (!settle("start")) return;
        // A program whose first screen is up may still be starting (vim reads its startup
        // input a moment longer on a busy machine); keys typed then could go astray.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const ProgramStep& st : steps) {
            for (const auto& k : st.keys)
                for (const char* pane : {"t", "r"}) tmux(std::string("send-keys -t ") + pane + " " + k);
            if (!settle(st.what)) return;
        }
    }

    std::string dump_;
    std::unique_ptr<ost::testing::LineSim> line_;
};

}  // namespace

TEST_F(WyseCursesTmux, ScreensMatchCursesRecord) { run_screens(80, "wy60-ostterm", seeds()); }

// 132 columns: the far end switches the width with the entry's own reset string (ESC ` ;)
// and addresses the cursor with ESC a row R column C.
TEST_F(WyseCursesTmux, WideScreensMatchCursesRecord) {
    run_screens(132, "wy60-w-ostterm", {seeds().front()}, "tput rs2; ");
}

// Each key through keys.wy1, the line and ncurses' keypad: the program names what it read.
TEST_F(WyseCursesTmux, KeysReachTheProgramByName) {
    fs::copy_file(std::string(OST_SOURCE_DIR) + "/share/keys.wy1", dir_ + "/keys.wy1");
    start(std::string(OST_BIN_DIR) + "/curses_screens keys '" + dir_ + "/keys.out'");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tmux.wait_for("t", "keys: q ends", 10)) << tmux.screen("t");
    struct Key {
        const char* tmux;
        std::string name;  // keyname() of what ncurses reads
    };
    std::vector<Key> keys = {{"Up", "KEY_UP"},     {"Down", "KEY_DOWN"}, {"Left", "KEY_LEFT"},
                             {"Right", "KEY_RIGHT"}, {"Home", "KEY_HOME"}, {"BTab", "KEY_BTAB"},
                             {"IC", "KEY_IC"},     {"DC", "KEY_DC"},     {"PPage", "KEY_PPAGE"},
                             {"NPage", "KEY_NPAGE"}};
    for (int i = 1; i <= 12; ++i) keys.push_back({nullptr, "KEY_F(" + std::to_string(i) + ")"});
    auto recorded = [&] {
        std::ifstream in(dir_ + "/keys.out");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string name = keys[i].tmux ? keys[i].tmux : "F" + std::to_string(i - 9);
        tmux("send-keys -t t " + name);
        ASSERT_TRUE(ost_test::poll_until([&] { return recorded().size() > i; }, 5)) << name << " read nothing";
        ASSERT_EQ(recorded()[i], keys[i].name) << name;
    }
}

// less on a fixed file: forward, back, a search, the end and the start.
TEST_F(WyseCursesTmux, LessShowsWhatItShowsOnAPlainTerminal) {
    if (std::system("command -v less >/dev/null 2>&1") != 0) GTEST_SKIP() << "less not installed";
    compare_with_plain("less text.txt", {
        {"forward a page", {"Space"}},
        {"forward a line", {"j", "j"}},
        {"back a page", {"b"}},
        {"search", {"'/line 1[0-9]0:'", "Enter"}},
        {"next match", {"n"}},
        {"end", {"G"}},
        {"back half a page", {"u"}},
        {"start", {"g"}},
    });
}

// vim with a scripted edit: insert and delete characters and lines, open a line above.
TEST_F(WyseCursesTmux, VimEditsAsOnAPlainTerminal) {
    if (std::system("command -v vim >/dev/null 2>&1") != 0) GTEST_SKIP() << "vim not installed";
    // A short wait for the rest of a key sequence, so that Escape ends insert mode at once.
    compare_with_plain("vim -u NONE -N -i NONE --cmd 'set ttimeout ttimeoutlen=20' text.txt", {
        {"insert characters on line 5", {"5G", "i", "'new text '", "Escape"}},
        {"delete characters", {"3x"}},
        {"delete a line", {"dd"}},
        {"delete lines", {"j", "3dd"}},
        {"open a line above", {"O", "'opened above'", "Escape"}},
        {"insert a line below", {"o", "'opened below'", "Escape"}},
        {"page down", {"C-f"}},
        {"delete at the bottom", {"L", "dd"}},
        {"page up", {"C-b"}},
        {"join lines", {"J"}},
    });
}
