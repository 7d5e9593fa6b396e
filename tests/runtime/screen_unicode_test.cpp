// Characters in the screen's cells: wide characters, combining marks, the right half of
// a wide character overwritten, and what the terminal is sent for them (replayed through
// libvterm and compared cell by cell with the buffer).
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdio>
#include <random>
#include <string>

#include "runtime/screen.h"
#include "runtime/screenbuf.h"
#include "runtime/utf8.h"

using namespace ost;

namespace {

struct Term {
    Screen s;
    std::string wire;
    explicit Term(bool utf8 = true, Screen::Render render = Screen::Render::Terminal) {
        s.sink = [this](const char* p, std::size_t n) { wire.append(p, n); };
        s.configure(SCR_CONSOLE, render, utf8, 25, 80);
        set_current_screen(&s);
        s.console_start(true);
        s.init_defaults(false, false);
        if (render == Screen::Render::Plain) wire.clear();
    }
    ~Term() { set_current_screen(nullptr); }
    void put(char32_t ch) {
        std::string raw;
        append_utf8(raw, ch);
        putchar_unicode(ch, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    }
    void put(const std::u32string& text) {
        for (char32_t c : text) put(c);
    }
};

// The terminal, fed everything the screen sent, shows the buffer's rows.
void expect_terminal_shows_buffer(const Screen& s, const std::string& wire) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt, wire.data(), wire.size());
    for (int r = 1; r <= 24; ++r) {
        std::string shown;
        for (int c = 0; c < 80; ++c) {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{r - 1, c}, &cell);
            if (cell.chars[0] == 0xFFFFFFFF || (c > 0 && cell.chars[0] == 0 && cell.width == 0)) continue;
            append_utf8(shown, cell.chars[0] ? cell.chars[0] : U' ');
            for (int k = 1; cell.chars[0] && k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k)
                append_utf8(shown, cell.chars[k]);
            c += cell.width > 1 ? cell.width - 1 : 0;
        }
        ASSERT_EQ(shown, s.row_utf8(r)) << "row " << r;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    if (s.cursor_col() < 80) {
        EXPECT_EQ(pos.row + 1, s.cursor_row());
        EXPECT_EQ(pos.col + 1, s.cursor_col());
    }
    vterm_free(vt);
}

// The row begins with text.
::testing::AssertionResult row_begins(const Screen& s, int r, const std::string& text) {
    const std::string row = s.row_utf8(r);
    if (row.compare(0, text.size(), text) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "row " << r << " is \"" << row << "\"";
}

}  // namespace

TEST(ScreenUnicode, CharactersWideAndCombiningTakeTheirCells) {
    Term t;
    screenctl(1, 1);
    t.put(U"h\u00E9llo \u25CF \u2713 \u4E2D\u6587|e\u0301|\U0001F600|");
    screen_flush();
    EXPECT_TRUE(row_begins(t.s, 1, "h\u00E9llo \u25CF \u2713 \u4E2D\u6587|e\u0301|\U0001F600| "));
    // Each wide character takes two cells: the bar after the emoji is in column 20.
    EXPECT_EQ(t.s.cell(1, 20).ch, '|');
    EXPECT_EQ(t.s.cell(1, 11).uc, U'\u4E2D');
    EXPECT_EQ(t.s.cell(1, 13).uc, U'\u6587');
    EXPECT_EQ(t.s.cell(1, 2).uc, U'\u00E9');
    // Read back as bytes: the code-page byte where there is one, else '?'.
    EXPECT_EQ(t.s.row_text(1).substr(0, 9), "h\x82llo ? ?");
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(ScreenUnicode, WideCharacterEdgesAndHalves) {
    Term t;
    // Not enough room at the end of a row: the character goes to the next one.
    screenctl(3, 79);
    t.put(U"ab\u4E2D");
    // Overwriting either half of a wide character blanks the other half.
    screenctl(5, 1);
    t.put(U"\u4E2D\u6587\u5B57");
    screenctl(5, 2);
    printmsg(0, "x");
    screenctl(5, 5);
    putscreen('y');
    screenctl(6, 1);
    t.put(U"\u4E2D\u6587");
    screenctl(6, 2);
    screenctl(-1, 9);  // erase to end of line from the right half
    screen_flush();
    EXPECT_TRUE(row_begins(t.s, 3, std::string(78, ' ') + "ab"));
    EXPECT_TRUE(row_begins(t.s, 4, "\u4E2D "));
    EXPECT_TRUE(row_begins(t.s, 5, " x\u6587y "));
    EXPECT_TRUE(row_begins(t.s, 6, "   "));
    expect_terminal_shows_buffer(t.s, t.wire);
}

TEST(ScreenUnicode, RandomTextKeepsTerminalAndBufferInStep) {
    const char32_t alphabet[] = {U'a', U'b', U' ', 0xE9, 0x2550, 0x4E2D, 0xAC00, 0x1F600,
                                 0x0301, 0x20DD, U'\n', U'\r', U'\b', U'\t', 0xC9, 0xFFFD};
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        Term t;
        const bool batch = round & 1;
        if (batch) screen_batch(true);
        const int len = 1 + int(rng() % 600);
        for (int i = 0; i < len; ++i) {
            const char32_t c = alphabet[rng() % std::size(alphabet)];
            if (c == 0xC9) putscreen(0xC9);  // a code-page byte, as a CP437 host sends it
            else if (c < 0x20) putscreen(int(c));
            else if (c < 0x7F && rng() % 2) putscreen(int(c));
            else t.put(c);
            if (rng() % 50 == 0) screenctl(1 + int(rng() % 24), 1 + int(rng() % 80));
            if (batch && rng() % 40 == 0) screen_flush();
        }
        if (batch) screen_batch(false);
        screen_flush();
        SCOPED_TRACE(round);
        expect_terminal_shows_buffer(t.s, t.wire);
    }
}

TEST(ScreenUnicode, CodePageGlyphsStayAsTheyWere) {
    Term t;
    screenctl(1, 1);
    putscreen(0xC9);
    putscreen(0xCD);
    putscreen(0xBB);
    screen_flush();
    EXPECT_TRUE(row_begins(t.s, 1, "\u2554\u2550\u2557 "));
    EXPECT_EQ(t.s.cell(1, 1).ch, 0xC9);
    EXPECT_EQ(t.s.cell(1, 1).uc, 0u);
}

TEST(ScreenUnicode, TerminalWithoutUtf8GetsCodePageOrQuestionMark) {
    Term t(false);
    screenctl(1, 1);
    t.put(U"\u2554\u4E2Dz");
    screen_flush();
    // The box corner has a line-drawing stand-in; a wide character shows as two '?'.
    EXPECT_NE(t.wire.find("\x1b(0l\x1b(B??z"), std::string::npos);
}

TEST(ScreenUnicode, SessionLogTakesTheLineBytes) {
    Term t;
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    set_screen_log(log);
    const uint8_t bad[] = {0xFF};
    putchar_unicode(kReplacementChar, bad, 1);
    t.put(U"\u00E9");
    set_screen_log(nullptr);
    std::rewind(log);
    char buf[8] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf, log);
    std::fclose(log);
    EXPECT_EQ(std::string(buf, n), "\xFF\xC3\xA9");
}

TEST(ScreenUnicode, PlainOutputIsUtf8) {
    Term t(true, Screen::Render::Plain);
    t.put(U"\u00E9\u4E2D");
    screen_flush();
    EXPECT_EQ(t.wire, "\xC3\xA9\xE4\xB8\xAD");
}
