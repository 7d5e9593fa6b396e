// The screen layer: cell buffer, terminal rendering (replayed through libvterm and
// compared cell by cell), the pipe and bridge encoders, screen strings and boxes.
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/screen.h"
#include "runtime/screenbuf.h"

using namespace ost;

namespace {

// Takes ints so that values above 127 can be written without casts. Each one keeps its low eight
// bits, and a zero is kept as a byte, where a plain string literal would end at it.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(char(b));
    return s;
}

// A fresh screen that every free function of screen.h uses while the fixture lives.
struct Term {
    Screen s;
    // Collects the bytes the screen has sent since construction, or since the last take() or
    // clear().
    std::string wire;
    explicit Term(int mode = SCR_CONSOLE, Screen::Render render = Screen::Render::Terminal,
                  bool utf8 = true, int term_rows = 25, int term_cols = 80) {
        // The sink is set before configure() so that set-up bytes are caught too. It captures
        // this, so a Term must stay where it was built: a copy or move would leave the lambda
        // writing to the old object.
        s.sink = [this](const char* p, std::size_t n) { wire.append(p, n); };
        s.configure(mode, render, utf8, term_rows, term_cols);
        set_current_screen(&s);
        s.console_start(true);
        s.init_defaults(false, false);
        if (mode != SCR_CONSOLE || render == Screen::Render::Plain) wire.clear();  // keep the set-up for replay
    }
    // The global pointer must not outlive the Screen inside this object. It is reset to null, not
    // to an earlier screen, so two Terms alive at once would leave the older one disconnected; the
    // tests use scopes to keep one at a time.
    ~Term() { set_current_screen(nullptr); }
    // Hands over the collected bytes and leaves wire empty, so the next take() holds just what
    // came after this one.
    std::string take() {
        std::string w;
        w.swap(wire);
        return w;
    }
    std::string row(int r) { return s.row_text(r); }
};

// Console colours hold blue in bit 0 and red in bit 2, while ANSI has them the other way round, so
// those two bits swap; green and intensity stay. Console 1 (blue) becomes 4, and console 14
// (yellow) becomes 3 + 8 = 11.
int ansi_index(int console_colour) {
    int c = console_colour;
    return (((c >> 2) & 1) | (c & 2) | ((c & 1) << 2)) + (c & 8 ? 8 : 0);
}

// Replays everything the screen sent through a real terminal emulator and checks that
// the emulator shows exactly the cell buffer: characters everywhere, colours where text is.
void expect_terminal_shows_buffer(const Screen& s, const std::string& wire, int rows = 25, int cols = 80) {
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt, wire.data(), wire.size());
    // Both loops stop after five mismatches, since one lost scroll would otherwise report nearly
    // every cell.
    int mismatches = 0;
    for (int r = 1; r <= std::min(rows, 25) && mismatches < 5; ++r) {
        for (int c = 1; c <= std::min(cols, s.columns()) && mismatches < 5; ++c) {
            VTermScreenCell cell;
            // The emulator counts rows and columns from 0, the screen from 1.
            vterm_screen_get_cell(vs, VTermPos{r - 1, c - 1}, &cell);
            ScreenCell want = s.cell(r, c);
            // A cell that was not written holds 0 in the emulator; it looks like a blank, so it is
            // compared as a space.
            uint32_t got = cell.chars[0] ? cell.chars[0] : ' ';
            uint32_t exp = cp437_unicode(want.ch);
            bool ok = got == exp;
            VTermColor bg = cell.bg, fg = cell.fg;
            // A colour that the emulator does not hold as a palette index, such as its own
            // default, has no index to compare and is skipped.
            if (ok && VTERM_COLOR_IS_INDEXED(&bg)) ok = bg.indexed.idx == ansi_index(want.bg);
            // The foreground of a blank cannot be seen, so a difference there does not count.
            if (ok && exp != ' ' && VTERM_COLOR_IS_INDEXED(&fg)) ok = fg.indexed.idx == ansi_index(want.fg);
            if (!ok) {
                ++mismatches;
                ADD_FAILURE() << "cell " << r << "," << c << ": terminal U+" << std::hex << got
                              << " want U+" << exp << std::dec << " (bg " << int(want.bg) << ")";
            }
        }
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    // After a write in the last column a terminal leaves its cursor there with the wrap pending,
    // so its position says little; the check is limited to columns before the last, and to the
    // text area.
    if (!s.in_status() && s.cursor_col() < cols) {
        EXPECT_EQ(pos.row + 1, s.cursor_row());
        EXPECT_EQ(pos.col + 1, s.cursor_col());
    }
    vterm_free(vt);
}

}  // namespace

