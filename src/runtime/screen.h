// Screen output. Every message any part of the package shows goes through printmsg;
// every cursor move, erase, colour change and line-drawing glyph goes through screenctl.
//
// Three output modes, fixed by the first consoleinit:
//   0 console: a 25 x 80/132 cell buffer (the only record of the screen) rendered to the
//     terminal with ECMA-48/xterm sequences; row 25 is the status line, outside the scroll
//     region 1..24. With no terminal on standard output, text is written plain.
//   1 pipe (SKWCTL_TTY set): text and encoded screenctl calls on standard output.
//   2 bridge (XCALL): text and three-byte screenctl records on standard output.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace ost {

// flags: 1 = new line before, 2 = new line after, 0x20 = keep out of the session log.
// Formats with printf rules into a 700-byte buffer. Returns 1.
int printmsg(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vprintmsg(int flags, const char* format, va_list ap);

// ---- output modes and screen state -------------------------------------------------
enum : int { SCR_CONSOLE = 0, SCR_PIPE = 1, SCR_BRIDGE = 2 };

// screenctl row values below 1.
enum : int { SC_CODE = -1, SC_FOREGROUND = -2, SC_BACKGROUND = -3, SC_HEIGHT = -5 };

// screenctl(-1, code) control codes by name.
enum : int {
    SC_CLEAR = 0, SC_HOME = 1, SC_COL1 = 2, SC_UP = 3, SC_DOWN = 4, SC_LEFT = 5, SC_RIGHT = 6,
    SC_EOL = 9, SC_EOS = 10, SC_DIM_ON = 11, SC_DIM_OFF = 12, SC_DELETE_LINE = 15,
    SC_INSERT_LINE = 16, SC_BLINK_SPACE = 21, SC_UNBLINK_SPACE = 22, SC_LINES_BEGIN = 23,
    SC_LINES_END = 24, SC_CURSOR_ON = 28, SC_CURSOR_OFF = 29, SC_REVERSE_SPACE = 32,
    SC_UNREVERSE_SPACE = 33, SC_TOP_LEFT = 38, SC_TOP_RIGHT = 39, SC_BOTTOM_LEFT = 40,
    SC_BOTTOM_RIGHT = 41, SC_HLINE = 46, SC_VLINE = 47, SC_STATUS_ENTER = 54,
    SC_COLS132 = 80, SC_COLS80 = 81, SC_REVERSE_ON = 102, SC_REVERSE_OFF = 109,
    SC_BLINK_ON = 118, SC_BLINK_OFF = 119, SC_STATUS_LEAVE = 129, SC_STATUS_ENTER2 = 130,
    SC_PIPE_START = 240, SC_PIPE_STOP = 241, SC_RAWKEYS_ON = 242, SC_RAWKEYS_OFF = 243,
};

// Places the cursor (row >= 1, 1-based) or performs control function col (row <= 0).
// Both arguments are taken as 16-bit signed values.
void screenctl(int row, int col);
// 1 when the console supports control code `code`, 0 when it does not.
int supportscode(int code);
// Draws a screen string: text with 0xA0..0xA7 position/line/box/colour markers.
void drawscreen(const char* text);
void drawscreen(const char* text, std::size_t len);
// Box of height x width with its top-left corner at (row, col); nothing when < 2.
void drawbox(int row, int col, int height, int width);

// ---- text ----------------------------------------------------------------------------
void putscreen(int ch);       // one byte, copied to the log
void putscreenraw(int ch);    // one byte, not copied to the log
// Printable bytes (0x20..0x7E), copied to the log: putscreen for each, in one step.
void putscreen_run(const uint8_t* bytes, std::size_t n);
// A character decoded from the far end's character set; raw/n are its bytes on the
// line (the session log takes them).
void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n);
void putsscreen(const char* text);
void screenwrite(const char* text, int flags);  // flag 0x20: keep out of the log
void screenwrite(const char* text, std::size_t len, int flags);
void screennewline(int row);
void scrollup();
void screennextline();
void backspace_erase(int write_space);
void line_up();
void spaces(int n);
void pausescreen();
void restore_after_shell();

