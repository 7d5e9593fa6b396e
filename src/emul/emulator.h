// The emulator framework: the emulation table and descriptors, the shared emulation
// state (screen model, modes, tab stops, getmode, answerback), the ANSI receiver for
// vt100, vt52, bbs and sco, and the small tty, native and skimwire receivers.
//
// Bytes come in through receive()/receiveblock(); everything they cause goes out through
// the EmulHost: screen calls through the screen-control wrapper, replies as keys.
#pragma once
#include <cstddef>
#include <cstdint>

#include "emul/host.h"
#include "emul/model.h"
#include "runtime/match.h"
#include "runtime/utf8.h"

namespace ost {

class Emulator;

// Flags word bits of a descriptor.
enum : uint32_t {
    EF_ANSI = 0x01, EF_VT52 = 0x02, EF_8BIT = 0x04, EF_CLEAR = 0x08, EF_TABS = 0x10,
    EF_REDRAW = 0x20, EF_WRAP = 0x40, EF_REGION = 0x80, EF_25ROWS = 0x100,
};

enum class EmsetSub : uint8_t { Answerback, Getmode, Help, Local, Printkey, Reset, Width, Query, Readback, Charset };

using ReceiveSlot = void (Emulator::*)(uint8_t);
using DisplaySlot = void (Emulator::*)(uint8_t);
using TranslateSlot = int (Emulator::*)(int);
using TalkSlot = void (Emulator::*)(int);
using SelectSlot = void (Emulator::*)(uint32_t);
using LeaveSlot = void (Emulator::*)(uint32_t);

struct Descriptor {
    const char* name;
    const char* answerback;
    uint32_t flags;
    uint8_t mask;
    const char* key_type;
    uint16_t geometry[3][2];
    uint16_t fourth;
    ReceiveSlot receive;
    DisplaySlot display;
    TranslateSlot translate;
    TalkSlot talk;
    SelectSlot select;
    LeaveSlot leave;
    const Keyword* emset;
    const Descriptor* linked;

    int height() const { return geometry[1][1]; }
};

// The descriptors, in the order: tty, native, skimwire, vt100, vt52, bbs, ostgen, wyse60, sco.
enum class Emul : uint8_t { Tty, Native, Skimwire, Vt100, Vt52, Bbs, Ostgen, Wyse60, Sco };
const Descriptor& descriptor(Emul which);
// The EMULATE name table.
extern const Keyword kEmulationNames[];

// The far end's character set: how the bytes above 0x7F it sends reach the screen, and
// how a typed character that is not ASCII goes to it. Cp437 leaves every byte to the
// emulation, as its glyph tables draw it.
enum class Charset : uint8_t { Utf8, Cp437, Latin1, Ascii };
extern const Keyword kCharsetNames[];
const char* charset_name(Charset c);
// The set an emulation starts with: utf-8 for tty, native, vt100 and vt52 when the
// user's terminal takes UTF-8, else cp437.
Charset default_charset(Emul which, bool terminal_utf8);

// Looks a whole word up in a keyword table; the entry's value, or -8.
int match_word(const Keyword* table, const char* word);

// Getmode values.
enum : int { GM_RAW = 0, GM_TEXT = 1, GM_ALL = 2, GM_PRINTER = 4 };

// Parser states of the ANSI receiver (shared with the Wyse receiver).
enum class PState : uint8_t {
    Ground, Escape, Csi, Charset, Vt52Row, Vt52Col, Printer, LineAttr, Dcs,
    FkeyNumber, FkeyDelim, FkeyText,
};

// Parser states of the Wyse receiver. The numbers are fixed: several states move on to
// the next lower one (the skips), and a few numbers are never entered.
enum class WState : uint8_t {
    Ground = 0, Escape = 1, Page = 2, Fill = 3, Idle4 = 4, SkipA = 5, Idle6 = 6, Idle7 = 7,
    Attribute = 8, Graphic = 9, Program = 10, ProgramReply = 11, Feature = 12, GroupC = 13,
    SkipD14 = 14, SkipE15 = 15, PageOrReport = 16, SkipD = 17, Format = 18, Label = 19,
    Idle20 = 20, Idle21 = 21, Row = 22, Column = 23, Skip1 = 24, Skip2 = 25, Skip3 = 26,
    Skip4 = 27, Idle28 = 28, HostMessage = 29, ProgramSkip = 30, ExtRow = 31, ExtColumn = 32,
    Idle33 = 33, SkipToEm = 34, LabelText = 35, BoxRow = 36, BoxColumn = 37, BoxWidth = 38,
    BoxHeight = 39,
};

// Function-key label lines: 16 labels of 10 characters.
inline constexpr int kLabelLine = 160;

// Character sets.
enum : uint8_t { CS_ASCII = 0, CS_GRAPHICS = 1, CS_UK = 2, CS_ALTROM = 4, CS_ALTGRAPHICS = 6 };

inline constexpr int kModes = 127;
inline constexpr int kParamChars = 134;
inline constexpr int kMaxParams = kParamChars / 2 + 1;
inline constexpr int kAnswerbackMax = 49;
inline constexpr int kLocalMax = 150;

class Emulator {
    friend const Descriptor& descriptor(Emul which);

public:
    explicit Emulator(EmulHost& host);