// Each case places the cursor, sends one code through row -1, and reads the position back with
// queries 2 (row) and 3 (column). A new Term for each case keeps a scroll in one from affecting
// the next.
TEST(Screen, CursorControlCodes) {
    struct Row { int row, col, code, want_row, want_col; };
    const Row rows[] = {
        {1, 7, 3, 1, 7},     // up on row 1: stays
        {5, 7, 3, 4, 7},
        {5, 1, 5, 5, 1},     // left in column 1: stays
        {5, 9, 5, 5, 8},
        {5, 80, 6, 5, 80},   // right at the last column: stays
        {5, 9, 6, 5, 10},
        {5, 9, 4, 6, 9},
        {24, 9, 4, 24, 1},   // down on the last text row: scrolls, column 1
        {7, 9, 2, 7, 1},
        {7, 9, 1, 1, 1},
        {7, 9, 0, 1, 1},
    };
    for (const Row& r : rows) {
        Term t;
        screenctl(r.row, r.col);
        screenctl(-1, r.code);
        EXPECT_EQ(screenquery(2), r.want_row) << "code " << r.code << " from " << r.row << "," << r.col;
        EXPECT_EQ(screenquery(3), r.want_col) << "code " << r.code << " from " << r.row << "," << r.col;
    }
}

TEST(Screen, PlacementOutsideTheBufferIsIgnored) {
    Term t;
    screenctl(3, 4);
    // The cases lie just past each edge, row 26 of 25 and column 81 of 80, then at column 0 and
    // far outside. The cursor has to stay at 3,4 and not be clamped to the nearest valid cell.
    for (auto [r, c] : {std::pair{26, 1}, {3, 81}, {3, 0}, {300, 300}}) {
        screenctl(r, c);
        EXPECT_EQ(screenquery(2), 3);
        EXPECT_EQ(screenquery(3), 4);
    }
}

TEST(Screen, DownOnLastRowScrollsOnlyTheTextRows) {
    Term t;
    showcommandmode();
    screenctl(1, 1);
    printmsg(0, "first");
    screenctl(24, 1);
    printmsg(0, "last");
    screenctl(24, 5);
    // Moving down from row 24 scrolls rows 1 to 24 by one: "last" rises to row 23, "first" leaves
    // the top, and row 25 keeps its text.
    screenctl(-1, 4);
    EXPECT_EQ(t.row(23).substr(0, 4), "last");
    EXPECT_EQ(t.row(24), std::string(80, ' '));
    EXPECT_EQ(t.row(25).substr(0, 20), "Ostrale command mode");
    EXPECT_NE(t.row(1).substr(0, 5), "first");
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, ThirtyLinesLeaveTheStatusLineInPlace) {
    Term t;
    showcommandmode();
    screenctl(1, 1);
    for (int i = 1; i <= 30; ++i) printmsg(2, "line %d", i);
    EXPECT_EQ(t.row(25).substr(0, 20), "Ostrale command mode");
    EXPECT_EQ(t.row(23).substr(0, 7), "line 30");
    EXPECT_EQ(t.row(1).substr(0, 7), "line 8 ");
    EXPECT_EQ(screenquery(2), 24);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, LongMessageOnLastRowSplitsAtColumn80) {
    Term t;
    showcommandmode();
    std::string msg;
    for (int i = 0; i < 100; ++i) msg.push_back(char('A' + i % 26));
    screenctl(24, 1);
    // The first 80 characters fill row 24. The scroll lifts them to row 23, and the other 20 start
    // again on row 24, which leaves the cursor in column 21.
    printmsg(0, "%s", msg.c_str());
    EXPECT_EQ(t.row(23), msg.substr(0, 80));
    EXPECT_EQ(t.row(24).substr(0, 20), msg.substr(80));
    EXPECT_EQ(t.row(24).substr(20), std::string(60, ' '));
    EXPECT_EQ(t.row(25).substr(0, 20), "Ostrale command mode");
    EXPECT_EQ(screenquery(2), 24);
    EXPECT_EQ(screenquery(3), 21);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, ReverseAndBlinkSteps) {
    Term t;
    screenctl(2, 1);
    int fg = t.s.fg(), bg = t.s.bg();
    // Reverse is a state and not a toggle: the second 32 writes another space but does not flip
    // the colours back. If it did, both checks below would see the original colours.
    screenctl(-1, 32);
    screenctl(-1, 32);
    EXPECT_EQ(t.s.fg(), fg ^ 15);
    EXPECT_EQ(t.s.bg(), bg ^ 15);
    EXPECT_EQ(screenquery(3), 3);  // each 32 wrote a space
    screenctl(-1, 33);
    EXPECT_EQ(t.s.fg(), fg);
    EXPECT_EQ(t.s.bg(), bg);
    EXPECT_EQ(screenquery(3), 4);
    screenctl(-1, 102);
    screenctl(-1, 109);
    EXPECT_EQ(screenquery(3), 4);  // 102 and 109 write nothing
    screenctl(-1, 110);            // reverse and blink
    // Blink is kept as bit 0x10 of the foreground, next to the four colour bits.
    EXPECT_EQ(t.s.fg() & 0x10, 0x10);
    EXPECT_EQ(t.s.attr_fg(), (fg ^ 15) & 15);  // the blink bit never reaches the screen
    screenctl(-1, 111);
    EXPECT_EQ(t.s.fg(), fg);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, DimClearsAndRestoresIntensityOnce) {
    Term t;
    ASSERT_EQ(t.s.fg(), 15);
    // Dim takes away the intensity bit, 15 to 7. Sending 11 or 12 twice shows that the steps do
    // not stack, so a single 12 would be enough to undo any number of 11s.
    screenctl(-1, 11);
    screenctl(-1, 11);
    EXPECT_EQ(t.s.fg(), 7);
    screenctl(-1, 12);
    screenctl(-1, 12);
    EXPECT_EQ(t.s.fg(), 15);
    screenctl(-1, 11);
    screenctl(-2, 1);  // bright white chosen while dim: stays without intensity
    EXPECT_EQ(t.s.fg(), 7);
}

