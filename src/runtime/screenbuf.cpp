/*
 * Models a text screen of cells and turns changes to it into terminal escape sequences, plain text
 * or encoded byte pairs, depending on mode_ and render_. Text enters through the write calls and
 * commands through screenctl(); both update the cells and cursor, then draw at once or, when batch
 * is set, only record damage. Drawn bytes collect in out until flush() settles the damage, moves
 * the terminal's cursor to the model's and hands the bytes to sink. The t_ fields remember what
 * the terminal was last told, so repeated moves, colours and character-set switches can be left
 * out. A hold stops flush() altogether, while deferred only suppresses the flush of single writes
 * and commands. Damage is recorded by screen row, so it must be settled before the terminal itself
 * scrolls or shifts lines.
 */
#include "runtime/screenbuf.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "runtime/utf8.h"

namespace ost {

namespace {

// The two tables are not exact inverses: pkg colours 7 and 15 both give console colour 3, and
// console colour 3 goes back to 7.
constexpr int kPkgToConsole[16] = {0, 15, 1, 5, 4, 14, 2, 3, 8, 7, 9, 13, 12, 6, 10, 3};
constexpr int kConsoleToPkg[16] = {0, 2, 6, 7, 4, 3, 13, 9, 8, 10, 14, 15, 12, 11, 5, 1};
// Both accent tables are indexed by the default background colour, not the current one; with
// background 0 the accents are 7 and 6.
constexpr int kAccent1[16] = {7, 7, 0, 1, 6, 0, 4, 1, 15, 15, 8, 9, 15, 8, 12, 9};
constexpr int kAccent2[16] = {6, 6, 4, 4, 0, 1, 0, 0, 14, 14, 12, 4, 8, 9, 8, 8};

// Code page 437 as Unicode; the console shows cell bytes in this code page.
constexpr uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// VT100 special-graphics character for a code-page byte, 0 when it has none.
char vt100_line(uint8_t b) {
    // Single, double and mixed box characters share one letter because the VT100 set has a single
    // line style. The shades and the full block all become the checkerboard 'a'.
    switch (b) {
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return 'l';
    case 0xBF: case 0xBB: case 0xB8: case 0xB7: return 'k';
    case 0xC0: case 0xC8: case 0xD4: case 0xD3: return 'm';
    case 0xD9: case 0xBC: case 0xBE: case 0xBD: return 'j';
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return 'w';
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return 'u';
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return 't';
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return 'v';
    case 0xC4: case 0xCD: return 'q';
    case 0xB3: case 0xBA: return 'x';
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return 'n';
    case 0xDB: case 0xB2: case 0xB1: case 0xB0: return 'a';
    case 0xF8: return 'f';
    case 0xF1: return 'g';
    case 0xF2: return 'z';
    case 0xF3: return 'y';
    case 0x9C: return '}';
    case 0xE3: return '{';
    case 0xFE: case 0x07: return '~';
    default: return 0;
    }
}

// Plain-text stand-in for a glyph byte when no terminal is attached.
char ascii_glyph(uint8_t b) {
    char c = vt100_line(b);
    switch (c) {
    case 'l': case 'k': case 'm': case 'j': case 'w': case 'u': case 't': case 'v': case 'n':
        return '+';
    case 'q': return '-';
    case 'x': return '|';
    case 'a': return '#';
    default: break;
    }
    switch (b) {
    case 0x18: return '^';
    case 0x19: return 'v';
    case 0x11: case 0x1B: return '<';
    case 0x10: case 0x1A: return '>';
    default: return b >= 0x20 && b < 0x7F ? char(b) : '*';
    }
}

// The code-page byte that shows a character, '?' when the code page has none.
uint8_t cp437_byte(char32_t u) {
    // Printable ASCII has the same value in the code page, so the table search is needed only for
    // other characters.
    if (u >= 0x20 && u < 0x7F) return uint8_t(u);
    for (int b = 0x80; b < 0x100; ++b)
        if (kCp437[b] == u) return uint8_t(b);
    // Byte 0 is left out of the search because it maps to a space, which the first test has
    // already answered.
    for (int b = 1; b < 0x20; ++b)
        if (kCp437[b] == u) return uint8_t(b);
    return '?';
}

// Digits are built backwards from the end of the buffer. The do loop makes 0 come out as "0", and
// negating in unsigned arithmetic keeps the smallest int from overflowing.
void append_num(std::string& s, int n) {
    char buf[16];
    char* end = buf + sizeof buf;
    char* p = end;
    unsigned v = n < 0 ? 0u - unsigned(n) : unsigned(n);
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (n < 0) *--p = '-';
    s.append(p, size_t(end - p));
}

// ANSI colour number of a console colour (1 blue, 2 green, 4 red, 8 intensity).
int ansi_of(int c) { return ((c >> 2) & 1) | (c & 2) | ((c & 1) << 2); }

// One number of a screen string, read like scanf's %hd: optional white space, optional
// sign, at least one digit. The value wraps to 16 bits as the C library stores it.
bool scan_short(const char* s, std::size_t len, std::size_t& i, int& out) {
    // Work is done on a copy of the index, so a failed read leaves i where it was.
    std::size_t j = i;
    while (j < len && (s[j] == ' ' || (s[j] >= '\t' && s[j] <= '\r'))) ++j;
    bool neg = false;
    if (j < len && (s[j] == '+' || s[j] == '-')) neg = s[j++] == '-';
    if (j >= len || s[j] < '0' || s[j] > '9') return false;
    long v = 0;
    while (j < len && s[j] >= '0' && s[j] <= '9') {
        // Once the value has nine significant digits, further digits are consumed but no longer
        // added, so v cannot overflow even a 32-bit long.
        if (v < 100000000) v = v * 10 + (s[j] - '0');
        ++j;
    }
    if (neg) v = -v;
    // Keeping the low 16 bits as a signed value turns 70000 into 4464 and 65535 into -1.
    out = int16_t(uint16_t(v & 0xFFFF));
    i = j;
    return true;
}

// n numbers separated by '!', starting at s[i]; on success i is past the last one.
bool scan_numbers(const char* s, std::size_t len, std::size_t& i, int* out, int n) {
    // i moves only when all n numbers were read, so after a failure drawscreen() goes on with the
    // same characters as plain text. out may already hold the first numbers by then. White space
    // is accepted before a number but not before the '!'.
    std::size_t j = i;
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            if (j >= len || s[j] != '!') return false;
            ++j;
        }
        if (!scan_short(s, len, j, out[k])) return false;
    }
    i = j;
    return true;
}

}  // namespace

// Masking to four bits keeps the index inside the table whatever the caller passes; the blink bit
// 0x10 of a colour is lost the same way.
int pkg_to_console(int pkg) { return kPkgToConsole[pkg & 15]; }
int console_to_pkg(int con) { return kConsoleToPkg[con & 15]; }
uint32_t cp437_unicode(uint8_t b) { return kCp437[b]; }

// Returns the code-page byte for a glyph code, or 0 for a code that has none; glyph() relies on
// that 0 to ignore unknown codes.
int glyph_byte(int code) {
    switch (code) {
    case 38: return 0xDA; case 39: return 0xBF; case 40: return 0xC0; case 41: return 0xD9;
    case 42: return 0xC2; case 43: return 0xB4; case 44: return 0xC3; case 45: return 0xC1;
    case 46: return 0xC4; case 47: return 0xB3; case 48: return 0xC5; case 49: return 0xDB;
    case 50: return 0xB2; case 51: return 0xB0; case 52: return 0xCD; case 53: return 0xBA;
    case 64: return 0x18; case 65: return 0x19; case 67: return 0x11; case 68: return 0x10;
    case 69: return 0x14; case 70: return 0x0C; case 71: return 0x15; case 72: return 0xED;
    case 73: return 0xAC; case 74: return 0xAB; case 75: return 0xF8; case 76: return 0x0F;
    case 78: return 0xEF; case 163: return 0x0E; case 164: return 0xEE; case 165: return 0x12;
    case 166: return 0x0B; case 167: return 0xF1; case 168: return 0xF2; case 169: return 0xF3;
    case 170: return 0xD8; case 171: return 0x9C; case 172: return 0xE3;
    default: return 0;
    }
}