    // EMULATE: chooses an emulation by (abbreviated) name; -8 when unknown.
    int emulate(const char* name);
    void choose(Emul which);
    // GENERIC on|off.
    int generic(const char* word);

    // Talk-mode interface.
    void receive(uint8_t b) { (this->*receive_)(b); }
    void receiveblock(const uint8_t* bytes, std::size_t n);
    int translatekey(int key) { return (this->*desc_->translate)(key); }
    void talkcontrol(int kind) { (this->*desc_->talk)(kind); }

    // EMSET. Without a sub-command: the settings display. The sub-command word is looked
    // up in the current descriptor's table (-8 when absent); arg is its argument: a word,
    // or the already-decoded bytes of a quoted string.
    int emset_show();
    int emset(const char* sub, const char* arg, std::size_t arglen);
    int emset_getmode(const char* word);
    int emset_width(const char* word);
    void emset_help();
    void emset_reset();
    void local(const uint8_t* bytes, std::size_t n);

    void print_screen();
    void print_cursor_line();

    // State, readable by talk mode, SHOW and tests.
    const Descriptor& current() const { return *desc_; }
    ScreenModel& model() { return m_; }
    const ScreenModel& model() const { return m_; }
    int mode(int n) const { return n >= 0 && n < kModes ? modes_[n] : 0; }
    int getmode() const { return getmode_; }
    uint8_t attr() const { return attr_; }
    uint8_t fg() const { return fg_; }
    uint8_t bg() const { return bg_; }
    PState state() const { return state_; }
    const char* answerback() const { return answerback_; }
    void set_answerback(const char* text, std::size_t n);
    int printkey() const { return printkey_; }
    void set_printkey(int key) { printkey_ = key & 0xFF; }
    bool tab_stop(int col) const { return col >= 1 && col < kModelCols + 1 && tabs_[col]; }
    bool keypad_application() const { return keypad_app_; }
    bool printer_on() const { return state_ == PState::Printer; }
    bool auto_print() const { return auto_print_; }
    unsigned leds() const { return leds_; }
    bool wrap_control() const { return wrap_control_; }
    bool ansi_table() const { return ansi_table_; }
    WState wyse_state() const { return wstate_; }
    bool scroll_flag() const { return wy_scroll_; }
    bool wyse_graphics() const { return wy_graphics_; }
    const char* label_line(bool shifted) const { return labels_[shifted]; }
    // Screen read-back: ESC 4-7 and ESC M type screen text back to the host. Off unless
    // the user turns it on, since anything that can put text on the screen could make
    // the terminal type a command.
    bool readback() const { return readback_; }
    void set_readback(bool on) { readback_ = on; }
    int emset_readback(const char* word);
    // The generic emulation: the remote side signalled the end of the session. Talk mode
    // ends when it sees it; it is cleared when talk mode starts again, on EMSET reset and
    // when an emulation is chosen.
    bool emulation_ended() const { return gen_ended_; }
    int generic_state() const { return gen_state_; }

