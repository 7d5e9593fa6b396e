// The Wyse 60 receiver against the terminal's terminfo descriptions (wy60, wy60-w,
// wy60-25; wy50 for its line-drawing map): every string capability is fed on a screen of
// known text. Those that draw nothing leave every cell, the cursor and the parser as they
// were; the motion and editing capabilities do what terminfo says. Where this receiver
// differs on purpose, the difference table names the capability and the reason.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "recorder.h"
#include "terminfo_caps.h"

namespace ost::test {
namespace {

// Vectors of screen lines hold kRows + 1 strings so that an index equals the 1-based row; index 0
// belongs to no row.
constexpr int kRows = 24;

// Column c of row r holds letter (7r + c) mod 26: row 5, column 10 gives 45 mod 26 = 19, a 't'. No
// two of the 24 rows are alike, so a row shifted by one line shows up. Only 79 columns are filled,
// which keeps the text off the last column, where a wrap or scroll could start.
std::string known_row(int r) {
    std::string s;
    for (int c = 1; c <= 79; ++c) s.push_back(static_cast<char>('a' + (r * 7 + c) % 26));
    return s;
}

// ESC = takes each coordinate as one byte offset by 31, so (5, 10) becomes '$' and ')'.
std::string at(int r, int c) { return std::string("\033=") + char(r + 31) + char(c + 31); }

// The emulator is constructed on rec, so rec must be declared first: members are built in this
// order and destroyed in reverse.
struct Screen {
    Recorder rec;
    std::unique_ptr<Emulator> e;
    Screen() : e(std::make_unique<Emulator>(rec)) {
        e->choose(Emul::Wyse60);
        std::string fill;
        // Each row is addressed on its own, so the fill does not depend on line feeds or
        // scrolling. The closing move to (5, 10) is the start that the expected cursors assume.
        for (int r = 1; r <= kRows; ++r) fill += at(r, 1) + known_row(r);
        feed(fill + at(5, 10));
        // Anything sent during the setup would otherwise count in the tests that expect no keys.
        rec.keys.clear();
    }
    void feed(const std::string& s) {
        e->receiveblock(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out(kRows + 1);
        for (int r = 1; r <= kRows; ++r) out[r] = model_line(*e, r);
        return out;
    }
};

std::vector<std::string> known_lines() {
    std::vector<std::string> out(kRows + 1);
    for (int r = 1; r <= kRows; ++r) out[r] = known_row(r);
    return out;
}

// Capabilities this receiver treats differently on purpose, and why.
const std::map<std::string, std::string> kDifferences = {
    {"ll", "home then cursor up: cursor up does nothing on row 1, so the cursor stays home"},
    {"acsc", "a character map, not a string for the terminal; line drawing comes through ESC H STX"},
    {"smacs", "ESC c E selects no character set here: line drawing comes through ESC H STX"},
    {"tsl", "opens a status-line message that fsl closes: fed as tsl, text, fsl"},
};

// The label must start with the capability name, ended by a space or the end of the string: "sgr
// 0" looks up "sgr". An entry in the difference table only adds its reason to the failure message;
// the same checks run either way.
void expect_screen(const Screen& s, const std::vector<std::string>& want, int row, int col, const std::string& what) {
    const auto d = kDifferences.find(what.substr(0, what.find(' ')));
    SCOPED_TRACE(what + (d != kDifferences.end() ? " (differs on purpose: " + d->second + ")" : ""));
    // Model and console are both held against the wanted text, so a change stored but not drawn,
    // or drawn but not stored, fails.
    for (int r = 1; r <= kRows; ++r) {
        EXPECT_EQ(model_line(*s.e, r), want[r]) << "row " << r;
        EXPECT_EQ(s.rec.line(r), want[r]) << "console row " << r;
    }
    EXPECT_EQ(s.e->model().row, row);
    if (col) { EXPECT_EQ(s.e->model().col, col); }
    // A parser still waiting for bytes may leave every cell right and then swallow the next text,
    // so its state is checked separately.
    EXPECT_EQ(s.e->wyse_state(), WState::Ground);
    EXPECT_EQ(s.rec.crow, s.e->model().row);
    EXPECT_EQ(s.rec.ccol, s.e->model().col);
}

// The cells function edits the known lines into the expected ones. It must leave kRows + 1
// entries, because expect_screen reads up to index kRows; il1 and dl1 therefore pair an insert or
// erase with a pop or push at the end.
struct Motion {
    const char* cap;
    int row, col;  // expected cursor from row 5, column 10 (col 0: not checked)
    std::function<void(std::vector<std::string>&)> cells;
};

std::vector<Motion> motions() {
    auto none = [](std::vector<std::string>&) {};
    // String index 9 is column 10: dch1 removes that one character and el keeps the nine before
    // it. With tab stops at 9 and 17, cbt goes from column 10 to 9 and ht to 17.
    return {
        {"home", 1, 1, none},
        {"cr", 5, 1, none},
        {"fsl", 5, 1, none},
        {"cub1", 5, 9, none},
        {"cuf1", 5, 11, none},
        {"cuu1", 4, 10, none},
        {"cud1", 6, 10, none},
        {"ind", 6, 10, none},
        {"nel", 6, 1, none},
        {"ri", 4, 10, none},
        {"cbt", 5, 9, none},
        {"ht", 5, 17, none},
        {"il1", 5, 0, [](auto& l) { l.insert(l.begin() + 5, ""); l.pop_back(); }},
        {"dl1", 5, 0, [](auto& l) { l.erase(l.begin() + 5); l.push_back(""); }},
        {"dch1", 5, 10, [](auto& l) { l[5].erase(9, 1); }},
        {"el", 5, 10, [](auto& l) { l[5].resize(9); }},
        {"ed", 5, 10, [](auto& l) { l[5].resize(9); for (int r = 6; r <= kRows; ++r) l[r].clear(); }},
        {"clear", 1, 1, [](auto& l) { for (auto& s : l) s.clear(); }},
        {"ll", 1, 1, none},  // see kDifferences
    };
}

// Their raw values still contain parameter codes, so the plain loop leaves them out; they are
// expanded with real arguments further down.
const std::set<std::string> kWithParameters = {"cup", "pfx", "pfloc", "pln", "sgr"};

class WyseTerminfo : public testing::TestWithParam<const char*> {};

TEST_P(WyseTerminfo, CapabilitiesThatDrawNothingChangeNothing) {
    if (!terminfo_load(GetParam())) GTEST_SKIP() << "no terminfo entry " << GetParam() << " (ncurses-term)";
    std::set<std::string> moving;
    // Built from the motion table, so a capability added there leaves the draws-nothing loop by
    // itself.
    for (const auto& m : motions()) moving.insert(m.cap);
    int fed = 0;
    for (const auto& [name, value] : terminfo_strings()) {
        if (name[0] == 'k') continue;  // what the keyboard sends, never sent to the terminal
        if (moving.count(name) || kWithParameters.count(name) || name == "acsc") continue;
        // A fresh screen for each capability keeps a mode switched on by one, such as insert mode,
        // from affecting the next.
        Screen s;
        std::string in = value;
        if (name == "tsl") in += "status text" + terminfo_expand("fsl");
        s.feed(in);
        expect_screen(s, known_lines(), 5, 10, name + " = " + value);
        ++fed;
    }
    // Guards against passing because the database gave almost nothing to feed.
    EXPECT_GT(fed, 30);
    // Parameterised strings that draw nothing.
    const std::vector<std::pair<std::string, std::string>> param = {
        {"pfx", terminfo_expand_text("pfx", 1, "echo hi\r")},
        {"pfloc", terminfo_expand_text("pfloc", 2, "ls")},
        {"sgr 0", terminfo_expand_sgr({0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"sgr all", terminfo_expand_sgr({1, 1, 1, 1, 1, 1, 1, 1, 1})},
    };
    for (const auto& [what, in] : param) {
        // An absent capability expands to nothing and would pass without testing anything.
        ASSERT_FALSE(in.empty()) << what;
        Screen s;
        s.feed(in);
        expect_screen(s, known_lines(), 5, 10, what);
        // The texts given to pfx and pfloc must not go out as if they had been typed.
        EXPECT_EQ(s.rec.keys, "") << what;
    }
}

TEST_P(WyseTerminfo, MotionAndEditingDoWhatTerminfoSays) {
    if (!terminfo_load(GetParam())) GTEST_SKIP() << "no terminfo entry " << GetParam() << " (ncurses-term)";
    for (const auto& m : motions()) {
        const std::string in = terminfo_expand(m.cap);
        ASSERT_FALSE(in.empty()) << m.cap;
        Screen s;
        s.feed(in);
        auto want = known_lines();
        m.cells(want);
        expect_screen(s, want, m.row, m.col, m.cap);
    }
    {  // cup takes 0-based row and column
        Screen s;
        s.feed(terminfo_expand("cup", 2, 6));
        expect_screen(s, known_lines(), 3, 7, "cup");
        // The 0-based pair 23, 79 becomes row 24, column 80; reaching the last cell by address
        // must not scroll.
        s.feed(terminfo_expand("cup", 23, 79));
        expect_screen(s, known_lines(), 24, 80, "cup to the last cell");
    }
    {  // insert a character in insert mode
        Screen s;
        s.feed(terminfo_expand("smir") + "Z" + terminfo_expand("rmir") + "Y");
        auto want = known_lines();
        // Z goes in at column 10 and pushes the old character to column 11, where Y then
        // overwrites it. The rest resumes at index 10, the old column 11, and the cursor ends at
        // 12.
        want[5] = want[5].substr(0, 9) + "ZY" + want[5].substr(10);
        expect_screen(s, want, 5, 12, "smir Z rmir Y");
    }
    {  // tab stops: clear them all, set one at the cursor, tab to it
        Screen s;
        // If tbc left the default stops, ht from column 1 would halt at 9 instead of 10.
        s.feed(terminfo_expand("tbc") + terminfo_expand("hts") + terminfo_expand("cr") + terminfo_expand("ht"));
        expect_screen(s, known_lines(), 5, 10, "tbc hts cr ht");
    }
    {  // reverse index on the top row scrolls the screen down
        Screen s;
        s.feed(terminfo_expand("cup", 0, 3) + terminfo_expand("ri"));
        auto want = known_lines();
        // A blank row enters at index 1 and the old row 24 drops off the end.
        want.insert(want.begin() + 1, "");
        want.pop_back();
        expect_screen(s, want, 1, 4, "ri on row 1");
    }
    {  // a soft label goes to the status line, not to the screen
        Screen s;
        const std::string pln = terminfo_expand_text("pln", 1, "F2 label");
        // A description without pln gives an empty string, and the check is left out rather than
        // failed.
        if (!pln.empty()) {
            s.feed(pln);
            expect_screen(s, known_lines(), 5, 10, "pln");
            EXPECT_EQ(s.rec.line(25), "F2 label");
        }
    }
}

TEST_P(WyseTerminfo, VideoAttributesFollowTerminfo) {
    if (!terminfo_load(GetParam())) GTEST_SKIP() << "no terminfo entry " << GetParam() << " (ncurses-term)";
    struct Row { const char* cap; uint8_t attr; };
    const Row rows[] = {
        {"rev", 0x10}, {"blink", 0x08}, {"smul", 0x04}, {"invis", 0x20}, {"dim", 0x01},
        {"smso", 0x11}, {"rmso", 0x00}, {"sgr0", 0x00},
    };
    for (const auto& r : rows) {
        Screen s;
        // Reverse is already on when the capability arrives, so the exact values below show that
        // it replaces the attribute rather than adding to it: blink must give 0x08, not 0x18.
        s.feed("\033G4" + terminfo_expand(r.cap) + "x");
        EXPECT_EQ(s.e->attr(), r.attr) << r.cap;
        EXPECT_EQ(s.e->model().at(5, 10).attr, r.attr) << r.cap;
        EXPECT_EQ(s.e->model().at(5, 10).ch, 'x') << r.cap;
    }
    // sgr: p1 standout, p2 underline, p3 reverse, p4 blink, p5 dim, p7 invisible.
    struct Sgr { long p[9]; uint8_t attr; };
    const Sgr sgrs[] = {
        {{0, 1, 0, 0, 0, 0, 0, 0, 0}, 0x04},
        {{0, 0, 1, 0, 0, 0, 0, 0, 0}, 0x10},
        {{0, 0, 0, 1, 0, 0, 0, 0, 0}, 0x08},
        {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0x01},
        {{0, 0, 0, 0, 0, 0, 1, 0, 0}, 0x20},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0}, 0x11},
    };
    for (const auto& g : sgrs) {
        Screen s;
        s.feed(terminfo_expand_sgr(g.p) + "x");
        EXPECT_EQ(s.e->attr(), g.attr);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, WyseTerminfo, testing::Values("wy60", "wy60-w", "wy60-25"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "wy60-w" becomes "wy60_w".
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(WyseTerminfoGraphics, Wy50LineDrawingMatchesTheVt100Glyphs) {
    if (!terminfo_load("wy50")) GTEST_SKIP() << "no terminfo entry wy50 (ncurses-term)";
    std::string acsc;
    for (const auto& [name, value] : terminfo_strings())
        if (name == "acsc") acsc = value;
    ASSERT_FALSE(acsc.empty());
    // Both shade glyphs exist; the checkerboard maps to the dark one here and to the
    // light one under vt100.
    const std::map<char, uint8_t> kOwnGlyph = {{'a', 50}};
    int pairs = 0;
    // acsc is a list of pairs: the VT100 line-drawing character, then the byte this terminal uses
    // for it. The bound skips an odd last character.
    for (std::size_t i = 0; i + 1 < acsc.size(); i += 2) {
        const char vt = acsc[i], wy = acsc[i + 1];
        Recorder vrec;
        Emulator vt100(vrec);
        vt100.choose(Emul::Vt100);
        // The VT100 draws its glyph in the home cell, and that cell's code is what the Wyse cell
        // at (5, 10) is compared with.
        const std::string vin = std::string("\033[H\033(0") + vt;
        vt100.receiveblock(reinterpret_cast<const uint8_t*>(vin.data()), vin.size());
        Screen s;
        s.feed(std::string("\033H\x02") + wy + "\033H\x03");
        const Cell& got = s.e->model().at(5, 10);
        EXPECT_EQ(got.flags, CELL_GRAPHIC) << vt;
        const uint8_t want = kOwnGlyph.count(vt) ? kOwnGlyph.at(vt) : vt100.model().at(1, 1).ch;
        EXPECT_EQ(got.ch, want) << "acsc " << vt << wy;
        ++pairs;
    }
    // Fixes the number of pairs, so a shortened map cannot pass unnoticed.
    EXPECT_EQ(pairs, 12);
}

}  // namespace
}  // namespace ost::test
