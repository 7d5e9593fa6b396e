// The Wyse 60 receiver: byte strings in, model contents, cursor, replies and screen
// calls out. Every row of the table is also fed split at every byte offset, and the
// console picture drawn through the screen layer must match the model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recorder.h"

namespace ost::test {
namespace {

// A blank screen with the cursor at home, plus the recorder that logs replies and console calls.
// The emulator is built on rec, so rec has to stay the first member.
struct Term {
    Recorder rec;
    std::unique_ptr<Emulator> e;
    explicit Term(Emul emu = Emul::Wyse60) : e(std::make_unique<Emulator>(rec)) {
        e->choose(emu);
        feed("\x1e");  // selecting puts the cursor on the last row; RS homes it
        // Drops whatever the selection and the RS sent, so that keys holds only replies to the
        // test's own input.
        rec.keys.clear();
    }
    void feed(const std::string& s) {
        e->receiveblock(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    // Entries with a negative first number are console codes, as in {-1, 108}; the others are left
    // out here. The order is kept.
    std::vector<std::pair<int, int>> codes() const {
        std::vector<std::pair<int, int>> out;
        for (auto& c : rec.calls)
            if (c.first < 0) out.push_back(c);
        return out;
    }
    // Finds the pair anywhere in the log, whatever its place. Tests clear calls first, or entries
    // from the setup would count too.
    bool called(int row, int col) const {
        return std::find(rec.calls.begin(), rec.calls.end(), std::pair{row, col}) != rec.calls.end();
    }
};

// E("") is a lone ESC, which some tests use to leave a sequence open.
std::string E(const std::string& s) { return "\033" + s; }
// ESC = with the row and column bytes for a 1-based position.
std::string at(int r, int c) { return E("=") + char(r + 31) + char(c + 31); }

// Only the listed rows are compared with text. A row of 0 skips both cursor checks, even if col is
// set. The reply is compared in every case, so the empty default means that nothing may be sent.
struct Case {
    const char* name;
    std::string in;
    std::vector<std::pair<int, std::string>> lines;  // row -> expected text (trailing blanks cut)
    int row = 0, col = 0;                              // expected cursor (0: not checked)
    std::string reply = "";
};

// 79 blanks place the next character in column 80, as in the wrap case, where "ab" typed at (1,
// 80) leaves 'a' there and 'b' on row 2.
const std::string kX80(80, 'X'), kSp79(79, ' ');

// Glyph cells appear in the expected text as the character with the glyph's number: '&' is 38, '.'
// is 46 and an apostrophe is 39, the same numbers that the console codes carry.
std::vector<Case> cases() {
    // The box is 20 columns by 4 rows from (2, 5), so it covers columns 5 to 24 and rows 2 to 5.
    // ESC c N gets that size, width first. ESC c G gets row 6 and column 25, the position just
    // past the far corner.
    const std::string box_top = "    &" + std::string(18, '.') + "'";
    const std::string box_side = "    /" + std::string(18, ' ') + "/";
    const std::string box_bottom = "    (" + std::string(18, '.') + ")";
    // Clears every stop before setting 9 and 17. A tab from column 20 then finds no stop left on
    // its row and goes to column 9 of the next.
    const std::string tabs_9_17 = E("0") + at(1, 9) + E("1") + at(1, 17) + E("1");
    // The ESC F limits follow the width: 46 bytes at 80 columns and 98 at 132, each 34 less. The
    // byte after them, 'Z', is swallowed and ends the message, so only 'x' is shown. In the
    // fixed-limit case the width sequence is itself message text: 20 + 3 + 23 = 46, and the limit
    // does not grow.
    return {
        {"text", "abc", {{1, "abc"}}, 1, 4},
        {"text wraps at the width", at(1, 80) + "ab", {{1, kSp79 + "a"}, {2, "b"}}, 2, 2},
        // Cursor addressing.
        {"ESC =", at(5, 10) + "x", {{5, "         x"}}, 5, 11},
        {"ESC = two spaces homes", "ab" + E("=  "), {}, 1, 1},
        {"ESC = row beyond the region keeps the row", at(3, 2) + E("=") + char(0x7E) + char(10 + 31), {}, 3, 10},
        {"ESC = row below space keeps the row", at(3, 2) + E("=\x05") + char(10 + 31), {}, 3, 10},
        {"ESC = column past the width", E("=$") + char(0x7E), {}, 5, 80},
        {"ESC = column below space", E("=$\x01"), {}, 5, 80},
        {"ESC - with a page byte", E("-0$)"), {}, 5, 10},
        {"ESC w @ addresses", E("w@0$)"), {}, 5, 10},
        {"ESC w other ignored", E("wJx"), {{1, "x"}}, 1, 2},
        {"ESC a", E("a5R10C"), {}, 5, 10},
        {"ESC a with zeros", E("a005R010C"), {}, 5, 10},
        {"ESC a row 0 counts as 1", E("a0R3C"), {}, 1, 3},
        {"ESC a fourth digit ends it", E("a0005R10Cx"), {{1, "R10Cx"}}, 1, 6},
        {"ESC a row beyond the height", E("a30R3Cx"), {{1, "3Cx"}}, 1, 4},
        {"ESC a column beyond the width", E("a2R99Cx"), {{1, "x"}, {2, ""}}, 1, 2},
        {"ESC a without digits", E("aRx"), {{1, "x"}}, 1, 2},
        {"ESC {", at(5, 10) + E("{"), {}, 1, 1},
        // Reports.
        {"ESC ?", at(5, 10) + E("?"), {}, 5, 10, "$)\r"},
        {"ESC /", at(5, 10) + E("/"), {}, 5, 10, "0$)\r"},
        {"ESC b", at(5, 10) + E("b"), {}, 5, 10, "005R010C"},
        {"ESC w `", at(5, 10) + E("w`"), {}, 5, 10, "0$)\r"},
        {"ENQ", "\x05", {}, 1, 1, "\x06"},
        {"ESC space", E(" "), {}, 1, 1, "60\r"},
        {"ESC Z ~", E("Z~A"), {}, 1, 1, "0A\x7f"},
        {"ESC Z ~ with a control byte", E("Z~\x01x"), {{1, "x"}}, 1, 2, ""},
        {"ESC Z definition ignored", E("Z1abc\x7fx"), {{1, "x"}}, 1, 2},
        // Control characters.
        {"BS", "ab\b", {}, 1, 2},
        {"BS at column 1", at(3, 1) + "\b", {}, 2, 80},
        {"BS at row 1 column 1", "\b", {}, 24, 80},
        {"HT", "\tx", {{1, "        x"}}, 1, 10},
        {"HT with stops 9 and 17 from column 20", tabs_9_17 + at(1, 20) + "\t", {}, 2, 9},
        {"HT without stops", E("0") + "\t", {}, 1, 1},
        {"ESC i", E("i"), {}, 1, 9},
        {"back tab", at(1, 20) + E("I"), {}, 1, 17},
        {"back tab to the row above", at(2, 1) + E("I"), {}, 1, 73},
        {"back tab from the top row", E("I"), {}, 24, 73},
        {"back tab without stops", E("0") + at(2, 5) + E("I"), {}, 2, 5},
        {"ESC 2 clears one stop", at(1, 9) + E("2") + "\r\t", {}, 1, 17},
        {"LF", "ab\ncd", {{2, "  cd"}}, 2, 5},
        {"VT", "\n\n\x0b", {}, 2, 1},
        {"VT on row 1", "\x0b", {}, 1, 1},
        {"FF", "\x0c\x0c", {}, 1, 3},
        {"FF at the width", at(1, 80) + "\x0c", {}, 2, 1},
        {"CR", "abc\rx", {{1, "xbc"}}, 1, 2},
        {"RS", at(5, 10) + "\x1e", {}, 1, 1},
        {"US", "ab\x1f", {}, 2, 1},
        {"SUB clears", "abc\r\ndef\x1a", {{1, ""}, {2, ""}}, 1, 1},
        {"DEL ignored", "a\x7f" "b", {{1, "ab"}}, 1, 3},
        {"high bytes ignored", "a\x80\xc1\x9b\xff" "b", {{1, "ab"}}, 1, 3},
        {"other controls ignored", "a\x01\x0e\x0f\x11\x19" "b", {{1, "ab"}}, 1, 3},
        {"control after ESC ends it", "ab" + E("\b") + "x", {{1, "ax"}}, 1, 3},
        {"ESC ESC", E("\033?"), {}, 1, 1, "  \r"},
        // Clears, fills, erases.
        {"ESC *", "abc\r\ndef" + E("*"), {{1, ""}, {2, ""}}, 1, 1},
        {"ESC +", "abc" + E("+"), {{1, ""}}, 1, 1},
        {"ESC ,", "abc" + E(","), {{1, ""}}, 1, 1},
        {"ESC :", "abc" + E(":"), {{1, ""}}, 1, 1},
        {"ESC ;", "abc" + E(";"), {{1, ""}}, 1, 1},
        {"ESC . fills", at(5, 10) + E(".X"), {{1, kX80}, {24, kX80}}, 1, 1},
        {"ESC . with a control byte fills spaces", "abc" + E(".\033") + "x", {{1, "x"}, {2, ""}}, 1, 2},
        {"ESC T", "abcdef" + at(1, 3) + E("T"), {{1, "ab"}}, 1, 3},
        {"ESC t", "abcdef" + at(1, 3) + E("t"), {{1, "ab"}}, 1, 3},
        {"ESC c L", "abcdef" + at(1, 3) + E("cL"), {{1, "ab"}}, 1, 3},
        {"ESC Y", "abc\r\ndef" + at(1, 2) + E("Y"), {{1, "a"}, {2, ""}}, 1, 2},
        {"ESC y", "abc\r\ndef" + at(1, 2) + E("y"), {{1, "a"}, {2, ""}}, 1, 2},
        {"ESC V", "abc\r\ndef" + at(1, 2) + E("V"), {{1, "a c"}, {2, "d f"}, {3, ""}}, 1, 2},
        {"ESC x 0 then A", "abc\r\ndef" + E("x0A"), {{1, "A"}, {2, ""}}, 1, 2},
        {"ESC x 1 skips a byte", "abc" + E("x1ZA"), {{1, "A"}}, 1, 2},
        {"ESC x A skips a byte", E("xAZq"), {{1, "q"}}, 1, 2},
        {"ESC x P", E("xPq"), {{1, "q"}}, 1, 2},
        {"ESC x other is ground", E("xq"), {{1, "q"}}, 1, 2},
        // Insert and delete.
        {"ESC Q", "abcdef" + at(1, 2) + E("Q"), {{1, "a bcdef"}}, 1, 2},
        {"ESC W", "abcdef" + at(1, 2) + E("W"), {{1, "acdef"}}, 1, 2},
        {"insert mode", "abc" + at(1, 2) + E("q") + "XY" + E("r") + "Z", {{1, "aXYZc"}}, 1, 5},
        {"ESC E", "1\r\n2\r\n3" + at(2, 1) + E("E"), {{1, "1"}, {2, ""}, {3, "2"}, {4, "3"}}, 2, 1},
        {"ESC R", "1\r\n2\r\n3" + at(1, 1) + E("R"), {{1, "2"}, {2, "3"}, {3, ""}}, 1, 1},
        {"ESC j at the top", "1" + E("j"), {{1, ""}, {2, "1"}}, 1, 2},
        {"ESC j", at(3, 4) + E("j"), {}, 2, 4},
        // Scrolling.
        {"LF at the bottom scrolls", "top" + at(24, 1) + "\n", {{1, ""}}, 24, 1},
        {"ESC N: LF at the bottom goes to the top", "top" + E("N") + at(24, 5) + "\n", {{1, "top"}}, 1, 1},
        {"ESC N: US at the bottom", E("N") + at(24, 5) + "\x1f", {}, 1, 1},
        {"ESC O scrolls again", "top" + E("N") + E("O") + at(24, 1) + "\n", {{1, ""}}, 24, 1},
        // Graphics.
        {"ESC H STX graphics", E("H\x02") + "2:3" + E("H\x03") + "2", {{1, "&.'2"}}, 1, 5},
        {"graphics stay on after text", E("H\x02") + "2A2", {{1, "&A&"}}, 1, 4},
        {"ESC H draws one", E("H2") + "2", {{1, "&2"}}, 1, 3},
        {"ESC H control form", E("H\x12"), {{1, "&"}}, 1, 2},
        {"ESC H every glyph", E("H\x02") + "0123456789:;<=>?", {{1, "*(&',)/10+.24-53"}}, 1, 17},
        {"ESC H letter", E("Hq"), {{1, "q"}}, 1, 2},
        {"ESC H with a low control byte draws nothing", E("H\x05") + "x", {{1, "x"}}, 1, 2},
        {"ESC 8 ESC 9", E("8") + E("9"), {{1, "><"}}, 1, 3},
        // Boxes.
        {"ESC c G box", at(2, 5) + E("cG") + char(6 + 31) + char(25 + 31),
         {{1, ""}, {2, box_top}, {3, box_side}, {4, box_side}, {5, box_bottom}, {6, ""}}, 2, 5},
        {"ESC c N box", at(2, 5) + E("cN") + char(20 + 31) + char(4 + 31),
         {{2, box_top}, {3, box_side}, {4, box_side}, {5, box_bottom}, {6, ""}}, 2, 5},
        {"ESC c N box clipped", at(23, 70) + E("cN") + char(30 + 31) + char(5 + 31),
         {{23, std::string(69, ' ') + "&" + std::string(10, '.')}, {24, std::string(69, ' ') + "/"}}, 23, 70},
        {"ESC c G box with bit 7", at(2, 5) + E("cG") + char(0x80 + 6 + 31) + char(0x80 + 25 + 31),
         {{2, box_top}, {5, box_bottom}}, 2, 5},
        {"ESC c G low first byte", E("cG\x01") + "Ax", {{1, "x"}}, 1, 2},
        {"ESC c G low second byte", E("cG%\x01") + "x", {{1, "x"}}, 1, 2},
        // Skips and accepted sequences.
        {"ESC c 0 skips four", E("c0abcdX"), {{1, "X"}}, 1, 2},
        {"ESC c 2 skips one", E("c2aX"), {{1, "X"}}, 1, 2},
        {"ESC c @ skips two", E("c@abX"), {{1, "X"}}, 1, 2},
        {"ESC c F skips three", E("cFabcX"), {{1, "X"}}, 1, 2},
        {"ESC c A skips to EM", E("cAab\033c\x19X"), {{1, "X"}}, 1, 2},
        {"ESC c D", E("cDX"), {{1, "X"}}, 1, 2},
        {"ESC c other is ground", E("cZ"), {{1, "Z"}}, 1, 2},
        {"ESC A takes two", E("A10") + "x", {{1, "x"}}, 1, 2},
        {"ESC D skips two", E("D12x"), {{1, "x"}}, 1, 2},
        {"ESC d, ESC e, ESC ~", E("d#") + E("e1") + E("~!") + "x", {{1, "x"}}, 1, 2},
        {"no-op sequences", E("&") + E("'") + E("(") + E(")") + E("U") + E("X") + E("u") + E("l") + "x", {{1, "x"}}, 1, 2},
        {"ESC F host message", E("Fhello\r") + "x", {{1, "x"}}, 1, 2},
        {"ESC F ends at DEL", E("Fhello\x7f") + "x", {{1, "x"}}, 1, 2},
        {"ESC F limit", E("F") + std::string(46, 'a') + "Zx", {{1, "x"}}, 1, 2},
        {"ESC F limit at 132 columns", E("`;") + E("F") + std::string(98, 'a') + "Zx", {{1, "x"}}, 1, 2},
        {"ESC F limit fixed at the start", E("F") + std::string(20, 'a') + E("`;") + std::string(23, 'a') + "Zx",
         {{1, "x"}}, 1, 2},
        {"ESC z label leaves the screen alone", "ab" + E("z0F1\r") + "x", {{1, "abx"}}, 1, 4},
        {"ESC z DEL", E("z0F1\x7f") + "x", {{1, "x"}}, 1, 2},
        {"ESC ` cursor", E("`0") + E("`1") + E("`9") + "x", {{1, "x"}}, 1, 2},
        {"132 columns", E("`;") + E("= ") + char(132 + 31), {}, 1, 132},
        {"back to 80 columns", E("`;") + E("= ") + char(132 + 31) + E("`:"), {}, 1, 80},
        {"double width row", E("GA") + at(1, 80), {}, 1, 40},
        {"single width row again", E("GA") + E("GB") + at(1, 80), {}, 1, 80},
        {"tab stop at the cursor", E("0") + at(1, 5) + E("1") + "\r\t", {}, 1, 5},
        // Screen read-back is off: nothing is sent, the cursor moves.
        {"ESC 4 without read-back", "abc" + E("4"), {}, 2, 1, ""},
        {"ESC 5 without read-back", "abc" + E("5"), {}, 2, 1, ""},
        {"ESC M without read-back", "abc\r" + E("M"), {}, 1, 1, ""},
    };
}

// Compares one finished run with its table row. The label in how tells failures of different runs
// apart.
void check(const Case& c, Term& run, const std::string& how) {
    SCOPED_TRACE(std::string(c.name) + how);
    for (auto& [r, text] : c.lines) EXPECT_EQ(model_line(*run.e, r), text) << "row " << r;
    if (c.row) {
        EXPECT_EQ(run.e->model().row, c.row);
        EXPECT_EQ(run.e->model().col, c.col);
    }
    EXPECT_EQ(run.rec.keys, c.reply);
    // Each table input has to be complete: one that ends inside a sequence fails here even if its
    // text and cursor are right.
    EXPECT_EQ(run.e->wyse_state(), WState::Ground);
    // Covers every row of the model, so a stray console write on a row that the case does not list
    // is caught too.
    for (int r = 1; r <= run.e->model().height; ++r)
        EXPECT_EQ(run.rec.line(r), model_line(*run.e, r)) << "console row " << r;
    EXPECT_EQ(run.rec.crow, run.e->model().row);
    EXPECT_EQ(run.rec.ccol, run.e->model().col);
}

// The uncut run is checked against the table and then serves as the reference for the split runs,
// which need no expectations of their own.
TEST(WyseReceiver, Table) {
    for (const Case& c : cases()) {
        Term whole;
        whole.feed(c.in);
        check(c, whole, "");
        // Both pieces are non-empty, so a one-byte input has no split. ESC G 4 is cut after ESC
        // and again after G, and the parser must carry its state across each cut.
        for (std::size_t k = 1; k < c.in.size(); ++k) {
            Term split;
            split.feed(c.in.substr(0, k));
            split.feed(c.in.substr(k));
            // Goes over the model's full size, not just the visible width, and compares whole
            // cells, so differences in attributes and flags count as well.
            for (int r = 1; r <= kModelRows; ++r)
                for (int col = 1; col <= kModelCols; ++col)
                    ASSERT_EQ(split.e->model().at(r, col), whole.e->model().at(r, col))
                        << c.name << " split at " << k << " cell " << r << "," << col;
            ASSERT_EQ(split.e->model().row, whole.e->model().row) << c.name << " split at " << k;
            ASSERT_EQ(split.e->model().col, whole.e->model().col) << c.name << " split at " << k;
            ASSERT_EQ(split.rec.keys, whole.rec.keys) << c.name << " split at " << k;
            // The console calls must match in number and order: drawing may not depend on where a
            // block ends.
            ASSERT_EQ(split.rec.calls, whole.rec.calls) << c.name << " split at " << k;
        }
    }
}

TEST(WyseReceiver, VideoAttributes) {
    struct Row {
        std::string in;
        uint8_t attr;
        std::vector<std::pair<int, int>> codes;  // console attribute calls, in order
    };
    // The low bits of the selector map to separate attribute bits: 1 gives 0x20, 2 gives 0x08, 4
    // gives 0x10, 8 gives 0x04, and 0x40 gives 0x01. '?' is 0x3F, so all of the first four are
    // set: 0x3C. DEL, 0x7F, adds the last: 0x3D. The attributes 0x04 and 0x20 issue no console
    // code.
    const Row rows[] = {
        {E("G4"), 0x10, {{-1, 108}}},
        {E("Gt"), 0x11, {{-1, 11}, {-1, 108}}},
        {E("G4") + E("G0"), 0x00, {{-1, 108}, {-1, 109}}},
        {E("G2"), 0x08, {{-1, 118}}},
        {E("G8"), 0x04, {}},
        {E("G1"), 0x20, {}},
        {E("Gp"), 0x01, {{-1, 11}}},
        {E("G?"), 0x3C, {{-1, 118}, {-1, 108}}},
        {E("G\x7f"), 0x3D, {{-1, 11}, {-1, 118}, {-1, 108}}},
        // Forms that only clear the attribute take the console along.
        {E("G4") + E("GA"), 0x00, {{-1, 108}, {-1, 109}}},
        {E("G2") + E("G\x1f"), 0x00, {{-1, 118}, {-1, 119}}},
        {E("G4") + E("GJ"), 0x00, {{-1, 108}, {-1, 109}}},
    };
    for (const auto& r : rows) {
        Term run;
        // Building the Term already logged calls, which would otherwise show up in the compared
        // list.
        run.rec.calls.clear();
        // The added 'x' stores the attribute in a cell, so both the current attribute and the
        // stored one can be checked.
        run.feed(r.in + "x");
        // Skips the leading ESC, which would garble the failure message.
        SCOPED_TRACE(r.in.substr(1));
        EXPECT_EQ(run.e->attr(), r.attr);
        EXPECT_EQ(run.e->model().at(1, 1).attr, r.attr);
        // Only the codes that deal with attributes are kept, so other console calls do not disturb
        // the comparison of their order.
        std::vector<std::pair<int, int>> got;
        for (auto& c : run.codes())
            if (c.second == 11 || c.second == 12 || (c.second >= 108 && c.second <= 119)) got.push_back(c);
        EXPECT_EQ(got, r.codes);
    }
}

TEST(WyseReceiver, GraphicsIssueLineDrawingCodes) {
    Term run;
    run.rec.calls.clear();
    run.feed(E("H\x02") + "2:3A" + E("H\x03"));
    // 23 and 24 enclose the drawing; between them 2, : and 3 become glyphs 38, 46 and 39. The
    // letter A issues no code and is stored as a plain cell although graphics mode is still on.
    const std::vector<std::pair<int, int>> want = {{-1, 23}, {-1, 38}, {-1, 46}, {-1, 39}, {-1, 24}};
    EXPECT_EQ(run.codes(), want);
    EXPECT_EQ(run.e->model().at(1, 1).flags, CELL_GRAPHIC);
    EXPECT_EQ(run.e->model().at(1, 4).flags, 0);
    EXPECT_FALSE(run.e->wyse_graphics());
}

TEST(WyseReceiver, PrinterControls) {
    Term run;
    run.rec.calls.clear();
    run.feed("\x12");
    // Tests the printer bit alone, since other mode bits may be set beside it.
    EXPECT_EQ(run.e->getmode() & GM_PRINTER, GM_PRINTER);
    EXPECT_TRUE(run.called(-1, 82));
    run.feed("\x14");
    EXPECT_EQ(run.e->getmode(), GM_RAW);
}

TEST(WyseReceiver, LabelsAreShownInTheStatusLine) {
    Term run;
    run.feed("ab" + E("z0F1 help\r"));
    // Row 25 of the recorder is the status line. The cursor must still be behind "ab", at column
    // 3, after the label is drawn.
    EXPECT_EQ(run.rec.line(25), "F1 help");
    EXPECT_EQ(run.rec.crow, 1);
    EXPECT_EQ(run.rec.ccol, 3);
    // The length is given explicitly: the line is a fixed field padded with blanks, here 7
    // characters and 13 blanks.
    EXPECT_EQ(std::string(run.e->label_line(false), 20), "F1 help             ");
    // Label 2 sits at character 20; a longer text is cut to 10 characters.
    run.feed(E("z2second label\r"));
    EXPECT_EQ(run.rec.line(25), "F1 help" + std::string(13, ' ') + "second lab");
    // A shifted label is kept but not shown.
    run.rec.calls.clear();
    // Selector P writes to the shifted line, which label_line(true) returns; the check below makes
    // sure that console code 130 was not issued for it.
    run.feed(E("zPshifted\r"));
    EXPECT_EQ(std::string(run.e->label_line(true), 10), "shifted   ");
    EXPECT_FALSE(run.called(-1, 130));
    // A whole line: at most width - 1 characters reach the status line.
    run.feed(E("z(") + std::string(200, 'w'));
    EXPECT_EQ(run.rec.line(25), std::string(79, 'w'));
    EXPECT_EQ(run.e->wyse_state(), WState::Ground);
    EXPECT_EQ(std::string(run.e->label_line(false), 80), std::string(79, 'w') + " ");
    // Control bytes in a label are stored and shown as spaces, never sent to the console.
    run.rec.raw_out.clear();
    // Sent on as it is, this label would make the console clear its screen. The ESC turns into a
    // blank, so the 10-character field reads 'a', blank, "[2Jb" and four blanks.
    run.feed(E("z1a\033[2Jb\r"));
    EXPECT_EQ(run.rec.raw_out.find('\033'), std::string::npos);
    EXPECT_EQ(std::string(run.e->label_line(false) + 10, 10), "a [2Jb    ");
    // An unknown selector stores nothing.
    run.feed(E("z!zzz\r"));
    // Label 1 must still hold the previous text.
    EXPECT_EQ(std::string(run.e->label_line(false) + 10, 10), "a [2Jb    ");
}

TEST(WyseReceiver, ScreenReadBackWhenTurnedOn) {
    Term run;
    ASSERT_EQ(run.e->emset("readback", "on", 2), 0);
    EXPECT_TRUE(run.e->readback());
    // Row 1 is "one", two blanks, a glyph in column 6 and 'x' in column 7. The cursor ends on the
    // 'r' of "three".
    run.feed("one  " + E("H\x02") + "2" + E("H\x03") + "x\r\ntwo\r\nthree" + at(3, 3));
    run.rec.keys.clear();
    run.feed(E("4"));  // the cursor row up to the cursor column, then CR
    // The cursor's own column is included, which gives three characters. The cursor then moves to
    // the start of the next row.
    EXPECT_EQ(run.rec.keys, "thr\r");
    EXPECT_EQ(run.e->model().row, 4);
    EXPECT_EQ(run.e->model().col, 1);
    // The previous request moved the cursor, so it is put back before the next one.
    run.feed(at(3, 3));
    run.rec.keys.clear();
    run.feed(E("7"));  // whole rows above, glyph cells as spaces
    // Two blanks and the glyph make three spaces before 'x'. Blanks at the end of a row are not
    // sent, and each row ends with CR.
    EXPECT_EQ(run.rec.keys, "one   x\rtwo\rthr\r");
    run.feed(at(2, 2));
    run.rec.keys.clear();
    // Each ESC M has its own address: 'w' at (2, 2), a blank at (1, 4) and the glyph at (1, 6).
    run.feed(E("M") + at(1, 4) + E("M") + at(1, 6) + E("M"));  // a space and a glyph send nothing
    EXPECT_EQ(run.rec.keys, "w");

    // Sending stops at the first key that cannot be sent.
    struct Failing : Recorder {
        int left = 5;
        // Accepts five keys and refuses the rest with -1. Only accepted keys reach the base class,
        // which records them.
        int send_key(int key) override {
            if (left-- <= 0) return -1;
            return Recorder::send_key(key);
        }
    };
    Failing rec;
    Emulator e(rec);
    e.choose(Emul::Wyse60);
    e.set_readback(true);
    // The literal is split after \x1e because a, b and c are hex digits and would be read as part
    // of the escape.
    const std::string in = "\x1e" "abc\r\ndefgh\r\nxyz" + E("5");
    e.receiveblock(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    // The five accepted keys are a, b, c, CR and d.
    EXPECT_EQ(rec.keys, "abc\rd");

    // EMSET readback: on/off only, and only under wyse60.
    EXPECT_EQ(run.e->emset("rea", "off", 3), 0);
    EXPECT_FALSE(run.e->readback());
    EXPECT_EQ(run.e->emset("readback", "maybe", 5), -8);
    EXPECT_EQ(run.e->emset("re", nullptr, 0), 0);  // "re" is still reset
    // Under another emulation the setting is refused with -8, the same result as for a bad value.
    run.e->choose(Emul::Vt100);
    EXPECT_EQ(run.e->emset("readback", "on", 2), -8);
}

TEST(WyseReceiver, NoScrollEndsWithTheEmulation) {
    Term run;
    run.feed("top" + E("N"));
    EXPECT_FALSE(run.e->scroll_flag());
    run.e->choose(Emul::Vt100);
    // The line feed on row 24 must scroll "top" off row 1. With no-scroll still in force, the
    // cursor would go to row 1 and the text would stay.
    const std::string in = "\033[Htop\033[24;1H\n";
    run.e->receiveblock(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_EQ(model_line(*run.e, 1), "");
    EXPECT_EQ(run.e->model().row, 24);
    // EMSET reset turns scrolling back on too.
    Term again;
    again.feed(E("N"));
    again.e->emset_reset();
    EXPECT_TRUE(again.e->scroll_flag());
}

TEST(WyseReceiver, ChoosingAnEmulationReturnsTheParserToGround) {
    // Covers different kinds of waiting: after a lone ESC, inside a host message, inside a label,
    // in a skip that only EM ends, and among address digits.
    for (const std::string& open : {E(""), E("F"), E("z0ab"), E("cA"), E("a1")}) {
        Term run;
        run.feed(open);
        // Makes sure that the input really left a sequence open; otherwise the reset below would
        // prove nothing.
        EXPECT_NE(run.e->wyse_state(), WState::Ground);
        run.e->choose(Emul::Wyse60);
        EXPECT_EQ(run.e->wyse_state(), WState::Ground);
        // RS homes the cursor first, since choosing the emulation puts it on the last row. The 'x'
        // must then be drawn, not taken as part of the old sequence.
        run.feed("\x1ex");
        EXPECT_EQ(model_line(*run.e, 1), "x");
    }
    // An ANSI sequence left open does not follow into the Wyse parser either.
    Term vt(Emul::Vt100);
    // The ANSI parser keeps its own state, so state() is checked here rather than wyse_state().
    vt.feed("\033[5");
    vt.e->choose(Emul::Wyse60);
    EXPECT_EQ(vt.e->state(), PState::Ground);
    Term t0;
    t0.feed(E("F"));
    // Ending the talk must drop an open host message just as a new choice of emulation does.
    t0.e->talkcontrol(0);
    EXPECT_EQ(t0.e->wyse_state(), WState::Ground);
}

TEST(WyseReceiver, CaptureTakesEachByteOnce) {
    // Mixes text, an attribute, a line end and an address. Raw capture must return these very
    // bytes; text capture drops both sequences and the CR and keeps the newline.
    const std::string in = "ab" + E("G4") + "c\r\n" + E("=  ") + "d";
    struct Row { const char* mode; std::string want; };
    const Row rows[] = {
        {"raw", in},
        {"text", "abc\nd"},
        {"printer", ""},
    };
    for (const auto& r : rows) {
        Term run;
        // Set before any input is fed, so that the bytes of this run find the capture open.
        run.rec.capture_is_open = true;
        ASSERT_EQ(run.e->emset_getmode(r.mode), 0);
        run.feed(in);
        EXPECT_EQ(run.rec.capture, r.want) << r.mode;
    }
    // all: the displayed characters and each screen call as a token, nothing twice.
    Term run;
    run.rec.capture_is_open = true;
    run.e->emset_getmode("all");
    run.feed("ab\r");
    // The two characters stand as themselves, and the CR appears as its console call {-1, 2}.
    EXPECT_EQ(run.rec.capture, "ab<-1,2>");
}

TEST(WyseReceiver, EmsetShowListsTabStops) {
    Term run;
    run.feed(E("0") + at(1, 5) + E("1") + at(1, 12) + E("1"));
    // The listing goes to standard output. The capture has to be ended before the checks, so that
    // their own messages are not swallowed.
    testing::internal::CaptureStdout();
    run.e->emset_show();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Emulation is wyse60"), std::string::npos) << out;
    EXPECT_NE(out.find("Tab stops defined"), std::string::npos) << out;
    // Four blanks put the first t in column 5, and six more put the second in column 12, matching
    // the stops set above.
    EXPECT_NE(out.find("    t      t"), std::string::npos) << out;
    EXPECT_NE(out.find("Readback: off"), std::string::npos) << out;
    EXPECT_EQ(out.find("Answerback"), std::string::npos) << out;
}

TEST(WyseReceiver, RandomBytesStayInsideTheModel) {
    Term run;
    // A fixed seed makes every run feed the same bytes, so a failure can be repeated.
    uint32_t x = 4242;
    std::string s;
    // Bytes that open or continue Wyse sequences, with digits and controls, so the stream gets
    // deep into the parser far more often than evenly spread bytes would.
    const char alphabet[] = "\033=-.aRCzZ~GHcxNOVEQRW`;:{}\x02\x03\r\n\b\t\x0b\x0c\x1e\x1f 0123456789";
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245 + 12345;
        // About two bytes in three come from the alphabet, the others are arbitrary. The - 1
        // leaves out the string's closing NUL.
        s.push_back((x >> 16) % 3 ? alphabet[(x >> 8) % (sizeof alphabet - 1)] : static_cast<char>(x >> 20));
    }
    run.feed(s);
    const ScreenModel& m = run.e->model();
    // The limits come from the model itself because the stream can change the width.
    EXPECT_GE(m.row, 1);
    EXPECT_LE(m.row, m.height);
    EXPECT_GE(m.col, 1);
    EXPECT_LE(m.col, m.width);
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

// Boxes are glyph cells of the model: the full redraw at talk start draws them again.
TEST(WyseReceiver, BoxesSurviveTheRedrawAtTalkStart) {
    Term run;
    // The size bytes ask for 6 columns by 3 rows: rows 2 to 4, columns 5 to 10, with four line
    // cells between the top corners.
    run.feed("text" + at(2, 5) + E("cN") + char(6 + 31) + char(3 + 31) + at(10, 1) + "more");
    const std::string top = model_line(*run.e, 2);
    ASSERT_EQ(top, "    &....'");
    // Empties the recorded console, so whatever it shows afterwards was drawn by talkcontrol.
    run.rec.clear_all();
    run.e->talkcontrol(5);
    for (int r = 1; r <= 24; ++r) EXPECT_EQ(run.rec.line(r), model_line(*run.e, r)) << "row " << r;
    EXPECT_EQ(run.rec.line(3), "    /    /");
    // The redraw must also put the cursor back behind "more", at column 5 of row 10.
    EXPECT_EQ(run.rec.crow, 10);
    EXPECT_EQ(run.rec.ccol, 5);
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

TEST(WyseReceiver, WideScreenOnlyWhereTheConsoleHasIt) {
    Term run;
    // Has to be set before the width sequence arrives, as that is when the console's ability
    // matters.
    run.rec.support_132 = false;
    run.rec.calls.clear();
    run.feed(E("`;") + E("= ") + char(132 + 31));
    EXPECT_EQ(run.e->model().width, 80);
    EXPECT_EQ(run.e->mode(43), 0);
    // The request for column 132 stops at the last column of the unchanged width.
    EXPECT_EQ(run.e->model().col, 80);
    // Console code 80 must not go out when the switch to 132 columns is refused.
    EXPECT_FALSE(run.called(-1, 80));
}

TEST(WyseReceiver, PrinterControlShowsInEmsetShow) {
    Term run;
    // Starts from a mode other than raw, so the last check shows that DC4 brings back the mode in
    // force before DC2 and not a fixed one.
    run.e->emset_getmode("text");
    run.feed("\x12");
    testing::internal::CaptureStdout();
    run.e->emset_show();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Getmode: printer"), std::string::npos);
    run.feed("\x14");
    EXPECT_EQ(run.e->getmode(), GM_TEXT);
}

}  // namespace
}  // namespace ost::test