// order_ starts as the identity. From then on rotate_rows() permutes these indexes instead of
// moving cells, so a screen row and its storage row may differ.
Screen::Screen() {
    for (int r = 0; r < kMaxRows; ++r) {
        order_[r] = uint8_t(r);
        for (auto& c : cells_[r]) c = Cell{' ', attr()};
    }
}

void Screen::configure(int mode, Render render, bool utf8, int term_rows, int term_cols) {
    mode_ = mode;
    render_ = render;
    utf8_ = utf8;
    term_rows_ = std::max(1, term_rows);
    term_cols_ = std::max(1, term_cols);
    // The model's height follows the terminal only here and is capped at the storage size;
    // set_terminal_size() later changes just the part that is drawn.
    height_ = std::min(term_rows_, kMaxRows);
    // Row 0 means the terminal's cursor position is unknown, which forces a cursor move before the
    // next drawing. An attribute of -1 equals no real one and forces the colours out in the same
    // way.
    t_row_ = t_col_ = 0;
    t_attr_ = -1;
}

void Screen::set_terminal_size(int term_rows, int term_cols) {
    term_rows_ = std::max(1, term_rows);
    term_cols_ = std::max(1, term_cols);
    if (render_ == Render::Terminal) repaint();
}

bool Screen::bridge_active() const { return mode_ == SCR_BRIDGE || (hooks.bridge_active && hooks.bridge_active()); }
bool Screen::display_on() const { return !hooks.display_on || hooks.display_on(); }
bool Screen::talk_active() const { return hooks.talk_active && hooks.talk_active(); }
void Screen::notice(int) {
    // The bridge is told what really went to standard output since the last notice:
    // bytes held back (a hold, a receiver's block) are counted once they are written.
    if (!hooks.bridge_notice) return;
    const int n = int(unnoticed_);
    // The count is cleared before the hook runs, so bytes flushed from inside the hook belong to
    // the next notice.
    unnoticed_ = 0;
    hooks.bridge_notice(n);
}

// The last row that scrolls: with a height of 25 and one reserved row it is 24. It never falls
// below 1, so the region always has a row.
int Screen::region_bottom() const { return std::max(1, height_ - status_reserved_); }

// Takes the attribute of the rightmost cell in the row above the last one, as a source of fill
// colour for scrollup() and delete_line().
uint8_t Screen::ref_attr() const {
    int r = std::max(1, height_ - 1);
    return line(r)[columns_ - 1].attr;
}

// ---- output ----------------------------------------------------------------------------

void Screen::flush_cursor_sync() {
    // While a wrap is pending, the model's column still names the last cell although the next
    // character belongs on another line, so no move is sent then.
    if (mode_ == SCR_CONSOLE && render_ == Render::Terminal && !pending_wrap_ &&
        visible(cur_row_, cur_col_) && (t_row_ != cur_row_ || t_col_ != cur_col_))
        r_cup(cur_row_, cur_col_);
}

void Screen::flush() {
    if (hold_ > 0) return;
    // Order matters: settle() draws and leaves the terminal's cursor wherever the last piece
    // ended, so the cursor can be put in its real place only afterwards.
    settle();
    flush_cursor_sync();
    if (out.empty()) return;
    if (sink) sink(out.data(), out.size());
    // Bytes are counted for the bridge only here and in console_stop(), as they leave out;
    // notice() reports the sum.
    if (hooks.bridge_notice) unnoticed_ += out.size();
    out.clear();
    last_flush_ = std::chrono::steady_clock::now();
}

// Flushes when enough bytes have gathered or a frame's time has passed since the last write. True
// means that flush() was called, not that bytes went out, since a hold can still keep them back.
bool Screen::flush_frame() {
    if (out.size() < kFrameBytes && std::chrono::steady_clock::now() - last_flush_ < kFrame) return false;
    flush();
    return true;
}

