// The screen object: the cell buffer that is the only record of the screen, the state of
// screenctl, and the three output encoders. Pure: everything it would show is appended to
// `out` and handed to `sink` on flush(); it never touches a file descriptor itself.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "runtime/screen.h"

namespace ost {

class Screen {
public:
    static constexpr int kMaxRows = 25;
    static constexpr int kMaxCols = 132;

    // How console mode shows the cells: on a terminal with escape sequences, or as plain
    // text when standard output is not a terminal.
    enum class Render { Terminal, Plain };

    Screen();

    // ---- configuration (consoleinit does this for the real program) --------------------
    void configure(int mode, Render render, bool utf8, int term_rows, int term_cols);
    void set_terminal_size(int term_rows, int term_cols);  // SIGWINCH
    void set_render(Render r) { render_ = r; t_row_ = t_col_ = 0; t_attr_ = -1; }
    // consolerestore's colour step: the start-up colours, reverse and dim off.
    void restore_saved_colours();
    int mode() const { return mode_; }
    Render render() const { return render_; }

    // ---- the interface of screen.h ------------------------------------------------------
    void screenctl(int row, int col);
    void drawscreen(const char* text, std::size_t len);
    void drawbox(int row, int col, int height, int width);
    void putscreen(int ch, bool to_log);
    // Printable bytes (0x20..0x7E) one after another: putscreen for each, in one step.
    void putscreen_run(const uint8_t* bytes, std::size_t n, bool to_log);
    // A character decoded from the far end's character set: takes char_width(ch) cells
    // (a combining mark joins the cell before). raw/n are the line's bytes for it, which
    // go to the session log and, outside console mode, to the output as they came.
    void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n, bool to_log);
    void putsscreen(const char* text, std::size_t len);
    void screenwrite(const char* text, std::size_t len, int flags);
    void printmsg_text(int flags, const char* text, std::size_t len);
    void screennewline(int row);
    void scrollup();
    void screennextline();
    void backspace_erase(int write_space);
    void line_up();
    void spaces(int n);
    void showcommandmode();
    void clearstatusline();
    void showtalkmode(const std::string& change_key);
    int screenquery(int kind);
    void clear(int fg, int bg, int all);
    void erase_eol();
    void cursor_visible(bool on);
    void dim_on();
    void dim_off();
    void blink(bool on);
    void foreground_default();
    void background_default();
    void foreground_accent(int which);
    void apply_settings_colours(int fg_pkg, int bg_pkg, int locked);
    // Tells the bridge (when one listens) what has gone to standard output since the last
    // notice.
    void notice(int count);
    void set_bridge_colours(int fg_pkg, int bg_pkg);
    void beep();

    // ---- start-up and end ---------------------------------------------------------------
    // Console start-up: alternate screen, modes, colours from the console, clear.
    void console_start(bool first);
    // Puts the terminal back as found (scroll region, attributes, charset, cursor, screen).
    void console_stop();
    // Repaints every cell (after a shell escape or a window-size change).
    void repaint();
    // Mode 1 and 2 start-up step and the terminal colour choice of consoleinit.
    void init_defaults(bool restart, bool bridged);

    // ---- output ------------------------------------------------------------------------
    std::string out;                                     // pending bytes
    std::function<void(const char*, std::size_t)> sink;  // receives them on flush
    std::FILE* log = nullptr;                            // session log copy
    bool deferred = false;                               // deferred-flush flag
    // A receiver's block: written cells are only noted, and each noted row piece is drawn
    // once, from the cells as they are then, when the output is flushed (or before
    // anything that moves lines on the terminal). Fast text costs one drawing a frame.
    bool batch = false;
    void flush();
    void flush_single();  // after one character: only when not deferred
    // For a fast stream of received text: flushes unless the last flush was less than a
    // frame ago and little is pending, so the terminal is drawn at most once a frame.
    // The caller flushes in full when its input goes quiet. True when it flushed.
    bool flush_frame();
    // Milliseconds until a frame will have passed since the last flush while cells or
    // bytes wait to be drawn; 0 when they should be drawn now, -1 when nothing waits.
    int frame_wait_ms() const;
    static constexpr auto kFrame = std::chrono::milliseconds(10);
    static constexpr std::size_t kFrameBytes = 65536;
    void flush_cursor_sync();  // the terminal's cursor to ours