TEST(Screen, PackageColoursThroughTheTables) {
    Term t;
    // Package colour 15 sets console colour 3 but reads back as 7, so the round trip below leaves
    // 15 out.
    screenctl(-2, 15);
    EXPECT_EQ(t.s.fg(), 3);
    EXPECT_EQ(screenquery(6), 7);
    screenctl(-3, 2);
    EXPECT_EQ(t.s.bg(), 1);
    EXPECT_EQ(screenquery(7), 2);
    // 0x14 is 20, and 20 & 15 gives 4.
    screenctl(-2, 0x14);  // only the low four bits index the table
    EXPECT_EQ(t.s.fg(), 4);
    for (int p = 0; p < 16; ++p)
        if (p != 15) {
            EXPECT_EQ(console_to_pkg(pkg_to_console(p)), p);
        }
    screenctl(3, 1);
    printmsg(0, "red on blue");
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, ColourDisabledIgnoresColourChanges) {
    // Built by hand because colour_enabled is set before configure() here, and the Term
    // constructor would already have configured the screen.
    Screen s;
    s.opt.colour_enabled = false;
    std::string wire;
    s.sink = [&](const char* p, std::size_t n) { wire.append(p, n); };
    s.configure(SCR_CONSOLE, Screen::Render::Terminal, true, 25, 80);
    set_current_screen(&s);
    s.init_defaults(false, false);
    int fg = s.fg(), bg = s.bg();
    screenctl(-2, 4);
    screenctl(-3, 6);
    EXPECT_EQ(s.fg(), fg);
    EXPECT_EQ(s.bg(), bg);
    EXPECT_EQ(screenquery(6), 1);
    EXPECT_EQ(screenquery(7), 0);
    // There is no Term destructor to do this, and the global pointer must be cleared before the
    // local Screen goes away.
    set_current_screen(nullptr);
}

TEST(Screen, HeightTwentyFiveDropsTheStatusLine) {
    Term t;
    showcommandmode();
    screenctl(10, 10);
    printmsg(0, "text");
    // Height 25 gives the status row to the text: the screen is cleared, status_row() becomes 0,
    // and showcommandmode() has nowhere to write, so row 25 stays as it was. Height 24 reserves
    // the row again.
    screenctl(-5, 25);
    EXPECT_EQ(t.s.status_reserved(), 0);
    EXPECT_EQ(t.s.status_row(), 0);
    EXPECT_EQ(t.row(10), std::string(80, ' '));
    EXPECT_EQ(screenquery(2), 10);  // cleared without moving the cursor
    std::string before = t.row(25);
    showcommandmode();
    EXPECT_EQ(t.row(25), before);
    screenctl(-5, 24);
    EXPECT_EQ(t.s.status_row(), 25);
    EXPECT_EQ(t.s.status_reserved(), 1);
}

