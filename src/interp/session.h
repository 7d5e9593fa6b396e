// Session settings of ostterm (port line settings, flow, delays, packet size, special keys,
// function keys), the registers and timer of the script language, and the status panel
// that shows them. The program object owns the record; main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost {

class Ostterm;

struct settings_record;

inline constexpr int kRegisters = 10;
inline constexpr int kStatusItems = 31;
inline constexpr int kPromptRow = 12;

// Status panel items that other parts mark.
enum : int {
    ST_FRAME = 0, ST_PORT = 1, ST_SPEED = 2, ST_DATA = 3, ST_STOP = 4, ST_PARITY = 5,
    ST_DUPLEX = 6, ST_MODEM = 7, ST_ONLINE = 8, ST_DIRECTORY = 9, ST_GETFILE = 11,
    ST_CLOCK = 12, ST_CHANGE = 13, ST_PUT = 14, ST_COPY = 15, ST_META = 16, ST_EOF = 18,
    ST_FKEY = 19, ST_BREAK = 21, ST_IDLE = 22, ST_DELAY = 23, ST_TIMEOUT = 24,
    ST_SENDFILE = 25, ST_OPTIONS = 26, ST_EMULATION = 27, ST_FLOW = 28, ST_DIALED = 29,
    ST_KEYS = 30,
};

struct Session {
    unsigned long baud = 0;          // serial'baud: set by BAUD and LINK
    unsigned long saved_baud = 0;    // the port's own speed when first opened
    unsigned long connect_baud = 0;  // the modem's connect speed
    int databits = 8;
    int stopbits = 1;
    int parity = 0;                  // 0 none, 1 odd, 3 even, 5 mark, 7 space
    int rx_mask = 255;               // 127 with STRIP or fewer than 8 data bits
    int in_flow = 0;                 // FLOW INPUT: rts 2, dtr 1, xon 4
    int out_flow = 0;                // FLOW OUTPUT: cts 16, dsr 32, xon 8
    int duplex = 0;                  // 0 full, 1 half, -1 special
    unsigned idle_secs = 0;
    long idle_units = 0;
    long packet_timeout = 100000;    // units of 100 us
    int packet_size = 256;
    bool packet_freeze = false;
    int fkey = 0;                    // 0 local, 1 remote
    unsigned char break_key = 0, change_key = 0, copy_key = 0, eof_key = 0;
    unsigned char meta_key = '^', pause_key = 0, put_key = 0;
    bool line_hung_up = false;       // HANGUP's mark; SAY and UNLINK clear it

    // Script registers and the timer start (calendar seconds, 0 = not started).
    uint32_t reg[kRegisters] = {};
    int64_t timer_start = 0;

    // What LINK takes from the settings file.
    char settings_version[8] = {};
    unsigned long link_baud = 0;

    // Status panel.
    uint32_t marks = 0;              // bit n: item n waits to be drawn
    bool full_redraw = true;         // draw every item at the next refresh
    bool display_hold = false;       // a display asked that its output stay this turn
    int clock_second = -1;           // second last shown by the clock item
};


// Copies the session's values from the settings record read at start-up.
void session_from_settings(Ostterm& o, const settings_record& rec);

// The readable form of a character (control characters with the Meta character, "ESC",
// "DEL", "%" for the high bit); newline_after_lf adds a line end after line feed.
const char* readable(int ch, int newline_after_lf);
void show_readable(Ostterm& o, int ch);

// Toggle syntax at o.interp.cmd_cursor: optional "=", then on/off/true/false/1/0, or
// nothing for default_value. -8 for another word.
int set_toggle(Ostterm& o, bool* flag, bool default_value);

// Special-key value syntax at *cursor; the value goes to *key (0 switches it off).
int special_key_value(Ostterm& o, const char** cursor, unsigned char* key);

// Passes speed, parity, data and stop bits to the open port; -10 without one.
int apply_line_settings(Ostterm& o);
void recompute_rx_mask(Ostterm& o);

// Status panel.
void mark_status(Ostterm& o, int item);
void refresh_status(Ostterm& o);
void request_full_redraw(Ostterm& o);
void show_status(Ostterm& o, bool all);
void hold_display(Ostterm& o);            // keep this turn's display output on the screen
bool place_prompt(Ostterm& o);            // the prompt's row outside terse mode; false in terse mode
void begin_command_output(Ostterm& o);    // output of a typed command starts below the prompt
void status_item_text(Ostterm& o, int item, char* out, std::size_t size);  // the text an item draws

}  // namespace ost