// Returns -1 when there is nothing to send, 0 when a flush is due, otherwise the time left in the
// frame. Rounding up, 3.2 ms to 4, keeps a caller from waking before the frame is over.
int Screen::frame_wait_ms() const {
    if (!damaged_ && out.empty()) return -1;
    if (out.size() >= kFrameBytes) return 0;
    const auto left = kFrame - (std::chrono::steady_clock::now() - last_flush_);
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// With deferred set, neither the flush nor the notice happens here; whoever set it must flush at
// the end, as drawscreen() does.
void Screen::flush_single() {
    if (!deferred) {
        flush();
        notice(0);
    }
}

// ---- terminal rendering ---------------------------------------------------------------

void Screen::r_cup(int row, int col) {
    out += "\x1b[";
    append_num(out, row);
    out += ';';
    append_num(out, col);
    out += 'H';
    t_row_ = row;
    t_col_ = col;
}

// The sequence starts with a reset, so both colours must follow each time. Attribute 0x1E,
// foreground 14 on background 1, becomes "0;93;44": 90 plus 3 for the bright foreground and 40
// plus 4 for the background.
void Screen::r_sgr(uint8_t a) {
    if (t_attr_ == a) return;
    int f = a & 15, b = a >> 4;
    out += "\x1b[0;";
    append_num(out, (f & 8 ? 90 : 30) + ansi_of(f));
    out += ';';
    append_num(out, (b & 8 ? 100 : 40) + ansi_of(b));
    out += 'm';
    t_attr_ = a;
}

void Screen::r_glyph(uint8_t b) {
    if (b >= 0x20 && b < 0x7F) {
        // With the line-drawing set active the terminal would show lower-case letters as lines, so
        // ASCII has to be selected before printable text goes out.
        if (t_lines_) {
            out += "\x1b(B";
            t_lines_ = false;
        }
        out.push_back(char(b));
    } else if (utf8_) {
        append_utf8(out, kCp437[b]);
    } else if (char d = vt100_line(b)) {
        if (!t_lines_) {
            out += "\x1b(0";
            t_lines_ = true;
        }
        out.push_back(d);
    } else {
        // ascii_glyph() returns an ordinary character, so this path needs the ASCII set too.
        if (t_lines_) {
            out += "\x1b(B";
            t_lines_ = false;
        }
        out.push_back(ascii_glyph(b));
    }
}

// Any cell: a code-page byte through r_glyph, a character as UTF-8 (the right half of a
// wide one comes with it), or on a terminal without UTF-8 the nearest code-page byte.
void Screen::r_char(const Cell& c) {
    if (c.uc == 0) {
        r_glyph(c.ch);
    } else if (!utf8_) {
        // Without UTF-8 the right half of a wide character is drawn as '?', so that each cell
        // still fills one column and the tracked column stays right.
        r_glyph(c.uc == kWideTail ? uint8_t('?') : cp437_byte(c.uc));
    } else if (c.uc != kWideTail) {
        if (t_lines_) {
            out += "\x1b(B";
            t_lines_ = false;
        }
        append_utf8(out, c.uc);
        if (c.mark) append_utf8(out, c.mark);
    }
}

// Each row keeps one span that grows to cover all changes: 3..5 and then 10..12 give 3..12, and
// the cells between are drawn again. lo 0 marks a row without damage.
void Screen::damage(int row, int from_col, int to_col) {
    if (row < 1 || row > kMaxRows || from_col > to_col) return;
    Damage& d = damage_[row - 1];
    if (d.lo == 0 || from_col < d.lo) d.lo = int16_t(from_col);
    if (to_col > d.hi) d.hi = int16_t(to_col);
    damaged_ = true;
}

void Screen::settle() {
    if (!damaged_) return;
    damaged_ = false;
    for (int r = 1; r <= kMaxRows; ++r) {
        Damage& d = damage_[r - 1];
        if (d.lo == 0) continue;
        // A span can be wider than the screen if the column count shrank after it was recorded, so
        // it is trimmed now.
        const int lo = d.lo, hi = std::min<int>(d.hi, columns_);
        // The record is cleared before drawing and its limits are kept in lo and hi.
        d = Damage{};
        draw_piece(r, lo, hi);
    }
}

// Cells lo..hi of a row as r_cell_now draws them one by one, with plain text appended in
// spans.
void Screen::draw_piece(int row, int lo, int hi) {
    if (render_ != Render::Terminal || row > term_rows_) return;
    hi = std::min(hi, term_cols_);
    if (lo > hi) return;
    const Cell* cells = line(row);
    // Both halves of a wide character are drawn together.
    if (lo > 1 && cells[lo - 1].uc == kWideTail) --lo;
    if (hi < columns_ && hi < term_cols_ && cells[hi].uc == kWideTail) ++hi;
    if (t_row_ != row || t_col_ != lo) r_cup(row, lo);
    int c = lo;
    while (c <= hi) {
        const Cell& first = cells[c - 1];
        r_sgr(first.attr);
        // A cell that holds a character in uc has ch 0, so this test also sends wide and marked
        // characters to r_char().
        if (first.ch >= 0x20 && first.ch < 0x7F) {
            if (t_lines_) {
                out += "\x1b(B";
                t_lines_ = false;
            }
            // The span's characters go to the output in one append.
            const uint8_t a = first.attr;
            char text[kMaxCols];
            int n = 0;
            int end = c;
            while (end <= hi && cells[end - 1].attr == a && cells[end - 1].ch >= 0x20 && cells[end - 1].ch < 0x7F)
                text[n++] = char(cells[end++ - 1].ch);
            out.append(text, std::size_t(n));
            c = end;
        } else {
            r_char(first);
            ++c;
        }
    }
    // The whole span has been drawn, including the right half of a wide character, so the
    // terminal's cursor stands just after hi.
    t_col_ = hi + 1;
    if (t_col_ > term_cols_) t_row_ = 0;  // terminal's own wrap state: position again
}

void Screen::r_cell(int row, int col) {
    if (render_ != Render::Terminal || !visible(row, col)) return;
    // In batch mode only the place is noted. settle() later draws what the cell holds by then, so
    // several changes to one cell cost one drawing.
    if (batch) {
        damage(row, col, col);
        return;
    }
    r_cell_now(row, col);
}

void Screen::r_cell_now(int row, int col) {
    if (render_ != Render::Terminal || !visible(row, col)) return;
    const Cell* cells = line(row);
    // The right half cannot be drawn alone. If the cursor already stands behind it, its character
    // has just been drawn; otherwise drawing starts from the left half.
    if (utf8_ && col > 1 && cells[col - 1].uc == kWideTail) {
        if (t_row_ == row && t_col_ == col + 1) return;  // drawn with its character
        --col;
    }
    if (t_row_ != row || t_col_ != col) r_cup(row, col);
    const Cell& c = cells[col - 1];
    r_sgr(c.attr);
    r_char(c);
    // A wide character moves the terminal's cursor by two columns, which the cell to the right
    // shows by holding the tail mark.
    t_col_ += utf8_ && col < columns_ && cells[col].uc == kWideTail ? 2 : 1;
    if (t_col_ > term_cols_) t_row_ = 0;  // terminal's own wrap state: position again
}

// Cells col.. of row, all printable with the same attribute, as one piece of output.
void Screen::r_run(int row, int col, const uint8_t* bytes, int n, uint8_t a) {
    if (render_ != Render::Terminal || row > term_rows_) return;
    // Only the part that fits the terminal is sent: five bytes at column 78 of 80 give last 80 and
    // three bytes. The cells must be stored before this call, because in batch mode the bytes are
    // ignored and the model is drawn later.
    const int last = std::min(col + n - 1, term_cols_);
    if (col > last) return;
    if (batch) {
        damage(row, col, last);
        return;
    }
    if (t_row_ != row || t_col_ != col) r_cup(row, col);
    r_sgr(a);
    if (t_lines_) {
        out += "\x1b(B";
        t_lines_ = false;
    }
    out.append(reinterpret_cast<const char*>(bytes), std::size_t(last - col + 1));
    t_col_ = last + 1;
    if (t_col_ > term_cols_) t_row_ = 0;  // terminal's own wrap state: position again
}

void Screen::r_region() {
    if (render_ != Render::Terminal) return;
    // Pending rows are drawn while the old margins still hold. Setting margins moves the
    // terminal's cursor home, which is why the tracked row is reset at the end.
    settle();
    out += "\x1b[1;";
    append_num(out, std::min(region_bottom(), term_rows_));
    out += 'r';
    t_row_ = 0;
}

// The cells from from_col on must already be blanks of one attribute, since only the first one's
// colour is set before the erase. The erase sequences leave the cursor where r_cup() put it.
void Screen::r_blank_row(int row, int from_col) {
    if (render_ != Render::Terminal || !visible(row, from_col)) return;
    if (batch) {
        damage(row, from_col, columns_);
        return;
    }
    r_cup(row, from_col);
    r_sgr(line(row)[from_col - 1].attr);
    // Erasing to the end of the line would also paint columns right of the model on a wider
    // terminal, so there an exact number of cells is erased: 80 columns from column 11 give 70.
    if (term_cols_ <= columns_) {
        out += "\x1b[K";
    } else {
        out += "\x1b[";
        append_num(out, columns_ - from_col + 1);
        out += 'X';
    }
}

// The model has been scrolled already. The terminal can do the move itself only if the rows are
// exactly its scroll region and all fit on it; otherwise each cell is drawn again.
void Screen::r_scroll(int top, int bottom) {
    if (render_ != Render::Terminal) return;
    if (batch) {
        for (int r = top; r <= bottom; ++r) damage(r, 1, columns_);
        return;
    }
    settle();  // rows drawn late would land on the wrong lines after the terminal scrolls
    if (top == 1 && bottom == region_bottom() && bottom <= term_rows_) {
        r_cup(bottom, 1);
        out += '\n';  // line feed at the bottom margin scrolls the region
        t_row_ = bottom;
        t_col_ = 1;
        // The line that came in is erased explicitly so that it takes the model's fill colour, not
        // the colour the terminal had set.
        r_blank_row(bottom, 1);
    } else {
        for (int r = top; r <= bottom; ++r)
            for (int c = 1; c <= columns_; ++c) r_cell(r, c);
    }
}

void Screen::repaint() {
    if (render_ != Render::Terminal) return;
    // All visible cells are about to be drawn, so recorded damage is dropped first.
    for (auto& d : damage_) d = Damage{};
    damaged_ = false;
    const bool was_batch = batch;
    // With batch on, r_cell() would only record damage again; it is switched off for the redraw
    // and then restored.
    batch = false;
    out += "\x1b[0m";
    // What the terminal was told before no longer counts, so colours and character set restart
    // from a known state.
    t_attr_ = -1;
    if (t_lines_) out += "\x1b(B";
    t_lines_ = false;
    r_region();
    for (int r = 1; r <= height_; ++r) {
        if (!visible(r, 1)) break;
        r_cup(r, 1);
        for (int c = 1; c <= columns_; ++c) r_cell(r, c);
    }
    out += cursor_on_ ? "\x1b[?25h" : "\x1b[?25l";
    batch = was_batch;
    flush();
}

// Status-row text is left out of plain output. The flag records whether the current output line
// has text, so that place() ends a line only when there is something on it.
void Screen::plain_text(uint8_t b) {
    if (in_status_) return;
    out.push_back(char(b));
    plain_line_has_text_ = b != '\n';
}

void Screen::plain_newline() {
    if (in_status_) return;
    out.push_back('\n');
    plain_line_has_text_ = false;
}

// ---- console model ----------------------------------------------------------------------

void Screen::place(int row, int col) {
    // A position outside the screen is ignored as a whole; it is not clamped, and the cursor and
    // any pending wrap stay as they were.
    if (row < 1 || row > height_ || col < 1 || col > columns_) return;  // outside the buffer
    if (render_ == Render::Plain && mode_ == SCR_CONSOLE && row != cur_row_ && plain_line_has_text_)
        plain_newline();
    cur_row_ = row;
    cur_col_ = col;
    pending_wrap_ = false;
}

void Screen::fill_row(int row, int from_col, uint8_t a) {
    // Must come before the fill: the right-half mark that reveals a cut character would be
    // overwritten by it.
    split_wide(row, from_col, from_col);
    if (from_col <= columns_) {
        // One cell, then copies of what is filled already.
        Cell* p = line(row) + from_col - 1;
        const int n = columns_ - from_col + 1;
        p[0] = Cell{' ', a};
        // The filled part doubles at each copy: 80 cells take 1, 2, 4, 8, 16, 32, 64, then the
        // remaining 16. Source and target never overlap because k is at most done.
        for (int done = 1; done < n;) {
            const int k = std::min(done, n - done);
            std::memcpy(p + done, p, sizeof(Cell) * std::size_t(k));
            done += k;
        }
    }
    r_blank_row(row, from_col);
}

// Moves only the row indexes, so scrolling costs no cell copies. Upwards, the top row's storage
// ends up at the bottom, still with its old text, and the caller must blank it; downwards it is
// the reverse. A range of one row is left alone.
void Screen::rotate_rows(int top, int bottom, bool up) {
    if (top < 1 || bottom > kMaxRows || top >= bottom) return;
    uint8_t* first = order_ + top - 1;
    uint8_t* last = order_ + bottom;
    if (up) std::rotate(first, first + 1, last);
    else std::rotate(first, last - 1, last);
}

void Screen::scroll_region(int top, int bottom, uint8_t fill) {
    if (top > bottom) return;
    rotate_rows(top, bottom, true);
    // The full storage width is blanked, beyond the current columns too, so no old text appears if
    // the screen is widened later.
    std::fill(line(bottom), line(bottom) + kMaxCols, Cell{' ', fill});
    r_scroll(top, bottom);
}

// Also returns to column 1. On the last row of the region the text scrolls and the cursor stays;
// below it, on a reserved row, the cursor can only move down as far as the height allows.
void Screen::line_feed() {
    pending_wrap_ = false;
    // Row 0 matches no cursor row, so a mark that follows cannot join a character written before
    // the line feed.
    last_row_ = 0;
    cur_col_ = 1;
    if (cur_row_ == region_bottom()) {
        scroll_region(1, region_bottom(), attr());
        return;
    }
    if (cur_row_ < height_) ++cur_row_;
}

// Cells from_col..to_col are about to be overwritten: a wide character only half
// inside them loses its other half too, as on a terminal.
void Screen::split_wide(int row, int from_col, int to_col) {
    Cell* cells = line(row);
    // The right-half mark at from_col means that the left half lies just outside the range; the
    // second test finds a right half just after the range. Each is replaced by a space in its own
    // attribute.
    if (from_col > 1 && from_col <= columns_ && cells[from_col - 1].uc == kWideTail) {
        cells[from_col - 2] = Cell{' ', cells[from_col - 2].attr};
        r_cell(row, from_col - 1);
    }
    if (to_col >= 1 && to_col < columns_ && cells[to_col].uc == kWideTail) {
        cells[to_col] = Cell{' ', cells[to_col].attr};
        r_cell(row, to_col + 1);
    }
}

void Screen::write_cell(uint8_t b) {
    // Filling the last column does not wrap at once. The wrap waits for the next character, so a
    // line of exactly 80 characters causes no extra line feed.
    if (pending_wrap_) line_feed();
    split_wide(cur_row_, cur_col_, cur_col_);
    line(cur_row_)[cur_col_ - 1] = Cell{b, attr()};
    r_cell(cur_row_, cur_col_);
    last_row_ = cur_row_;
    last_col_ = cur_col_;
    // With wrapping off, as on the status row, the cursor stays in the last column and later
    // characters overwrite it.
    if (cur_col_ < columns_)
        ++cur_col_;
    else if (wrap_)
        pending_wrap_ = true;
}

// Bytes must be printable ASCII, because they are stored and sent without control handling, and
// the cursor must be inside the columns. The run is cut at the row end: 25 bytes from column 70 of
// 80 go as 11, a line feed, then 14.
void Screen::write_run(const uint8_t* bytes, std::size_t n) {
    const uint8_t a = attr();
    while (n > 0) {
        if (pending_wrap_) line_feed();
        const std::size_t k = std::min<std::size_t>(n, std::size_t(columns_ - cur_col_ + 1));
        split_wide(cur_row_, cur_col_, cur_col_ + int(k) - 1);
        Cell* row = line(cur_row_) + (cur_col_ - 1);
        for (std::size_t j = 0; j < k; ++j) row[j] = Cell{bytes[j], a};
        r_run(cur_row_, cur_col_, bytes, int(k), a);
        bytes += k;
        n -= k;
        cur_col_ += int(k);
        last_row_ = cur_row_;
        last_col_ = cur_col_ - 1;
        if (cur_col_ > columns_) {
            cur_col_ = columns_;
            if (wrap_) pending_wrap_ = true;
        }
    }
}

void Screen::write_char(char32_t ch, int width) {
    // Forgotten first, so that if the character is dropped below, a mark after it does not join an
    // older character through last_row_.
    last_row_ = 0;
    if (pending_wrap_) line_feed();
    if (width == 2 && cur_col_ == columns_) {
        if (!wrap_) return;
        line_feed();  // no room for both halves: the character goes on the next line
    }
    const int last = std::min(cur_col_ + width - 1, columns_);
    split_wide(cur_row_, cur_col_, last);
    Cell* cells = line(cur_row_);
    // ch is 0 and uc holds the character; a wide one puts the tail mark in the next cell.
    // last_col_ names the left half, where a combining mark has to go.
    cells[cur_col_ - 1] = Cell{0, attr(), 0, ch};
    if (last > cur_col_) cells[last - 1] = Cell{0, attr(), 0, kWideTail};
    r_cell(cur_row_, cur_col_);
    if (last > cur_col_) r_cell(cur_row_, last);
    last_row_ = cur_row_;
    last_col_ = cur_col_;
    cur_col_ = last;
    if (cur_col_ < columns_)
        ++cur_col_;
    else if (wrap_)
        pending_wrap_ = true;
}

// A combining mark joins the character last written when the cursor is still on it or
// just after it (a receiver may have placed the cursor back on the last column), else
// the character left of the cursor; at column 1 with nothing before it, it is dropped.
// A cell keeps one mark.
void Screen::join_mark(char32_t mark) {
    // After a wide character at column 10 the cursor is at 12, so neither test matches last_col_;
    // column 11 is tried, found to be the right half, and the mark goes to 10.
    int col = cur_row_ == last_row_ && (cur_col_ == last_col_ || cur_col_ == last_col_ + 1)
                  ? last_col_
                  : pending_wrap_ ? cur_col_ : cur_col_ - 1;
    // Marks above 0xFFFF are dropped because a cell stores the mark in 16 bits.
    if (col < 1 || col > columns_ || mark > 0xFFFF) return;
    Cell* cells = line(cur_row_);
    if (cells[col - 1].uc == kWideTail && col > 1) --col;
    Cell& c = cells[col - 1];
    if (c.mark || c.uc == kWideTail) return;
    // r_char() draws marks only for cells that use uc, so a byte cell is converted to its Unicode
    // character first.
    if (c.uc == 0) {
        c.uc = c.ch >= 0x20 && c.ch < 0x7F ? char32_t(c.ch) : char32_t(kCp437[c.ch]);
        c.ch = 0;
    }
    c.mark = char16_t(mark);
    r_cell(cur_row_, col);
}

void Screen::put_byte(uint8_t b) {
    if (mode_ != SCR_CONSOLE) {
        out.push_back(char(b));
        return;
    }
    // Without a terminal the bytes themselves are the output; the model only follows.
    if (render_ == Render::Plain) plain_text(b);
    // With processed_ off, which status_enter() arranges, control bytes are not acted on and are
    // stored as glyphs like other bytes.
    if (processed_) {
        switch (b) {
        case '\n': line_feed(); return;
        case '\r': cur_col_ = 1; pending_wrap_ = false; return;
        case '\b':
            if (cur_col_ > 1) --cur_col_;
            pending_wrap_ = false;
            return;
        case '\t':
            // Moves to the next stop of 1, 9, 17 and so on: column 10 gives (9 / 8 + 1) * 8 + 1 =
            // 17. Past the last stop it stays at the right edge. No cells are changed.
            cur_col_ = std::min(((cur_col_ - 1) / 8 + 1) * 8 + 1, columns_);
            pending_wrap_ = false;
            return;
        case 7:
            if (render_ == Render::Terminal) out.push_back('\a');
            return;
        default: break;
        }
    }
    write_cell(b);
}

void Screen::glyph(int code) {
    int b = glyph_byte(code);
    if (!b) return;
    if (mode_ != SCR_CONSOLE) {
        out.push_back(char(b));
        return;
    }
    if (render_ == Render::Plain) {
        if (!in_status_) {
            out.push_back(ascii_glyph(uint8_t(b)));
            plain_line_has_text_ = true;
        }
    }
    write_cell(uint8_t(b));
}

void Screen::delete_line() {
    int bottom = region_bottom();
    if (cur_row_ > bottom) return;
    rotate_rows(cur_row_, bottom, true);
    // Read after the rotation on purpose of order: with one reserved row, row height_ - 1 is now
    // the bottom row and still holds the deleted line's cells, so the fill is that line's last
    // attribute.
    uint8_t fill = ref_attr();
    std::fill(line(bottom), line(bottom) + kMaxCols, Cell{' ', fill});
    if (render_ == Render::Terminal && batch) {
        for (int r = cur_row_; r <= bottom; ++r) damage(r, 1, columns_);
    } else if (render_ == Render::Terminal && bottom <= term_rows_) {
        // Damage names rows by their place before the shift, so it has to be drawn before the
        // terminal moves its lines.
        settle();
        r_cup(cur_row_, 1);
        out += "\x1b[M";  // DL
        r_blank_row(bottom, 1);
    }
}

void Screen::insert_line() {
    int bottom = region_bottom();
    if (cur_row_ > bottom) return;
    // Taken before the rotation, while the cursor row still holds its own line; afterwards the row
    // there is the one that was pushed off the bottom.
    uint8_t fill = line(cur_row_)[columns_ - 1].attr;
    rotate_rows(cur_row_, bottom, false);
    std::fill(line(cur_row_), line(cur_row_) + kMaxCols, Cell{' ', fill});
    if (render_ == Render::Terminal && batch) {
        for (int r = cur_row_; r <= bottom; ++r) damage(r, 1, columns_);
    } else if (render_ == Render::Terminal && bottom <= term_rows_) {
        settle();
        r_cup(cur_row_, 1);
        out += "\x1b[L";  // IL
        r_blank_row(cur_row_, 1);
    }
}

void Screen::status_enter() {
    // A second entry is ignored, so the saved cursor is not replaced by a position on the status
    // row.
    if (in_status_) return;
    in_status_ = true;
    save_row_ = cur_row_;
    save_col_ = cur_col_;
    // With control handling and wrapping off, text on the status row cannot move the cursor to
    // another line or scroll the screen.
    processed_ = wrap_ = false;
    pending_wrap_ = false;
    if (status_row_ >= 1 && status_row_ <= height_) {
        cur_row_ = status_row_;
        cur_col_ = 1;
    }
}

void Screen::status_leave() {
    if (!in_status_) return;
    in_status_ = false;
    cur_row_ = save_row_;
    cur_col_ = save_col_;
    pending_wrap_ = false;
    processed_ = wrap_ = true;
}

void Screen::set_columns(int cols) {
    if (cols < columns_) {
        // Cells that go out of sight are blanked but keep their attribute, so widening the screen
        // again shows no old text.
        for (int r = 1; r <= kMaxRows; ++r)
            for (int c = cols + 1; c <= kMaxCols; ++c) line(r)[c - 1] = Cell{' ', line(r)[c - 1].attr};
        if (render_ == Render::Terminal && term_cols_ > cols) {
            // Damage is drawn while the old column count is still in force; the terminal's part to
            // the right of the new edge is then erased in default colours.
            settle();
            for (int r = 1; r <= height_ && r <= term_rows_; ++r) {
                r_cup(r, cols + 1);
                out += "\x1b[0m\x1b[K";
                t_attr_ = -1;
            }
        }
    }
    columns_ = cols;
    cur_col_ = std::min(cur_col_, columns_);
    save_col_ = std::min(save_col_, columns_);
    pending_wrap_ = false;
}

void Screen::set_height(int n) {
    rows_ = n;
    // 24 text rows reserve one row and put the status row at 25; 25 text rows leave status_row_ 0,
    // which turns the status functions off.
    status_reserved_ = n == 24 ? 1 : 0;
    status_row_ = (n >= 1 && n <= 24) ? n + 1 : 0;
    r_region();
    // The last row of the screen is not cleared.
    for (int r = 1; r < height_; ++r) fill_row(r, 1, attr());
}

// On the console the colour goes into the attribute for later writes and existing cells keep
// theirs. In other modes it is sent on as a pkg colour. Bit 0x10, set by blink(), is masked off in
// both cases.
void Screen::apply_fg() {
    if (mode_ == SCR_CONSOLE)
        attr_fg_ = fg_ & 15;
    else
        encode(-2, console_to_pkg(fg_ & 15));
}

void Screen::apply_bg() {
    if (mode_ == SCR_CONSOLE)
        attr_bg_ = bg_ & 15;
    else
        encode(-3, console_to_pkg(bg_ & 15));
}

void Screen::reverse_on() {
    // Exclusive or with 15 undoes itself: 7 on 0 becomes 8 on 15 and back. The flag keeps a
    // repeated call from inverting twice, though the colours are applied again.
    if (!reverse_) {
        fg_ ^= 15;
        bg_ ^= 15;
        reverse_ = true;
    }
    apply_bg();
    apply_fg();
}

void Screen::reverse_off() {
    if (reverse_) {
        fg_ ^= 15;
        bg_ ^= 15;
        reverse_ = false;
    }
    apply_bg();
    apply_fg();
}

void Screen::dim_on() {
    if (!dim_) {
        // Bit 8 is the intensity, so 15 becomes 7; the flag keeps repeated calls from doing
        // anything.
        fg_ &= ~8;
        apply_fg();
        dim_ = true;
    }
}

void Screen::dim_off() {
    if (dim_) {
        fg_ |= 8;
        apply_fg();
        dim_ = false;
    }
}

void Screen::blink(bool on) {
    fg_ = on ? (fg_ | 0x10) : (fg_ & ~0x10);
    apply_fg();
}

void Screen::foreground_default() {
    fg_ = def_fg_;
    apply_fg();
}

void Screen::background_default() {
    bg_ = def_bg_;
    apply_bg();
}

void Screen::foreground_accent(int which) {
    if (!opt.colour_enabled) return;
    fg_ = (which == 2 ? kAccent2 : kAccent1)[def_bg_ & 15];
    apply_fg();
}

void Screen::cursor_visible(bool on) {
    cursor_on_ = on;
    if (render_ == Render::Terminal) out += on ? "\x1b[?25h" : "\x1b[?25l";
}

void Screen::erase_eol() { fill_row(cur_row_, cur_col_, attr()); }

void Screen::clear(int fg, int bg, int all) {
    // Two zeros mean that the current attribute is kept, so this call cannot select colour 0 on 0.
    if (fg || bg) {
        attr_fg_ = fg & 15;
        attr_bg_ = bg & 15;
    }
    // Without all, the last row keeps its contents, which spares a status row there.
    int last = all ? height_ : height_ - 1;
    for (int r = 1; r <= last; ++r) fill_row(r, 1, attr());
}

void Screen::beep() {
    if (mode_ == SCR_CONSOLE && render_ == Render::Plain) return;
    out.push_back('\a');
    flush();
}

void Screen::control(int code) {
    switch (code) {
    case 0:  // clear
        clear(0, 0, 0);
        place(1, 1);
        break;
    case 1: place(1, 1); break;
    case 2: place(cur_row_, 1); break;
    case 3:
        if (cur_row_ > 1) place(cur_row_ - 1, cur_col_);
        break;
    case 4:
        // On the last text row, moving down scrolls instead, so the cursor does not enter a status
        // row below.
        if (cur_row_ >= rows_)
            scrollup();
        else
            place(cur_row_ + 1, cur_col_);
        break;
    case 5:
        if (cur_col_ > 1) place(cur_row_, cur_col_ - 1);
        break;
    case 6:
        if (cur_col_ < columns_) place(cur_row_, cur_col_ + 1);
        break;
    case 9: erase_eol(); break;
    case 10:
        erase_eol();
        for (int r = cur_row_ + 1; r <= std::min(rows_, height_); ++r) fill_row(r, 1, attr());
        break;
    case 11: dim_on(); break;
    case 12: dim_off(); break;
    case 15: delete_line(); break;
    case 16: insert_line(); break;
    // Codes that also write a space do it before the attribute is switched on and after it is
    // switched off, so the spaces around a field have the colours from outside it.
    case 21: case 100: write_space(); blink(true); break;
    case 118: blink(true); break;
    case 22: case 101: blink(false); write_space(); break;
    case 119: blink(false); break;
    case 28: cursor_visible(true); break;
    case 29: cursor_visible(false); break;
    case 30: case 31: case 66: case 77: write_space(); break;
    case 32: write_space(); reverse_on(); break;
    case 102: case 108: reverse_on(); break;
    case 33: case 103: reverse_off(); write_space(); break;
    case 109: reverse_off(); break;
    case 34: case 104: write_space(); reverse_on(); blink(true); break;
    case 110: case 112: reverse_on(); blink(true); break;
    case 35: case 105: reverse_off(); blink(false); write_space(); break;
    case 111: case 113: reverse_off(); blink(false); break;
    case 54: case 130: status_enter(); break;
    case 129: status_leave(); break;
    case 80: set_columns(132); break;
    case 81: set_columns(80); break;
    default: glyph(code); break;
    }
}

void Screen::encode(int row, int col) {
    row = int16_t(row);
    col = int16_t(col);
    if (mode_ == SCR_PIPE) {
        if (row >= 1) {
            out.push_back(char(0x06));
            // Positions are offset by 31, so row 1, column 1 is sent as 0x06 0x20 0x20.
            out.push_back(char((row + 31) & 0xFF));
            out.push_back(char((col + 31) & 0xFF));
            trk_row_ = row;
            trk_col_ = col;
        } else if (row == 0 || row == -1) {
            // A control code takes two bytes, the high part plus 1 and then the low part: code 54
            // gives 1, 54. Rows below -1 add no bytes in this mode.
            out.push_back(char((col / 256 + 1) & 0xFF));
            out.push_back(char(col & 0xFF));
        }
        flush();
        notice(0);
    } else {
        // Row and column go out as their low bytes, so row 5, column 10 is 9B 05 0A and a row of
        // -1 is sent as FF.
        out.push_back(char(0x9B));
        out.push_back(char(row & 0xFF));
        out.push_back(char(col & 0xFF));
        if (row >= 1) {
            trk_row_ = row;
            trk_col_ = col;
        }
        flush();
        notice(3);
    }
}

void Screen::screenctl(int row, int col) {
    // The row selects the meaning: from 1 up it is a position, and -1, -2, -3 and -5 are a control
    // code, a foreground, a background and a height. Other rows change nothing on the console.
    row = int16_t(row);
    col = int16_t(col);
    if (mode_ != SCR_CONSOLE) {
        encode(row, col);
        return;
    }
    if (row >= 1) {
        place(row, col);
    } else if (row == -1) {
        control(col);
    } else if (row == -2) {
        if (opt.colour_enabled) {
            fg_ = kPkgToConsole[col & 15];
            // fg_ holds the colour as it is shown, so a new one is inverted while reverse is on:
            // pkg 1 is 15, stored as 0, and reverse_off() brings back 15.
            if (reverse_) fg_ ^= 15;
            if (dim_) fg_ &= ~8;
            apply_fg();
        }
    } else if (row == -3) {
        if (opt.colour_enabled) {
            bg_ = kPkgToConsole[col & 15];
            if (reverse_) bg_ ^= 15;
            apply_bg();
        }
    } else if (row == -5) {
        set_height(col);
    }
    // A receiver's block (deferred flush) goes out once, at its end.
    if (!deferred) flush();
    notice(0);
}

// ---- text --------------------------------------------------------------------------------

void Screen::putscreen(int ch, bool to_log) {
    put_byte(uint8_t(ch));
    if (to_log && log) std::fputc(ch & 0xFF, log);
    notice(1);
    flush_single();
}

void Screen::putscreen_run(const uint8_t* bytes, std::size_t n, bool to_log) {
    // Runs take the fast path only on a console terminal with the cursor inside the columns, which
    // write_run() needs; otherwise each byte goes through putscreen().
    if (mode_ != SCR_CONSOLE || render_ != Render::Terminal || cur_col_ < 1 || cur_col_ > columns_) {
        for (std::size_t i = 0; i < n; ++i) putscreen(bytes[i], to_log);
        return;
    }
    write_run(bytes, n);
    if (to_log && log) std::fwrite(bytes, 1, n, log);
    // One call per byte, so the hook runs as often as on the byte-by-byte path.
    if (hooks.bridge_notice)
        for (std::size_t i = 0; i < n; ++i) notice(1);
    flush_single();
}

void Screen::putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n, bool to_log) {
    if (to_log && log) std::fwrite(raw, 1, n, log);
    if (mode_ != SCR_CONSOLE) {
        out.append(reinterpret_cast<const char*>(raw), n);
    } else {
        const int width = char_width(ch);
        if (render_ == Render::Plain && !in_status_) {
            // A zero-width mark has no place of its own in code-page output and is left out there;
            // with UTF-8 it is written after its character.
            if (utf8_) append_utf8(out, ch);
            else if (width > 0) out.push_back(char(cp437_byte(ch)));
            plain_line_has_text_ = true;
        }
        if (width == 0) join_mark(ch);
        else write_char(ch, width);
    }
    notice(int(n));
    flush_single();
}

