// The emulated screen: up to 25 rows of up to 133 cells, kept in step with the console
// by the emulations. Rows are reached through an order table so that scrolling a region
// moves row indexes, not cells. Every position is 1-based and every operation clamps
// what it is given, so no input can reach outside the cell array.
#pragma once
#include <cstdint>

namespace ost {

inline constexpr int kModelRows = 25;
inline constexpr int kModelCols = 133;

// Cell flags: how the character is drawn.
enum : uint8_t { CELL_GRAPHIC = 1, CELL_ALTCHAR = 2, CELL_CHAR = 4, CELL_WIDE_TAIL = 8 };

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0;   // 0x01 faint 0x02 bold 0x04 underline 0x08 blink 0x10 reverse 0x20 concealed 0x40 italic
    uint8_t fg = 1;     // package colours
    uint8_t bg = 0;
    // CELL_GRAPHIC: ch is a screen glyph code; CELL_ALTCHAR: 8-bit character; CELL_CHAR:
    // uc is a decoded character (ch '?'), mark a combining mark over it; CELL_WIDE_TAIL:
    // the right half of the wide character before it.
    uint8_t flags = 0;
    char16_t mark = 0;
    char32_t uc = 0;
    bool operator==(const Cell&) const = default;
};

class ScreenModel {
public:
    ScreenModel() { reset_rows(); }

    int height = 24;            // model rows in use (24, or 25 for sco)
    int width = 80;             // 80 or 132
    int row = 1, col = 1;       // cursor
    int top = 1, bottom = 24;   // scroll region
    bool pending_wrap = false;
    Cell blank;                 // what erased cells become (current colours, no attributes)

    // Row order identity, every cell blank, line attributes cleared.
    void reset_rows();

    Cell& at(int r, int c) { return lines_[order_[clamp_row(r) - 1]][clamp_col(c) - 1]; }
    const Cell& at(int r, int c) const { return lines_[order_[clamp_row(r) - 1]][clamp_col(c) - 1]; }
    uint16_t& line_attr(int r) { return lattr_[order_[clamp_row(r) - 1]]; }
    uint16_t line_attr(int r) const { return lattr_[order_[clamp_row(r) - 1]]; }
    bool double_width(int r) const { return line_attr(r) & 1; }
    int usable_width(int r) const { return double_width(r) ? width / 2 : width; }
    int usable_width() const { return usable_width(row); }

    void move_to(int r, int c);       // clamped to the screen and the row's usable width
    void erase(int r, int c1, int c2);  // blank cells c1..c2 of row r
    void erase_rows(int r1, int r2);
    void scroll_up(int t, int b, int n);    // rows t..b move up n, blanks enter at b
    void scroll_down(int t, int b, int n);  // rows t..b move down n, blanks enter at t
    void insert_chars(int r, int c, int n);
    void delete_chars(int r, int c, int n);
    void clear_line_attrs();

    // The characters of row r as text (graphics as their code bytes), for tests and printing.
    int row_text(int r, char* out, int size) const;

private:
    static int clamp_row(int r) { return r < 1 ? 1 : r > kModelRows ? kModelRows : r; }
    static int clamp_col(int c) { return c < 1 ? 1 : c > kModelCols ? kModelCols : c; }

    Cell lines_[kModelRows][kModelCols];
    uint16_t lattr_[kModelRows] = {};
    uint8_t order_[kModelRows] = {};
};

}  // namespace ost