TEST(Screen, EraseToEndOfLineAndOfRegion) {
    Term t;
    const std::string xs(80, 'x');
    for (int r = 1; r <= 24; ++r) {
        screenctl(r, 1);
        t.s.screenwrite(xs.c_str(), 80, 0);
    }
    // Code 54 moves into the status line and 129 leaves it. Row 25 is filled as well, so that an
    // erase reaching too far would show.
    screenctl(-1, 54);
    t.s.screenwrite(xs.c_str(), 80, 0);
    screenctl(-1, 129);
    screenctl(5, 11);
    // Code 9 erases from the cursor to the end of its row, the cursor cell included: from column
    // 11, ten characters remain and 70 become blank.
    screenctl(-1, 9);
    EXPECT_EQ(t.row(5), std::string(10, 'x') + std::string(70, ' '));
    EXPECT_EQ(t.row(6), std::string(80, 'x'));
    screenctl(7, 41);
    // Code 10 erases the rest of row 7 and then every row down to 24, leaving the cursor where it
    // was.
    screenctl(-1, 10);
    EXPECT_EQ(t.row(7), std::string(40, 'x') + std::string(40, ' '));
    EXPECT_EQ(t.row(24), std::string(80, ' '));
    EXPECT_EQ(t.row(25), std::string(80, 'x'));  // the status line is not in the region
    EXPECT_EQ(screenquery(2), 7);
    EXPECT_EQ(screenquery(3), 41);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, InsertAndDeleteLineStayInsideTheRegion) {
    Term t;
    showcommandmode();
    for (int r = 1; r <= 24; ++r) {
        screenctl(r, 1);
        printmsg(0, "row %02d", r);
    }
    screenctl(5, 3);
    // Code 15 deletes row 5: the rows below move up, so "row 24" lands on row 23 and row 24
    // becomes blank.
    screenctl(-1, 15);
    EXPECT_EQ(t.row(5).substr(0, 6), "row 06");
    EXPECT_EQ(t.row(23).substr(0, 6), "row 24");
    EXPECT_EQ(t.row(24), std::string(80, ' '));
    screenctl(3, 1);
    // Code 16 inserts a blank row at 3 and pushes the rest down. The blank left on row 24 by the
    // delete is what drops out, so "row 24" is back in its place.
    screenctl(-1, 16);
    EXPECT_EQ(t.row(3), std::string(80, ' '));
    EXPECT_EQ(t.row(4).substr(0, 6), "row 03");
    EXPECT_EQ(t.row(24).substr(0, 6), "row 24");
    EXPECT_EQ(t.row(25).substr(0, 20), "Ostrale command mode");
    // A code can work on this screen and still be reported as unsupported: 15 has just deleted a
    // line.
    EXPECT_EQ(supportscode(15), 0);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, SupportsCode) {
    for (int code : {7, 8, 13, 14, 15, 16, 17, 18, 19, 20, 30, 79}) EXPECT_EQ(supportscode(code), 0) << code;
    for (int code : {0, 1, 6, 9, 12, 21, 29, 31, 38, 78, 80, 129, 255}) EXPECT_EQ(supportscode(code), 1) << code;
}

TEST(Screen, BoxSizes) {
    struct Row { int h, w; int glyphs; };
    // A box needs at least two rows and two columns; anything smaller, zero and negative sizes
    // included, draws nothing. Otherwise the outline has 2 * (h + w) - 4 cells, which is 10 for 3
    // by 4.
    const Row rows[] = {{1, 5, 0}, {5, 1, 0}, {0, 0, 0}, {-3, 4, 0}, {2, 2, 4}, {3, 4, 10}, {4, 3, 10}};
    for (const Row& r : rows) {
        Term t;
        drawbox(5, 10, r.h, r.w);
        int n = 0;
        for (int row = 1; row <= 24; ++row)
            for (char c : t.row(row)) n += c != ' ';
        EXPECT_EQ(n, r.glyphs) << r.h << "x" << r.w;
    }
    Term t;
    drawbox(5, 10, 3, 4);
    // Column 10 is index 9 in the row text. The bytes are code page 437 line-drawing characters,
    // as the cell buffer stores them.
    EXPECT_EQ(t.row(5).substr(9, 4), "\xDA\xC4\xC4\xBF");
    EXPECT_EQ(t.row(6).substr(9, 4), "\xB3  \xB3");
    EXPECT_EQ(t.row(7).substr(9, 4), "\xC0\xC4\xC4\xD9");
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, ScreenStringBoxAndTitle) {
    Term t;
    // The box marker takes row, column, height and width: rows 13 to 13 + 9 - 1 = 21 and columns
    // 17 to 17 + 47 - 1 = 63. The literals are split after each marker because a hex escape would
    // otherwise swallow the digits that follow it.
    drawscreen("\xA4" "13!17!9!47" "\xA0" "14!26" "Title");
    EXPECT_EQ(uint8_t(t.s.cell(13, 17).ch), 0xDA);
    EXPECT_EQ(uint8_t(t.s.cell(13, 63).ch), 0xBF);
    EXPECT_EQ(uint8_t(t.s.cell(21, 17).ch), 0xC0);
    EXPECT_EQ(uint8_t(t.s.cell(21, 63).ch), 0xD9);
    EXPECT_EQ(uint8_t(t.s.cell(13, 40).ch), 0xC4);
    EXPECT_EQ(uint8_t(t.s.cell(17, 17).ch), 0xB3);
    EXPECT_EQ(t.row(14).substr(25, 5), "Title");
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, ScreenStringMarkers) {
    struct Row {
        const char* text;
        int row, col;           // a cell to look at
        const char* expect;     // its bytes from there
        int cur_row, cur_col;   // cursor afterwards
    };
    const Row rows[] = {
        {"\xA1" "5!10!0", 5, 10, " ", 5, 10},                    // count 0: placement only
        {"\xA1" "5!10!3", 5, 10, "\xC4\xC4\xC4 ", 5, 13},
        {"\xA2" "3!4!2", 3, 4, "\xB3", 5, 4},
        {"\xA0" " 3!4" "ab", 3, 4, "ab", 3, 6},                  // white space before a number
        {"\xA0" "+3!-0" "ab", 1, 1, "ab", 1, 3},                 // col 0 places nothing
        {"\xA0" "x5", 1, 1, "x5", 1, 3},                         // malformed: text continues after the marker
        {"\xA0" "5!", 1, 1, "5!", 1, 3},
        {"\xA0" "5 !6z", 1, 1, "5 !6z", 1, 6},
        {"\xA4" "2!2!x", 1, 1, "2!2!x", 1, 6},
        {"\xA3" "ab" "\xA0" "2!3" "c", 2, 3, "c", 2, 4},
        {"\xA0" "65539!2" "q", 3, 2, "q", 3, 3},                 // 16-bit wrap: 65539 is 3
    };
    for (const Row& r : rows) {
        Term t;
        // When the numbers after a marker do not parse, only the marker byte is consumed and the
        // rest is printed as text: "2!2!x" writes five characters from 1,1 and leaves the cursor
        // in column 6.
        drawscreen(r.text);
        std::string e = r.expect;
        // Adding 1 skips the marker byte, which is not printable, in the failure message.
        EXPECT_EQ(t.row(r.row).substr(std::size_t(r.col - 1), e.size()), e) << r.text + 1;
        EXPECT_EQ(screenquery(2), r.cur_row) << r.text + 1;
        EXPECT_EQ(screenquery(3), r.cur_col) << r.text + 1;
    }
}

