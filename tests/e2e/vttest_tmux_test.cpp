// vttest as the far end: the same vttest screens shown by ostterm in talk mode as a VT100
// and by tmux directly, compared character by character.
//
// Three tmux panes run side by side: ostterm (132 x 25: 24 emulated rows and the status
// line) linked to a linesim line whose far end runs vttest, and two plain vttest runs,
// one in an 80 x 24 window and one in a 132 x 24 window (tmux does not resize a window on
// DECCOLM, so each column mode has its own reference). Every step sends the same keys to
// all three, waits until each pane is still and shows the step's text, and compares our
// 24 rows with the reference of the step's width.
//
// tmux is not a perfect VT100 and our console is not one either; kGraphics and
// differences() below list every place where the two are expected to differ, each with
// the reason. On the rendition screens the attributes are compared too, as our console
// shows them: bold as dim, reverse as reverse, underline and blink not at all.
// OST_VTTEST_DUMP=<folder> writes every captured screen there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/pane_capture.h"
#include "../common/tmux.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ost_test::Rows;

constexpr int kRows = 24;

// ---- text ------------------------------------------------------------------------------

using ost_test::contains;
using ost_test::decode_utf8;
using ost_test::encode_utf8;
using ost_test::show;
using ost_test::trim_right;

// ---- what is expected to differ --------------------------------------------------------

// DEC special graphics, 0x5F..0x7E: what a VT100 shows and what our console draws. The
// console's line-drawing set is the PC one, so the glyphs it lacks are drawn as the
// nearest one it has.
struct Glyph {
    char dec;
    char32_t vt100;
    char32_t ours;
    const char* why;  // nullptr: the same glyph
};
constexpr Glyph kGraphics[] = {
    {'_', U' ', U'\u25BA', "blank cell: we draw the right-arrow glyph (code 68)"},
    {'`', U'\u25C6', U' ', "diamond: the console has none, we draw a space (code 66)"},
    {'a', U'\u2592', U'\u2591', "checkerboard: the console's light shade (code 51)"},
    {'b', U'\u2409', U'\u25BA', "HT symbol: the console has none, right arrow (code 68)"},
    {'c', U'\u240C', U'\u266B', "FF symbol: the console has none, code 163"},
    {'d', U'\u240D', U'\u25C4', "CR symbol: the console has none, left arrow (code 67)"},
    {'e', U'\u240A', U'\u03B5', "LF symbol: the console has none, code 164"},
    {'f', U'\u00B0', U'\u00B0', nullptr},
    {'g', U'\u00B1', U'\u00B1', nullptr},
    {'h', U'\u2424', U'\u2195', "NL symbol: the console has none, code 165"},
    {'i', U'\u240B', U'\u2642', "VT symbol: the console has none, code 166"},
    {'j', U'\u2518', U'\u2518', nullptr},
    {'k', U'\u2510', U'\u2510', nullptr},
    {'l', U'\u250C', U'\u250C', nullptr},
    {'m', U'\u2514', U'\u2514', nullptr},
    {'n', U'\u253C', U'\u253C', nullptr},
    {'o', U'\u23BA', U'\u2500', "scan line 1: the console has one horizontal line (code 46)"},
    {'p', U'\u23BB', U'\u2500', "scan line 3: the console has one horizontal line (code 46)"},
    {'q', U'\u2500', U'\u2500', nullptr},
    {'r', U'\u23BC', U'\u2500', "scan line 7: the console has one horizontal line (code 46)"},
    {'s', U'\u23BD', U'\u2500', "scan line 9: the console has one horizontal line (code 46)"},
    {'t', U'\u251C', U'\u251C', nullptr},
    {'u', U'\u2524', U'\u2524', nullptr},
    {'v', U'\u2534', U'\u2534', nullptr},
    {'w', U'\u252C', U'\u252C', nullptr},
    {'x', U'\u2502', U'\u2502', nullptr},
    {'y', U'\u2264', U'\u2264', nullptr},
    {'z', U'\u2265', U'\u2265', nullptr},
    {'{', U'\u03C0', U'\u03C0', nullptr},
    {'|', U'\u2260', U'\u256A', "not-equal: the console has none, code 170"},
    {'}', U'\u00A3', U'\u00A3', nullptr},
    {'~', U'\u00B7', U' ', "centred dot: the console has none, we draw a space (code 66)"},
};