    // The far end's character set. Choosing an emulation sets the preferred one when the
    // program gave one, else the emulation's default (default_charset).
    Charset charset() const { return charset_; }
    void set_charset(Charset c);
    int emset_charset(const char* word);
    void set_terminal_utf8(bool on) { terminal_utf8_ = on; }
    void set_preferred_charset(int c) { preferred_charset_ = c; }  // a Charset, or -1
    // A typed character in the far end's character set: the bytes in out, their count,
    // or 0 when the set has no byte for it.
    int encode_key(char32_t ch, char out[4]) const;
    // A byte of a character typed on the user's UTF-8 terminal: once the character is
    // whole, its bytes in the far end's set go to out and their count is returned (0 when
    // the set has none, or the typed bytes were no character); -1 while it is unfinished.
    int typed_byte(uint8_t b, char out[4]);
    bool terminal_utf8() const { return terminal_utf8_; }

private:
    // Shared slots.
    void plain_display(uint8_t ch);
    void wrapping_display(uint8_t ch);
    int key_translation(int key);
    void shared_talk(int kind);
    void shared_select(uint32_t flags);
    void restore_geometry(uint32_t flags);
    void leave_nothing(uint32_t) {}

    // Text in the far end's character set (charset.cpp): true when b was taken as text.
    bool far_text(uint8_t b);
    void far_char(const Utf8Char& c);
    void far_mark(const Utf8Char& c);
    void capture_text(const uint8_t* raw, std::size_t n);

    // Receivers.
    void ansireceive(uint8_t b);
    // The ANSI receiver's printable run: how many bytes from the start of bytes it took
    // (0 when the first byte needs the byte-at-a-time path).
    std::size_t ansi_text_run(const uint8_t* bytes, std::size_t n);
    void ttyreceive(uint8_t b);
    void nativereceive(uint8_t b);
    void skimwirereceive(uint8_t b);
    void wysereceive(uint8_t b);
    void genericreceive(uint8_t b);
    void tty_display(uint8_t b);
    void generic_record(int r, int c);
    void generic_state_byte(uint8_t b);
    void generic_reset();

    // Wyse receiver steps.
    void wyse_ground(uint8_t b);
    void wyse_control(uint8_t b);
    void wyse_escape(uint8_t c);
    void wyse_sequence_byte(uint8_t b);
    void wyse_clear(bool fill_attr);
    void wyse_fill(uint8_t c);
    void wyse_backspace();
    void wyse_tab();
    void wyse_back_tab();
    void wyse_row_byte(uint8_t r);
    void wyse_column_byte(uint8_t c);
    void wyse_ext_digit(uint8_t b, bool column);
    void wyse_attribute(uint8_t n);
    void wyse_graphic(uint8_t n);
    void wyse_feature(uint8_t n);
    void wyse_group_c(uint8_t x);
    void wyse_format(uint8_t n);
    void wyse_label_byte(uint8_t b);
    void wyse_label_done();
    void wyse_show_labels();
    void wyse_erase_line();
    void wyse_blank_column();
    void wyse_box(int row, int col, int height, int width);
    void wyse_send_line(bool page);
    void wyse_print_screen();
    void wyse_reset_parser();
    int send_text(const Cell* cells, int n, bool cr);
    int tab_limit() const;

    // The screen-control wrapper and drawing helpers.
    void ctl(int row, int col);
    void code(int c) { ctl(-1, c); }
    void place() { ctl(m_.row, m_.col); }
    bool drawing() const;
    void put_cell(const Cell& cell);
    void show_colours(uint8_t fg, uint8_t bg);
    void redraw_row(int r, int from = 1, int to = kModelCols);
    void redraw_all();
    void attr_transition(uint8_t from, uint8_t to);
    void capture_raw(uint8_t b);
    void capture_display(uint8_t ch);
    void send_reply(const char* s);

    // Shared screen operations.
    void index();
    void reverse_index();
    void carriage_return();
    void line_feed(uint8_t c);
    void scroll_region_up(int n);
    void scroll_region_down(int n);
    void cursor_to(int r, int c);   // origin-relative row when mode 46 is set
    void cursor_to_absolute(int r, int c);
    void cursor_row(int r);
    void cursor_up(int n);
    void cursor_down(int n);
    void cursor_right(int n);
    void cursor_left(int n);
    void cursor_column(int c);
    void tab_forward();
    void tab_back(int n);
    void set_tab();
    void clear_tabs(int how);
    void reset_tabs();
    void erase_display(int how);
    void erase_line(int how);
    void erase_chars(int n);
    void insert_chars(int n);
    void delete_chars(int n);
    void insert_lines(int n);
    void delete_lines(int n);
    void set_margins(int t, int b);
    void save_cursor();
    void restore_cursor();
    void set_width(int w);
    void line_width(uint8_t final);
    void alignment();