TEST(Screen, ScreenStringControlCallsAndAccents) {
    Term t;
    screenctl(5, 5);
    printmsg(0, "junk");
    drawscreen("\xA0" "-1!0");  // a position with row -1 is a control call: clear
    EXPECT_EQ(t.row(5), std::string(80, ' '));
    // Row -2 works the same way as in screenctl() and sets the foreground from a package colour.
    drawscreen("\xA0" "-2!4");
    EXPECT_EQ(t.s.fg(), 4);
    drawscreen("\xA5");
    EXPECT_EQ(t.s.fg(), accent1_colour());
    drawscreen("\xA6");
    EXPECT_EQ(t.s.fg(), accent2_colour());
    drawscreen("\xA7");
    EXPECT_EQ(t.s.fg(), t.s.default_fg());
    EXPECT_EQ(accent1_colour(), 7);  // default background black
    EXPECT_EQ(accent2_colour(), 6);
}

TEST(Screen, RandomScreenStringsKeepTerminalAndBufferInStep) {
    // A fixed seed makes a failing round repeat with the same strings; the standard defines the
    // output of this generator exactly.
    std::mt19937 rng(7);
    const char alphabet[] = "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7!-+0123456789 \n\r\b\t\x07xyz\x1b\x9b\xC4";
    for (int round = 0; round < 40; ++round) {
        Term t;
        showcommandmode();
        std::string s;
        int len = 1 + int(rng() % 400);
        // The alphabet mixes markers, digits and separators with raw control bytes such as escape,
        // so that both valid and broken sequences come up. The - 1 leaves out the literal's
        // terminating zero.
        for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        drawscreen(s.data(), s.size());
        t.s.flush();
        // A random string can contain control calls that change the width or the height, so the
        // status text is checked only while the screen is still 80 columns wide and has a status
        // row.
        if (t.s.columns() == 80 && t.s.status_reserved()) {
            EXPECT_EQ(t.row(25).substr(0, 20), "Ostrale command mode") << round;
        }
        expect_terminal_shows_buffer(t.s, t.wire);
    }
}

TEST(Screen, GlyphsInUtf8AndVt100LineDrawing) {
    {
        Term t(SCR_CONSOLE, Screen::Render::Terminal, true);
        screenctl(2, 2);
        screenctl(-1, 38);
        screenctl(-1, 46);
        // Codes 38 and 46 write the top left corner and the horizontal line, sent as UTF-8 without
        // a change of character set.
        EXPECT_NE(t.wire.find("\xE2\x94\x8C\xE2\x94\x80"), std::string::npos);  // U+250C U+2500
    }
    {
        Term t(SCR_CONSOLE, Screen::Render::Terminal, false);
        screenctl(2, 2);
        screenctl(-1, 38);
        screenctl(-1, 46);
        printmsg(0, "a");
        // Without UTF-8 the glyphs go through the VT100 line-drawing set, where l is the corner
        // and q the line. One switch covers both, and the switch back must come before "a", which
        // would otherwise appear as a graphic.
        EXPECT_NE(t.wire.find("\x1b(0lq\x1b(Ba"), std::string::npos);
    }
}

TEST(Screen, StatusLineEnterAndLeaveKeepTheCursor) {
    Term t;
    screenctl(7, 9);
    screenctl(-1, 54);
    // If a nested enter saved the position again, it would record row 25, and the later 129 could
    // not return to 7,9.
    screenctl(-1, 130);  // nested enter: nothing more
    EXPECT_EQ(screenquery(2), 25);
    screenwrite(std::string(85, 's').c_str(), 0x20);  // no wrap in the status line
    EXPECT_EQ(t.row(25), std::string(80, 's'));
    screenctl(-1, 129);
    EXPECT_EQ(screenquery(2), 7);
    EXPECT_EQ(screenquery(3), 9);
    // Leaving while not in the status line does nothing, so an unpaired 129 is harmless to the
    // cursor.
    screenctl(-1, 129);
    EXPECT_EQ(screenquery(2), 7);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, TalkModeBanner) {
    Term t;
    // The key name in the banner comes from this hook, so the text follows whatever key is
    // configured.
    t.s.hooks.change_key_name = [] { return std::string("Alt-C"); };
    showtalkmode();
    EXPECT_EQ(t.row(25).substr(0, 56), "Ostrale talk mode, press Alt-C to return to command mode");
    EXPECT_EQ(t.s.dim(), false);
    clearstatusline();
    EXPECT_EQ(t.row(25), std::string(80, ' '));
}

