// The Wyse 60 receiver: its own escape sequences, line-drawing graphics, cursor reports,
// function-key labels shown in the status line, and line and page transmission.
//
// Every byte after the raw capture goes through one state machine (WState). A sequence
// that collects bytes does so into a buffer of one screen width, bounded by the limit
// fixed when the sequence began.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emul/emulator.h"

namespace ost {

namespace {

// Graphics characters "0".."?" (and 0x10..0x1F after ESC H) as screen glyph codes.
constexpr uint8_t kGlyph[16] = {42, 40, 38, 39, 44, 41, 47, 49, 48, 43, 46, 50, 52, 45, 53, 51};

// Longest host message in bytes; the second limit applies while modes_[43] marks the wide screen.
constexpr int kHostMessage = 46, kHostMessageWide = 98;

bool printable(uint8_t b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

void Emulator::wysereceive(uint8_t b) {
    // Raw capture only in raw mode: text and all collect through the display slot.
    if (getmode_ == GM_RAW) capture_raw(b);
    // Character decoding is offered a byte only between sequences. Inside one, the byte is a
    // parameter and must reach the state machine unchanged.
    if (wstate_ == WState::Ground && far_text(b)) return;
    wyse_sequence_byte(b);
}

// wy_limit_ needs no reset, because ESC F and ESC z set it before their states read it. The screen
// and the tab stops are left as they are.
void Emulator::wyse_reset_parser() {
    wstate_ = WState::Ground;
    wy_graphics_ = wy_end_pending_ = false;
    wy_count_ = 0;
    wy_row_ = 0;
}

// States that hand the byte to a helper mostly go back to Ground first, so the helper can choose
// another state for the bytes that follow. Setting Ground after the call would cut such longer
// sequences short.
void Emulator::wyse_sequence_byte(uint8_t b) {
    switch (wstate_) {
    case WState::Ground: wyse_ground(b); return;
    case WState::Escape:
        wstate_ = WState::Ground;
        // A control byte after ESC therefore still acts, and a second ESC starts a new sequence.
        if (b >= 0x20 && b <= 0x7E) wyse_escape(b);
        else wyse_ground(b);  // DEL, control characters and 0x80..0xFF as in the ground state
        return;
    // The page number is dropped, and the row and column that follow are handled as after ESC =.
    case WState::Page: wstate_ = WState::Row; return;  // the page byte
    case WState::Row: wyse_row_byte(b); return;
    case WState::Column:
        wstate_ = WState::Ground;
        wyse_column_byte(b);
        return;
    case WState::Fill: wstate_ = WState::Ground; wyse_fill(b); return;
    case WState::Attribute: wstate_ = WState::Ground; wyse_attribute(b); return;
    case WState::Graphic: wstate_ = WState::Ground; wyse_graphic(b); return;
    case WState::Program:
        // "~" asks for a reply; anything else starts a definition, ignored through its DEL.
        wstate_ = b == '~' ? WState::ProgramReply : b == 0x7F ? WState::Ground : WState::ProgramSkip;
        return;
    case WState::ProgramReply:
        wstate_ = WState::Ground;
        if (printable(b)) {
            const char reply[] = {'0', static_cast<char>(b), 0x7F, 0};
            send_reply(reply);
        }
        return;
    case WState::ProgramSkip:
        if (b == 0x7F) wstate_ = WState::Ground;
        return;
    case WState::Feature: wstate_ = WState::Ground; wyse_feature(b); return;
    case WState::GroupC: wstate_ = WState::Ground; wyse_group_c(b); return;
    case WState::Format: wstate_ = WState::Ground; wyse_format(b); return;
    case WState::PageOrReport:
        wstate_ = WState::Ground;
        if (b == '@') {
            wstate_ = WState::Page;
        } else if (b == '`') {
            // Positions are sent as one byte each, offset by 31: row 5, column 10 gives 36 and 41,
            // the characters $ and ).
            const char reply[] = {'0', static_cast<char>(m_.row + 31), static_cast<char>(m_.col + 31), '\r', 0};
            send_reply(reply);
        }
        return;
    // The skip states count down one byte at a time, from Skip4 through Skip1 to Ground. SkipA and
    // SkipD swallow two bytes in all, this one and the one Skip1 takes.
    case WState::SkipD14:
    case WState::SkipE15:
    case WState::Skip1: wstate_ = WState::Ground; return;
    case WState::SkipA:
    case WState::SkipD:
    case WState::Skip2: wstate_ = WState::Skip1; return;
    case WState::Skip3: wstate_ = WState::Skip2; return;
    case WState::Skip4: wstate_ = WState::Skip3; return;
    case WState::SkipToEm:
        if (b == 0x19) wstate_ = WState::Ground;
        return;
    case WState::HostMessage:
        // Not shown and changes nothing; once the limit is reached the next byte ends
        // the message and is dropped.
        if (b == '\r' || b == 0x7F || wy_count_ >= wy_limit_) wstate_ = WState::Ground;
        else ++wy_count_;
        return;
    case WState::Label:
    case WState::LabelText: wyse_label_byte(b); return;
    case WState::ExtRow: wyse_ext_digit(b, false); return;
    case WState::ExtColumn: wyse_ext_digit(b, true); return;
    case WState::BoxRow:
        // Bit 7 is ignored. A row byte below 0x1F cancels the box, but its column byte still has
        // to be swallowed or it would appear as text.
        if ((b & 0x7F) < 0x1F) {
            wstate_ = WState::Skip1;
            return;
        }
        wy_row_ = (b & 0x7F) - 31;
        wstate_ = WState::BoxColumn;
        return;
    case WState::BoxColumn: {
        wstate_ = WState::Ground;
        if ((b & 0x7F) < 0x1F) return;
        int c = (b & 0x7F) - 31;
        wyse_box(m_.row, m_.col, std::abs(m_.row - wy_row_), std::abs(m_.col - c));
        // Drawing the box moved the console cursor but not the model's, so the console is put back
        // to the model's position.
        place();
        return;
    }
    case WState::BoxWidth:
        // The width comes first and waits in wy_row_ until the height byte arrives.
        wy_row_ = (b & 0x7F) - 31;
        wstate_ = WState::BoxHeight;
        return;
    case WState::BoxHeight:
        wstate_ = WState::Ground;
        wyse_box(m_.row, m_.col, (b & 0x7F) - 31, wy_row_);
        place();
        return;
    case WState::Idle4:
    case WState::Idle6:
    case WState::Idle7:
    case WState::Idle20:
    case WState::Idle21:
    case WState::Idle28:
    case WState::Idle33: return;  // entered by no sequence; every byte is ignored
    }
}

// ---- ground state and control characters ----

void Emulator::wyse_ground(uint8_t b) {
    // Control bytes and space pass by without ending line drawing. The first other byte outside 0
    // to ? ends it and is then handled as usual; wy_graphics_ stays set, so later bytes from 0 to
    // ? still become glyphs.
    if (wy_graphics_ && b > 0x20) {
        if (b >= '0' && b <= '?') {
            // For example 2 gives glyph 38 and 3 gives 39, the upper corners that wyse_box draws.
            graphic_char(kGlyph[b - '0']);
            return;
        }
        if (wy_end_pending_) {
            wy_end_pending_ = false;
            end_line_drawing();
        }
    }
    if (b < 0x20 || b >= 0x80) {
        wyse_control(b);
        return;
    }
    if (b == 0x7F) return;
    // While ESC q has insert mode on, a cell is opened at the cursor before the character is drawn
    // into it.
    if (modes_[4]) insert_chars(1);
    (this->*display_)(b);
}

// Bytes from 0x80 up also arrive here; they match no case and are dropped.
void Emulator::wyse_control(uint8_t b) {
    switch (b) {
    case 5: send_reply("\x06"); break;                            // ENQ
    case 7: host_.beep(); capture_display(7); break;              // BEL
    case 8: wyse_backspace(); break;                              // BS
    case 9: wyse_tab(); break;                                    // HT
    case 10: line_feed(b); break;                                 // LF
    case 11:                                                      // VT
        if (m_.row > 1) cursor_to_absolute(m_.row - 1, m_.col);
        break;
    case 12:                                                      // FF: cursor right
        if (m_.col < m_.usable_width()) {
            cursor_to_absolute(m_.row, m_.col + 1);
        } else {
            // At the right edge the move continues in column 1 by way of index(), as US does from
            // anywhere in the row.
            m_.col = 1;
            index();
            place();
        }
        break;
    case 13: carriage_return(); break;                            // CR
    case 18: getmode_ |= GM_PRINTER; code(82); break;             // DC2: printer on
    case 20: getmode_ &= ~GM_PRINTER; wstate_ = WState::Ground; break;  // DC4
    case 26: wyse_clear(true); break;                             // SUB
    case 27: wstate_ = WState::Escape; break;                     // ESC
    case 30: cursor_to_absolute(1, 1); break;                     // RS
    case 31:                                                      // US
        m_.col = 1;
        index();
        place();
        break;
    default: break;
    }
}

void Emulator::wyse_backspace() {
    if (m_.col > 1) {
        cursor_to_absolute(m_.row, m_.col - 1);
        return;
    }
    // From column 1 the cursor goes to the end of the row above, and from row 1 to the last row.
    // The target row's own width counts, so a double-width row of an 80-column screen ends at 40.
    int r = m_.row > 1 ? m_.row - 1 : m_.height;
    cursor_to_absolute(r, m_.usable_width(r));
}

void Emulator::wyse_tab() {
    int w = m_.usable_width();
    for (int c = m_.col + 1; c <= w; ++c)
        if (tabs_[c]) {
            cursor_to_absolute(m_.row, c);
            return;
        }
    // No stop lies to the right, so the first stop of the line is used after a move down. It is
    // looked up before index(): with no stops set, the cursor stays and nothing scrolls.
    int first = 0;
    for (int c = 1; c <= w && !first; ++c)
        if (tabs_[c]) first = c;
    if (!first) return;
    index();
    cursor_to_absolute(m_.row, first);
}

void Emulator::wyse_back_tab() {
    // The start is limited to the usable width so that stops beyond a double-width row's end are
    // not considered.
    for (int c = std::min(m_.col - 1, m_.usable_width()); c >= 1; --c)
        if (tabs_[c]) {
            cursor_to_absolute(m_.row, c);
            return;
        }
    // With no stop to the left, the search goes on from the end of the row above. From the top
    // margin or row 1 it goes on from the last row of the screen.
    int r = m_.row == m_.top || m_.row == 1 ? m_.height : m_.row - 1;
    for (int c = m_.usable_width(r); c >= 1; --c)
        if (tabs_[c]) {
            cursor_to_absolute(r, c);
            return;
        }
}

// ---- the sequence table ----

void Emulator::wyse_escape(uint8_t c) {
    switch (c) {
    case ' ': send_reply(answerback_); break;
    case '&': case '\'': case '(': case ')': case 'U': case 'X': case 'u': break;
    case '*': case '+': case ',': case ':': case ';': wyse_clear(true); break;
    case '-': wstate_ = WState::Page; break;
    case '.': wstate_ = WState::Fill; break;
    case '/': {
        const char reply[] = {'0', static_cast<char>(m_.row + 31), static_cast<char>(m_.col + 31), '\r', 0};
        send_reply(reply);
        break;
    }
    case '0': std::fill(std::begin(tabs_), std::end(tabs_), false); break;
    case '1': set_tab(); break;
    case '2': clear_tabs(0); break;
    case '4': case '6': wyse_send_line(false); break;
    case '5': case '7': wyse_send_line(true); break;
    case '8': (this->*display_)('>'); break;
    case '9': (this->*display_)('<'); break;
    case '=': wstate_ = WState::Row; break;
    case '?': {
        const char reply[] = {static_cast<char>(m_.row + 31), static_cast<char>(m_.col + 31), '\r', 0};
        send_reply(reply);
        break;
    }
    case '@': case 'L': case 'P': case 'p': wyse_print_screen(); break;
    case 'A': wstate_ = WState::SkipA; break;  // two bytes, as soft-label switching sends
    case 'D': wstate_ = WState::SkipD; break;
    case 'E': insert_lines(1); break;
    case 'F':
        wstate_ = WState::HostMessage;
        wy_count_ = 0;
        wy_limit_ = modes_[43] ? kHostMessageWide : kHostMessage;
        break;
    case 'G': wstate_ = WState::Attribute; break;
    case 'H': wstate_ = WState::Graphic; break;
    case 'I': wyse_back_tab(); break;
    case 'M':
        // Screen contents go back to the host only while readback_ is set.
        if (readback_) send_text(&m_.at(m_.row, m_.col), 1, false);
        break;
    case 'N': wy_scroll_ = false; break;
    case 'O': wy_scroll_ = true; break;
    case 'Q': insert_chars(1); break;
    case 'R': delete_lines(1); break;
    case 'T': case 't': wyse_erase_line(); break;
    case 'V': wyse_blank_column(); break;
    case 'W': delete_chars(1); break;
    case 'Y': case 'y': erase_display(0); break;
    case 'Z': wstate_ = WState::Program; break;
    case '`': wstate_ = WState::Feature; break;
    case 'a':
        wstate_ = WState::ExtRow;
        wy_count_ = 0;
        break;
    case 'b': {
        char reply[16];
        // Row 5, column 10 is reported as 005R010C.
        std::snprintf(reply, sizeof reply, "%03dR%03dC", m_.row, m_.col);
        send_reply(reply);
        break;
    }
    case 'c': wstate_ = WState::GroupC; break;
    case 'd': wstate_ = WState::SkipD14; break;
    case 'e': wstate_ = WState::SkipE15; break;
    case '~': wstate_ = WState::Skip1; break;
    case 'i': wyse_tab(); break;
    case 'j': reverse_index(); break;
    case 'q': modes_[4] = 1; break;
    case 'r': modes_[4] = 0; break;
    case 'w': wstate_ = WState::PageOrReport; break;
    case 'x': wstate_ = WState::Format; break;
    case 'z':
        wstate_ = WState::Label;
        wy_count_ = 0;
        // The limit is also held to kModelCols, so a line of labels cannot outgrow the model's
        // widest row.
        wy_limit_ = std::min(m_.width, kModelCols);
        break;
    case '{': cursor_to(1, 1); break;
    default: break;
    }
}

// With keep_attr the cells take the current attributes and colours, otherwise the model's blank.
// Line attributes are cleared, so each row is back to single width.
void Emulator::wyse_clear(bool keep_attr) {
    m_.move_to(1, 1);
    m_.clear_line_attrs();
    code(0);
    const Cell fill = keep_attr ? Cell{' ', attr_, fg_, bg_, 0} : m_.blank;
    for (int r = 1; r <= m_.height; ++r)
        for (int c = 1; c <= kModelCols; ++c) m_.at(r, c) = fill;
    place();
}

void Emulator::wyse_fill(uint8_t c) {
    // A control byte would reach the user's terminal as it is: fill with spaces instead.
    if (!printable(c)) c = ' ';
    attr_ = 0;
    // The console is returned to plain attributes before the redraw, in step with attr_.
    if (shown_attr_) attr_transition(shown_attr_, 0);
    for (int r = 1; r <= m_.height; ++r)
        for (int col = 1; col <= m_.width; ++col) m_.at(r, col) = Cell{c, 0, fg_, bg_, 0};
    // The redraw works from the model, so the cells must be filled before it; the cursor goes home
    // afterwards.
    redraw_all();
    m_.move_to(1, 1);
    place();
}

// The console erases by code 9 while the model is filled by hand, since the erased cells keep the
// current attributes and m_.blank has none.
void Emulator::wyse_erase_line() {
    code(9);
    const Cell fill{' ', attr_, fg_, bg_, 0};
    for (int c = m_.col; c <= kModelCols; ++c) m_.at(m_.row, c) = fill;
}

void Emulator::wyse_blank_column() {
    const int col = m_.col;
    const Cell space{' ', attr_, fg_, bg_, 0};
    for (int r = 1; r <= m_.height; ++r) {
        // A double-width row of an 80-column screen has 40 usable columns, so column 50 does not
        // exist there and the row is left alone.
        if (col > m_.usable_width(r)) continue;
        ctl(r, col);
        m_.at(r, col) = space;
        put_cell(space);
        capture_display(' ');
    }
    // The loop moved only the console cursor; the model's position is unchanged and is restored
    // here.
    place();
}

// ---- cursor addressing ----

void Emulator::wyse_row_byte(uint8_t r) {
    wstate_ = WState::Column;
    // Byte 0x20 is row 1. With the bottom margin at 24 the highest valid byte is 55; anything
    // outside the range keeps the current row. Nothing moves until the column byte arrives.
    wy_row_ = r < 0x20 || r > m_.bottom + 31 ? m_.row : r - 31;
}

void Emulator::wyse_column_byte(uint8_t c) {
    const int row = std::clamp(wy_row_, 1, m_.height);
    const int w = m_.usable_width(row);
    // The limit comes from the target row, not the current one. A column out of range, control
    // bytes included, goes to the last usable column.
    const int col = c < 0x20 || c > w + 31 ? w : c - 31;
    m_.move_to(row, col);
    place();
}

// Reads decimal positions: ESC a 12R40C goes to row 12, column 40. The same code serves both
// numbers, and column tells which letter ends the one being read.
void Emulator::wyse_ext_digit(uint8_t b, bool column) {
    if (b != (column ? 'C' : 'R')) {
        if (wy_count_ >= 3) wstate_ = WState::Ground;  // a fourth character: no effect
        else wy_buf_[wy_count_++] = b;
        return;
    }
    int n = 0, k = 0;
    // Reading stops at the first character that is not a digit. With none at the start, the
    // sequence ends without effect.
    for (; k < wy_count_ && wy_buf_[k] >= '0' && wy_buf_[k] <= '9'; ++k) n = n * 10 + (wy_buf_[k] - '0');
    wy_count_ = 0;
    wstate_ = WState::Ground;
    if (k == 0) return;
    // Zero counts as 1, but a number past the screen size is ignored, not reduced to the edge.
    n = std::max(n, 1);
    if (n > (column ? m_.width : m_.height)) return;
    if (!column) {
        // The row is taken with the column, so a sequence that breaks off moves nothing.
        wy_row_ = n;
        wstate_ = WState::ExtColumn;
        return;
    }
    m_.move_to(wy_row_, n);
    place();
}

// ---- attributes, graphics, screen features ----

void Emulator::wyse_attribute(uint8_t n) {
    attr_ = 0;
    if (n >= 'A' && n <= 'J') {
        if (n == 'A' || n == 'D' || n == 'E') m_.line_attr(m_.row) |= 1;
        else if (n == 'B' || n == 'C' || n == 'F') m_.line_attr(m_.row) &= ~1;
        // A line that has just become double width has half the columns, so a cursor at column 60
        // is brought back to 40.
        m_.move_to(m_.row, m_.col);
        place();
    } else if (n >= '0') {
        // The low five bits select the attributes: < (0x3C) gives 12, reverse and underline, and t
        // (0x74) gives 20, reverse and faint.
        const int v = n >= 0x70 ? n - 0x60 : n - 0x30;
        if (v & 0x01) attr_ |= 0x20;  // concealed
        if (v & 0x02) attr_ |= 0x08;  // blink
        if (v & 0x04) attr_ |= 0x10;  // reverse
        if (v & 0x08) attr_ |= 0x04;  // underline
        if (v & 0x10) attr_ |= 0x01;  // faint
    }
    // The console follows the model in every case, including the forms that only clear.
    if (attr_ != shown_attr_) attr_transition(shown_attr_, attr_);
}

void Emulator::wyse_graphic(uint8_t n) {
    if (n == 2) {
        // Sets the mode only; wyse_ground does the conversion for the bytes that follow.
        wy_graphics_ = wy_end_pending_ = true;
    } else if (n == 3) {
        wy_graphics_ = wy_end_pending_ = false;
        if (line_drawing_) end_line_drawing();
    } else if (n >= '0' && n <= '?') {
        graphic_char(kGlyph[n - '0']);
    } else if (n >= 0x10 && n <= 0x1F) {
        // The range 0x10 to 0x1F names the same sixteen glyphs, so 0x12 draws what 2 draws.
        graphic_char(kGlyph[n - 0x10]);
    } else if (printable(n)) {
        (this->*display_)(n);
    }
    // Other control bytes, DEL and 0x80..0xFF are not drawn: they would reach the
    // user's terminal as they are.
}

void Emulator::wyse_feature(uint8_t n) {
    switch (n) {
    case '0': code(29); break;
    case '1': code(28); break;
    case ';':
        if (!host_.supportscode(80)) break;  // the model stays as wide as the console
        code(80);
        modes_[43] = 1;
        // The width is set before move_to, which clamps against it.
        m_.width = 132;
        m_.move_to(m_.row, m_.col);
        place();
        break;
    case ':':
        code(81);
        modes_[43] = 0;
        m_.width = 80;
        // A cursor to the right of column 80 is pulled back to 80 by the clamp.
        m_.move_to(m_.row, m_.col);
        place();
        break;
    default: break;
    }
}

void Emulator::wyse_group_c(uint8_t x) {
    switch (x) {
    // The parameters of these sequences have no effect here, but they must be counted off exactly
    // or the remainder would be shown as text.
    case '0': case '1': case '8': wstate_ = WState::Skip4; break;
    case '2': case '3': case '4': case '5': case '6': case '7': case '?': case 'B': case 'C': case 'I':
        wstate_ = WState::Skip1;
        break;
    case '@': wstate_ = WState::Skip2; break;
    case 'F': case 'H': wstate_ = WState::Skip3; break;
    case 'A': wstate_ = WState::SkipToEm; break;
    case 'D': case 'E': case 'J': case 'K': case 'M': break;
    case 'L': wyse_erase_line(); break;
    case 'G': wstate_ = WState::BoxRow; break;
    case 'N': wstate_ = WState::BoxWidth; break;
    // An unknown letter is treated as ordinary input, so it is displayed instead of being lost
    // with the sequence.
    default: wyse_ground(x); break;
    }
}

void Emulator::wyse_format(uint8_t n) {
    switch (n) {
    case '0': case '1': case '3':
        wyse_clear(false);
        // Forms 1 and 3 carry one more byte, which is swallowed after the clear.
        if (n != '0') wstate_ = WState::Skip1;
        break;
    case '@': case 'P': case 'R': break;
    case 'A': case 'C': wstate_ = WState::Skip1; break;
    default: wyse_ground(n); break;
    }
}

// Box corners and lines, drawn as glyph cells of the model (so a redraw keeps them) and
// clipped to the emulated screen: never the status row, never past a row's usable width.
void Emulator::wyse_box(int row, int col, int height, int width) {
    // Sizes include the border: height 4 and width 20 from row 5, column 10 end at row 8, column
    // 29. Below 2 the opposite corners would fall on the same row or column, so nothing is drawn.
    if (height < 2 || width < 2) return;
    const int bottom = row + height - 1, right = col + width - 1;
    auto glyph = [&](int r, int c, uint8_t g) {
        // Each glyph is tested on its own, so a box that runs off the screen still shows the parts
        // that fit.
        if (r < 1 || r > m_.height || c < 1 || c > m_.usable_width(r)) return;
        const Cell cell{g, attr_, fg_, bg_, CELL_GRAPHIC};
        m_.at(r, c) = cell;
        ctl(r, c);
        put_cell(cell);
    };
    glyph(row, col, 38);
    glyph(row, right, 39);
    for (int r = row + 1; r < bottom; ++r) {
        glyph(r, col, 47);
        glyph(r, right, 47);
    }
    glyph(bottom, col, 40);
    glyph(bottom, right, 41);
    for (int c = col + 1; c < right; ++c) {
        glyph(bottom, c, 46);
        glyph(row, c, 46);
    }
    if (line_drawing_) end_line_drawing();
}

// ---- function-key labels ----

void Emulator::wyse_label_byte(uint8_t b) {
    if (b == 0x7F) {
        wstate_ = WState::Ground;
        return;
    }
    if (b == '\r') {
        wstate_ = WState::Ground;
        wyse_label_done();
        return;
    }
    wstate_ = WState::LabelText;
    if (wy_count_ < wy_limit_) wy_buf_[wy_count_++] = b;
    if (wy_count_ >= wy_limit_) {
        wstate_ = WState::Ground;
        wyse_label_done();
    }
}

void Emulator::wyse_label_done() {
    // The first byte collected names the label and n is the length of the text after it. A CR
    // straight after ESC z leaves n at -1 and changes nothing.
    const int n = wy_count_ - 1;
    wy_count_ = 0;
    if (n < 0) return;
    const uint8_t k = wy_buf_[0];
    const uint8_t* text = wy_buf_ + 1;
    // Labels are written to the status line as they are stored: control bytes become spaces.
    auto store = [&](char* dst, int len) {
        // Text shorter than the field is padded with spaces, which also wipes the old label;
        // longer text is cut.
        for (int i = 0; i < len; ++i) dst[i] = i < n && printable(text[i]) ? static_cast<char>(text[i]) : ' ';
    };
    if (k >= '0' && k <= '?') {
        // Each label has ten characters, so key 3 fills positions 30 to 39. P to _ address the
        // second set the same way, which is stored but not shown.
        store(labels_[0] + 10 * (k - '0'), 10);
        wyse_show_labels();
    } else if (k >= 'P' && k <= '_') {
        store(labels_[1] + 10 * (k - 'P'), 10);
    } else if (k == '(') {
        // The keys ( and ) replace a whole set at once, without the division into tens.
        store(labels_[0], kModelCols);
        wyse_show_labels();
    } else if (k == ')') {
        store(labels_[1], kModelCols);
    }
}

void Emulator::wyse_show_labels() {
    // Code 130 opens the status line and 129 leaves it, the pair generic_record also reacts to.
    // Only the first set of labels is written between them.
    code(130);
    if (drawing())
        for (int i = 0; i < m_.width - 1 && i < kLabelLine; ++i)
            host_.putscreen(static_cast<uint8_t>(labels_[0][i]));
    code(129);
}

// ---- sending screen text, printing ----

int Emulator::send_text(const Cell* cells, int n, bool cr) {
    auto shown = [](const Cell& cell) { return cell.flags & CELL_GRAPHIC ? uint8_t(' ') : cell.ch; };
    while (n > 0 && shown(cells[n - 1]) == ' ') --n;
    for (int i = 0; i < n; ++i)
        if (host_.send_key(shown(cells[i])) != 0) return -1;
    return cr ? host_.send_key('\r') : 0;
}

void Emulator::wyse_send_line(bool page) {
    if (readback_) {
        // For a page, the rows above the cursor are sent in full and the cursor's row up to the
        // cursor. With the cursor at 3,10 that is rows 1 and 2 and ten cells of row 3. The first
        // failure stops the rest.
        for (int r = page ? 1 : m_.row; r <= m_.row; ++r) {
            const int n = r == m_.row ? std::min(m_.col, m_.usable_width(r)) : m_.usable_width(r);
            if (send_text(&m_.at(r, 1), n, true) != 0) break;
        }
    }
    // The cursor moves to the start of the next row even when readback_ is off and nothing was
    // sent.
    m_.col = 1;
    index();
    place();
}

void Emulator::wyse_print_screen() {
    host_.screenctl(-1, 7);
    host_.discard_pending_keys();
    // Rows end at m_.height, so the status row below the emulated screen is left out.
    for (int r = 1; r <= m_.height; ++r) print_line(r);
    host_.screenctl(-1, 8);
}

}  // namespace ost