char32_t our_graphic(char32_t c) {
    return c >= 0x5F && c <= 0x7E ? kGraphics[c - 0x5F].ours : c;
}

// Rows of a screen where our result is not tmux's. `expect` gives our row (1-based row,
// screen width); when it is empty, DEC graphics are expected in place of the reference's
// letters 0x5F..0x7E, and "#" is expected as the pound sign when `pound` is set.
struct Difference {
    const char* screen;
    int first, last;
    std::function<std::u32string(int row, int width)> expect;
    bool graphics = false;
    bool pound = false;
    const char* why;
};

// vttest's autowrap screen: letter I.. at the left margin and i.. at the right one.
std::u32string margins(int row, int width) {
    std::u32string s(static_cast<std::size_t>(width), U' ');
    s.front() = static_cast<char32_t>(U'I' + row - 3);
    s.back() = static_cast<char32_t>(U'i' + row - 3);
    return s;
}

std::u32string text(const char* t) { return decode_utf8(t); }

// vttest's insert-mode line as a terminal without insert mode leaves it: A***...***A.
std::u32string star_line(int, int width) {
    return U"A" + std::u32string(static_cast<std::size_t>(width - 2), U'*') + U"A";
}

// The sides of vttest's double-size frame, whose right side is reached with tabs.
std::u32string frame_side(int, int) { return U"\u2502" + std::u32string(38, U' ') + U"\u2502"; }
std::u32string frame_text(int, int) { return text("\u2502 * The mad programmer strikes again * \u2502"); }

const std::vector<Difference>& differences() {
    static const std::vector<Difference> table = {
        {"autowrap 80", 3, 20, margins, false, false,
         "tmux: a backspace after the last column goes to the last column, not the one "
         "before, so the right-margin letters wrap; a VT100 keeps them in the margin"},
        {"autowrap 132", 3, 20, margins, false, false, "as autowrap 80"},
        {"tab stops", 1, 1, [](int, int) { return std::u32string(79, U' ') + U"*"; }, false, false,
         "ours by choice: TBC 2 clears every tab stop (vttest expects a VT100 to ignore it), so "
         "each TAB goes to the last column"},
        {"origin mode relative", 2, 2, [](int, int) { return std::u32string(); }, false, false,
         "tmux homes the cursor to the screen's top on DECSTBM even in origin mode"},
        {"origin mode relative", 23, 23,
         [](int, int) { return text("This line should be the one above the bottom of the screen. Push <RETURN>"); },
         false, false, "as row 2"},
        {"origin mode relative", 24, 24,
         [](int, int) { return text("Origin mode test. This line should be at the bottom of the screen."); },
         false, false, "as row 2"},
        {"insert mode 80", 1, 1, star_line, false, false,
         "ours by choice: mode 4 (insert, a VT102 feature) is only stored, so the final A overwrites "
         "the B instead of pushing it right"},
        {"insert mode 132", 1, 1, star_line, false, false, "as insert mode 80"},
        {"delete character 80", 1, 1, [](int, int) { return text("AA"); }, false, false,
         "follows from insert mode: the line being shortened is A***...***A"},
        {"delete character 132", 1, 1, [](int, int) { return text("AA"); }, false, false,
         "as delete character 80"},
        {"double size frame", 10, 11, frame_side, false, false,
         "tmux has no double-width lines, so its tabs run on to column 41; a double-width "
         "line ends at column 40, where a VT100 and we stop"},
        {"double size frame", 12, 13, frame_text, false, false, "as rows 10 and 11"},
        {"half a frame", 22, 23, frame_side, false, false, "as the double size frame"},
        {"half a frame", 24, 24, frame_text, false, false, "as the double size frame"},
        {"character sets", 8, 8, nullptr, false, true,
         "tmux has no United Kingdom set; a VT100 and we show # as the pound sign"},
        {"character sets", 21, 22, nullptr, true, false,
         "tmux shows the alternate ROM graphics set as ASCII; we draw it as DEC "
         "special graphics, as xterm does"},
        {"device attributes", 3, 4,
         [](int row, int) {
             return row == 3 ? text("Report is: <27> [ ? 1 ; 0 c  -- means No options (vanilla VT100)")
                             : std::u32string();
         },
         false, false, "ours by choice: DA answers ESC [ ? 1 ; 0 c (no options); tmux claims AVO"},
        {"status report", 8, 8,
         [](int, int) { return text("Report is: <27> [ 5 ; 1 R  -- OK"); }, false, false,
         "tmux reports the position ignoring origin mode; a VT100 and we report "
         "it relative to the margins"},
    };
    return table;
}