TEST(Screen, ColumnsSwitch) {
    Term t(SCR_CONSOLE, Screen::Render::Terminal, true, 25, 132);
    screenctl(-1, 80);
    EXPECT_EQ(screenquery(0), 132);
    screenctl(3, 120);
    printmsg(0, "wide");
    EXPECT_EQ(t.row(3).substr(119, 4), "wide");
    expect_terminal_shows_buffer(t.s, t.wire, 25, 132);
    // The cursor stands in column 124 after "wide" and has to come back inside 80 columns.
    // Widening again does not bring the cut-off text back.
    screenctl(-1, 81);
    EXPECT_EQ(screenquery(0), 80);
    EXPECT_LE(screenquery(3), 80);
    screenctl(-1, 80);
    EXPECT_EQ(t.row(3).substr(119, 4), "    ");
    expect_terminal_shows_buffer(t.s, t.wire, 25, 132);
}

TEST(Screen, NextLineAndScrolledFlag) {
    Term t;
    bool scrolled = false;
    // The hook reports scrolling only: the step from row 10 to 11 leaves the flag unset, the one
    // on row 24 sets it.
    t.s.hooks.set_screen_scrolled = [&] { scrolled = true; };
    screenctl(10, 30);
    screennextline();
    EXPECT_EQ(screenquery(2), 11);
    EXPECT_EQ(screenquery(3), 1);
    EXPECT_FALSE(scrolled);
    screenctl(24, 30);
    screennextline();
    EXPECT_TRUE(scrolled);
    EXPECT_EQ(screenquery(2), 24);
    // With the display off, screennextline() does not move the cursor down.
    t.s.hooks.display_on = [] { return false; };
    screenctl(10, 30);
    screennextline();
    EXPECT_EQ(screenquery(2), 10);
}

TEST(Screen, BackspaceEraseAndSpaces) {
    Term t;
    screenctl(4, 1);
    printmsg(0, "abc");
    // Steps back over the "c" and blanks it, so the cursor ends on column 3. In column 1 there is
    // nothing to the left, and the cursor stays.
    backspace_erase(1);
    EXPECT_EQ(t.row(4).substr(0, 3), "ab ");
    EXPECT_EQ(screenquery(3), 3);
    screenctl(4, 1);
    backspace_erase(1);
    EXPECT_EQ(screenquery(3), 1);
    screenctl(5, 1);
    // 170 is two full rows and 10 more, so the cursor goes from row 5 to row 7, column 11. Zero
    // and negative counts write nothing.
    spaces(170);
    EXPECT_EQ(screenquery(2), 7);
    EXPECT_EQ(screenquery(3), 11);
    spaces(0);
    spaces(-3);
    EXPECT_EQ(screenquery(3), 11);
}

TEST(Screen, LogCopyHonoursTheFlag) {
    Term t;
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    set_screen_log(log);
    printmsg(2, "logged");
    // Flag 0x20 keeps a message out of the log. Screen strings and putscreenraw() are not copied
    // either, which leaves "logged", its line end and the "p".
    printmsg(0x20, "hidden");
    drawscreen("\xA0" "3!3" "screen");
    putscreen('p');
    putscreenraw('r');
    // The log is detached before the file is read and closed, so that later output cannot go to a
    // closed file.
    set_screen_log(nullptr);
    std::rewind(log);
    char buf[100] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, log);
    std::fclose(log);
    EXPECT_EQ(std::string(buf, n), "logged\np");
}