    // ANSI receiver steps.
    void control(uint8_t c);
    void esc_ansi(uint8_t c);
    void esc_vt52(uint8_t c);
    void csi_byte(uint8_t c);
    void csi_dispatch(uint8_t final);
    void sco_dispatch(uint8_t final);
    void designate(uint8_t c);
    void printer_byte(uint8_t b);
    void printer_start();
    void printer_end();
    void fkey_byte(uint8_t c);
    void set_mode(int n, bool on);
    void sgr();
    void load_leds();
    void sco_cursor(int a, int b);
    void sco_colour(bool foreground, int n);
    void sco_glyph(int n);
    void write_cell(uint8_t ch);
    void full_reset(bool redraw);
    void media_copy(int private_marker);
    void device_status(int p);
    void ansi_char(uint8_t c);
    void graphic_char(uint8_t glyph);
    void begin_line_drawing();
    void end_line_drawing();
    void update_charset();
    void mode_reset(uint32_t flags);
    void print_line(int r);
    void printer_write(const char* s, std::size_t n);
    int param(int i, int def) const;

    EmulHost& host_;
    const Descriptor* desc_;
    ReceiveSlot receive_;
    DisplaySlot display_;
    ScreenModel m_;

    char answerback_[kAnswerbackMax + 1] = {};
    int getmode_ = GM_RAW;
    int capture_count_ = 0;
    int printkey_ = 0;
    uint16_t modes_[kModes] = {};
    bool tabs_[kModelCols + 1] = {};
    uint8_t attr_ = 0, fg_ = 1, bg_ = 0;
    uint8_t shown_attr_ = 0, shown_fg_ = 1, shown_bg_ = 0;  // what the console has now
    bool colour_set_ = false;
    bool wrap_control_ = false;
    bool eight_bit_ = false;
    int geometry_rows_ = 24, geometry_cols_ = 80;

    // ANSI receiver.
    PState state_ = PState::Ground;
    bool ansi_table_ = true;
    char params_[kParamChars];
    int nparam_chars_ = 0;
    int private_ = 0;
    int args_[kMaxParams];
    int nargs_ = 0;
    int designating_ = 0;         // G-set being designated
    uint8_t gsets_[4] = {};
    int invoked_ = 0;             // 0 = G0 (SI), 1 = G1 (SO)
    uint8_t active_ = CS_ASCII;
    bool line_drawing_ = false;
    uint8_t next_flags_ = 0;      // cell flags for the next display-slot call
    // Set for the length of a receiveblock when no capture file is open, the display is
    // on and neither CONTROL nor DEBUG CRT shows sequences: screen calls go straight out.
    bool direct_ = false;
    bool keypad_app_ = false;
    bool auto_print_ = false;
    unsigned leds_ = 0;
    int vt52_row_ = 0;
    int printer_match_ = 0;
    uint8_t raw_ = 0;
    int fkey_number_ = 0;
    uint8_t fkey_delim_ = 0;
    bool fkey_caret_ = false;
    char fkey_text_[kLocalMax];
    int fkey_len_ = 0;
    // Wyse receiver.
    WState wstate_ = WState::Ground;
    bool wy_graphics_ = false;
    bool wy_end_pending_ = false;   // end line drawing at the next non-graphics byte
    bool wy_scroll_ = true;         // ESC N / ESC O; consulted only under wyse60
    int wy_count_ = 0;              // bytes collected of the sequence in progress
    int wy_limit_ = 0;              // their limit, fixed when the sequence began
    int wy_row_ = 0;                // a row byte or number waiting for its column
    uint8_t wy_buf_[kModelCols] = {};
    char labels_[2][kLabelLine + 1] = {};
    bool readback_ = false;

    // Far-end character set.
    Charset charset_ = Charset::Cp437;
    bool terminal_utf8_ = false;
    int preferred_charset_ = -1;
    Utf8Decoder utf8_;
    Utf8Decoder typed_;

    // Generic receiver.
    int gen_count_ = 0;             // record bytes still expected after 0x9B
    int gen_row_ = 0, gen_col_ = 0;
    int gen_state_ = 0;
    int gen_remaining_ = 0;
    int gen_end_count_ = 0;         // consecutive end-marker records
    bool gen_ended_ = false;
    struct Saved {
        bool valid = false;
        int row = 1, col = 1;
        uint8_t attr = 0;
        uint8_t gsets[4] = {};
        int invoked = 0;
        bool origin = false;
    } saved_;
};

}  // namespace ost
