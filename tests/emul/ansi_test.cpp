// The ANSI receiver: byte strings in, model contents, cursor and replies out. Every
// row is also fed split at every byte offset, and the console picture the receiver
// draws through the screen layer must match its model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recorder.h"

namespace ost::test {
namespace {

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, or every row below must change. Rows of the screen that are not listed in lines are not
// compared with any expected text.
struct Case {
    // Not only a label for messages: the table test looks for the name "DECCOLM", so renaming that
    // row changes how it is run.
    const char* name;
    std::string in;
    std::vector<std::pair<int, std::string>> lines;  // row -> expected text (trailing blanks cut)
    int row = 0, col = 0;                              // expected cursor (0: not checked)
    // Compared even when left empty, so a row without a reply also demands that the receiver sends
    // nothing.
    std::string reply = "";
    Emul emu = Emul::Vt100;
};

// An emulator wired to a recorder that stands in for the console, the line and the printer
// capture. The recorder is declared first because members are built in that order and destroyed in
// reverse, so it exists whenever the emulator uses it.
struct Term {
    Recorder rec;
    std::unique_ptr<Emulator> e;
    // Selects the emulation and homes the cursor, so inputs in the tests start at row 1, column 1.
    // The home sequence depends on the active table: VT52 knows ESC H, the ANSI receivers ESC [ H.
    explicit Term(Emul emu) : e(std::make_unique<Emulator>(rec)) {
        e->choose(emu);
        feed(e->ansi_table() ? "\033[H" : "\033H");  // selecting puts the cursor on the last row
        // Only the replies are dropped here. A test that inspects the recorded calls has to clear
        // those itself before its own input.
        rec.keys.clear();
    }
    // Passes the string on as one block. Two calls therefore put a block boundary between them,
    // which is how the split runs cut a sequence in half while the parser state carries over.
    void feed(const std::string& s) {
        e->receiveblock(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};

// Puts ESC before the text, so E("[5;10H") is the whole cursor sequence and E("7") is ESC followed
// by the digit.
std::string E(const std::string& s) { return "\033" + s; }
// Repeats a string n times; rep("5;", 100) makes a 200-character parameter list. Zero gives an
// empty string.
std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A full 80-column row as DECALN leaves it. The parentheses matter: with braces, 80 and 'E' would
// be taken as two characters and give "PE".
const std::string kE80(80, 'E');

// Builds the table that the test below walks. Inputs must end with their last sequence complete,
// because check() expects the parser back in its ground state. Rows and columns count from 1, and
// the expected cursor is where it stands after the last byte.
std::vector<Case> cases() {
    // Two rows traced. "wrap on next char": a is written in column 80 and the cursor stays there;
    // only b moves to row 2, leaving the cursor at 2,2. "VT52 cursor address": the bytes are
    // offset by 32, so % (37) is row 6 and ( (40) is column 9; x lands there and the cursor ends
    // at 6,10.
    return {
        {"text", "abc", {{1, "abc"}}, 1, 4},
        {"CUP", E("[5;10Hx"), {{5, "         x"}}, 5, 11},
        {"CUP defaults", E("[5;10H") + E("[H"), {}, 1, 1},
        {"CUP f form", E("[3;4f"), {}, 3, 4},
        {"CUP clamped", E("[99;999H"), {}, 24, 80},
        {"CUU", E("[5;5H") + E("[2A"), {}, 3, 5},
        {"CUU stops at top", E("[3;5H") + E("[10A"), {}, 1, 5},
        {"CUU stops at region top", E("[4;10r") + E("[6;1H") + E("[9A"), {}, 4, 1},
        {"CUD", E("[2B"), {}, 3, 1},
        {"CUD stops at bottom", E("[99B"), {}, 24, 1},
        {"CUD stops at region bottom", E("[4;10r") + E("[99B"), {}, 10, 1},
        {"CUF", E("[5C"), {}, 1, 6},
        {"CUF stops at width", E("[200C"), {}, 1, 80},
        {"CUB", E("[1;10H") + E("[3D"), {}, 1, 7},
        {"CUB stops at column 1", E("[99D"), {}, 1, 1},
        {"CNL", E("[2;5H") + E("[2E"), {}, 4, 1},
        {"CPL keeps column", E("[5;5H") + E("[2F"), {}, 3, 5},
        {"CHA", E("[7G"), {}, 1, 7},
        {"HPA", E("[9`"), {}, 1, 9},
        {"HPR", E("[3a"), {}, 1, 4},
        {"VPA", E("[6d"), {}, 6, 1},
        {"VPR", E("[2;3H") + E("[4e"), {}, 6, 3},
        {"ED 0", "abc\r\nxyz" + E("[1;2H") + E("[J"), {{1, "a"}, {2, ""}}, 1, 2},
        {"ED 1", "abc\r\nxyz" + E("[2;2H") + E("[1J"), {{1, ""}, {2, "  z"}}, 2, 2},
        {"ED 2 keeps the cursor", "abc" + E("[2J"), {{1, ""}}, 1, 4},
        {"EL 0", "abcdef" + E("[1;3H") + E("[K"), {{1, "ab"}}, 1, 3},
        {"EL 1", "abcdef" + E("[1;3H") + E("[1K"), {{1, "   def"}}, 1, 3},
        {"EL 2", "abcdef" + E("[1;3H") + E("[2K"), {{1, ""}}, 1, 3},
        {"ICH", "abcdef" + E("[1;2H") + E("[2@"), {{1, "a  bcdef"}}, 1, 2},
        {"ICH past the end", "abcdef" + E("[1;78H") + E("[9@"), {{1, "abcdef"}}, 1, 78},
        {"DCH", "abcdef" + E("[1;2H") + E("[2P"), {{1, "adef"}}, 1, 2},
        {"ECH", "abcdef" + E("[1;2H") + E("[2X"), {{1, "a  def"}}, 1, 2},
        {"IL", "1\r\n2\r\n3" + E("[2;3H") + E("[L"), {{1, "1"}, {2, ""}, {3, "2"}, {4, "3"}}, 2, 1},
        {"DL", "1\r\n2\r\n3" + E("[1;1H") + E("[M"), {{1, "2"}, {2, "3"}, {3, ""}}, 1, 1},
        {"IL outside the region", "1" + E("[3;5r") + E("[1;1H") + E("[L"), {{1, "1"}}, 1, 1},
        {"DL inside the region", E("[2;3r") + "1\r\n2\r\n3\r\n4" + E("[2;1H") + E("[M"),
         {{1, "1"}, {2, "4"}, {3, ""}, {4, ""}}, 2, 1},
        {"LF scrolls the region", E("[2;4r") + E("[2;1H") + "a\r\nb\r\nc\r\nd" + E("[24;1Hz"),
         {{1, ""}, {2, "b"}, {3, "c"}, {4, "d"}, {24, "z"}}, 24, 2},
        {"SU", "1\r\n2" + E("[S"), {{1, "2"}, {2, ""}}, 2, 2},
        {"SD", "1" + E("[T"), {{1, ""}, {2, "1"}}, 1, 2},
        {"SU of 200 lines", "1\r\n2" + E("[200S"), {{1, ""}, {2, ""}}, 2, 2},
        {"CBT", E("[1;20H") + E("[Z"), {}, 1, 17},
        {"CBT 2", E("[1;20H") + E("[2Z"), {}, 1, 9},
        {"HT", "\tx", {{1, "        x"}}, 1, 10},
        {"HT with no stop left", E("[1;75H") + "\t", {}, 1, 80},
        {"TBC 3", E("[3g") + "\t", {}, 1, 80},
        {"TBC 0", E("[1;9H") + E("[g") + "\r\t", {}, 1, 17},
        {"HTS", E("[3g") + E("[1;5H") + E("H") + "\r\t", {}, 1, 5},
        {"DA", E("[c"), {}, 1, 1, "\033[?1;0c"},
        {"DA 0", E("[0c"), {}, 1, 1, "\033[?1;0c"},
        {"DECID", E("Z"), {}, 1, 1, "\033[?1;0c"},
        {"secondary DA ignored", E("[>c"), {}, 1, 1, ""},
        {"DSR 6", E("[5;10H") + E("[6n"), {}, 5, 10, "\033[5;10R"},
        {"DSR 5", E("[5n"), {}, 1, 1, "\033[0n"},
        {"DSR printer", E("[?15n"), {}, 1, 1, "\033[10n"},
        {"DECSTBM refused", E("[5;3r") + E("[3;3H"), {}, 3, 3},
        {"DECSTBM homes", E("[3;3H") + E("[5;30r"), {}, 1, 1},
        {"origin mode", E("[5;10r") + E("[?6h") + E("[2;3Hx"), {{6, "  x"}}, 6, 4},
        {"origin mode DSR", E("[5;10r") + E("[?6h") + E("[6n"), {}, 5, 1, "\033[1;1R"},
        {"origin mode off", E("[5;10r") + E("[?6h") + E("[?6l") + E("[2;3H"), {}, 2, 3},
        {"pending wrap", E("[1;80Ha"), {{1, std::string(79, ' ') + "a"}}, 1, 80},
        {"wrap on next char", E("[1;80Hab"), {{1, std::string(79, ' ') + "a"}, {2, "b"}}, 2, 2},
        {"CR clears pending wrap", E("[1;80Ha\rb"), {{1, "b" + std::string(78, ' ') + "a"}}, 1, 2},
        {"no wrap when DECAWM off", E("[?7l") + E("[1;80Hab"), {{1, std::string(79, ' ') + "b"}, {2, ""}}, 1, 80},
        {"wrap at the bottom scrolls", E("[24;80Hab"), {{23, std::string(79, ' ') + "a"}, {24, "b"}}, 24, 2},
        {"DECALN", E("[3;4H") + E("#8"), {{1, kE80}, {12, kE80}, {24, kE80}}, 3, 4},
        {"double width line", E("#6") + E("[1;80H"), {}, 1, 40},
        {"single width line", E("#6") + E("#5") + E("[1;80H"), {}, 1, 80},
        {"CAN in a sequence", E("[1;5") + "\x18x", {{1, "3x"}}, 1, 3},
        {"SUB in a sequence", E("(") + "\x1ax", {{1, "3x"}}, 1, 3},
        {"CAN in ground", "\x18x", {{1, "x"}}, 1, 2},
        {"control inside CSI", "abc" + E("[") + "\b2Cx", {{1, "abc x"}}, 1, 6},
        {"intermediate ends CSI", E("[5 Hx"), {{1, "Hx"}}, 1, 3},
        {"ESC restarts a sequence", E("[5") + E("[2Cx"), {{1, "  x"}}, 1, 4},
        {"200-character parameter list", E("[" + rep("5;", 100) + "Hx"), {{5, "    x"}}, 5, 6},
        {"200-digit parameter", E("[" + std::string(200, '9') + "Bx"), {{24, "x"}}, 24, 2},
        {"200 SGR parameters", E("[" + rep("1;", 100) + "1mx"), {{1, "x"}}, 1, 2},
        {"134 semicolons", E("[" + rep(";", 140) + "Hx"), {{1, "x"}}, 1, 2},
        {"DEC graphics", E("(0") + "lqk" + E("(B") + "x", {{1, "&.'x"}}, 1, 5},
        {"SO and SI", E(")0") + "a\x0eq\x0fq", {{1, "a.q"}}, 1, 4},
        {"UK pound", E("(A") + "#", {{1, "\xab"}}, 1, 2},
        {"save and restore", E("[5;5H") + E("7") + E("[1;1H") + E("8") + "x", {{5, "    x"}}, 5, 6},
        {"CSI s and u", E("[5;5H") + E("[s") + E("[H") + E("[u") + "x", {{5, "    x"}}, 5, 6},
        {"restore restores the charset", E("7") + E("(0") + E("8") + "q", {{1, "q"}}, 1, 2},
        {"RI at the top", "1" + E("[1;1H") + E("M"), {{1, ""}, {2, "1"}}, 1, 1},
        {"RI inside", E("[3;1H") + E("M"), {}, 2, 1},
        {"NEL", "ab" + E("E") + "c", {{2, "c"}}, 2, 2},
        {"IND at the bottom", E("[24;1Hx") + E("D"), {{23, "x"}, {24, ""}}, 24, 2},
        {"RIS", "abc" + E("c") + "x", {{1, "x"}}, 1, 2},
        {"LNM", E("[20h") + "ab\ncd", {{1, "ab"}, {2, "cd"}}, 2, 3},
        {"LF without LNM", "ab\ncd", {{2, "  cd"}}, 2, 5},
        {"DCS ignored", E("Pqabc") + E("\\") + "x", {{1, "x"}}, 1, 2},
        {"DCS ends at 0xDC", E("Pqab\xdc") + "x", {{1, "x"}}, 1, 2},
        {"DECCOLM", E("[?3h") + E("[1;200H"), {}, 1, 132},
        {"DECCOLM back", "ab" + E("[?3h") + E("[?3l") + E("[1;200H"), {{1, ""}}, 1, 80},
        {"high bytes masked", "\xc1", {{1, "A"}}, 1, 2},
        {"BS", "ab\bx", {{1, "ax"}}, 1, 3},
        {"BS at column 1", "\bx", {{1, "x"}}, 1, 2},
        {"DEL ignored", "a\x7f" "b", {{1, "ab"}}, 1, 3},
        {"VT52 cursor address", E("Y%(x"), {{6, "        x"}}, 6, 10, "", Emul::Vt52},
        {"VT52 home by spaces", E("[") + E("Y  "), {}, 1, 1, "", Emul::Vt52},
        {"VT52 column beyond width", E("Y%(") + E("Y&~x"), {{7, "        x"}}, 7, 10, "", Emul::Vt52},
        {"VT52 moves", E("Y%%") + E("A") + E("C") + E("C") + E("B") + E("D"), {}, 6, 7, "", Emul::Vt52},
        {"VT52 identify", E("Z"), {}, 1, 1, "\033/Z", Emul::Vt52},
        {"VT52 erase", "abc\r\ndef" + E("H") + E("C") + E("J"), {{1, "a"}, {2, ""}}, 1, 2, "", Emul::Vt52},
        {"VT52 graphics", E("Fq") + E("Gq"), {{1, ".q"}}, 1, 3, "", Emul::Vt52},
        {"VT52 to ANSI", E("<") + E("[6n"), {}, 1, 1, "\033[1;1R", Emul::Vt52},
        {"ANSI to VT52", E("[?2l") + E("Y\"\"x"), {{3, "  x"}}, 3, 4},
        {"bbs 8-bit", "\xb0x", {{1, "\xb0x"}}, 1, 3, "", Emul::Bbs},
        {"sco graphics", E("(0") + "DZ", {{1, ".&"}}, 1, 3, "", Emul::Sco},
        {"sco graphics blank", E("(0") + "a", {{1, ""}}, 1, 2, "", Emul::Sco},
        {"sco has 25 rows", E("[99;1H"), {}, 25, 1, "", Emul::Sco},
    };
}

// Judges a finished run twice: the model against the row's expectations, then the recorded console
// against the model. The second half covers all rows up to the current height, so a wrong redraw
// shows up even on lines the case does not list.
void check(const Case& c, Term& run, const std::string& how) {
    SCOPED_TRACE(std::string(c.name) + how);
    for (auto& [r, text] : c.lines) EXPECT_EQ(model_line(*run.e, r), text) << "row " << r;
    // A row of 0 switches off the column check too; a case cannot check the column alone.
    if (c.row) {
        EXPECT_EQ(run.e->model().row, c.row);
        EXPECT_EQ(run.e->model().col, c.col);
    }
    EXPECT_EQ(run.rec.keys, c.reply);
    // A parser still inside a sequence would swallow the start of whatever text came next, so a
    // finished input has to leave it in Ground.
    EXPECT_EQ(run.e->state(), PState::Ground);
    // The console shows what the model holds, and its cursor is where the model's is.
    for (int r = 1; r <= run.e->model().height; ++r) EXPECT_EQ(run.rec.line(r), model_line(*run.e, r)) << "console row " << r;
    EXPECT_EQ(run.rec.crow, run.e->model().row);
    EXPECT_EQ(run.rec.ccol, run.e->model().col);
}

// Feeds each case whole and checks it against the table, then compares split runs with that whole
// run rather than with the table. Each run has a fresh Term, so modes, tab stops and character
// sets do not leak from one to the next. ESC [5;10Hx is 8 bytes and so gets 7 split runs.
TEST(AnsiReceiver, Table) {
    for (const Case& c : cases()) {
        Term whole(c.emu);
        whole.feed(c.in);
        check(c, whole, "");
        // Matches that exact name only; "DECCOLM back" is still split. The std::string makes this
        // a comparison of text, since two plain char pointers would be compared by address.
        if (c.name == std::string("DECCOLM")) continue;
        // Starts at 1 and stops before the size, so both parts hold at least one byte. A one-byte
        // input such as "high bytes masked" has no split run.
        for (std::size_t k = 1; k < c.in.size(); ++k) {
            Term split(c.emu);
            split.feed(c.in.substr(0, k));
            split.feed(c.in.substr(k));
            // Covers the model's full dimensions, not just its current height and width, so stray
            // writes outside the visible part count as well. The first difference ends the whole
            // test, which keeps one fault from printing thousands of cells.
            for (int r = 1; r <= kModelRows; ++r)
                for (int col = 1; col <= kModelCols; ++col)
                    ASSERT_EQ(split.e->model().at(r, col), whole.e->model().at(r, col))
                        << c.name << " split at " << k << " cell " << r << "," << col;
            ASSERT_EQ(split.e->model().row, whole.e->model().row) << c.name << " split at " << k;
            ASSERT_EQ(split.e->model().col, whole.e->model().col) << c.name << " split at " << k;
            // A request cut in two must still be answered once, with the same bytes as when it
            // arrives whole.
            ASSERT_EQ(split.rec.keys, whole.rec.keys) << c.name << " split at " << k;
        }
    }
}

// Runs the same insertion with and without the console's own insert code. The picture must come
// out the same both ways; only the route to it differs, which the count of recorded calls tells
// apart.
TEST(AnsiReceiver, InsertCharacterUsesTheScreenCodeWhenSupported) {
    for (bool support : {false, true}) {
        Term run(Emul::Vt100);
        run.rec.support_ich = support;
        run.feed("abcdef" + E("[1;2H") + E("[2@"));
        EXPECT_EQ(model_line(*run.e, 1), "a  bcdef");
        EXPECT_EQ(run.rec.line(1), "a  bcdef");
        int n18 = 0;
        // A recorded pair with -1 in front is a screen code. ESC [2@ inserts two blanks, so code
        // 18 is expected twice, once per column, and not at all when it is unsupported.
        for (auto& call : run.rec.calls) n18 += call == std::pair{-1, 18};
        EXPECT_EQ(n18, support ? 2 : 0);
    }
}

// An input with the attribute byte and the colours it must leave behind. Foreground 1 on
// background 0 is the default pair.
struct SgrCase {
    std::string in;
    uint8_t attr;
    uint8_t fg, bg;
};

// Attributes are bits that add up: 1 gives 0x02 and 1;4;5;7 gives 0x1E. Turning one off must leave
// the others, so 4;5 followed by 24 keeps 0x08. An unknown number is skipped without losing the
// rest: 99;1 still gives 0x02.
TEST(AnsiReceiver, SelectGraphicRendition) {
    const SgrCase rows[] = {
        {E("[1m"), 0x02, 1, 0},
        {E("[1;4;5;7m"), 0x1E, 1, 0},
        {E("[1m") + E("[22m"), 0x00, 1, 0},
        {E("[2m") + E("[22m"), 0x00, 1, 0},
        {E("[4;5m") + E("[24m"), 0x08, 1, 0},
        {E("[3;8m"), 0x60, 1, 0},
        {E("[3;8m") + E("[23;28m"), 0x00, 1, 0},
        {E("[6m") + E("[25m"), 0x00, 1, 0},
        {E("[7m") + E("[27m"), 0x00, 1, 0},
        {E("[1;2;8m") + E("[0m"), 0x00, 1, 0},
        {E("[1;2;8m") + E("[m"), 0x00, 1, 0},
        {E("[31m"), 0x00, 4, 0},
        {E("[37;40m"), 0x00, 1, 0},
        {E("[32;44m"), 0x00, 6, 2},
        {E("[33;45m") + E("[0m"), 0x00, 1, 0},
        {E("[36;41m"), 0x00, 7, 4},
        {E("[12m"), 0x80, 1, 0},
        {E("[12m") + E("[10m"), 0x00, 1, 0},
        {E("[99;1m"), 0x02, 1, 0},
    };
    for (const auto& c : rows) {
        Term run(Emul::Vt100);
        // The x is there to be stored in cell 1,1, so the test sees the attributes reach a written
        // cell as well as the receiver's current state.
        run.feed(c.in + "x");
        // Cuts off the leading ESC to keep the failure message readable.
        SCOPED_TRACE(c.in.substr(1));
        EXPECT_EQ(run.e->attr(), c.attr);
        EXPECT_EQ(run.e->fg(), c.fg);
        EXPECT_EQ(run.e->bg(), c.bg);
        EXPECT_EQ(run.e->model().at(1, 1).attr, c.attr);
        EXPECT_EQ(run.e->model().at(1, 1).fg, c.fg);
    }
}

// Checks the codes and their order: 1 gives 11, 22 gives 12, and 5;7 gives 118 and 108, which 0
// takes back with 119 and 109. The 24 in between adds no code, as underline was never on.
TEST(AnsiReceiver, BoldIsShownDimAndBlinkAndReverseReachTheConsole) {
    Term run(Emul::Vt100);
    // Drops what choosing the emulation and homing the cursor recorded, so only this input's calls
    // are looked at.
    run.rec.calls.clear();
    run.feed(E("[1m") + "a" + E("[22m") + E("[5;7m") + E("[24m") + E("[0m"));
    std::vector<std::pair<int, int>> codes;
    for (auto& c : run.rec.calls)
        if (c.first == -1) codes.push_back(c);
    std::vector<std::pair<int, int>> want = {{-1, 11}, {-1, 12}, {-1, 118}, {-1, 108}, {-1, 119}, {-1, 109}};
    EXPECT_EQ(codes, want);
}

// The index is the SGR colour digit, the value the colour number the screen layer gets. Foreground
// and background run in opposite directions to cover both in one pass: for i = 1 the input is ESC
// [31;46m, which must give {-2, 4} for the foreground and {-3, 7} for the background.
TEST(AnsiReceiver, ColoursGoToTheScreenLayerAsPackageColours) {
    const int want[8] = {0, 4, 6, 5, 2, 3, 7, 1};
    for (int i = 0; i < 8; ++i) {
        Term run(Emul::Vt100);
        run.rec.calls.clear();
        run.feed(E("[" + std::to_string(30 + i) + ";" + std::to_string(40 + (7 - i)) + "m"));
        // Both flags start true only for i = 7, where ESC [37;40m asks for the defaults and no
        // call is required.
        bool fg = want[i] == 1, bg = want[7 - i] == 0;  // the defaults are already shown
        for (auto& c : run.rec.calls) {
            fg |= c == std::pair{-2, want[i]};
            bg |= c == std::pair{-3, want[7 - i]};
        }
        EXPECT_TRUE(fg && bg) << i;
    }
}

// The rows run under Sco and under Vt100 with the same expectations, so a change that limits these
// forms to one emulation fails here.
TEST(AnsiReceiver, ScoForms) {
    struct Row { std::string in; std::vector<std::pair<int, int>> codes; int fg, bg; };
    // Colour numbers in these forms are ordered differently from SGR: 1 becomes 2, 3 becomes 7, 6
    // becomes 5, and 12 becomes 4, the same colour that SGR 41 gives. A cursor form whose first
    // number exceeds the second, 6;5, gives code 29 alone. The unknown final z must change
    // nothing.
    const Row rows[] = {
        {E("[=1;5C"), {{-1, 28}, {-1, 120}}, 1, 0},
        {E("[=5;6C"), {{-1, 28}, {-1, 122}}, 1, 0},
        {E("[=6;5C"), {{-1, 29}}, 1, 0},
        {E("[=1F"), {{-2, 2}}, 2, 0},
        {E("[=12G"), {{-3, 4}}, 1, 4},
        {E("[=3F") + E("[=6G"), {{-2, 7}, {-3, 5}}, 7, 5},
        {E("[=65g"), {{-1, 178}, {-1, 179}}, 1, 0},
        {E("[=5z"), {}, 1, 0},
    };
    for (Emul emu : {Emul::Sco, Emul::Vt100}) {
        for (const auto& r : rows) {
            Term run(emu);
            run.rec.calls.clear();
            run.rec.raw_out.clear();
            run.feed(r.in);
            std::vector<std::pair<int, int>> got;
            // Negative first values are screen codes (-1), foreground (-2) and background (-3).
            // Other calls are left out, so only these and their order are compared.
            for (auto& c : run.rec.calls)
                if (c.first < 0) got.push_back(c);
            EXPECT_EQ(got, r.codes) << r.in.substr(1);
            EXPECT_EQ(run.e->fg(), r.fg);
            EXPECT_EQ(run.e->bg(), r.bg);
            // 65 is the character code of A, which must go out raw; the codes 178 and 179 are
            // checked above.
            if (r.in == E("[=65g")) { EXPECT_EQ(run.rec.raw_out, "A"); }
        }
    }
}

// Private modes are kept apart from the ANSI ones by an offset of 40: ?1, ?18 and ?19 are read
// back at 41, 58 and 59, while plain 4 stays at 4.
TEST(AnsiReceiver, ModesAndTheirSideEffects) {
    Term run(Emul::Vt100);
    run.rec.calls.clear();
    run.feed(E("[?4h") + E("[?4l") + E("[12l") + E("[?1;7;18;19h") + E("[4h"));
    EXPECT_FALSE(run.rec.duplex);
    EXPECT_EQ(run.e->mode(41), 1);
    EXPECT_EQ(run.e->mode(58), 1);
    EXPECT_EQ(run.e->mode(59), 1);
    EXPECT_EQ(run.e->mode(4), 1);
    // The complete call list is compared, without a filter. ESC [?4h and ESC [?4l account for 97
    // and 95, so the other modes in this input must not touch the screen.
    std::vector<std::pair<int, int>> want = {{-1, 97}, {-1, 95}};
    EXPECT_EQ(run.rec.calls, want);
    run.feed(E("[12h") + E("[?6h"));
    EXPECT_TRUE(run.rec.duplex);
    // Nothing resets this counter, so it covers the whole test up to here: exactly one beep.
    EXPECT_EQ(run.rec.beeps, 1);
    // Mode numbers outside the array are dropped.
    run.feed(E("[?999h") + E("[500h") + E("[?86h"));
    EXPECT_EQ(run.e->state(), PState::Ground);
}

// Sets a scrolling region and some text first, because switching to 132 columns has to undo both:
// the region returns to rows 1 to 24 and the screen is cleared.
TEST(AnsiReceiver, ColumnModeSwitchesTheConsole) {
    Term run(Emul::Vt100);
    run.feed("abc" + E("[3;5r"));
    run.rec.calls.clear();
    run.feed(E("[?3h"));
    EXPECT_EQ(run.e->model().width, 132);
    EXPECT_EQ(run.e->model().top, 1);
    EXPECT_EQ(run.e->model().bottom, 24);
    EXPECT_EQ(model_line(*run.e, 1), "");
    EXPECT_NE(std::find(run.rec.calls.begin(), run.rec.calls.end(), std::pair{-1, 80}), run.rec.calls.end());
    run.feed(E("[?3l"));
    EXPECT_EQ(run.e->model().width, 80);
    // Homing must be the last thing sent to the console on the way back to 80 columns; any call
    // after it would fail this.
    EXPECT_EQ(run.rec.calls.back(), (std::pair{1, 1}));
}

// The byte after Q picks the key, '0' giving 160 and '?' giving 175. The byte after that is the
// delimiter, whatever it is, and the text runs to its next occurrence. In the text ^M and ^[ stand
// for CR and ESC.
TEST(AnsiReceiver, FunctionKeyDefinitions) {
    Term run(Emul::Vt100);
    run.feed(E("Q0/HELLO/") + E("Q1'^M^[x'") + E("Q?|a|"));
    // An ASSERT, since the lines below index the list and must not run when a definition is
    // absent.
    ASSERT_EQ(run.rec.defined.size(), 3u);
    EXPECT_EQ(run.rec.defined[0], (std::pair<int, std::string>{160, "HELLO"}));
    EXPECT_EQ(run.rec.defined[1], (std::pair<int, std::string>{161, "\r\033x"}));
    EXPECT_EQ(run.rec.defined[2], (std::pair<int, std::string>{175, "a"}));
    // A long text is cut, never written past its buffer.
    run.feed(E("Q2/") + std::string(400, 'z') + "/");
    ASSERT_EQ(run.rec.defined.size(), 4u);
    EXPECT_EQ(run.rec.defined[3].second.size(), 150u);
    // A number byte out of range ends the sequence.
    run.feed(E("Qz") + "x");
    EXPECT_EQ(model_line(*run.e, 1), "x");
}

// While the controller is on, bytes go to the capture and not to the screen, so only the a before
// it and the b after it show up in the model.
TEST(AnsiReceiver, PrinterControllerPassesBytesToTheCaptureOnly) {
    Term run(Emul::Vt100);
    run.rec.capture_is_open = true;
    ASSERT_EQ(run.e->emset_getmode("printer"), 0);
    run.rec.calls.clear();
    // Two near misses of the terminator are built in. ESC [4x matches up to its last byte and must
    // then be passed on in full. The lone ESC after INT is followed by the real ESC [4i, so it
    // belongs to the capture and matching has to begin again at the second ESC.
    run.feed("a" + E("[5i") + "PR\033[4xINT\033" + E("[4i") + "b");
    EXPECT_EQ(run.rec.capture, "PR\033[4xINT\033");
    EXPECT_EQ(model_line(*run.e, 1), "ab");
    EXPECT_EQ(run.e->state(), PState::Ground);
    EXPECT_NE(std::find(run.rec.calls.begin(), run.rec.calls.end(), std::pair{-1, 82}), run.rec.calls.end());
}

// The printer controller ends on the terminator of the mode it was started in: ESC X in
// VT52 mode, ESC [ 4 i in ANSI mode; a partial terminator goes to the capture.
TEST(AnsiReceiver, PrinterControllerEndsOnItsModesTerminator) {
    struct PrinterCase {
        const char* name;
        Emul emu;
        std::string in;
        std::string capture;
    };
    // In the first row ESC Y is not the VT52 terminator, so it is captured along with the T, and
    // ESC X ends the mode unrecorded. The last row is the reverse: ESC X is captured and ESC [4i
    // ends it.
    const PrinterCase cases[] = {
        {"vt52 ESC X", Emul::Vt52, "a" + E("W") + "PR" + E("Y") + "T" + E("X") + "b", "PR\033YT"},
        {"vt52 ESC [ 4 i is text", Emul::Vt52, "a" + E("W") + "P" + E("[4i") + E("X") + "b", "P\033[4i"},
        {"vt100 ESC [ 4 i", Emul::Vt100, "a" + E("[5i") + "PR" + E("X") + E("[4i") + "b", "PR\033X"},
    };
    for (const PrinterCase& c : cases) {
        Term run(c.emu);
        run.rec.capture_is_open = true;
        ASSERT_EQ(run.e->emset_getmode("printer"), 0) << c.name;
        run.feed(c.in);
        EXPECT_EQ(run.rec.capture, c.capture) << c.name;
        EXPECT_EQ(model_line(*run.e, 1), "ab") << c.name;
        EXPECT_EQ(run.e->state(), PState::Ground) << c.name;
    }
}

// A device control string is skipped up to ESC \ or the one-byte terminator 0xDC, also
// by the receivers that take 8-bit characters.
TEST(AnsiReceiver, DeviceControlStringEndsOnEscBackslashOr0xDC) {
    for (Emul emu : {Emul::Vt100, Emul::Bbs, Emul::Sco}) {
        // One terminator is a single byte and the other two, so the size printed on failure tells
        // which was used. The table shows Vt100 stripping the high bit and Bbs keeping it, so 0xDC
        // has to work under both treatments.
        for (const std::string& end : {std::string("\xDC"), E("\\")}) {
            Term run(emu);
            run.feed("a" + E("P") + "1$qm" + end + "b");
            // A string that had not ended would swallow the b, and one that ended early would
            // leave part of its body on the line.
            EXPECT_EQ(model_line(*run.e, 1), "ab") << static_cast<int>(emu) << " " << end.size();
            EXPECT_EQ(run.e->state(), PState::Ground) << static_cast<int>(emu);
        }
    }
}

// Prints a single line first and then a range. The line form takes the cursor's row and cuts its
// trailing blanks: "two  " is captured as "two" with CR LF.
TEST(AnsiReceiver, MediaCopyPrintsTheScreenToThePrinterCapture) {
    Term run(Emul::Vt100);
    run.rec.capture_is_open = true;
    run.feed("one\r\ntwo  \r\nthree" + E("[2;1H"));
    run.e->emset_getmode("printer");
    // Discards whatever was captured while the printer was being set up, so the comparison sees
    // the printed text alone.
    run.rec.capture.clear();
    run.feed(E("[?1i"));
    EXPECT_EQ(run.rec.capture, "two\r\n");
    run.rec.capture.clear();
    // Setting the region homes the cursor, so the move to row 2 has to come after it. The output
    // then runs from row 2 to row 20, the region's bottom: two, three and 17 empty lines, 19 in
    // all, closed by a form feed.
    run.feed(E("[3;20r") + E("[?19h") + E("[?18h") + E("[2;1H") + E("[i"));
    EXPECT_EQ(run.rec.capture, "two\r\nthree\r\n" + rep("\r\n", 17) + "\f");
    // Printing must not leave the cursor somewhere else.
    EXPECT_EQ(run.e->model().row, 2);
    EXPECT_GE(run.rec.discarded, 2);
}

TEST(AnsiReceiver, AnswerbackOnEnq) {
    Term run(Emul::Vt100);
    // The length is given separately and counts the closing control byte: six digits and 0x17 make
    // 7.
    run.e->set_answerback("965379\x17", 7);
    run.feed("\x05");
    EXPECT_EQ(run.rec.keys, "965379\x17");
}

// The seed is fixed and uint32_t arithmetic wraps, so each run feeds the same bytes and a failure
// can be repeated.
TEST(AnsiReceiver, RandomBytesStayInsideTheModel) {
    // A quick deterministic sweep; the fuzz harness goes much further.
    for (Emul emu : {Emul::Vt100, Emul::Vt52, Emul::Bbs, Emul::Sco}) {
        Term run(emu);
        uint32_t x = 12345;
        std::string s;
        const char alphabet[] = "\033[;?=0123456789#()HJKLMPXZ@ABCDfhlmnrsu\r\n\b\t\x0e\x0fqxEY8c";
        for (int i = 0; i < 200000; ++i) {
            x = x * 1103515245 + 12345;
            // About two bytes in three come from the alphabet, so real sequences form often; the
            // rest can be any value, NUL included. The size is reduced by one to leave out the
            // literal's closing NUL.
            s.push_back((x >> 16) % 3 ? alphabet[(x >> 8) % (sizeof alphabet - 1)] : static_cast<char>(x >> 20));
        }
        run.feed(s);
        // The limits are read from the model because the random input can itself change its size,
        // for instance by switching the column mode.
        const ScreenModel& m = run.e->model();
        EXPECT_GE(m.row, 1);
        EXPECT_LE(m.row, m.height);
        EXPECT_GE(m.col, 1);
        EXPECT_LE(m.col, m.width);
        EXPECT_LE(m.bottom, m.height);
        // Strictly less: a scrolling region keeps at least two rows, whatever margins the input
        // asked for.
        EXPECT_LT(m.top, m.bottom);
    }
}

}  // namespace
}  // namespace ost::test
