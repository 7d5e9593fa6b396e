// The plain receivers: tty (a teletype), the generic emulation's records and status line,
// native and skimwire (pass-through).
#include <algorithm>

#include "emul/emulator.h"

namespace ost {

void Emulator::ttyreceive(uint8_t b) {
    // Raw capture only in raw mode: a text capture takes what is displayed, once.
    if (getmode_ == GM_RAW) capture_raw(b);
    // A true result means the byte has been dealt with, so it must not be displayed a second time.
    if (far_text(b)) return;
    tty_display(b);
}

void Emulator::tty_display(uint8_t b) {
    switch (b) {
    case 7: host_.beep(); break;                                   // BEL
    case 8:                                                        // BS
        host_.backspace_erase(false);
        if (m_.col > 1) --m_.col;
        break;
    case 9: {                                                      // HT: stops at 1, 9, 17, ...
        // The console's own column is preferred; a host that reports none, as the default one
        // does, leaves the model's column to work from.
        int col = host_.screenquery(3);
        if (col <= 0) col = m_.col;
        // From column 10 this writes 7 spaces and the next stop is 17. At column 80 of 80 it
        // writes one space and the model stays at 80.
        for (int n = 8 - (col - 1) % 8; n > 0; --n) {
            host_.putscreen(' ');
            capture_display(' ');
        }
        m_.col = std::min(((col - 1) / 8 + 1) * 8 + 1, m_.width);
        break;
    }
    case 10:                                                       // LF
        // In raw mode the receiver has already captured this byte, so only the text and all modes
        // write the line end here.
        if ((getmode_ == GM_TEXT || getmode_ == GM_ALL) && host_.capture_open()) host_.capture_write("\n", 1);
        capture_count_ = 0;
        host_.screennewline();
        break;
    case 12: break;                                                // FF
    case 13:                                                       // CR
        ctl(-1, 2);
        m_.col = 1;
        capture_count_ = 0;
        break;
    case 127:                                                      // DEL
        host_.backspace_erase(true);
        if (m_.col > 1) --m_.col;
        break;
    default:
        host_.putscreen(b);
        if (b >= 0x20) capture_display(b);
        // The column stops at the right edge; the model does not follow the console onto another
        // row here.
        if (m_.col < m_.width) ++m_.col;
        break;
    }
}

// ---- the generic emulation ----

void Emulator::generic_reset() {
    gen_count_ = 0;
    gen_state_ = 0;
    gen_remaining_ = 0;
    gen_end_count_ = 0;
    gen_ended_ = false;
}

void Emulator::genericreceive(uint8_t b) {
    if (getmode_ == GM_RAW) capture_raw(b);
    // A record is 0x9B, a row byte and a column byte. Its last two bytes are taken before any
    // other test, so a 0x9B among them is data. For example 9B FF 36 gives row -1, column 54,
    // which opens the status line.
    if (gen_count_ > 0) {
        if (gen_count_ == 2) gen_row_ = static_cast<int8_t>(b);  // the row byte is signed
        else gen_col_ = b;
        if (--gen_count_ == 0) generic_record(gen_row_, gen_col_);
        return;
    }
    // Tested ahead of the state, so a record is recognised inside status-line text, printer data
    // or a skipped line, and can end them.
    if (b == 0x9B) {
        gen_count_ = 2;
        gen_row_ = gen_col_ = 0;
        return;
    }
    // Outside state 0 the bytes belong to the status line, printer or skip handling and must not
    // be taken as ordinary text.
    if (gen_state_ == 0 && far_text(b)) return;
    generic_state_byte(b);
}

// Row -2 sets the foreground, -3 the background, -1 carries a control code and rows from 1 up
// place the cursor. Colours use the low four bits, so 0x1C becomes 12.
void Emulator::generic_record(int r, int c) {
    if (r == -3) bg_ = static_cast<uint8_t>(c & 0x0F);
    if (r == -2) fg_ = static_cast<uint8_t>(c & 0x0F);
    if (r == -2 || r == -3) {
        shown_fg_ = fg_;
        shown_bg_ = bg_;
        // Cells erased from now on take the new colours.
        m_.blank = Cell{' ', 0, fg_, bg_, 0};
    }
    // The screen has 24 or 25 text rows; any other height from the line is not applied.
    // Placements outside the screen are dropped by the screen layer itself.
    if (r != -5 || c == 24 || c == 25) ctl(r, c);
    if (r >= 1) m_.move_to(r, c);
    if (r != -1) return;
    switch (c) {
    case 54: gen_state_ = 1; break;
    case 130: gen_state_ = 5; break;
    case 55: case 63: case 131: gen_state_ = 4; break;
    case 82: gen_state_ = 7; break;
    case 83: case 129: gen_state_ = 0; break;
    case 80: modes_[43] = 1; break;
    case 81: modes_[43] = 0; break;
    case 222:
        // The third 222 starts the wait for the end signal. A byte handled in state 0 sets the
        // count back to zero.
        if (++gen_end_count_ >= 3) {
            gen_end_count_ = 0;
            gen_state_ = 8;
        }
        break;
    default: break;
    }
}

void Emulator::generic_state_byte(uint8_t b) {
    const int columns = host_.text_columns();
    auto leave_status = [&] {
        ctl(-1, 129);
        gen_state_ = 0;
    };
    switch (gen_state_) {
    case 0:
        gen_end_count_ = 0;
        tty_display(b);
        break;
    case 1:                                                        // status line: column
        if (b == 0x19) {
            gen_state_ = 2;
        } else if (b == 0x7F) {
            leave_status();
        } else if (b >= 0x20) {
            // Byte 0x20 means column 1. With 80 columns, 0x2A gives column 11 and 70 remaining,
            // which are columns 11 to 80.
            ctl(25, b - 31);
            gen_remaining_ = columns - b + 32;
            gen_state_ = 3;
        }
        break;
    case 2:                                                        // after EM: column + 96
        if (b == 0x7F) {
            leave_status();
        } else {
            // With 132 columns, 0x20 gives column 97 and 36 remaining. With 80 columns the count
            // is already negative, so the next byte leaves the status line.
            ctl(25, b + 65);
            gen_remaining_ = columns - b - 64;
            gen_state_ = 3;
        }
        break;
    case 3:                                                        // status-line text
        // The byte that ends the text is used up, not shown. Other control bytes are dropped but
        // still counted.
        if (gen_remaining_-- < 0 || b == '\r' || b == 0x7F) leave_status();
        else if (b >= 0x20 && b <= 0x7E) tty_display(b);
        break;
    case 4:
        gen_remaining_ = columns;
        gen_state_ = 6;
        break;
    case 5:                                                        // status line from column 1
        if (b == 0x7F) {
            leave_status();
        } else {
            // The byte that gets here is used up as well; the text starts with the next one.
            gen_remaining_ = columns;
            ctl(25, 1);
            gen_state_ = 3;
        }
        break;
    case 6:                                                        // skipping a line
        if (gen_remaining_-- < 0 || b == '\r' || b == 0x7F) gen_state_ = 0;
        break;
    case 7:                                                        // printer
        // Printer data never reaches the screen: it goes to the capture or is dropped. A record
        // with code 83 or 129 returns to normal display.
        if ((getmode_ & GM_PRINTER) && host_.capture_open())
            host_.capture_write(reinterpret_cast<const char*>(&b), 1);
        break;
    case 8:                                                        // end signal
        // Other bytes are ignored while waiting for the T.
        if (b == 'T') {
            gen_ended_ = true;
            gen_state_ = 0;
        }
        break;
    default: gen_state_ = 0; break;
    }
}

// ---- pass-through ----

void Emulator::nativereceive(uint8_t b) {
    capture_raw(b);
    if (far_text(b)) return;
    host_.putscreen(b);
}

void Emulator::skimwirereceive(uint8_t b) {
    capture_raw(b);
    // ESC is replaced by 0x9B, the byte that genericreceive reads as the start of a record, and
    // takes the path meant to leave no log copy.
    if (b == 27) host_.putscreenraw(0x9B);
    else host_.putscreen(b);
}

}  // namespace ost
