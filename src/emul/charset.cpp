// The far end's character set: bytes above 0x7F decoded to characters for the screen
// (UTF-8, Latin-1, or ASCII where they are errors), and typed characters encoded for the
// far end. Cp437 takes no part: every byte goes to the emulation as it always did.
//
// Only the screen sees the decoding: raw captures still take every byte as it came, and a
// text capture and the session log take a character's own bytes from the line.
#include <algorithm>

#include "emul/emulator.h"
#include "runtime/screenbuf.h"

namespace ost {

const Keyword kCharsetNames[] = {
    {"utf-8", 1, int(Charset::Utf8)},   {"utf8", 4, int(Charset::Utf8)},
    {"cp437", 1, int(Charset::Cp437)},  {"latin-1", 1, int(Charset::Latin1)},
    {"latin1", 6, int(Charset::Latin1)}, {"ascii", 1, int(Charset::Ascii)},
    {"", 0, 0},
};

const char* charset_name(Charset c) {
    switch (c) {
    case Charset::Utf8: return "utf-8";
    case Charset::Latin1: return "latin-1";
    case Charset::Ascii: return "ascii";
    case Charset::Cp437: break;
    }
    return "cp437";
}

Charset default_charset(Emul which, bool terminal_utf8) {
    if (!terminal_utf8) return Charset::Cp437;
    switch (which) {
    case Emul::Tty: case Emul::Native: case Emul::Vt100: case Emul::Vt52: return Charset::Utf8;
    default: return Charset::Cp437;
    }
}

void Emulator::set_charset(Charset c) {
    charset_ = c;
    utf8_.reset();
}

int Emulator::emset_charset(const char* word) {
    if (!word || !*word) return -9;
    const int c = match_word(kCharsetNames, word);
    if (c < 0) return c;
    set_charset(static_cast<Charset>(c));
    host_.setting_changed();
    return 0;
}

int Emulator::encode_key(char32_t ch, char out[4]) const {
    if (ch < 0x80) {
        out[0] = static_cast<char>(ch);
        return 1;
    }
    switch (charset_) {
    case Charset::Utf8: {
        std::string s;
        append_utf8(s, ch);
        std::copy(s.begin(), s.end(), out);
        return static_cast<int>(s.size());
    }
    case Charset::Latin1:
        if (ch < 0xA0 || ch > 0xFF) return 0;
        out[0] = static_cast<char>(ch);
        return 1;
    case Charset::Cp437:
        for (int b = 0x80; b < 0x100; ++b) {
            if (cp437_unicode(static_cast<uint8_t>(b)) == ch) {
                out[0] = static_cast<char>(b);
                return 1;
            }
        }
        return 0;
    case Charset::Ascii: break;
    }
    return 0;
}

int Emulator::typed_byte(uint8_t b, char out[4]) {
    Utf8Char c[2];
    const int n = typed_.feed(b, c);
    if (n == 0) return -1;
    // Of a broken sequence and the byte after it, the last whole character counts.
    const Utf8Char& last = c[n - 1];
    if (last.ch == kReplacementChar) return 0;
    return encode_key(last.ch, out);
}

bool Emulator::far_text(uint8_t b) {
    Utf8Char c[2];
    switch (charset_) {
    case Charset::Cp437: return false;
    case Charset::Utf8: {
        if (b < 0x80) {
            // A sequence cut short by a control or a plain character shows first.
            if (utf8_.pending() && utf8_.finish(c[0])) far_char(c[0]);
            return false;
        }
        const int n = utf8_.feed(b, c);
        for (int i = 0; i < n; ++i) far_char(c[i]);
        return true;
    }
    case Charset::Latin1:
        if (b < 0xA0) return false;  // C1 controls stay the emulation's
        far_char(Utf8Char{b, {b}, 1});
        return true;
    case Charset::Ascii:
        if (b < 0x80) return false;
        far_char(Utf8Char{kReplacementChar, {b}, 1});
        return true;
    }
    return false;
}

void Emulator::capture_text(const uint8_t* raw, std::size_t n) {
    if (direct_ || !host_.capture_open()) return;
    if (getmode_ == GM_TEXT) {
        if (capture_count_ >= m_.width) {
            host_.capture_write("\r\n", 2);
            capture_count_ = 0;
        }
        ++capture_count_;
    } else if (getmode_ != GM_ALL) {
        return;
    }
    host_.capture_write(reinterpret_cast<const char*>(raw), n);
}

// A combining mark joins the character before the cursor (the one under it while a wrap
// is pending), in the model as on the screen.
void Emulator::far_mark(const Utf8Char& c) {
    int col = m_.pending_wrap ? m_.col : m_.col - 1;
    if (col >= 1 && m_.at(m_.row, col).flags & CELL_WIDE_TAIL) --col;
    if (col >= 1) {
        Cell& cell = m_.at(m_.row, col);
        if (!cell.mark && c.ch <= 0xFFFF && !(cell.flags & (CELL_GRAPHIC | CELL_ALTCHAR))) {
            if (!(cell.flags & CELL_CHAR)) {
                cell.uc = cell.ch;
                cell.flags |= CELL_CHAR;
            }
            cell.mark = static_cast<char16_t>(c.ch);
        }
    }
    if (drawing()) host_.putchar_unicode(c.ch, c.raw, c.len);
    capture_text(c.raw, c.len);
}

// A decoded character in the model and on the screen. The screen-model receivers
// (ANSI, Wyse) keep the cells and wrap as their display slot does; the others leave the
// wrapping to the screen layer and only count columns.
void Emulator::far_char(const Utf8Char& c) {
    const int width = char_width(c.ch);
    if (width == 0) {
        far_mark(c);
        return;
    }
    if (receive_ != &Emulator::ansireceive && receive_ != &Emulator::wysereceive) {
        if (drawing()) host_.putchar_unicode(c.ch, c.raw, c.len);
        capture_text(c.raw, c.len);
        m_.col = std::min(m_.col + width, m_.width);
        return;
    }
    if (line_drawing_) end_line_drawing();
    if (m_.pending_wrap) {
        m_.pending_wrap = false;
        if (modes_[47]) {
            m_.col = 1;
            index();
            place();
        }
    }
    int w = m_.usable_width();
    if (width == 2 && m_.col >= w) {
        if (!modes_[47] || w < 2) return;  // nowhere to put both halves
        m_.col = 1;
        index();
        place();
    }
    // Half of a wide character overwritten: its other half goes too.
    if (m_.col > 1 && m_.at(m_.row, m_.col).flags & CELL_WIDE_TAIL) {
        Cell& head = m_.at(m_.row, m_.col - 1);
        if ((head.flags & CELL_CHAR) && char_width(head.uc) == 2) head = m_.blank;
    }
    const int last = m_.col + width - 1;
    if (last < kModelCols && m_.at(m_.row, last + 1).flags & CELL_WIDE_TAIL) m_.at(m_.row, last + 1) = m_.blank;
    m_.at(m_.row, m_.col) = Cell{'?', attr_, fg_, bg_, CELL_CHAR, 0, c.ch};
    if (width == 2) m_.at(m_.row, last) = Cell{' ', attr_, fg_, bg_, CELL_WIDE_TAIL};
    if (drawing()) host_.putchar_unicode(c.ch, c.raw, c.len);
    capture_text(c.raw, c.len);
    m_.col = last;
    if (display_ == &Emulator::wrapping_display) {
        if (m_.col >= w) {
            m_.col = w;
            m_.pending_wrap = modes_[47] != 0;
            place();
        } else {
            ++m_.col;
        }
    } else if (m_.col >= w) {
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

}  // namespace ost