void Screen::putsscreen(const char* text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) put_byte(uint8_t(text[i]));
    // Flushes even when deferred is set; only a hold keeps these bytes back.
    flush();
    notice(int(len));
    if (log) std::fwrite(text, 1, len, log);
}

void Screen::screenwrite(const char* text, std::size_t n, int flags) {
    Hold hold(*this);
    int row = mode_ == SCR_CONSOLE ? cur_row_ : trk_row_;
    int col = mode_ == SCR_CONSOLE ? cur_col_ : trk_col_;
    bool plain = mode_ == SCR_CONSOLE && render_ == Render::Plain;
    // Text that cannot reach column 80 of the last text row is written directly. The split is also
    // not used for plain output or an active bridge.
    if (plain || bridge_active() || row != rows_ || col + long(n) < 80) {
        for (std::size_t i = 0; i < n; ++i) put_byte(uint8_t(text[i]));
        flush();
        notice(int(n));
    } else {
        // Split at column 80 of the last text row so the scroll is ours, not the terminal's.
        std::size_t done = 0;
        while (done < n) {
            col = mode_ == SCR_CONSOLE ? cur_col_ : trk_col_;
            // From column 70 the first part is 11 characters and fills the row to 80. The minimum
            // of 1 keeps the loop advancing when the cursor is beyond column 80.
            std::size_t k = std::min<std::size_t>(n - done, std::size_t(std::max(1, 81 - col)));
            for (std::size_t i = 0; i < k; ++i) put_byte(uint8_t(text[done + i]));
            done += k;
            flush();
            notice(int(k));
            if (done < n) {
                // On the console, placing the cursor also clears the pending wrap; otherwise the
                // next part would start with a line feed of its own after scrollup().
                screenctl(rows_, 1);
                scrollup();
            }
        }
    }
    // Flag 0x20 keeps text out of the log; the status-row functions pass it.
    if (log && !(flags & 0x20)) std::fwrite(text, 1, n, log);
}