// The reference as our console should show it: tmux's captured rows (with -e, so that
// cells in the DEC graphics set come between SO and SI) with the graphics drawn as ours.
Rows reference_rows(const std::string& captured) {
    Rows rows(1);
    bool graphics = false;
    const std::u32string s = decode_utf8(captured);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c == 0x1B) {  // an SGR or other control sequence: skip to its final byte
            if (i + 1 < s.size() && s[i + 1] == U'[') {
                i += 2;
                while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
            } else {
                ++i;
            }
        } else if (c == 0x0E) {
            graphics = true;
        } else if (c == 0x0F) {
            graphics = false;
        } else if (c == U'\n') {
            rows.emplace_back();
        } else {
            rows.back().push_back(graphics ? our_graphic(c) : c);
        }
    }
    rows.resize(kRows);
    for (auto& r : rows) trim_right(r);
    return rows;
}

Rows our_rows(const std::string& captured) { return ost_test::pane_rows(captured, kRows); }

// ---- attributes -------------------------------------------------------------------------

using ost_test::kDim;
using ost_test::kPlain;
using ost_test::kReverse;
using ost_test::kUnknown;
using ost_test::look_name;
using ost_test::Looks;
using ost_test::walk;

// The looks tmux records for vttest's own SGR.
Looks reference_looks(const std::string& captured) {
    Looks looks(kRows);
    bool bold = false, reverse = false;
    walk(captured,
         [&](const std::vector<int>& ps) {
             for (int p : ps) {
                 if (p == 0) bold = reverse = false;
                 else if (p == 1 || p == 2) bold = true;
                 else if (p == 22) bold = false;
                 else if (p == 7) reverse = true;
                 else if (p == 27) reverse = false;
             }
         },
         [&](std::size_t row, char32_t) {
             if (row < looks.size()) looks[row].push_back((bold ? kDim : 0) | (reverse ? kReverse : 0));
         });
    return looks;
}

Looks our_looks(const std::string& captured, std::pair<int, int> plain) {
    return ost_test::console_looks(captured, plain, kRows);
}

// Applies the table of differences for one screen to the reference.
Rows expected_rows(const std::string& screen, Rows ref, int width) {
    for (const Difference& d : differences()) {
        if (screen != d.screen) continue;
        for (int r = d.first; r <= d.last && r <= kRows; ++r) {
            std::u32string& row = ref[static_cast<std::size_t>(r - 1)];
            if (d.expect) row = d.expect(r, width);
            for (char32_t& c : row) {
                if (d.graphics) c = our_graphic(c);
                if (d.pound && c == U'#') c = U'\u00A3';
            }
            trim_right(row);
        }
    }
    return ref;
}

// ---- the fixture -----------------------------------------------------------------------