// ---- status line ---------------------------------------------------------------------
void showcommandmode();
void clearstatusline();
void showtalkmode();

// ---- sound and delay -----------------------------------------------------------------
void beep();                  // the terminal bell (an 880 Hz tone on the original console)
void alarmbeep();             // beep when the ALARM toggle is on
void longbeep();              // the one-second tone of a Ctrl-C event
void sleepticks(long n);      // n units of 100 us

// ---- queries -------------------------------------------------------------------------
// kind: 0 width, 1 height, 2 cursor row, 3 cursor column, 6 foreground (package colour),
// 7 background (package colour), 8 fixed row count / cursor row; others 0.
int screenquery(int kind);

// ---- console set-up ------------------------------------------------------------------
void consoleinit(int restart, int bridged);
void consolerestore();
void cursor_visible(int on);
void cursor_hidden();
// Fills from (1,1) with spaces; all = 0 keeps the bottom row. fg/bg non-zero set the
// current console colours first.
void clear_screen(int fg, int bg, int all);
void erase_eol();

// ---- colours -------------------------------------------------------------------------
int pkg_to_console(int pkg);   // first table (low four bits index it)
int console_to_pkg(int con);   // second table
int accent1_colour();          // console colour picked by the default background
int accent2_colour();
void dim_on();
void dim_off();
void blink_on();
void blink_off();
void foreground_default();
void background_default();
void foreground_accent(int which);  // 1 or 2
// Settings colours (package numbers) after the settings file is read: become the
// default, current and saved colours unless locked or colour is disabled.
void apply_settings_colours(int fg_pkg, int bg_pkg, int locked);
// Bridge request colours: default, current and saved change, nothing is applied.
void set_bridge_colours(int fg_pkg, int bg_pkg);

// ---- switches and hooks set by the program ----------------------------------------------
struct ScreenOptions {
    bool colour_enabled = true;       // -m clears it
    bool status_line_enabled = true;  // -l clears it
};
ScreenOptions& screen_options();

// What the screen layer asks of the interpreter and the bridge; unset members are no-ops.
struct ScreenHooks {
    std::function<bool()> display_on;           // interpreter's display flag (default on)
    std::function<bool()> talk_active;          // talk mode is running
    std::function<void()> set_screen_scrolled;  // bit 0 of the interpreter's flag word
    std::function<bool()> bridge_active;        // XCALL bridge attached
    std::function<void(int count)> bridge_notice;  // output notice with a byte count
    std::function<std::string()> change_key_name;  // printable name of the CHANGE key
};
ScreenHooks& screen_hooks();

// Deferred flush: while set, single characters are not flushed one by one.
void set_deferred_flush(bool on);
// A receiver's block (talk mode): while on, output is held and written cells are drawn
// once at the next flush; ending it flushes nothing. screen_flush_frame then flushes at
// most once a frame (10 ms) while text keeps coming; whoever waits for more input
// flushes in full first (screen_flush).
void screen_batch(bool on);
void screen_flush_frame();
// For a loop about to sleep while the receiver's block output waits: milliseconds to
// sleep at most before screen_flush, so the terminal is drawn once a frame while text
// keeps coming in short bursts; 0 flush now (also when not on a console).
int screen_flush_wait_ms();
void screen_flush();

// Session log stream (LOGFILE); nullptr closes the copy. The caller owns the stream.
void set_screen_log(std::FILE* log);
std::FILE* screen_log();

// Output mode chosen by consoleinit (SCR_CONSOLE, SCR_PIPE, SCR_BRIDGE).
int screen_mode();
// Text rows (24 with a status line), columns (80/132), status row (0 = none).
int screen_rows();
int screen_columns();
int screen_status_row();

// Read-back of one cell of the screen buffer (1-based row and column).
struct ScreenCell {
    uint8_t ch = ' ';
    uint8_t fg = 7;   // console colour 0..15
    uint8_t bg = 0;
    char32_t uc = 0;  // a character (ch then its code-page byte, or '?')
};
ScreenCell screen_cell(int row, int col);
// The text of one row (trailing blanks kept), as bytes.
std::string screen_row_text(int row);

}  // namespace ost