TEST(Screen, DeferredFlushHoldsSingleCharacters) {
    Term t;
    int writes = 0;
    // Replaces the fixture's sink with one that counts calls; it must still append to wire, or the
    // replay at the end would miss these bytes.
    t.s.sink = [&](const char* p, std::size_t n) {
        ++writes;
        t.wire.append(p, n);
    };
    screenctl(2, 1);
    writes = 0;
    set_deferred_flush(true);
    for (char c : std::string("hello")) putscreen(c);
    EXPECT_EQ(writes, 0);
    // Turning deferral off sends the five held characters in one write. After that each
    // putscreen() writes at once, while a whole message still goes out as one write.
    set_deferred_flush(false);
    EXPECT_EQ(writes, 1);
    for (char c : std::string("ab")) putscreen(c);
    EXPECT_EQ(writes, 3);
    printmsg(0, "one write for a whole message");
    EXPECT_EQ(writes, 4);
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, SettingsColoursRecolourTheScreen) {
    Term t;
    showcommandmode();
    screenctl(1, 1);
    printmsg(0, "before");
    // Package colours 5 and 2 become console 14 and 1. Cells already on the screen change too, the
    // status line among them, and a last argument of 1 blocks the change.
    apply_settings_colours(5, 2, 0);  // yellow on blue
    EXPECT_EQ(t.s.fg(), 14);
    EXPECT_EQ(t.s.bg(), 1);
    EXPECT_EQ(t.s.cell(1, 1).fg, 14);
    EXPECT_EQ(t.s.cell(25, 1).bg, 1);
    expect_terminal_shows_buffer(t.s, t.wire);
    apply_settings_colours(1, 0, 1);  // locked: nothing changes
    EXPECT_EQ(t.s.fg(), 14);
}