struct Step {
    std::string screen;             // name in messages and in the differences table
    std::vector<std::string> keys;  // tmux send-keys arguments, one call each
    std::string until;              // text the finished screen shows
    int width = 80;                 // column mode of the screen: which reference
    bool compare = true;            // false: a step that only moves through a menu
    bool ours_only = false;         // keys to ostterm alone; only its screen is checked
    std::pair<int, int> plain{0, 0};  // a cell of plain text: compare attributes too
    // With ours_only: our screen as it must be (rows 1..24), for what tmux cannot show.
    std::function<std::u32string(int row)> golden = nullptr;
};

class VttestTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ost_test::tmux_available()) GTEST_SKIP() << "tmux not installed";
        if (std::system("command -v vttest >/dev/null 2>&1") != 0) GTEST_SKIP() << "vttest not installed";
        char tmpl[] = "/tmp/ost-vttest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (const char* d = std::getenv("OST_VTTEST_DUMP")) dump_ = d;
        tmux.start("ost-vttest");
        ost::settings_record rec;
        ost::settings_new(rec);
        rec.change_key = '|';
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    void TearDown() override {
        tmux.stop();  // the panes' programs get their hang-up here
        line_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // vttest under ostterm (pane "o") and directly under tmux at both widths ("r80", "r132").
    void start(const std::vector<std::string>& setup = {}) {
        line_ = std::make_unique<ost::testing::LineSim>(std::vector<std::string>{
            "--once", "--exec", "stty rows 24 cols 80; TERM=vt100 exec vttest"});
        ASSERT_TRUE(line_->ok());
        {
            std::ofstream go(dir_ + "/t.ogo");
            go << "emulate vt100\r\nlink " << line_->a() << "\r\n";
            for (const auto& l : setup) go << l << "\r\n";
            go << "talk\r\n";
        }
        std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n"
                                        << "OSTRALE=" << dir_ << " LANG=C.UTF-8 LC_ALL=C.UTF-8 "
                                        << OST_BIN_DIR << "/ostterm -n t\n"
                                        << "echo exit-status=$?\n"
                                        << "sleep 120\n";
        tmux("-f /dev/null new-session -d -x 132 -y 25 -s o 'sh " + dir_ + "/run.sh'");
        for (int w : {80, 132})
            tmux("new-session -d -x " + std::to_string(w) + " -y 24 -s r" + std::to_string(w) +
                 " 'TERM=vt100 LANG=C.UTF-8 vttest; sleep 120'");
        const Step menu{"main menu", {}, "Enter choice number (0 - 12)", 80, true};
        run(menu);
    }

    std::string capture(const std::string& pane, bool escapes) {
        return tmux("capture-pane -p" + std::string(escapes ? " -e" : "") + " -t " + pane +
                    " -S 0 -E " + std::to_string(kRows - 1));
    }

    // Sends the step's keys to every pane, waits for the screen and compares it.
    void run(const Step& step) {
        SCOPED_TRACE(step.screen);
        const std::string ref_pane = step.width == 132 ? "r132" : "r80";
        const std::string other_pane = step.width == 132 ? "r80" : "r132";
        // A new screen differs from the one before the keys: this tells it from the old.
        const std::string before_ours = capture("o", false), before_ref = capture(ref_pane, true);
        for (const auto& k : step.keys)
            for (const char* pane : {"o", "r80", "r132"})
                if (!step.ours_only || pane == std::string("o")) tmux("send-keys -t " + std::string(pane) + " " + k);
        Rows ours, ref, expected;
        std::string last_ours, last_ref, last_other;
        bool settled = false;
        auto still_at = Clock::time_point{};  // when the screens first stood still, differing
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            const std::string o = capture("o", false), r = capture(ref_pane, true),
                              x = capture(other_pane, false);
            const bool still = o == last_ours && r == last_ref && x == last_other;
            last_ours = o;
            last_ref = r;
            last_other = x;
            ours = our_rows(o);
            ref = reference_rows(r);
            expected = expected_rows(step.screen, ref, step.width);
            if (step.ours_only) {
                if (still && o != before_ours && contains(ours, step.until)) {
                    settled = true;
                    break;
                }
                continue;
            }
            if (!still || (!step.keys.empty() && (o == before_ours || r == before_ref)) ||
                !contains(ours, step.until) || !contains(ref, step.until))
                continue;
            // All three still and showing the screen. Once ours matches (or has had a
            // moment to catch up), the step is done.
            if (ours == expected) {
                settled = true;
                break;
            }
            if (still_at == Clock::time_point{}) still_at = Clock::now();
            if (Clock::now() - still_at > std::chrono::milliseconds(3000)) {
                settled = true;
                break;
            }
        }
        if (!dump_.empty()) {
            static int serial = 0;
            std::string base = dump_ + "/" + std::to_string(++serial) + "-";
            for (char ch : step.screen) base += ch == ' ' ? '_' : ch;
            std::ofstream(base + ".ours") << show(ours);
            std::ofstream(base + ".ref") << show(ref);
        }
        ASSERT_TRUE(settled) << "the screen never settled showing \"" << step.until << "\"\nours:\n"
                             << show(ours) << "reference:\n" << show(ref);
        if (step.ours_only && step.golden) {
            Rows want(kRows);
            for (int r = 1; r <= kRows; ++r) {
                want[r - 1] = step.golden(r);
                trim_right(want[r - 1]);
            }
            compare_rows(step, ours, want);
        }
        if (!step.compare || step.ours_only) return;
        compare_rows(step, ours, expected);
        if (step.plain.first > 0) compare_looks(step, ref_pane, ref);
    }

    void compare_rows(const Step& step, const Rows& ours, const Rows& expected) {
        std::string wrong;
        for (int r = 0; r < kRows; ++r)
            if (ours[r] != expected[r])
                wrong += "row " + std::to_string(r + 1) + "\n  ours:     \"" + encode_utf8(ours[r]) +
                         "\"\n  expected: \"" + encode_utf8(expected[r]) + "\"\n";
        EXPECT_TRUE(wrong.empty()) << step.screen << ": rows differ\n" << wrong << "ours:\n"
                                   << show(ours) << "expected:\n" << show(expected);
    }

    // Every character vttest drew with an attribute must show it as our console can.
    void compare_looks(const Step& step, const std::string& ref_pane, const Rows& ref_text) {
        const Looks want = reference_looks(capture(ref_pane, true));
        const Looks got = our_looks(capture("o", true), step.plain);
        std::string wrong;
        int checked = 0;
        for (std::size_t r = 0; r < ref_text.size(); ++r) {
            for (std::size_t c = 0; c < ref_text[r].size(); ++c) {
                if (ref_text[r][c] == U' ') continue;
                const int w = c < want[r].size() ? want[r][c] : kPlain;
                const int g = c < got[r].size() ? got[r][c] : kUnknown;
                ++checked;
                if (w != g && wrong.size() < 2000)
                    wrong += "row " + std::to_string(r + 1) + " column " + std::to_string(c + 1) + " '" +
                             encode_utf8(std::u32string(1, ref_text[r][c])) + "': " + look_name(g) +
                             ", expected " + look_name(w) + "\n";
            }
        }
        EXPECT_GT(checked, 0);
        EXPECT_TRUE(wrong.empty()) << step.screen << ": attributes differ\n" << wrong;
    }

    void run(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            run(s);
            if (HasFatalFailure()) return;
        }
    }

    ost_test::TmuxServer tmux;
    std::string dir_;
    std::string dump_;
    std::unique_ptr<ost::testing::LineSim> line_;
};