    // Holds every flush until the outermost hold ends: one write per logical operation.
    struct Hold {
        Screen& s;
        explicit Hold(Screen& scr) : s(scr) { ++s.hold_; }
        ~Hold() {
            if (--s.hold_ == 0) s.flush();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

    ScreenOptions opt;
    ScreenHooks hooks;

    // ---- read-back ------------------------------------------------------------------------
    ScreenCell cell(int row, int col) const;
    std::string row_text(int row) const;
    // The row as the terminal shows it, as UTF-8: characters, combining marks, each wide
    // character once.
    std::string row_utf8(int row) const;
    int cursor_row() const { return cur_row_; }
    int cursor_col() const { return cur_col_; }
    int rows() const { return rows_; }
    int columns() const { return columns_; }
    int status_row() const { return status_row_; }
    int status_reserved() const { return status_reserved_; }
    bool in_status() const { return in_status_; }
    int fg() const { return fg_; }
    int bg() const { return bg_; }
    int default_fg() const { return def_fg_; }
    int default_bg() const { return def_bg_; }
    bool reverse() const { return reverse_; }
    bool dim() const { return dim_; }
    int attr_fg() const { return attr_fg_; }
    int attr_bg() const { return attr_bg_; }
    int tracked_row() const { return trk_row_; }
    int tracked_col() const { return trk_col_; }

private:
    struct Cell {
        uint8_t ch = ' ';     // a code-page byte when uc is 0
        uint8_t attr = 0x07;  // low nibble foreground, high nibble background
        char16_t mark = 0;    // a combining mark drawn over a character cell
        char32_t uc = 0;      // a character (then ch is 0), or kWideTail
    };
    // The right half of a wide character: the character itself is in the cell before.
    static constexpr char32_t kWideTail = 0xFFFFFFFF;

    // console-mode model
    void control(int code);
    void place(int row, int col);
    void put_byte(uint8_t b);
    void write_cell(uint8_t b);
    void write_run(const uint8_t* bytes, std::size_t n);
    void write_char(char32_t ch, int width);
    void join_mark(char32_t mark);
    void split_wide(int row, int from_col, int to_col);
    void line_feed();
    void scroll_region(int top, int bottom, uint8_t fill);
    void fill_row(int row, int from_col, uint8_t attr);
    void delete_line();
    void insert_line();
    void status_enter();
    void status_leave();
    void set_columns(int cols);
    void set_height(int rows);
    void reverse_on();
    void reverse_off();
    void apply_fg();
    void apply_bg();
    void glyph(int code);
    void write_space() { put_byte(' '); }
    int region_bottom() const;  // last row that scrolls
    uint8_t attr() const { return uint8_t((attr_fg_ & 15) | ((attr_bg_ & 15) << 4)); }
    uint8_t ref_attr() const;   // right-most cell of the row above the bottom row

    // encoders for modes 1 and 2
    void encode(int row, int col);
    bool bridge_active() const;
    bool display_on() const;
    bool talk_active() const;

    // rendering to a terminal
    void r_cell(int row, int col);
    void r_cell_now(int row, int col);
    void damage(int row, int from_col, int to_col);
    void settle();   // draws the noted row pieces
    void draw_piece(int row, int lo, int hi);
    void r_run(int row, int col, const uint8_t* bytes, int n, uint8_t attr);
    void r_cup(int row, int col);
    void r_sgr(uint8_t attr);
    void r_glyph(uint8_t b);
    void r_char(const Cell& c);
    void r_region();
    void r_scroll(int top, int bottom);
    void r_blank_row(int row, int from_col);
    bool visible(int row, int col) const { return row <= term_rows_ && col <= term_cols_; }
    void plain_text(uint8_t b);
    void plain_newline();

    int mode_ = SCR_CONSOLE;
    Render render_ = Render::Plain;
    bool utf8_ = false;
    int term_rows_ = 25, term_cols_ = 80;

    // Rows are reached through an order table, so scrolling moves indexes, not cells.
    Cell cells_[kMaxRows][kMaxCols];
    uint8_t order_[kMaxRows];
    Cell* line(int row) { return cells_[order_[row - 1]]; }
    const Cell* line(int row) const { return cells_[order_[row - 1]]; }
    // Rows top..bottom move by one: up (the top row's storage goes to the bottom) or down.
    void rotate_rows(int top, int bottom, bool up);
    int height_ = 25;  // rows of the buffer in use
    int rows_ = 24, columns_ = 80, status_row_ = 25, status_reserved_ = 1;
    int cur_row_ = 1, cur_col_ = 1;
    bool pending_wrap_ = false;
    int last_row_ = 0, last_col_ = 0;  // the cell written last, for a combining mark
    int trk_row_ = 1, trk_col_ = 1;
    int fixed_rows_ = 0;
    int fg_ = 15, bg_ = 0, def_fg_ = 15, def_bg_ = 0, saved_fg_ = 15, saved_bg_ = 0;
    int attr_fg_ = 15, attr_bg_ = 0;
    bool reverse_ = false, dim_ = false;
    bool in_status_ = false;
    int save_row_ = 1, save_col_ = 1;
    bool processed_ = true, wrap_ = true;
    bool cursor_on_ = true;

    // what the terminal currently shows, as far as we know (0 / -1: unknown)
    int t_row_ = 0, t_col_ = 0, t_attr_ = -1;
    bool t_lines_ = false;  // VT100 line-drawing set selected in G0
    bool plain_line_has_text_ = false;
    bool first_init_ = true;
    int hold_ = 0;
    std::size_t unnoticed_ = 0;  // bytes handed to the sink since the last bridge notice
    struct Damage {
        int16_t lo = 0, hi = 0;   // columns to draw; lo 0: nothing
    };
    Damage damage_[kMaxRows];
    bool damaged_ = false;
    std::chrono::steady_clock::time_point last_flush_{};
};

// Glyph byte of a line-drawing or symbol control code, 0 when the code has none.
int glyph_byte(int code);
// Unicode scalar of a byte in the console's code page 437.
uint32_t cp437_unicode(uint8_t b);

// The screen that the free functions of screen.h use; tests install their own.
Screen& current_screen();
void set_current_screen(Screen* s);  // nullptr puts back the program's own

}  // namespace ost