TEST(Screen, RepaintReproducesTheBuffer) {
    Term t;
    showcommandmode();
    drawscreen("\xA4" "2!2!5!30" "\xA0" "3!4" "inside");
    screenctl(-2, 4);
    screenctl(10, 1);
    printmsg(0, "red");
    // With the earlier output gone, the repaint has to rebuild text, colours and cursor in an
    // empty emulator by itself.
    t.wire.clear();
    t.s.repaint();
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(Screen, SmallTerminalPutsTheStatusLineOnItsLastRow) {
    Term t(SCR_CONSOLE, Screen::Render::Terminal, true, 20, 80);
    // The status line takes row 20 of the 20 and leaves 19 text rows, so scrolling has to stop at
    // row 19.
    EXPECT_EQ(t.s.status_row(), 20);
    EXPECT_EQ(t.s.rows(), 19);
    showcommandmode();
    screenctl(1, 1);
    for (int i = 0; i < 30; ++i) printmsg(2, "n%d", i);
    EXPECT_EQ(t.row(20).substr(0, 20), "Ostrale command mode");
    expect_terminal_shows_buffer(t.s, t.wire, 20, 80);
}

// ---- plain output (no terminal) ----------------------------------------------------------

TEST(Screen, PlainOutputWithoutATerminal) {
    Term t(SCR_CONSOLE, Screen::Render::Plain);
    showcommandmode();
    screenctl(1, 1);
    printmsg(2, "hello");
    printmsg(3, "world");
    drawbox(5, 5, 2, 3);
    screennextline();
    std::string longer(100, 'z');
    for (int i = 0; i < 30; ++i) printmsg(2, "%s", longer.c_str());
    std::string w = t.take();
    EXPECT_EQ(w.find("Ostrale command mode"), std::string::npos);
    EXPECT_EQ(w.find('\x1b'), std::string::npos);
    // Flag 2 adds a line end after the text, and flag 3 adds one before it as well, hence the
    // empty line between the two. The cursor placement adds no bytes.
    EXPECT_EQ(w.substr(0, 13), "hello\n\nworld\n");
    EXPECT_NE(w.find('+'), std::string::npos);
    for (char c : w) EXPECT_LT(uint8_t(c), 0x80) << "line-drawing bytes are shown as ASCII";
    EXPECT_NE(w.find(longer + "\n" + longer + "\n"), std::string::npos);  // never split
}

// ---- encoders --------------------------------------------------------------------------------

TEST(Screen, PipeEncoder) {
    struct Row { int row, col; std::string bytes; };
    // A position is sent as 0x06 with 31 added to row and column, modulo 256: 3,5 gives 0x22,
    // 0x24. A control code follows 0x01, or 0x02 with its low byte when it is above 255, so 300
    // sends 44. Row 0 counts as a control call, and the other negative rows send nothing.
    const std::vector<Row> rows = {
        {3, 5, bytes({0x06, 0x22, 0x24})},
        {1, 1, bytes({0x06, 0x20, 0x20})},
        {250, 300, bytes({0x06, (250 + 31) & 255, (300 + 31) & 255})},
        {-1, 0, bytes({0x01, 0x00})},
        {-1, 9, bytes({0x01, 0x09})},
        {-1, 240, bytes({0x01, 0xF0})},
        {-1, 300, bytes({0x02, 300 & 255})},
        {0, 7, bytes({0x01, 0x07})},
        {-2, 5, ""},
        {-3, 5, ""},
        {-5, 24, ""},
        {-9, 1, ""},
    };
    for (const Row& r : rows) {
        Term t(SCR_PIPE, Screen::Render::Plain);
        screenctl(r.row, r.col);
        EXPECT_EQ(t.take(), r.bytes) << r.row << "," << r.col;
    }
    Term t(SCR_PIPE, Screen::Render::Plain);
    screenctl(3, 5);
    EXPECT_EQ(screenquery(2), 3);
    EXPECT_EQ(screenquery(3), 5);
    EXPECT_EQ(screenquery(0), 80);
    EXPECT_EQ(screenquery(8), 24);
    // Query 8 is more than a read in this mode: the row was 3 before it and is 24 afterwards.
    EXPECT_EQ(screenquery(2), 24);
}

TEST(Screen, BridgeEncoder) {
    struct Row { int row, col; std::string bytes; };
    // Every call becomes 0x9B and the low bytes of row and column, with no range check: -2 is sent
    // as 0xFE and 260 as 4. Colours and height, which the pipe encoder drops, are passed on here.
    const std::vector<Row> rows = {
        {-1, 0, bytes({0x9B, 0xFF, 0x00})},
        {-2, 3, bytes({0x9B, 0xFE, 0x03})},
        {-3, 9, bytes({0x9B, 0xFD, 0x09})},
        {3, 5, bytes({0x9B, 0x03, 0x05})},
        {-5, 25, bytes({0x9B, 0xFB, 0x19})},
        {0, 0, bytes({0x9B, 0x00, 0x00})},
        {260, -1, bytes({0x9B, 0x04, 0xFF})},
    };
    for (const Row& r : rows) {
        Term t(SCR_BRIDGE, Screen::Render::Plain);
        int notices = 0, last = -1;
        // Installed after the Term is built, so set-up is not counted; a call must give exactly
        // one notice.
        t.s.hooks.bridge_notice = [&](int n) {
            ++notices;
            last = n;
        };
        screenctl(r.row, r.col);
        EXPECT_EQ(t.take(), r.bytes) << r.row << "," << r.col;
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(last, 3);
    }
}

TEST(Screen, PipeModeTextAndSteps) {
    Term t(SCR_PIPE, Screen::Render::Plain);
    screenctl(24, 1);
    t.take();
    printmsg(0, "%s", std::string(100, 'm').c_str());  // last row: 80, scroll, 20
    // The split at column 80 is made here and not left to the receiver: the cursor is placed at
    // 24,1, a line feed scrolls, and the cursor is placed again before the last 20 characters.
    EXPECT_EQ(t.take(), std::string(80, 'm') + bytes({0x06, 24 + 31, 32}) + "\n" +
                            bytes({0x06, 24 + 31, 32}) + std::string(20, 'm'));
    backspace_erase(1);
    // Code 5 steps left, the space erases the character, and a second 5 steps back over the space.
    EXPECT_EQ(t.take(), bytes({0x01, 0x05}) + " " + bytes({0x01, 0x05}));
    screenctl(-1, 32);  // passed straight to the encoder, nothing done here
    EXPECT_EQ(t.take(), bytes({0x01, 32}));
    EXPECT_FALSE(t.s.reverse());
    showcommandmode();
    // The text is padded to the full 80 columns so that an older, longer status text is
    // overwritten; 54 enters the line and 0x81 (129) leaves it.
    EXPECT_EQ(t.take(), bytes({0x01, 54}) + "Ostrale command mode" + std::string(60, ' ') + bytes({0x01, 0x81}));
}

TEST(Screen, BridgeColourStepsGoThroughTheEncoder) {
    Term t(SCR_BRIDGE, Screen::Render::Plain);
    t.s.set_bridge_colours(1, 0);
    t.take();
    dim_on();
    // 0xFE is row -2, so the dim step travels as an ordinary foreground call. Dropping intensity
    // turns console 15 into 7, which is package colour 9.
    EXPECT_EQ(t.take(), bytes({0x9B, 0xFE, 9}));  // bright white without intensity: light grey
    dim_off();
    EXPECT_EQ(t.take(), bytes({0x9B, 0xFE, 1}));
    foreground_accent(1);
    EXPECT_EQ(t.take(), bytes({0x9B, 0xFE, console_to_pkg(7)}));
}

TEST(Screen, StopPutsTheTerminalBackAndRepaintBringsTheScreenBack) {
    Term t;
    showcommandmode();
    screenctl(-1, 29);  // cursor hidden
    screenctl(-1, 32);  // reverse on
    screenctl(3, 3);
    screenctl(-1, 38);  // a glyph
    EXPECT_EQ(t.wire.substr(0, 8), "\x1b[?1049h");
    t.wire.clear();
    t.s.console_stop();
    // Attributes, character set, scroll region and cursor as the terminal had them, then the
    // user's own screen.
    const std::string tail = "\x1b[0m\x1b(B\x1b[r\x1b[?25h\x1b[?1049l";
    // This must stop the test when it fails, because the subtraction below would wrap around for a
    // shorter string.
    ASSERT_GE(t.wire.size(), tail.size());
    EXPECT_EQ(t.wire.substr(t.wire.size() - tail.size()), tail);  // nothing after the switch back
    t.wire.clear();
    // Starting again has to send the whole screen, since the emulator below sees only the bytes
    // from here on.
    t.s.console_start(false);
    EXPECT_EQ(t.wire.substr(0, 8), "\x1b[?1049h");
    EXPECT_NE(t.wire.find("\x1b[?25l"), std::string::npos);  // the hidden cursor stays hidden
    expect_terminal_shows_buffer(t.s, t.wire);
}