const std::string kEnter = "Enter";

}  // namespace

TEST_F(VttestTmux, CursorMovements) {
    start();
    if (HasFatalFailure()) return;
    run({
        {"box 80", {"1", kEnter}, "free position around it", 80},
        {"box 132", {kEnter}, "free position around it", 132},
        {"autowrap 80", {kEnter}, "Test of autowrap", 80},
        {"autowrap 132", {kEnter}, "Test of autowrap", 132},
        {"controls inside sequences", {kEnter}, "four identical lines", 80},
        {"leading zeros", {kEnter}, "This is a correct sentence", 80},
        {"back at the menu", {kEnter}, "Enter choice number (0 - 12)", 80},
    });
}

TEST_F(VttestTmux, ScreenFeatures) {
    start();
    if (HasFatalFailure()) return;
    run({
        {"wrap around", {"2", kEnter}, "Test of WRAP AROUND mode setting", 80},
        {"tab stops", {kEnter}, "Test of TAB setting/resetting", 80},
        {"132 columns light", {kEnter}, "This is 132 column mode, light background", 132},
        {"80 columns light", {kEnter}, "This is 80 column mode, light background", 80},
        {"132 columns dark", {kEnter}, "This is 132 column mode, dark background", 132},
        {"80 columns dark", {kEnter}, "This is 80 column mode, dark background", 80},
        {"soft scroll in a region", {kEnter}, "Soft scroll down region [12..13] size 2 Line 29", 80},
        {"soft scroll of the screen", {kEnter}, "Soft scroll down region [1..24] size 24 Line 7", 80},
        {"jump scroll in a region", {kEnter}, "Jump scroll down region [12..13] size 2 Line 29", 80},
        {"jump scroll of the screen", {kEnter}, "Jump scroll down region [1..24] size 24 Line 7", 80},
        {"origin mode relative", {kEnter}, "the one above the bottom of the screen", 80},
        {"origin mode absolute", {kEnter}, "This line should be at the top of the screen", 80},
        {"rendition on dark", {kEnter}, "Dark background. Push <RETURN>", 80, true, false, {4, 1}},
        {"rendition on light", {kEnter}, "Light background. Push <RETURN>", 80, true, false, {4, 1}},
        {"save and restore cursor", {kEnter}, "SAVE/RESTORE CURSOR feature", 80, true, false, {10, 1}},
        {"back at the menu", {kEnter}, "Enter choice number (0 - 12)", 80},
    });
}

