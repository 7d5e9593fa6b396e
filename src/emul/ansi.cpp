// The ANSI receiver (vt100, vt52, bbs, sco) and the screen operations it shares with
// the other receivers. Every effect goes to the model and, through the wrapper, to the
// console.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "emul/emulator.h"

namespace ost {

namespace {

// SGR 30-37 / 40-47 colour order as package colours.
constexpr uint8_t kAnsiColour[8] = {0, 4, 6, 5, 2, 3, 7, 1};
// sco ESC [ = F / G colour numbers as package colours.
constexpr uint8_t kScoColour[8] = {0, 2, 6, 7, 4, 3, 5, 1};

// DEC special graphics: characters 0x5F..0x7E as screen glyph codes.
constexpr uint8_t kDecGraphics[32] = {
    68, 66, 51, 68, 163, 67, 164, 75, 167, 165, 166, 41, 39, 38, 40, 48,
    46, 46, 46, 46, 46, 44, 43, 45, 42, 47, 169, 168, 172, 170, 171, 66,
};

// sco line drawing: PC line-drawing characters with bit 7 removed, 0x21..0x7E.
constexpr std::array<uint8_t, 128> make_sco_graphics() {
    // Starts with every entry at zero, and zero means that no glyph exists for the character;
    // ansi_char() then shows a blank. The characters and the codes pair up by position, so ')' as
    // the first takes 38, and an entry added to one list needs its partner at the same place in
    // the other.
    std::array<uint8_t, 128> t{};
    const char* chars = ")*+,0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_cqrsxyz~";
    const uint8_t codes[] = {38, 39, 74, 73, 50, 51, 49, 47, 43, 43, 43, 39, 39, 43, 53, 39,
                             41, 41, 41, 39, 40, 45, 42, 44, 46, 48, 44, 44, 40, 38, 45, 42,
                             44, 52, 48, 45, 45, 42, 42, 40, 40, 38, 38, 48, 48, 41, 38, 49,
                             66, 47, 47, 71, 172, 167, 168, 169, 75, 66, 66, 50};
    for (int i = 0; chars[i]; ++i) t[static_cast<uint8_t>(chars[i])] = codes[i];
    return t;
}
constexpr auto kScoGraphics = make_sco_graphics();

// Packs the private marker and the final character into one switch value: '?' with 'h' gives
// 0x3F0068, plain 'h' gives 0x68. A sequence with a marker therefore cannot run the plain command
// with the same final character.
constexpr int key(int priv, int final) { return (priv << 16) | final; }

}  // namespace

// ---- receive ----

void Emulator::ansireceive(uint8_t b) {
    // Raw capture comes before the parser state is looked at, so it also gets the bytes of control
    // sequences and of printer data.
    if (getmode_ == GM_RAW && !direct_) capture_raw(b);
    // Printer data is passed on with all eight bits and without acting on control characters, so
    // this test must come before the mask and before control().
    if (state_ == PState::Printer) {
        printer_byte(b);
        return;
    }
    raw_ = b;
    if (state_ == PState::Dcs && b == 0xDC) {
        // The one-byte string terminator, whatever the receiver's character mask.
        state_ = PState::Ground;
        return;
    }
    if (state_ == PState::Ground && far_text(b)) return;  // before the 7-bit mask
    uint8_t c = b & desc_->mask;
    // Control characters act even inside a sequence and leave its state alone, apart from ESC, CAN
    // and SUB: a backspace between the digits of ESC [ 1 2 C moves the cursor, and the parameter
    // is still read as 12.
    if (c < 0x20 || c >= 0x80) {
        control(c);
        return;
    }
    switch (state_) {
    case PState::Ground: ansi_char(c); break;
    case PState::Escape:
        // Back to ground before the handler runs, because the handler may choose a further state,
        // as '[' does with Csi. Setting it afterwards would undo that choice.
        state_ = PState::Ground;
        if (ansi_table_) esc_ansi(c);
        else esc_vt52(c);
        break;
    case PState::Csi: csi_byte(c); break;
    case PState::Charset: state_ = PState::Ground; designate(c); break;
    case PState::Vt52Row:
        // Coordinates arrive as the number plus 31, so a space means 1 and '$' (36) means row 5.
        // Anything below a space has gone to control(), so the result is at least 1.
        vt52_row_ = c - 31;
        state_ = PState::Vt52Col;
        break;
    case PState::Vt52Col: {
        state_ = PState::Ground;
        int r = vt52_row_ + (modes_[46] ? m_.top - 1 : 0);
        int col = c - 31;
        // The two coordinates treat excess differently: a row past the end is cut to the last row,
        // while a column past the usable width of that row leaves the column where it was.
        m_.move_to(std::min(r, m_.height), col <= m_.usable_width(std::min(r, m_.height)) ? col : m_.col);
        place();
        break;
    }
    case PState::LineAttr:
        state_ = PState::Ground;
        if (c == '8') alignment();
        else line_width(c);
        break;
    // The content is dropped. ESC leaves this state through control(), and the backslash that
    // completes the two-byte terminator then has no effect.
    case PState::Dcs: break;
    case PState::FkeyNumber:
    case PState::FkeyDelim:
    case PState::FkeyText: fkey_byte(c); break;
    case PState::Printer: break;
    }
}

// Plain text in the ground state, without capture, charset changes or 8-bit cells: the
// same effect as ansireceive byte by byte (wrapping_display for each), but each piece
// of a row is written to the model and handed to the screen in one step.
std::size_t Emulator::ansi_text_run(const uint8_t* bytes, std::size_t n) {
    // Returns how many bytes were handled; 0 leaves them to ansireceive(). Each test here excludes
    // something the byte path treats specially: an unfinished sequence, another display method, or
    // a half-received UTF-8 character.
    if (state_ != PState::Ground || display_ != &Emulator::wrapping_display || utf8_.pending()) return 0;
    // The UK set is excluded because its '#' may become a glyph, the graphics sets because they
    // are translated, and attribute bit 0x80 because such cells need the CELL_ALTCHAR flag.
    if ((active_ != CS_ASCII && active_ != CS_ALTROM) || (attr_ & 0x80)) return 0;
    std::size_t len = 0;
    while (len < n && bytes[len] >= 0x20 && bytes[len] < 0x7F) ++len;
    // An open capture must see each character through write_cell(), which this path bypasses.
    if (len == 0 || !(direct_ || (drawing() && !host_.capture_open()))) return 0;

    std::size_t i = 0;
    while (i < len) {
        // The wrap left over from a full row is carried out just before the next character, as in
        // wrapping_display(). It has to precede usable_width() below, since index() can move to a
        // row of another width.
        if (m_.pending_wrap) {
            m_.pending_wrap = false;
            if (modes_[47]) {
                m_.col = 1;
                index();
                place();
            }
        }
        if (line_drawing_) end_line_drawing();
        const int w = m_.usable_width();
        if (m_.col > w) break;   // left to the byte-at-a-time path
        // The piece ends at the right edge: at column 76 of 80, up to 5 characters fit.
        const std::size_t k = std::min<std::size_t>(len - i, static_cast<std::size_t>(w - m_.col + 1));
        Cell* cells = &m_.at(m_.row, m_.col);
        const uint8_t a = attr_, fg = fg_, bg = bg_;   // loaded once: the stores below may alias
        for (std::size_t j = 0; j < k; ++j) cells[j] = Cell{bytes[i + j], a, fg, bg, 0};
        host_.putscreen_run(bytes + i, k);
        i += k;
        m_.col += static_cast<int>(k);
        // After the last cell the column would be one too far, so it goes back to the edge. With
        // autowrap off no wrap is noted, and the following passes write one character at a time
        // over the last cell, leaving the final one visible.
        if (m_.col > w) {
            m_.col = w;
            m_.pending_wrap = modes_[47] != 0;
            place();
        }
    }
    // Keeps raw_ as the byte path would have left it, at the last byte handled.
    if (i > 0) raw_ = bytes[i - 1];
    return i;
}

void Emulator::control(uint8_t c) {
    switch (c) {
    case 5: send_reply(answerback_); break;                       // ENQ
    case 7: host_.beep(); capture_display(7); break;              // BEL
    case 8: cursor_left(1); break;                                // BS
    case 9: tab_forward(); break;                                 // HT
    case 10:
    case 11: line_feed(c); break;                                 // LF, VT
    case 12:                                                      // FF
        // A text capture gets the form feed here and the newline from line_feed() below, in that
        // order.
        if (getmode_ == GM_TEXT && host_.capture_open()) {
            host_.capture_write("\f", 1);
            capture_count_ = 0;
        }
        line_feed(c);
        break;
    case 13: carriage_return(); break;                            // CR
    // SO and SI choose which designated slot is in use; the slots' contents stay as they are, and
    // update_charset() works out the active set again.
    case 14: invoked_ = 1; update_charset(); break;               // SO
    case 15: invoked_ = 0; update_charset(); break;               // SI
    case 24:
    case 26:                                                      // CAN, SUB
        // Cancels an unfinished sequence and shows glyph 51 in its place. In the ground state
        // there is nothing to cancel and nothing is drawn.
        if (state_ != PState::Ground) {
            state_ = PState::Ground;
            graphic_char(51);
        }
        break;
    case 27:                                                      // ESC
        // ESC starts afresh from whatever state the parser is in here, so an incomplete sequence
        // is dropped along with its collected parameters.
        state_ = PState::Escape;
        nparam_chars_ = 0;
        break;
    default:
        // Eight-bit characters count as text in the ground state alone; within a sequence they are
        // ignored.
        if (c >= 0x80 && state_ == PState::Ground && eight_bit_) ansi_char(c);
        break;
    }
}

void Emulator::esc_ansi(uint8_t c) {
    switch (c) {
    case '#': state_ = PState::LineAttr; break;
    case '(': case ')': case '*': case '+':
        // Remembers the slot, 0 to 3, until the next character names the set for it in
        // designate().
        designating_ = c == '(' ? 0 : c == ')' ? 1 : c == '*' ? 2 : 3;
        state_ = PState::Charset;
        break;
    case '7': save_cursor(); break;                               // DECSC
    case '8': restore_cursor(); break;                            // DECRC
    case '<': modes_[42] = 1; ansi_table_ = true; break;
    case '=': keypad_app_ = true; break;                          // DECKPAM
    case '>': keypad_app_ = false; break;                         // DECKPNM
    case 'D': index(); break;                                     // IND
    case 'E': carriage_return(); index(); break;                  // NEL
    case 'H': set_tab(); break;                                   // HTS
    case 'M': reverse_index(); break;                             // RI
    case 'P': state_ = PState::Dcs; break;                        // DCS
    case 'Q': state_ = PState::FkeyNumber; break;
    case 'Z': send_reply("\033[?1;0c"); break;                    // DECID
    case '[': state_ = PState::Csi; nparam_chars_ = 0; break;     // CSI
    case '\\': break;                                             // ST
    case 'c': full_reset(false); break;                           // RIS
    default: break;
    }
}

void Emulator::esc_vt52(uint8_t c) {
    switch (c) {
    case 'A': cursor_up(1); break;
    case 'B': cursor_down(1); break;
    case 'C': cursor_right(1); break;
    case 'D': cursor_left(1); break;
    case 'F':                                                     // graphics mode
        // Replaces the set in the slot now in use, so a later SO or SI can leave graphics mode and
        // come back to it.
        gsets_[invoked_] = CS_GRAPHICS;
        update_charset();
        if (!line_drawing_) begin_line_drawing();
        break;
    case 'G': gsets_[invoked_] = CS_ASCII; update_charset(); break;
    case 'H': cursor_to(1, 1); break;
    case 'I': reverse_index(); break;
    case 'J': erase_display(0); break;
    case 'K': erase_line(0); break;
    case 'V': print_cursor_line(); break;
    case 'W': printer_start(); break;
    case 'X':
        if (getmode_ == GM_PRINTER) code(83);
        break;
    case 'Y': state_ = PState::Vt52Row; break;
    case 'Z': send_reply("\033/Z"); break;
    case ']': print_screen(); break;
    case '<': modes_[42] = 1; ansi_table_ = true; break;
    case '=': keypad_app_ = true; break;
    case '>': keypad_app_ = false; break;
    case '-': auto_print_ = false; break;
    default: break;
    }
}

void Emulator::csi_byte(uint8_t c) {
    if (c < 0x30) {  // an intermediate ends the sequence without effect
        state_ = PState::Ground;
        return;
    }
    if (c <= 0x3F || c > 0x7E) {
        // Characters beyond the buffer are dropped, but the sequence still runs on to its final
        // character, so an overlong one does not spill onto the screen as text.
        if (nparam_chars_ < kParamChars) params_[nparam_chars_++] = static_cast<char>(c & 0x7F);
        return;
    }
    state_ = PState::Ground;
    csi_dispatch(c);
}

// A missing parameter and an explicit 0 both give the default. ESC [ ; 5 H thus goes to row 1,
// column 5, and ESC [ 0 A moves up one row.
int Emulator::param(int i, int def) const {
    return i < nargs_ && args_[i] != 0 ? args_[i] : def;
}

void Emulator::csi_dispatch(uint8_t final) {
    private_ = 0;
    nargs_ = 0;
    int i = 0;
    // A first character that is neither a digit nor ';' is the private marker and is kept out of
    // the numbers.
    if (nparam_chars_ > 0 && !(params_[0] >= '0' && params_[0] <= '9') && params_[0] != ';') {
        private_ = static_cast<uint8_t>(params_[0]);
        i = 1;
    }
    int cur = 0;
    for (; i < nparam_chars_; ++i) {
        char ch = params_[i];
        if (ch >= '0' && ch <= '9') {
            // The cap keeps a long row of digits from overflowing: the largest intermediate value
            // is 655359.
            cur = std::min(cur * 10 + (ch - '0'), 65535);
        } else if (ch == ';') {
            if (nargs_ < kMaxParams) args_[nargs_++] = cur;
            cur = 0;
        }
    }
    // The last number has no ';' after it, so it is stored here. Without any parameters this
    // stores a single 0, which is why a bare ESC [ m reaches sgr() as a reset.
    if (nargs_ < kMaxParams) args_[nargs_++] = cur;
    nparam_chars_ = 0;

    int n = param(0, 1);
    switch (key(private_, final)) {
    case key(0, '@'): insert_chars(n); break;                          // ICH
    case key(0, 'A'): cursor_up(n); break;                             // CUU
    case key(0, 'B'): cursor_down(n); break;                           // CUD
    case key(0, 'C'): cursor_right(n); break;                          // CUF
    case key(0, 'D'): cursor_left(n); break;                           // CUB
    // The limit of twice the model's rows keeps a count of 65535 from causing that many scrolls;
    // index() scrolls when it stands on the bottom margin.
    case key(0, 'E'): carriage_return(); for (int k = std::min(n, 2 * kModelRows); k > 0; --k) index(); break;  // CNL
    case key(0, 'F'): for (int k = std::min(n, 2 * kModelRows); k > 0; --k) reverse_index(); break;  // CPL
    case key(0, 'G'): cursor_column(n); break;                         // CHA
    case key(0, 'H'):
    case key(0, 'f'): cursor_to(param(0, 1), param(1, 1)); break;      // CUP, HVP
    case key(0, 'J'): erase_display(param(0, 0)); break;               // ED
    case key(0, 'K'): erase_line(param(0, 0)); break;                  // EL
    case key(0, 'L'): insert_lines(n); break;                          // IL
    case key(0, 'M'): delete_lines(n); break;                          // DL
    case key(0, 'P'): delete_chars(n); break;                          // DCH
    case key(0, 'S'): scroll_region_up(n); break;                      // SU
    case key(0, 'T'): scroll_region_down(n); break;                    // SD
    case key(0, 'X'): erase_chars(n); break;                           // ECH
    case key(0, 'Z'): tab_back(n); break;                              // CBT
    case key(0, '`'): cursor_column(n); break;                         // HPA
    case key(0, 'a'): cursor_right(n); break;                          // HPR
    case key(0, 'c'): if (param(0, 0) == 0) send_reply("\033[?1;0c"); break;  // DA
    case key(0, 'd'): cursor_row(n); break;                            // VPA
    // The current row is already a screen row, so this avoids cursor_to(), which in origin mode
    // would add the top margin a second time.
    case key(0, 'e'): cursor_to_absolute(m_.row + n, m_.col); break;   // VPR
    case key(0, 'g'): clear_tabs(param(0, 0)); break;                  // TBC
    case key(0, 'h'): for (int k = 0; k < nargs_; ++k) set_mode(args_[k], true); break;        // SM
    case key(0, 'l'): for (int k = 0; k < nargs_; ++k) set_mode(args_[k], false); break;       // RM
    // DEC private modes share modes_ with the plain ones, moved up by 40: ?6 is origin mode in
    // modes_[46] and ?7 is autowrap in modes_[47].
    case key('?', 'h'): for (int k = 0; k < nargs_; ++k) set_mode(40 + args_[k], true); break;  // DECSET
    case key('?', 'l'): for (int k = 0; k < nargs_; ++k) set_mode(40 + args_[k], false); break; // DECRST
    case key(0, 'i'): media_copy(0); break;                            // MC
    case key('?', 'i'): media_copy('?'); break;                        // DEC MC
    case key(0, 'm'): sgr(); break;                                    // SGR
    case key(0, 'n'): device_status(param(0, 0)); break;               // DSR
    case key('?', 'n'): if (param(0, 0) == 15) device_status(15); break;  // DSR printer
    case key(0, 'q'): load_leds(); break;                              // DECLL
    case key(0, 'r'): set_margins(param(0, 1), param(1, m_.height)); break;  // DECSTBM
    case key(0, 's'): save_cursor(); break;                            // SCOSC
    case key(0, 'u'): restore_cursor(); break;                         // SCORC
    case key('=', 'C'): sco_cursor(param(0, 0), param(1, 0)); break;   // sco cursor shape
    case key('=', 'F'): sco_colour(true, param(0, 0)); break;          // sco foreground
    case key('=', 'G'): sco_colour(false, param(0, 0)); break;         // sco background
    case key('=', 'g'): sco_glyph(param(0, 0)); break;                 // sco character
    default: break;
    }
}

// ---- sco forms ----

void Emulator::sco_cursor(int a, int b) {
    // An end below the start sends code 29 alone. Otherwise the distance decides: 6 and 7 send 28
    // and 122, while 0 and 7 send 28 and 120.
    if (b >= a) {
        code(28);
        code(b - a < 3 ? 122 : 120);
    } else {
        code(29);
    }
}

void Emulator::sco_colour(bool foreground, int n) {
    // The mask keeps the index inside the eight-entry table, so 9 is taken as 1.
    uint8_t c = kScoColour[n & 7];
    if (foreground) fg_ = c;
    else bg_ = c;
    // Marks the colours as changed, so that SGR 0 knows it must bring the defaults back.
    colour_set_ = true;
    show_colours(fg_, bg_);
    m_.blank = Cell{' ', 0, fg_, bg_, 0};
}

void Emulator::sco_glyph(int n) {
    uint8_t ch = static_cast<uint8_t>(n);
    code(178);
    if (drawing()) host_.putscreen(ch);
    code(179);
    capture_display(ch);
}

// ---- characters ----

void Emulator::ansi_char(uint8_t c) {
    if (c == 0x7F) return;
    if (c >= 0x80) {
        if (host_.supportscode(178)) {
            // The flag is used up by the next write_cell(), so it must be set immediately before
            // the display call.
            next_flags_ = CELL_ALTCHAR;
            (this->*display_)(c);
        } else {
            (this->*display_)('?');
        }
        return;
    }
    if (active_ == CS_GRAPHICS || active_ == CS_ALTGRAPHICS) {
        uint8_t g = 0;
        // Emulations with EF_25ROWS use the sco table, where a character without a glyph becomes a
        // blank. The DEC table starts at 0x5F and characters below that stay text: 'q' (0x71) is
        // entry 18 and gives glyph 46, 'A' is shown as 'A'.
        if (desc_->flags & EF_25ROWS) {
            g = c >= 0x21 ? kScoGraphics[c] : 0;
            if (!g) {
                (this->*display_)(' ');
                return;
            }
        } else if (c >= 0x5F) {
            g = kDecGraphics[c - 0x5F];
        }
        if (g) {
            graphic_char(g);
            return;
        }
    } else if (active_ == CS_UK && c == '#' && host_.supportscode(171)) {
        graphic_char(171);
        return;
    }
    if (attr_ & 0x80) next_flags_ = CELL_ALTCHAR;
    (this->*display_)(c);
}

// The value is a glyph code and not a character, so CELL_GRAPHIC marks the cell and write_cell()
// captures a blank for it.
void Emulator::graphic_char(uint8_t glyph) {
    next_flags_ = CELL_GRAPHIC;
    (this->*display_)(glyph);
}

void Emulator::write_cell(uint8_t ch) {
    Cell cell{ch, attr_, fg_, bg_, next_flags_};
    // Cleared at once so that the flag covers one cell and does not leak into the text that
    // follows.
    next_flags_ = 0;
    m_.at(m_.row, m_.col) = cell;
    put_cell(cell);
    if (cell.flags & CELL_GRAPHIC) capture_display(' ');
    else capture_display(ch);
}

// Wraps late: a character in column 80 leaves the cursor there with pending_wrap set, and the row
// changes when another character arrives. A full row followed by CR LF therefore moves down one
// row and not two, because both CR and index() clear the mark.
void Emulator::wrapping_display(uint8_t ch) {
    if (m_.pending_wrap) {
        m_.pending_wrap = false;
        if (modes_[47]) {
            m_.col = 1;
            index();
            place();
        }
    }
    write_cell(ch);
    int w = m_.usable_width();
    if (m_.col >= w) {
        m_.col = w;
        m_.pending_wrap = modes_[47] != 0;
        place();
    } else {
        ++m_.col;
    }
}

// Wraps at once: a character in the last column already moves the cursor to column 1 of the next
// row when autowrap is on, and pending_wrap is not used.
void Emulator::plain_display(uint8_t ch) {
    write_cell(ch);
    int w = m_.usable_width();
    if (m_.col >= w) {
        m_.col = w;
        if (modes_[47]) {
            m_.col = 1;
            index();
        }
        place();
    } else {
        ++m_.col;
    }
}

void Emulator::begin_line_drawing() {
    code(23);
    line_drawing_ = true;
}

void Emulator::end_line_drawing() {
    code(24);
    line_drawing_ = false;
}

void Emulator::update_charset() {
    active_ = gsets_[invoked_ & 3];
    // Leaving the graphics sets must also end line drawing on the console, or the text that
    // follows would be sent with it still on.
    if (line_drawing_ && active_ != CS_GRAPHICS && active_ != CS_ALTGRAPHICS) end_line_drawing();
}

void Emulator::designate(uint8_t c) {
    uint8_t set;
    switch (c) {
    case 'B': set = CS_ASCII; break;
    case '0': set = CS_GRAPHICS; break;
    case 'A': set = CS_UK; break;
    case '1': set = CS_ALTROM; break;
    case '2': set = CS_ALTGRAPHICS; break;
    default: return;
    }
    gsets_[designating_ & 3] = set;
    // An unknown set name has returned above with the slot unchanged. A change to a slot not in
    // use takes effect when that slot is invoked.
    if (designating_ == invoked_) update_charset();
}

// ---- cursor ----

void Emulator::cursor_to_absolute(int r, int c) {
    m_.move_to(std::min(r, m_.height), c);
    place();
}

void Emulator::cursor_to(int r, int c) {
    // In origin mode rows count from the top margin: with the margin at 5, row 1 is screen row 5.
    if (modes_[46]) r += m_.top - 1;
    cursor_to_absolute(r, c);
}

void Emulator::cursor_row(int r) { cursor_to(r, m_.col); }

void Emulator::cursor_up(int n) {
    // The top margin stops the cursor if it starts on or below it; from above the region it can go
    // up to row 1. With the margin at 5, moving up 10 from row 7 ends at 5, from row 3 at 1.
    int limit = m_.row >= m_.top ? m_.top : 1;
    cursor_to_absolute(std::max(m_.row - n, limit), m_.col);
}

void Emulator::cursor_down(int n) {
    // The mirror of cursor_up(): the bottom margin is the limit from inside or above the region,
    // the last row from below it.
    int limit = m_.row <= m_.bottom ? m_.bottom : m_.height;
    cursor_to_absolute(std::min(m_.row + std::min(n, kModelRows), limit), m_.col);
}

void Emulator::cursor_right(int n) {
    cursor_to_absolute(m_.row, m_.col + std::min(n, kModelCols));
}

void Emulator::cursor_left(int n) { cursor_to_absolute(m_.row, std::max(m_.col - n, 1)); }

void Emulator::cursor_column(int c) { cursor_to_absolute(m_.row, c); }

void Emulator::carriage_return() {
    if (getmode_ == GM_TEXT) capture_count_ = 0;
    m_.col = 1;
    m_.pending_wrap = false;
    code(2);
}

void Emulator::line_feed(uint8_t c) {
    // In newline mode (20) a line feed returns the carriage first, so index() moves down from
    // column 1.
    if (modes_[20]) carriage_return();
    if ((getmode_ == GM_TEXT || getmode_ == GM_ALL) && host_.capture_open()) {
        host_.capture_write("\n", 1);
        if (getmode_ == GM_TEXT) capture_count_ = 0;
    }
    (void)c;
    index();
}

void Emulator::index() {
    // Moving to another row settles a wrap that was still due; otherwise the next character would
    // move down once more.
    m_.pending_wrap = false;
    if (m_.row == m_.bottom && !wy_scroll_ && desc_ == &descriptor(Emul::Wyse60)) {
        // Wyse no-scroll mode: the cursor goes round to the top of the region.
        m_.move_to(m_.top, 1);
        place();
    } else if (m_.row == m_.bottom) {
        scroll_region_up(1);
    } else if (m_.row < m_.height) {
        // Reached off the bottom margin. Below the region the cursor goes down without scrolling,
        // and on the last row it stays put.
        ++m_.row;
        place();
    }
}

void Emulator::reverse_index() {
    m_.pending_wrap = false;
    if (m_.row == m_.top) {
        // Content scrolls only from the top margin itself; from rows above the region the cursor
        // moves up until row 1.
        scroll_region_down(1);
    } else if (m_.row > 1) {
        --m_.row;
        place();
    }
}

void Emulator::scroll_region_up(int n) {
    // A count beyond the region's height has the same effect as the full height, and the limit
    // also bounds the console loop below.
    n = std::min(n, m_.bottom - m_.top + 1);
    if (n <= 0) return;
    m_.scroll_up(m_.top, m_.bottom, n);
    // The model moves n rows in one step, the console one row per pass. The second half of a pass
    // is needed when rows lie below the region, since those must keep their places.
    for (int k = 0; k < n; ++k) {
        ctl(m_.top, 1);
        code(15);
        if (m_.bottom < m_.height) {
            ctl(m_.bottom, 1);
            code(16);
        }
    }
    // The passes above moved the console's cursor to the margins; the model's cursor has not
    // changed, and this brings the two together again.
    place();
}

void Emulator::scroll_region_down(int n) {
    n = std::min(n, m_.bottom - m_.top + 1);
    if (n <= 0) return;
    m_.scroll_down(m_.top, m_.bottom, n);
    for (int k = 0; k < n; ++k) {
        // The bottom margin is dealt with before the top here, the reverse of scroll_region_up(),
        // so the rows below the region keep their places.
        if (m_.bottom < m_.height) {
            ctl(m_.bottom, 1);
            code(15);
        }
        ctl(m_.top, 1);
        code(16);
    }
    place();
}

// ---- tabs ----

void Emulator::reset_tabs() {
    std::fill(std::begin(tabs_), std::end(tabs_), false);
    // Stops stand at columns 1, 9, 17 and so on. tabs_ is indexed by the column itself, counted
    // from 1.
    for (int c = 1; c <= m_.width && c <= kModelCols; c += 8) tabs_[c] = true;
}

void Emulator::set_tab() { tabs_[std::clamp(m_.col, 1, kModelCols)] = true; }

void Emulator::clear_tabs(int how) {
    if (how == 0) tabs_[std::clamp(m_.col, 1, kModelCols)] = false;
    else if (how == 2 || how == 3) std::fill(std::begin(tabs_), std::end(tabs_), false);
}

void Emulator::tab_forward() {
    int w = m_.usable_width();
    // The search begins one column on, so a cursor already on a stop goes to the next. With no
    // stop left it halts at the last usable column and does not wrap.
    int c = m_.col + 1;
    while (c < w && !tabs_[c]) ++c;
    cursor_to_absolute(m_.row, std::min(c, w));
}

void Emulator::tab_back(int n) {
    int c = m_.col;
    for (int k = std::min(n, kModelCols); k > 0 && c > 1; --k) {
        // Steps off the present column before looking, for the same reason as in tab_forward().
        // Column 1 ends the search whether or not it holds a stop.
        --c;
        while (c > 1 && !tabs_[c]) --c;
    }
    cursor_to_absolute(m_.row, c);
}

// ---- erase, insert, delete ----

void Emulator::erase_display(int how) {
    switch (how) {
    case 0:
        // Clears up to the model's full width and not just the visible one, so no old text remains
        // in the cells to the right of the screen's edge.
        m_.erase(m_.row, m_.col, kModelCols);
        m_.erase_rows(m_.row + 1, m_.height);
        code(10);
        break;
    case 1:
        m_.erase_rows(1, m_.row - 1);
        m_.erase(m_.row, 1, m_.col);
        for (int r = 1; r < m_.row; ++r) {
            ctl(r, 1);
            code(9);
        }
        // Code 9 clears from the cursor to the right, so the part of a row left of the cursor has
        // to be redrawn from the model, which is already blank there.
        redraw_row(m_.row, 1, m_.col);
        place();
        break;
    case 2:
        m_.erase_rows(1, m_.height);
        code(0);
        place();
        break;
    default: break;
    }
}

void Emulator::erase_line(int how) {
    switch (how) {
    case 0:
        m_.erase(m_.row, m_.col, kModelCols);
        code(9);
        break;
    case 1:
        m_.erase(m_.row, 1, m_.col);
        redraw_row(m_.row, 1, m_.col);
        place();
        break;
    case 2:
        m_.erase(m_.row, 1, kModelCols);
        ctl(m_.row, 1);
        code(9);
        place();
        break;
    default: break;
    }
}

void Emulator::erase_chars(int n) {
    n = std::min(n, kModelCols);
    // The last column is cut to the usable width: 10 characters from column 78 of 80 end at 80,
    // not 87.
    int last = std::min(m_.col + n - 1, m_.usable_width());
    m_.erase(m_.row, m_.col, last);
    redraw_row(m_.row, m_.col, last);
    place();
}

void Emulator::insert_chars(int n) {
    n = std::min(n, kModelCols);
    m_.insert_chars(m_.row, m_.col, n);
    if (host_.supportscode(18)) {
        // Sends the code once for each blank that fits on the row: at column 78 of 80, a count of
        // 10 gives 3. Without that code the rest of the row is redrawn from the model.
        for (int k = std::min(n, m_.usable_width() - m_.col + 1); k > 0; --k) code(18);
    } else {
        redraw_row(m_.row, m_.col);
        place();
    }
}

void Emulator::delete_chars(int n) {
    n = std::min(n, kModelCols);
    m_.delete_chars(m_.row, m_.col, n);
    redraw_row(m_.row, m_.col);
    place();
}

void Emulator::insert_lines(int n) {
    // Has no effect with the cursor outside the scrolling region. Inside it the rows from the
    // cursor to the bottom margin act as a smaller region, so with the cursor on row 10 and the
    // margin at 12 at most 3 rows can be inserted.
    if (m_.row < m_.top || m_.row > m_.bottom) return;
    n = std::min(n, m_.bottom - m_.row + 1);
    m_.scroll_down(m_.row, m_.bottom, n);
    for (int k = 0; k < n; ++k) {
        if (m_.bottom < m_.height) {
            ctl(m_.bottom, 1);
            code(15);
        }
        ctl(m_.row, 1);
        code(16);
    }
    m_.col = 1;
    m_.pending_wrap = false;
    place();
}

void Emulator::delete_lines(int n) {
    if (m_.row < m_.top || m_.row > m_.bottom) return;
    // Same limit as in insert_lines(): no more rows than there are from the cursor down to the
    // bottom margin.
    n = std::min(n, m_.bottom - m_.row + 1);
    m_.scroll_up(m_.row, m_.bottom, n);
    for (int k = 0; k < n; ++k) {
        ctl(m_.row, 1);
        code(15);
        if (m_.bottom < m_.height) {
            ctl(m_.bottom, 1);
            code(16);
        }
    }
    m_.col = 1;
    m_.pending_wrap = false;
    place();
}

void Emulator::set_margins(int t, int b) {
    // Cut to the screen before the test, so 1 and 99 on a 24-row screen select all 24 rows, and
    // the region has at least two rows.
    b = std::min(b, m_.height);
    if (!(t < m_.height && t < b)) return;  // DECSTBM: ignored unless top < bottom
    m_.top = t;
    m_.bottom = b;
    // Must follow the new margins: in origin mode, home is the new top margin.
    cursor_to(1, 1);
}

// ---- save / restore, width, line attributes ----

void Emulator::save_cursor() {
    // The position is kept as screen coordinates, independent of margins and origin mode. The
    // colours are not part of what is saved.
    saved_.valid = true;
    saved_.row = m_.row;
    saved_.col = m_.col;
    saved_.attr = attr_;
    std::memcpy(saved_.gsets, gsets_, sizeof gsets_);
    saved_.invoked = invoked_;
    saved_.origin = modes_[46] != 0;
}

void Emulator::restore_cursor() {
    // The old attributes are needed after attr_ is replaced, so that attr_transition() can tell
    // the screen what changed.
    uint8_t old = attr_;
    if (saved_.valid) {
        attr_ = saved_.attr;
        std::memcpy(gsets_, saved_.gsets, sizeof gsets_);
        invoked_ = saved_.invoked;
        modes_[46] = saved_.origin;
        // Saved coordinates are screen coordinates, so they go straight to the model and get no
        // origin offset, though origin mode was restored just before.
        m_.move_to(saved_.row, saved_.col);
    } else {
        // With nothing saved, the cursor goes home with plain attributes; the character sets and
        // origin mode stay as they are.
        attr_ = 0;
        m_.move_to(1, 1);
    }
    update_charset();
    attr_transition(old, attr_);
    place();
}

void Emulator::set_width(int w) {
    code(0);
    code(w > 80 ? 80 : 81);
    // A change of width clears the screen and opens the margins to its full height. The new width
    // has to be in the model before the cursor is placed.
    m_.width = w;
    m_.erase_rows(1, m_.height);
    m_.top = 1;
    m_.bottom = m_.height;
    cursor_to_absolute(1, 1);
}

void Emulator::line_width(uint8_t final) {
    m_.line_attr(m_.row) = final == '5' ? 0 : 1;  // DECSWL, or DECDWL/DECDHL
    m_.move_to(m_.row, m_.col);
    place();
}

void Emulator::alignment() {
    for (int r = 1; r <= m_.height; ++r)
        for (int c = 1; c <= m_.width; ++c) m_.at(r, c) = Cell{'E', 0, fg_, bg_, 0};
    // The cursor is kept across redraw_all() and put back, so the test pattern leaves it where it
    // was.
    int row = m_.row, col = m_.col;
    redraw_all();
    m_.move_to(row, col);
    place();
}

// ---- modes ----

void Emulator::set_mode(int n, bool on) {
    // The number comes from the received sequence and, with 40 added for private modes, can be far
    // beyond the array.
    if (n < 0 || n >= kModes) return;
    // Stored before the switch, so the move home for mode 46 already follows the new origin
    // setting. Modes without a case, such as 20 and 47, act through the code that reads modes_.
    modes_[n] = on;
    switch (n) {
    case 12: host_.set_duplex_full(on); break;                    // SRM
    case 42: ansi_table_ = on; break;                             // DECANM
    case 43: set_width(on ? 132 : 80); break;                     // DECCOLM
    case 44: code(on ? 97 : 95); break;                           // DECSCLM
    case 46: host_.beep(); cursor_to(1, 1); break;                // DECOM
    default: break;
    }
}

void Emulator::sgr() {
    // Parameters apply in order and the screen is told once, after the loop. For 0;1;31 the
    // attributes are cleared, bit 0x02 is set and the foreground becomes entry 1 of the table, 4.
    for (int k = 0; k < nargs_; ++k) {
        int p = args_[k];
        switch (p) {
        case 0:
            // Keeps bit 0x80, the alternate characters chosen by SGR 12; SGR 10 is what turns them
            // off.
            attr_ &= 0x80;
            if (colour_set_) {
                host_.restore_default_colours();
                fg_ = shown_fg_ = static_cast<uint8_t>(host_.screenquery(6));
                bg_ = shown_bg_ = static_cast<uint8_t>(host_.screenquery(7));
                colour_set_ = false;
            }
            break;
        case 1: attr_ |= 0x02; break;
        case 2: attr_ |= 0x01; break;
        case 3: attr_ |= 0x40; break;
        case 4: attr_ |= 0x04; break;
        case 5: case 6: attr_ |= 0x08; break;
        case 7: attr_ |= 0x10; break;
        case 8: attr_ |= 0x20; break;
        case 10:
            attr_ &= ~0x80;
            if (line_drawing_) end_line_drawing();
            break;
        case 12: attr_ |= 0x80; break;
        case 21: attr_ &= ~0x02; break;
        // Clears two bits because 1 and 2 set separate ones (0x02 and 0x01), and 22 ends both; 21
        // clears the first alone.
        case 22: attr_ &= ~0x03; break;
        case 23: attr_ &= ~0x40; break;
        case 24: attr_ &= ~0x04; break;
        case 25: case 26: attr_ &= ~0x08; break;
        case 27: attr_ &= ~0x10; break;
        case 28: attr_ &= ~0x20; break;
        default:
            if (p >= 30 && p <= 37) {
                fg_ = kAnsiColour[p - 30];
                colour_set_ = true;
            } else if (p >= 40 && p <= 47) {
                bg_ = kAnsiColour[p - 40];
                colour_set_ = true;
            }
            break;
        }
    }
    show_colours(fg_, bg_);
    attr_transition(shown_attr_, attr_);
    // Later erases and scrolls fill with this cell, so new blank areas take the current colours
    // but no attributes.
    m_.blank = Cell{' ', 0, fg_, bg_, 0};
}

void Emulator::media_copy(int private_marker) {
    int p = param(0, 0);
    if (private_marker == '?') {
        if (p == 1) print_cursor_line();
        else if (p == 4) auto_print_ = false;
        else if (p == 5) auto_print_ = true;
        return;
    }
    if (p == 0) print_screen();
    else if (p == 5) printer_start();
}

void Emulator::device_status(int p) {
    char reply[32];
    switch (p) {
    case 5: send_reply("\033[0n"); break;
    case 6: {
        // In origin mode the reply counts from the top margin, matching what cursor_to() accepts:
        // with the margin at 5, screen row 7 is reported as 3.
        int row = modes_[46] ? m_.row - m_.top + 1 : m_.row;
        std::snprintf(reply, sizeof reply, "\033[%d;%dR", row, m_.col);
        send_reply(reply);
        break;
    }
    case 15: send_reply("\033[10n"); break;
    default: break;
    }
}

void Emulator::load_leds() {
    for (int k = 0; k < nargs_; ++k) {
        int p = args_[k];
        // Parameters apply from left to right, so 0;2 first clears the lamps and then sets bit 1,
        // leaving the value 2.
        if (p == 0) leds_ = 0;
        else if (p >= 1 && p <= 4) leds_ |= 1u << (p - 1);
    }
}

void Emulator::send_reply(const char* s) {
    // Stops at the first character the host does not accept, and the rest of the reply is dropped.
    for (; *s; ++s)
        if (host_.send_key(static_cast<uint8_t>(*s)) != 0) break;
}

// ---- printer controller ----

void Emulator::printer_start() {
    state_ = PState::Printer;
    printer_match_ = 0;
    if (getmode_ == GM_PRINTER) code(82);
}

// The controller ends on the terminator of the mode it runs in: ESC [ 4 i in ANSI mode,
// ESC X in VT52 mode (where a control sequence means nothing).
void Emulator::printer_byte(uint8_t b) {
    // Bytes that match the start of the terminator are held back, since it is not yet known
    // whether they are data. ESC [ 4 i ends the mode and none of it is printed.
    const char* end = ansi_table_ ? "\033[4i" : "\033X";
    const int end_len = ansi_table_ ? 4 : 2;
    if (b == static_cast<uint8_t>(end[printer_match_])) {
        if (++printer_match_ == end_len) {
            state_ = PState::Ground;
            printer_match_ = 0;
            if (getmode_ != GM_PRINTER) code(83);
        }
        return;
    }
    // The match failed, so the held bytes were data after all and go out before the present one:
    // after ESC [ 4 x the printer gets the first three and then x.
    if (printer_match_ > 0) printer_write(end, printer_match_);
    printer_match_ = 0;
    // An ESC that breaks a partial match may itself begin the terminator. ESC occurs there in
    // first place only, so restarting at 1 is enough: for ESC ESC [ 4 i one ESC is printed and the
    // mode ends.
    if (b == 0x1B) {
        printer_match_ = 1;
        return;
    }
    printer_write(reinterpret_cast<const char*>(&b), 1);
}

// ---- ESC Q function keys ----

void Emulator::fkey_byte(uint8_t c) {
    switch (state_) {
    case PState::FkeyNumber:
        if (c >= 0x30 && c <= 0x3F) {
            // '0' to '?' become 1 to 16, so the key defined at the end is 160 to 175. Another
            // character abandons the sequence.
            fkey_number_ = c - 0x2F;
            state_ = PState::FkeyDelim;
        } else {
            state_ = PState::Ground;
        }
        break;
    case PState::FkeyDelim:
        fkey_delim_ = c;
        fkey_len_ = 0;
        fkey_caret_ = false;
        state_ = PState::FkeyText;
        break;
    case PState::FkeyText:
        // Tested first, so a delimiter or a second caret after '^' is taken as its control
        // character and not for its usual meaning. ^M stores 13; real control characters never get
        // here, as ansireceive() acts on them.
        if (fkey_caret_) {
            fkey_caret_ = false;
            if (fkey_len_ < kLocalMax) fkey_text_[fkey_len_++] = static_cast<char>(c & 0x1F);
        } else if (c == fkey_delim_) {
            state_ = PState::Ground;
            // Text beyond kLocalMax has been dropped, but the reading goes on to the delimiter, so
            // the excess is not shown on the screen.
            host_.define_key(159 + fkey_number_, fkey_text_, fkey_len_);
        } else if (c == '^') {
            fkey_caret_ = true;
        } else if (fkey_len_ < kLocalMax) {
            fkey_text_[fkey_len_++] = static_cast<char>(c);
        }
        break;
    default: state_ = PState::Ground; break;
    }
}

// ---- resets ----

void Emulator::mode_reset(uint32_t flags) {
    // Brings modes, character sets, margins and tabs to the state that the emulation's flags ask
    // for. The text on the screen is left alone; full_reset() clears it.
    nparam_chars_ = 0;
    code(95);
    code(24);
    line_drawing_ = false;
    host_.restore_default_colours();
    fg_ = shown_fg_ = static_cast<uint8_t>(host_.screenquery(6));
    bg_ = shown_bg_ = static_cast<uint8_t>(host_.screenquery(7));
    colour_set_ = false;
    m_.blank = Cell{' ', 0, fg_, bg_, 0};
    // Everything is cleared first, then the flags switch on what the emulation needs. The VT52
    // flag is handled after the ANSI one and so prevails for mode 42.
    std::fill(std::begin(modes_), std::end(modes_), 0);
    saved_ = Saved{};
    ansi_table_ = true;
    if (flags & EF_ANSI) {
        modes_[42] = modes_[47] = 1;
    }
    if (flags & EF_VT52) {
        modes_[47] = 1;
        modes_[42] = 0;
        ansi_table_ = false;
    }
    if (flags & (EF_8BIT | EF_WRAP)) modes_[47] = 1;
    // These entries reflect a state that the reset keeps, the present width here and the host's
    // duplex setting below, so they are read back and not set to a default.
    modes_[43] = m_.width > 80;
    keypad_app_ = false;
    auto_print_ = false;
    leds_ = 0;
    modes_[12] = host_.duplex_full();
    std::fill(std::begin(gsets_), std::end(gsets_), CS_ASCII);
    invoked_ = 0;
    active_ = CS_ASCII;
    // The height must be set before the bottom margin and the limit on the cursor's row, which are
    // both taken from it.
    m_.height = desc_->height();
    m_.clear_line_attrs();
    m_.top = 1;
    m_.bottom = m_.height;
    m_.pending_wrap = false;
    reset_tabs();
    m_.col = 1;
    m_.row = std::min(m_.row, m_.height);
}

void Emulator::full_reset(bool redraw) {
    state_ = PState::Ground;
    wyse_reset_parser();
    attr_ = 0;
    // Uses the attributes last shown, since the screen may not yet have been told of the latest
    // attr_.
    attr_transition(shown_attr_, 0);
    mode_reset(desc_->flags);
    m_.reset_rows();
    // Clears the console; the cursor goes home in the model next, and redraw_all() or place() then
    // brings the console in line with it.
    code(0);
    m_.move_to(1, 1);
    if (redraw) redraw_all();
    else place();
}

}  // namespace ost