void Screen::printmsg_text(int flags, const char* text, std::size_t len) {
    Hold hold(*this);
    if (flags & 1) screennewline(0);
    screenwrite(text, len, flags);
    if (flags & 2) screennewline(0);
}

void Screen::screennewline(int row) {
    Hold hold(*this);
    if (log) std::fputc('\n', log);
    // A row other than 0 overrides the tracked one. On the console, 0 takes the real cursor row,
    // because console writes do not update trk_row_.
    if (row != 0)
        trk_row_ = row;
    else if (mode_ == SCR_CONSOLE)
        trk_row_ = cur_row_;
    if (trk_row_ < rows_) {
        ++trk_row_;
        put_byte('\n');
        flush();
        notice(1);
    } else {
        scrollup();
    }
}

void Screen::scrollup() {
    Hold hold(*this);
    if (mode_ == SCR_CONSOLE) {
        int f = fg_ & 15, b = bg_ & 15;
        // Colour 0 on 0 would give an unreadable new row, so then the attribute is borrowed from
        // the screen.
        uint8_t fill = (f == 0 && b == 0) ? ref_attr() : uint8_t(f | (b << 4));
        scroll_region(1, region_bottom(), fill);
        // This also clears the flag for text on the line, so the cursor move at the end does not
        // add a second newline to plain output.
        if (render_ == Render::Plain) plain_newline();
    } else {
        out.push_back('\n');
    }
    screenctl(rows_, 1);
}