TEST_F(VttestTmux, CharacterSets) {
    start();
    if (HasFatalFailure()) return;
    run({
        {"character sets", {"3", kEnter}, "These are the installed character sets", 80},
        {"back at the menu", {kEnter}, "Enter choice number (0 - 12)", 80},
    });
}

// The replies travel as keys through talk mode to the far end, and vttest shows what came
// back. The answerback has its own step on our side only: tmux has none, and vttest then
// waits for a typed line instead. Request Terminal Parameters (7) is left out: the VT100
// emulation does not answer it, and vttest waits for the answer without a time limit.
TEST_F(VttestTmux, TerminalReports) {
    start({"emset answerback \"ostrale-ab\""});
    if (HasFatalFailure()) return;
    run({
        {"reports menu", {"6", kEnter}, "Menu 6: Terminal Reports/Responses", 80},
        {"new line mode set", {"2", kEnter}, "NewLine mode set. Push the RETURN key", 80},
        {"new line mode reset", {kEnter}, "NewLine mode reset. Push the RETURN key", 80},
        {"new line mode done", {kEnter}, "Push <RETURN>", 80},
        {"reports menu", {kEnter}, "Enter choice number (0 - 7)", 80},
        {"status report", {"3", kEnter}, "Push <RETURN>", 80},
        {"reports menu", {kEnter}, "Enter choice number (0 - 7)", 80},
        {"device attributes", {"4", kEnter}, "Push <RETURN>", 80},
        {"reports menu", {kEnter}, "Enter choice number (0 - 7)", 80},
        {"answerback", {"1", kEnter}, " o s t r a l e - a b", 80, false, true},
        {"reports menu", {kEnter}, "Enter choice number (0 - 7)", 80, false, true},
        {"main menu", {"0", kEnter}, "Enter choice number (0 - 12)", 80},
    });
}