void Screen::screennextline() {
    if (mode_ == SCR_BRIDGE || bridge_active() || talk_active()) {
        if (display_on() || bridge_active()) screennewline(0);
        return;
    }
    if (!display_on()) return;
    int row = mode_ == SCR_CONSOLE ? cur_row_ : trk_row_;
    if (row < rows_) {
        screenctl(row + 1, 1);
    } else {
        if (hooks.set_screen_scrolled) hooks.set_screen_scrolled();
        scrollup();
    }
}

void Screen::backspace_erase(int write_space_too) {
    // Other modes have no cells here, so the erase is sent as cursor left, a space, and cursor
    // left again.
    if (mode_ != SCR_CONSOLE) {
        screenctl(-1, 5);
        if (write_space_too) {
            out.push_back(' ');
            screenctl(-1, 5);
        }
        return;
    }
    if (cur_col_ <= 1) return;
    place(cur_row_, cur_col_ - 1);
    if (write_space_too) {
        // Writing the space moves the cursor on, so its position is saved and put back.
        int r = cur_row_, c = cur_col_;
        write_space();
        place(r, c);
    }
    flush();
}

void Screen::line_up() {
    int row = mode_ == SCR_CONSOLE ? cur_row_ : trk_row_;
    int col = mode_ == SCR_CONSOLE ? cur_col_ : trk_col_;
    if (row > 1) screenctl(row - 1, col);
}

// Goes out in blocks of at most 80, so 200 becomes 80, 80 and 40; zero or a negative count writes
// nothing.
void Screen::spaces(int n) {
    Hold hold(*this);
    static const char kSpaces[81] = "                                                                                ";
    while (n > 0) {
        int k = std::min(n, 80);
        printmsg_text(0, kSpaces, std::size_t(k));
        n -= k;
    }
}

void Screen::showcommandmode() {
    if (!opt.status_line_enabled || status_row_ == 0) return;
    Hold hold(*this);
    char line[134];
    int n = std::min(columns_, 133);
    // Padding to the full width overwrites whatever the status row held. The copy that follows
    // needs at least 20 columns.
    std::memset(line, ' ', std::size_t(n));
    std::memcpy(line, "Ostrale command mode", 20);
    // Codes 54 and 129 enter and leave the status row. They must stay paired, since leaving
    // restores the cursor, wrapping and control handling.
    screenctl(-1, 54);
    screenwrite(line, std::size_t(n), 0x20);
    screenctl(-1, 129);
}

void Screen::clearstatusline() {
    if (!opt.status_line_enabled || status_row_ == 0) return;
    Hold hold(*this);
    char line[134];
    int n = std::min(columns_, 133);
    std::memset(line, ' ', std::size_t(n));
    screenctl(-1, 54);
    screenwrite(line, std::size_t(n), 0x20);
    screenctl(-1, 129);
}

void Screen::showtalkmode(const std::string& change_key) {
    if (!opt.status_line_enabled || status_row_ == 0) return;
    Hold hold(*this);
    // Only the key's name is written dim, between two parts in normal intensity.
    dim_off();
    screenctl(-1, 54);
    static const char a[] = "Ostrale talk mode, press ";
    screenwrite(a, sizeof a - 1, 0x20);
    dim_on();
    screenwrite(change_key.data(), change_key.size(), 0x20);
    dim_off();
    static const char b[] = " to return to command mode                           ";
    screenwrite(b, sizeof b - 1, 0x20);
    screenctl(-1, 129);
}

int Screen::screenquery(int kind) {
    bool console = mode_ == SCR_CONSOLE;
    switch (kind) {
    case 0: return console ? columns_ : 80;
    case 1: return console ? height_ - (status_row_ ? 1 : 0) : rows_;
    case 2: return console ? cur_row_ : trk_row_;
    case 3: return console ? cur_col_ : trk_col_;
    case 6: return opt.colour_enabled ? kConsoleToPkg[fg_ & 15] : 1;
    case 7: return opt.colour_enabled ? kConsoleToPkg[bg_ & 15] : 0;
    case 8:
        if (console) return cur_row_;
        // Outside the console this query also resets the tracked row, so asking changes where
        // later line feeds are taken to start.
        trk_row_ = fixed_rows_ ? fixed_rows_ : 24;
        return trk_row_;
    default: return 0;
    }
}

// ---- screen strings and boxes ----------------------------------------------------------

void Screen::drawbox(int row, int col, int height, int width) {
    // The four corners need at least two rows and two columns; smaller boxes are ignored.
    if (height < 2 || width < 2) return;
    Hold hold(*this);
    // Height and width include the border: a box at row 2, column 5 with height 4 and width 10
    // ends at row 5, column 14.
    int right = col + width - 1;
    int bottom = row + height - 1;
    // Codes 23 and 24 around the box have no case in control() and no glyph, so the console
    // ignores them; other modes pass them on.
    screenctl(-1, 23);
    screenctl(row, col);
    screenctl(-1, 38);
    screenctl(row, right);
    screenctl(-1, 39);
    for (int r = row + 1; r < bottom; ++r) {
        // Each glyph moves the cursor one column right, so the position is set again before each
        // side piece.
        screenctl(r, col);
        screenctl(-1, 47);
        screenctl(r, right);
        screenctl(-1, 47);
    }
    screenctl(bottom, col);
    screenctl(-1, 40);
    screenctl(bottom, right);
    screenctl(-1, 41);
    for (int c = col + 1; c < right; ++c) {
        screenctl(bottom, c);
        screenctl(-1, 46);
        screenctl(row, c);
        screenctl(-1, 46);
    }
    screenctl(-1, 24);
}