// VT102 insert and delete of characters and lines, at both widths. The emulation is a
// VT100: insert mode is the one feature it leaves out (see the differences table).
TEST_F(VttestTmux, InsertAndDelete) {
    start();
    if (HasFatalFailure()) return;
    std::vector<Step> steps = {{"accordion 80", {"8", kEnter}, "Screen accordion test", 80}};
    for (int w : {80, 132}) {
        const std::string n = " " + std::to_string(w);
        if (w == 132) steps.push_back({"accordion" + n, {kEnter}, "Screen accordion test", w});
        steps.push_back({"top and bottom lines" + n, {kEnter}, "Top line: A's, bottom line: X's", w});
        steps.push_back({"insert mode" + n, {kEnter}, "Test of 'Insert Mode'", w});
        steps.push_back({"delete character" + n, {kEnter}, "Test of 'Delete Character'", w});
        steps.push_back({"delete character staircase" + n, {kEnter}, "The right column should be staggered", w});
        steps.push_back({"insert character staircase" + n, {kEnter}, "The right column should be staggered", w});
        steps.push_back({"insert character" + n, {kEnter}, "the ANSI 'Insert Character' function", w});
    }
    steps.push_back({"back at the menu", {kEnter}, "Enter choice number (0 - 12)", 80});
    run(steps);
}

// tmux has no VT52 mode, so these screens are checked against what vttest draws on a
// VT52: a box of *'s lined with !'s, both character sets, and the identify reply.
TEST_F(VttestTmux, Vt52Mode) {
    start();
    if (HasFatalFailure()) return;
    auto box = [](int row) {
        std::u32string s(9, U' ');
        if (row == 1 || row == 24) return s + std::u32string(61, U'*');
        std::u32string inner(57, U' ');
        const char* lines[] = {"The screen should be cleared, and have a centered",
                               "rectangle of \"*\"s with \"!\"s on the inside to the",
                               "left and right. Only this, and nothing more.", "Push <RETURN>"};
        if (row >= 10 && row <= 13) {
            const std::u32string t = text(lines[row - 10]);
            inner.replace(4, t.size(), t);
        }
        return s + U"*!" + inner + U"!*";
    };
    auto charsets = [](int row) -> std::u32string {
        std::u32string graphics = U"               PQRSTUVWXYZ[\\]^";
        for (char c = '_'; c <= '~'; ++c) graphics.push_back(our_graphic(static_cast<char32_t>(c)));
        switch (row) {
        case 1: return text("This is the normal character set:");
        case 3:
        case 8: return text("                !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNO");
        case 4: return text("               PQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~");
        case 6: return text("This is the special graphics character set:");
        case 9: return graphics;
        case 12: return text("Push <RETURN>");
        default: return U"";
        }
    };
    auto identify = [](int row) -> std::u32string {
        switch (row) {
        case 1: return text("Test of terminal response to IDENTIFY command");
        case 3: return text("Response was  <27> / Z   -- OK (means VT100 emulating VT52)");
        case 5: return text("Push <RETURN>");
        default: return U"";
        }
    };
    run({
        {"vt52 box", {"7", kEnter}, "nothing more", 80, true, true, {}, box},
        {"vt52 character sets", {kEnter}, "special graphics character set", 80, true, true, {}, charsets},
        {"vt52 identify", {kEnter}, "Response was", 80, true, true, {}, identify},
        {"back at the menu", {kEnter}, "Enter choice number (0 - 12)", 80, true, true},
    });
}

// Double-size lines. Neither tmux nor our console draws characters twice as wide; what
// counts is that a double-width line holds half as many columns.
TEST_F(VttestTmux, DoubleSizedLines) {
    start();
    if (HasFatalFailure()) return;
    run({
        {"single width 80", {"4", kEnter}, "This is not a double-width line", 80},
        {"double width 80", {kEnter}, "This **is** a double-width line", 80},
        {"single width 132", {kEnter}, "This is not a double-width line", 132},
        {"double width 132", {kEnter}, "This **is** a double-width line", 132},
        {"double size frame", {kEnter}, "Another test pattern", 80},
        {"half a frame", {kEnter}, "Exactly half of the box should remain", 80},
        {"back at the menu", {kEnter}, "Enter choice number (0 - 12)", 80},
    });
}