void Screen::drawscreen(const char* s, std::size_t len) {
    Hold hold(*this);
    bool saved_deferred = deferred;
    deferred = true;  // one flush for the whole string's plain text
    std::size_t i = 0;
    while (i < len) {
        uint8_t b = uint8_t(s[i++]);
        int v[4] = {0, 0, 0, 0};
        switch (b) {
        case 0xA0:
            // The bytes A0, then "5!10" move to row 5, column 10. If the numbers cannot be read,
            // only the command byte is consumed and the rest is shown as text.
            if (scan_numbers(s, len, i, v, 2)) screenctl(v[0], v[1]);
            break;
        case 0xA1:
            if (scan_numbers(s, len, i, v, 3)) {
                screenctl(v[0], v[1]);
                for (int k = 0; k < v[2]; ++k) screenctl(-1, 46);
            }
            break;
        case 0xA2:
            if (scan_numbers(s, len, i, v, 3)) {
                int row = v[0];
                screenctl(row, v[1]);
                for (int k = 0; k < v[2]; ++k) {
                    screenctl(-1, 47);
                    // The glyph left the cursor one column to the right, so the next row's
                    // position is set explicitly to run the line straight down.
                    ++row;
                    screenctl(row, v[1]);
                }
            }
            break;
        case 0xA3: break;
        case 0xA4:
            if (scan_numbers(s, len, i, v, 4)) drawbox(v[0], v[1], v[2], v[3]);
            break;
        case 0xA5: foreground_accent(1); break;
        case 0xA6: foreground_accent(2); break;
        case 0xA7: foreground_default(); break;
        default: put_byte(b); break;
        }
    }
    // The earlier value is restored, not simply cleared, so a caller that was already deferring
    // keeps doing so.
    deferred = saved_deferred;
    flush();
    notice(0);
}

// ---- start-up ------------------------------------------------------------------------------

void Screen::console_start(bool first) {
    if (render_ != Render::Terminal) return;
    out += "\x1b[?1049h";  // alternate screen: the user's own screen comes back at the end
    if (first) {
        out += "\x1b[0m\x1b(B\x1b[H\x1b[2J";
        t_attr_ = -1;
        t_lines_ = false;
        r_region();
        flush();
    } else {
        // On a later start the alternate screen is filled again from the model, which kept its
        // contents.
        repaint();
    }
}

void Screen::console_stop() {
    if (render_ != Render::Terminal) return;
    settle();
    flush_cursor_sync();  // our cursor first: nothing may follow the switch back
    out += "\x1b[0m\x1b(B\x1b[r\x1b[?25h\x1b[?1049l";
    // Written straight to the sink, so held output leaves as well and no cursor move can follow
    // the switch back to the user's screen.
    if (sink) sink(out.data(), out.size());
    if (hooks.bridge_notice) unnoticed_ += out.size();
    out.clear();
    t_attr_ = -1;
    t_lines_ = false;
    t_row_ = t_col_ = 0;
}

void Screen::init_defaults(bool restart, bool bridged) {
    bool console = mode_ == SCR_CONSOLE;
    if (mode_ != SCR_CONSOLE) fixed_rows_ = 24;
    // The terminal's own colours are taken as light grey on black.
    int con_fg = console ? 7 : 1, con_bg = 0;
    if (!restart && !bridged) {
        int f = opt.colour_enabled ? con_fg : 15;
        int b = opt.colour_enabled ? con_bg : 0;
        fg_ = def_fg_ = saved_fg_ = f;
        bg_ = def_bg_ = saved_bg_ = b;
        // Grey 7 on 0 is raised to 15, so a colour console starts with a bright foreground.
        // Outside the console f is 1 or 15 and this does not apply.
        if (f == 7 && b == 0) {
            fg_ = def_fg_ = saved_fg_ = 15;
            apply_fg();
        }
        if (console) {
            attr_fg_ = fg_ & 15;
            attr_bg_ = bg_ & 15;
        }
    }
    if (console && first_init_) {
        first_init_ = false;
        if (!bridged) clear(fg_, bg_, 1);
        // Set after clear(), on the first start only; the last row becomes the status row, and a
        // height of 25 leaves 24 text rows and a region ending at 24.
        status_row_ = height_;
    }
    screenctl(-1, 12);
    // On the console the defaults are taken from the attribute now in force, after the dim state
    // has been ended.
    if (mode_ != SCR_CONSOLE)
        def_fg_ = 1;
    else
        def_fg_ = opt.colour_enabled ? attr_fg_ : 15;
    def_bg_ = (console && opt.colour_enabled) ? attr_bg_ : 0;
    if (console) {
        rows_ = status_row_ ? height_ - 1 : height_;
        columns_ = 80;
        status_reserved_ = rows_ == 24 || (status_row_ && rows_ == height_ - 1) ? 1 : 0;
        r_region();
        flush();
    } else {
        columns_ = 80;
    }
}

void Screen::apply_settings_colours(int fg_pkg, int bg_pkg, int locked) {
    Hold hold(*this);
    if (locked || !opt.colour_enabled) return;
    // Remembered before the change, because the old attribute is what picks the cells to recolour.
    uint8_t old = attr();
    fg_ = def_fg_ = saved_fg_ = kPkgToConsole[fg_pkg & 15];
    bg_ = def_bg_ = saved_bg_ = kPkgToConsole[bg_pkg & 15];
    // fg_ and bg_ now hold plain colours; with the flags still set, a later reverse_off() or
    // dim_off() would alter them.
    reverse_ = dim_ = false;
    apply_bg();
    apply_fg();
    if (mode_ == SCR_CONSOLE && attr() != old) {
        // Blank and written cells in the old default colours take the new ones.
        for (int r = 1; r <= height_; ++r)
            for (int c = 1; c <= columns_; ++c)
                if (line(r)[c - 1].attr == old) {
                    line(r)[c - 1].attr = attr();
                    r_cell(r, c);
                }
    }
    flush();
}

void Screen::restore_saved_colours() {
    fg_ = saved_fg_;
    bg_ = saved_bg_;
    reverse_ = dim_ = false;
    apply_bg();
    apply_fg();
}

// Only records the colours. Nothing is drawn or sent until a later call applies them.
void Screen::set_bridge_colours(int fg_pkg, int bg_pkg) {
    fg_ = def_fg_ = saved_fg_ = kPkgToConsole[fg_pkg & 15];
    bg_ = def_bg_ = saved_bg_ = kPkgToConsole[bg_pkg & 15];
}

// ---- read-back ---------------------------------------------------------------------------

ScreenCell Screen::cell(int row, int col) const {
    // The limits are those of the storage, so cells beyond the current height or columns can be
    // read too; outside them an empty cell is returned.
    if (row < 1 || row > kMaxRows || col < 1 || col > kMaxCols) return {};
    const Cell& c = line(row)[col - 1];
    if (c.uc != 0) {
        const uint8_t b = c.uc == kWideTail ? uint8_t('?') : cp437_byte(c.uc);
        return ScreenCell{b, uint8_t(c.attr & 15), uint8_t(c.attr >> 4), c.uc};
    }
    return ScreenCell{c.ch, uint8_t(c.attr & 15), uint8_t(c.attr >> 4)};
}

std::string Screen::row_text(int row) const {
    if (row < 1 || row > kMaxRows) return {};
    std::string s;
    for (int c = 0; c < columns_; ++c) {
        const Cell& cell = line(row)[c];
        // One byte is added per column, with '?' for the right half of a wide character, so an
        // index in the string is always the column minus 1.
        s.push_back(char(cell.uc == 0 ? cell.ch : cell.uc == kWideTail ? '?' : cp437_byte(cell.uc)));
    }
    return s;
}

std::string Screen::row_utf8(int row) const {
    if (row < 1 || row > kMaxRows) return {};
    std::string s;
    for (int c = 0; c < columns_; ++c) {
        const Cell& cell = line(row)[c];
        // The right half adds nothing here, so positions in this string do not match columns once
        // a wide character, a mark or a multi-byte character is present.
        if (cell.uc == kWideTail) continue;
        append_utf8(s, cell.uc ? cell.uc : cell.ch >= 0x20 && cell.ch < 0x7F ? char32_t(cell.ch) : char32_t(kCp437[cell.ch]));
        if (cell.mark) append_utf8(s, cell.mark);
    }
    return s;
}

}  // namespace ost
