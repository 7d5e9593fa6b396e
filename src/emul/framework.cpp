// The emulation table, EMULATE/GENERIC/EMSET, the shared slots (display, key
// translation, talk control, select, leave), the screen-control wrapper and printing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "emul/emulator.h"
#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

// Control bytes use caret notation, made by adding '@' (0x40): 0x17 becomes ^W and 0x0D becomes
// ^M. DEL is ^? and bytes above 0x7F show as two hex digits, such as <9B>. The longest form is
// four characters, so it fits the buffer with its terminator.
std::string EmulHost::readable(uint8_t ch) {
    char buf[8];
    if (ch < 0x20) std::snprintf(buf, sizeof buf, "^%c", ch + '@');
    else if (ch == 0x7F) std::snprintf(buf, sizeof buf, "^?");
    else if (ch > 0x7F) std::snprintf(buf, sizeof buf, "<%02X>", ch);
    else std::snprintf(buf, sizeof buf, "%c", ch);
    return buf;
}

namespace {

// Each descriptor carries one of these tables, and emset looks a word up only in the table of the
// current emulation. An option left out of a table is thus refused with -8 before the switch there
// is reached. This one, used by vt100, vt52 and bbs, is the only one with answerback.
constexpr Keyword kEmsetFull[] = {
    {"answerback", 1, int(EmsetSub::Answerback)}, {"getmode", 1, int(EmsetSub::Getmode)},
    {"help", 1, int(EmsetSub::Help)},         {"local", 1, int(EmsetSub::Local)},
    {"printkey", 1, int(EmsetSub::Printkey)}, {"reset", 1, int(EmsetSub::Reset)},
    {"width", 1, int(EmsetSub::Width)},       {"?", 1, int(EmsetSub::Query)},
    {"charset", 1, int(EmsetSub::Charset)},   {"", 0, 0},
};
constexpr Keyword kEmsetNoAnswerback[] = {
    {"getmode", 1, int(EmsetSub::Getmode)},   {"help", 1, int(EmsetSub::Help)},
    {"local", 1, int(EmsetSub::Local)},       {"printkey", 1, int(EmsetSub::Printkey)},
    {"reset", 1, int(EmsetSub::Reset)},       {"width", 1, int(EmsetSub::Width)},
    {"?", 1, int(EmsetSub::Query)},           {"charset", 1, int(EmsetSub::Charset)},
    {"", 0, 0},
};
constexpr Keyword kEmsetWyse[] = {
    {"getmode", 1, int(EmsetSub::Getmode)},   {"help", 1, int(EmsetSub::Help)},
    {"local", 1, int(EmsetSub::Local)},       {"printkey", 1, int(EmsetSub::Printkey)},
    {"reset", 1, int(EmsetSub::Reset)},       {"readback", 3, int(EmsetSub::Readback)},
    {"width", 1, int(EmsetSub::Width)},       {"?", 1, int(EmsetSub::Query)},
    {"charset", 1, int(EmsetSub::Charset)},   {"", 0, 0},
};
// Under tty, native and skimwire only these words are accepted, so getmode, local, printkey and
// width cannot be changed through emset while one of them is chosen.
constexpr Keyword kEmsetShort[] = {
    {"reset", 1, int(EmsetSub::Reset)}, {"?", 1, int(EmsetSub::Query)},
    {"charset", 1, int(EmsetSub::Charset)}, {"", 0, 0},
};

// The GM_ values are stored in getmode_ as they stand. The 8 for "?" is not a mode: emset_getmode
// must catch it and print the help before it assigns.
constexpr Keyword kGetmodes[] = {
    {"raw", 1, GM_RAW}, {"text", 1, GM_TEXT}, {"all", 1, GM_ALL},
    {"printer", 1, GM_PRINTER}, {"?", 1, 8}, {"", 0, 0},
};

// The words go by the size of the characters, not of the line: narrow gives 132 columns and wide
// gives 80.
constexpr Keyword kWidths[] = {
    {"narrow", 1, 132}, {"wide", 1, 80}, {"80", 2, 80}, {"132", 3, 132}, {"", 0, 0},
};

const char* getmode_name(int g) {
    if (g & GM_PRINTER) return "printer";  // the Wyse printer control adds the bit to any mode
    switch (g) {
    case GM_TEXT: return "text";
    case GM_ALL: return "all";
    case GM_PRINTER: return "printer";
    default: return "raw";
    }
}

}  // namespace

// The values are cast straight to Emul by emulate. Turning emulation "off" is itself a choice of
// emulation, Native, and runs through choose like the rest.
const Keyword kEmulationNames[] = {
    {"ostgen", 1, int(Emul::Ostgen)}, {"bbs", 1, int(Emul::Bbs)},
    {"skimwire", 1, int(Emul::Skimwire)}, {"off", 1, int(Emul::Native)},
    {"sco", 3, int(Emul::Sco)},       {"tty", 1, int(Emul::Tty)},
    {"vt100", 3, int(Emul::Vt100)},   {"vt52", 3, int(Emul::Vt52)},
    {"wyse60", 3, int(Emul::Wyse60)}, {"", 0, 0},
};

// The whole word has to be used up: match_keyword moves the cursor along, and anything left behind
// it turns a match into -8. Null and empty words also give -8, so callers that want -9 for a
// missing argument test for it before calling.
int match_word(const Keyword* table, const char* word) {
    if (!word || !*word) return -8;
    const char* cursor = word;
    int v = match_keyword(table, &cursor, "");
    return v >= 0 && *cursor == '\0' ? v : -8;
}

// Rows are picked by the numeric value of Emul, so they must stay in the order of that enum, and a
// new emulation needs its row at the matching place. The table is static, which lets desc_ keep a
// pointer to a row for as long as it likes.
const Descriptor& descriptor(Emul which) {
    using E = Emulator;
    // The member pointers are, in order, receive, display, key translation, talk, select and
    // leave, followed by the EMSET table. They are called through the object as
    // (this->*slot)(...).
    static const Descriptor table[] = {
        {"tty", "", 0, 0xFF, "", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::ttyreceive,
         &E::plain_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::restore_geometry, kEmsetShort, nullptr},
        {"native", "", 0, 0xFF, "", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::nativereceive,
         &E::plain_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::restore_geometry, kEmsetShort, nullptr},
        {"skimwire", "", 0, 0xFF, "", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::skimwirereceive,
         &E::plain_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::restore_geometry, kEmsetShort, nullptr},
        {"vt100", "", 0xB1, 0x7F, "an1", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::ansireceive,
         &E::wrapping_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::leave_nothing, kEmsetFull, nullptr},
        {"vt52", "", 0xA2, 0x7F, "an1", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::ansireceive,
         &E::wrapping_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::leave_nothing, kEmsetFull, nullptr},
        {"bbs", "", 0xB5, 0xFF, "an1", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::ansireceive,
         &E::wrapping_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::leave_nothing, kEmsetFull, nullptr},
        {"ostgen", "", 0, 0xFF, "am1", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::genericreceive,
         &E::plain_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::restore_geometry, kEmsetNoAnswerback, nullptr},
        {"wyse60", "60\r", 0xF8, 0xFF, "wy1", {{0, 24}, {80, 24}, {80, 1}}, 1, &E::wysereceive,
         &E::plain_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::restore_geometry, kEmsetWyse, nullptr},
        {"sco", "", 0x1F1, 0xFF, "an1", {{0, 25}, {80, 25}, {80, 1}}, 1, &E::ansireceive,
         &E::plain_display, &E::key_translation, &E::shared_talk, &E::shared_select,
         &E::restore_geometry, kEmsetNoAnswerback, &table[0]},
    };
    return table[static_cast<int>(which)];
}

// receive_ and display_ are read through desc_, so desc_ must be declared before them in the
// class: members are initialised in declaration order, not in the order of this list. The select
// step does not run here, so the screen is not asked for its size or colours until choose is
// called.
Emulator::Emulator(EmulHost& host)
    : host_(host), desc_(&descriptor(Emul::Tty)), receive_(desc_->receive),
      display_(desc_->display) {
    reset_tabs();
    // The terminator goes at index kLabelLine, so each label line needs room for kLabelLine + 1
    // bytes.
    for (auto& line : labels_) {
        std::memset(line, ' ', kLabelLine);
        line[kLabelLine] = '\0';
    }
}

// ---- choosing an emulation ----

int Emulator::emulate(const char* name) {
    // The leave step belongs to the outgoing emulation and is found through desc_, so it has to
    // come before choose, which replaces desc_.
    host_.setting_changed();
    (this->*desc_->leave)(desc_->flags);
    int which = match_word(kEmulationNames, name);
    if (which < 0) return which;
    choose(static_cast<Emul>(which));
    return 0;
}

// "on" is a shorthand for choosing ostgen. "off" is accepted but changes nothing: getting out of
// ostgen takes another emulate call.
int Emulator::generic(const char* word) {
    static constexpr Keyword kOnOff[] = {{"on", 2, 1}, {"off", 2, 0}, {"", 0, 0}};
    int v = match_word(kOnOff, word);
    if (v < 0) return v;
    return v ? emulate("ostgen") : 0;
}

void Emulator::choose(Emul which) {
    // Remembered for shared_talk, which calls output_mode(0) on entering talk mode and
    // output_mode(1) on leaving it for these four emulations.
    wrap_control_ = which == Emul::Tty || which == Emul::Native || which == Emul::Skimwire ||
                    which == Emul::Wyse60;
    // desc_ must be set before the select step below, because shared_select takes the screen
    // height from it and not from its argument.
    desc_ = &descriptor(which);
    // A new emulation starts its parser in ground, never inside another's sequence, and
    // scrolls: the Wyse no-scroll flag does not outlive the session that set it.
    state_ = PState::Ground;
    wyse_reset_parser();
    generic_reset();
    wy_scroll_ = true;
    // This replaces any answerback set through EMSET. Only wyse60 brings a text of its own, "60"
    // and a carriage return; the others end up with an empty one.
    set_answerback(desc_->answerback, std::strlen(desc_->answerback));
    // tty, native and skimwire name no key file, so choosing one of them leaves the present key
    // definitions in place.
    if (desc_->key_type[0]) {
        host_.clear_keys();
        host_.run_key_file(desc_->key_type);  // a missing key file is not an error
    }
    (this->*desc_->select)(desc_->flags);
    if (rt().toggles.terse) {
        host_.screenctl(-1, 0);
        m_.col = 1;
    }
    receive_ = desc_->receive;
    display_ = desc_->display;
    nparam_chars_ = 0;
    // A negative preferred_charset_ means no character set was asked for, and the default then
    // depends on the emulation and on whether the terminal is UTF-8. A set that was asked for is
    // not cleared here, so it holds across changes of emulation.
    set_charset(preferred_charset_ >= 0 ? static_cast<Charset>(preferred_charset_)
                                        : default_charset(which, terminal_utf8_));
}

// The length is passed in because the text need not end in a zero byte. Longer text is cut to
// kAnswerbackMax, and the terminator written at n means the buffer must hold one byte more than
// that.
void Emulator::set_answerback(const char* text, std::size_t n) {
    n = std::min<std::size_t>(n, kAnswerbackMax);
    std::memcpy(answerback_, text, n);
    answerback_[n] = '\0';
}

// Brings the model, colours and modes to a known start for the new emulation. The host's present
// geometry is saved first, since restore_geometry needs the column count when this emulation is
// left.
void Emulator::shared_select(uint32_t flags) {
    geometry_rows_ = host_.text_rows();
    geometry_cols_ = host_.text_columns();
    fg_ = static_cast<uint8_t>(host_.screenquery(6));
    bg_ = static_cast<uint8_t>(host_.screenquery(7));
    // The shown_ pair records what the console is using now. Making it equal to the current
    // colours keeps show_colours quiet until a cell really differs.
    shown_fg_ = fg_;
    shown_bg_ = bg_;
    getmode_ = GM_RAW;
    capture_count_ = 0;
    m_.blank = Cell{' ', 0, fg_, bg_, 0};
    m_.reset_rows();
    m_.height = desc_->height();
    // A scroll region must not reach below the last row, which it could if the emulation before
    // this one was taller.
    m_.bottom = std::min(m_.bottom, m_.height);
    eight_bit_ = false;
    if (flags & EF_WRAP) modes_[47] = 1;
    if (flags & EF_8BIT) {
        eight_bit_ = true;
        modes_[47] = 1;
    }
    // modes_[42] at zero is what key_translation reads as VT52 mode, where keys 252 to 254 get
    // their VT52 prefixes.
    if (flags & EF_VT52) {
        modes_[42] = 0;
        modes_[41] = 0;
    } else {
        modes_[42] = 1;
    }
    ansi_table_ = true;
    // Emulations without any of these flags, such as tty and ostgen whose flags are 0, keep what
    // is on the screen. For the others the cursor is set in the model first, to the bottom row and
    // column 1, and place then brings the console to it.
    if (flags & (EF_ANSI | EF_VT52 | EF_CLEAR)) {
        code(0);
        m_.move_to(m_.height, 1);
        mode_reset(flags);
        place();
    }
    // restore_geometry undoes this by sending 24 for the same flag, so the two must be changed
    // together.
    if (flags & EF_25ROWS) host_.screenctl(-5, 25);
}

// Goes by the columns saved in shared_select, not by the width in the model, which the session may
// have changed: a saved 132 sends 80, a saved 80 sends 81.
void Emulator::restore_geometry(uint32_t flags) {
    host_.screenctl(-1, geometry_cols_ > 80 ? 80 : 81);
    if (flags & EF_25ROWS) host_.screenctl(-5, 24);
}

// ---- talk-mode interface ----

void Emulator::receiveblock(const uint8_t* bytes, std::size_t n) {
    // Output is held back for the length of the block and goes out in the one flush at the end, so
    // each path through this method has to reach the last lines.
    host_.set_deferred_flush(true);
    // The capture, display and debug settings are tested once per block. While direct_ is set,
    // ctl, drawing and both capture methods skip those tests, which is why it must be false again
    // before anything outside the block draws.
    direct_ = !host_.capture_open() && host_.display_on() && !rt().toggles.control &&
              !rt().debug_on(Debug::Crt);
    if (receive_ == &Emulator::ansireceive) {
        // Runs of plain text go to the model and the screen as runs.
        std::size_t i = 0;
        while (i < n) {
            const uint8_t b = bytes[i];
            // The shortcut needs both bytes in this block. An ESC that is the last byte goes to
            // ansireceive instead, whose state carries over to the next block.
            if (b == 0x1B && direct_ && ansi_table_ && state_ == PState::Ground && i + 1 < n && bytes[i + 1] == '[') {
                // ESC [ begins a control sequence, as control and esc_ansi begin it.
                state_ = PState::Csi;
                nparam_chars_ = 0;
                raw_ = '[';
                i += 2;
                continue;
            }
            if (state_ == PState::Csi && direct_ && b >= 0x30 && b <= 0x3F) {
                // A control sequence's parameter bytes, collected as csi_byte collects them.
                do {
                    // Characters past kParamChars are dropped but still consumed, so an overlong
                    // parameter list cannot write past the buffer and the final byte of the
                    // sequence is still found.
                    if (nparam_chars_ < kParamChars) params_[nparam_chars_++] = static_cast<char>(bytes[i]);
                    raw_ = bytes[i++];
                } while (i < n && bytes[i] >= 0x30 && bytes[i] <= 0x3F);
                continue;
            }
            // A result of 0 means nothing could be taken as a run. The byte then goes through
            // ansireceive on its own, so the loop moves forward either way.
            std::size_t k = state_ == PState::Ground && b >= 0x20 && b < 0x7F ? ansi_text_run(bytes + i, n - i) : 0;
            if (k == 0) ansireceive(bytes[i++]);
            else i += k;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) (this->*receive_)(bytes[i]);
    }
    direct_ = false;
    host_.set_deferred_flush(false);
    host_.flush_output();
}

// A printkey_ of 0 turns the print key off. 252, 253 and 254 send only the lead-in of a sequence:
// with modes_[42] at zero these are ESC ?, ESC and ESC, otherwise ESC O, ESC O and ESC [. For 254
// the last becomes ESC O only when both keypad_app_ and modes_[41] are set.
int Emulator::key_translation(int key) {
    if (printkey_ && key == printkey_) {
        print_screen();
        return 0;
    }
    bool ansi = modes_[42] != 0;
    switch (key) {
    case 252: return host_.send_raw(ansi ? "\033O" : "\033?", 2);
    case 253: return ansi ? host_.send_raw("\033O", 2) : host_.send_raw("\033", 1);
    case 254:
        if (!ansi) return host_.send_raw("\033", 1);
        return host_.send_raw(keypad_app_ && modes_[41] ? "\033O" : "\033[", 2);
    default: return host_.send_key(key);
    }
}

// Kind 0 resets and redraws, 5 enters talk mode and 6 leaves it; other kinds are ignored. What 5
// switches on in the console, 6 switches back, so a change to one usually needs its counterpart in
// the other.
void Emulator::shared_talk(int kind) {
    switch (kind) {
    case 0:
        state_ = PState::Ground;
        wyse_reset_parser();
        generic_reset();
        // Line attributes are cleared before the redraw because they bear on how much of a row is
        // usable. The cursor is homed afterwards, as redraw_all moves the console's cursor about.
        m_.clear_line_attrs();
        code(0);
        redraw_all();
        m_.move_to(1, 1);
        place();
        break;
    case 5:
        gen_ended_ = false;  // an end signal ends one session, not every later one
        // Rows count from 1, so a region edge that is still 0 is lifted to the first row.
        m_.top = std::max(m_.top, 1);
        m_.bottom = std::max(m_.bottom, 1);
        if (wrap_control_) host_.output_mode(0);
        if (modes_[43]) host_.screenctl(-1, 80);
        // A printer transfer cut short by leaving talk mode is taken up again here: kind 6 sent
        // 83, and this sends 82. With getmode set to printer neither is sent, since printer_write
        // puts the data in the capture file.
        if (getmode_ != GM_PRINTER && state_ == PState::Printer) host_.screenctl(-1, 82);
        if (desc_->flags & EF_REDRAW) {
            redraw_all();
        } else {
            // Nothing is redrawn from the model: the session goes on where the console's
            // cursor is (below the command-mode output), not over what is on the screen.
            const int crow = host_.screenquery(2), ccol = host_.screenquery(3);
            // A query result of 0 or less gives no usable position, and the model's own cursor
            // then stands.
            if (crow > 0 && ccol > 0) {
                m_.row = crow;
                m_.col = std::min(ccol, int(m_.width > 0 ? m_.width : ccol));
            }
            int rows = host_.text_rows();
            m_.top = 1;
            // The region fits both the emulation and the console: 25 rows on a console with 24
            // give a bottom of 24.
            if (desc_->flags & EF_REGION) m_.bottom = std::min(desc_->height(), rows);
            m_.row = std::min(m_.row, m_.height);
            m_.erase(m_.row, m_.col, kModelCols);
            place();
            code(9);
        }
        break;
    case 6:
        // A generic session cut off inside a status-line text: the console leaves the
        // status line, or the command-mode output would go on in it.
        if (gen_state_ == 1 || gen_state_ == 2 || gen_state_ == 3 || gen_state_ == 5) {
            ctl(-1, 129);
            gen_state_ = 0;
        }
        if (wrap_control_) host_.output_mode(1);
        if (getmode_ != GM_PRINTER && state_ == PState::Printer) host_.screenctl(-1, 83);
        // The codes follow the model's width, so a session at 132 columns leaves the console at
        // 132.
        host_.screenctl(-1, m_.width > 80 ? 80 : 81);
        if (host_.colour_enabled()) host_.restore_default_colours();
        break;
    default: break;
    }
}

// ---- the screen-control wrapper and drawing ----

void Emulator::ctl(int row, int col) {
    // receiveblock has already found that there is no capture, no debugging and a visible display,
    // so nothing below could apply.
    if (direct_) {
        host_.screenctl(row, col);
        return;
    }
    bool crt = rt().debug_on(Debug::Crt);
    // With getmode "all" a control is written to the capture file as text, for example <-1,129>.
    // Under Crt debugging the same text is put on the screen in place of the control, which is
    // then not carried out. The short formats keep the token to 15 characters at most.
    if ((getmode_ == GM_ALL && host_.capture_open()) || crt) {
        char tok[32];
        int n = std::snprintf(tok, sizeof tok, "<%hd,%hd>", static_cast<short>(row),
                              static_cast<short>(col));
        if (getmode_ == GM_ALL && host_.capture_open()) host_.capture_write(tok, n);
        if (crt) {
            for (int i = 0; i < n; ++i) host_.putscreen(static_cast<uint8_t>(tok[i]));
            return;
        }
    }
    if (rt().toggles.control || !host_.display_on()) return;
    host_.screenctl(row, col);
}

// Says whether characters may reach the screen. Under Crt debugging they may not, though ctl still
// shows its tokens because it calls putscreen itself.
bool Emulator::drawing() const {
    if (direct_) return true;
    return host_.display_on() && !rt().toggles.control && !rt().debug_on(Debug::Crt);
}

void Emulator::put_cell(const Cell& cell) {
    if (cell.flags & CELL_GRAPHIC) {
        if (!line_drawing_) begin_line_drawing();
        // A graphic the terminal lacks is drawn as a blank, so the cells after it stay in their
        // columns.
        const bool known = host_.supportscode(cell.ch) != 0;
        code(known ? cell.ch : 30);
        if (!known && drawing()) host_.putscreen(' ');
        return;
    }
    // Line drawing has to end before ordinary text is sent, or the letters would come out as
    // graphics.
    if (line_drawing_) end_line_drawing();
    if (cell.flags & CELL_CHAR) {
        if (!drawing()) return;
        std::string bytes;
        append_utf8(bytes, cell.uc);
        host_.putchar_unicode(cell.uc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // A combining mark is kept apart from its base character and must follow it directly, as
        // Unicode order puts marks after the character they belong to.
        if (cell.mark) {
            bytes.clear();
            append_utf8(bytes, cell.mark);
            host_.putchar_unicode(cell.mark, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        return;
    }
    if (cell.flags & CELL_ALTCHAR) {
        code(178);
        if (drawing()) host_.putscreen(cell.ch);
        code(179);
        return;
    }
    if (drawing()) host_.putscreen(cell.ch);
}

// Sends only what differs between the two looks. Either of the two low bits counts as dim, so 0x01
// to 0x02 sends nothing, while 0x11 to 0x10 sends 109, 12 and 108: reverse off, dim off, reverse
// on again.
void Emulator::attr_transition(uint8_t from, uint8_t to) {
    bool dim_from = from & 0x03, dim_to = to & 0x03;
    bool reverse = from & 0x10;
    // The console dims the foreground it has at the moment, which under reverse video is
    // the background colour: reverse comes off around a change of dim, or the two drift
    // apart and plain text ends up dim.
    if (dim_from != dim_to) {
        if (reverse) {
            code(109);
            reverse = false;
        }
        code(dim_to ? 11 : 12);
    }
    if ((from ^ to) & 0x08) code(to & 0x08 ? 118 : 119);
    // This tests the local reverse, not the bit in from, so reverse that was taken off around the
    // dim change is put back here.
    if (reverse != bool(to & 0x10)) code(to & 0x10 ? 108 : 109);
    shown_attr_ = to;
}

// Comparing with the colours last shown saves a control for each cell, so code that changes the
// console's colours by another way must keep shown_fg_ and shown_bg_ in step.
void Emulator::show_colours(uint8_t fg, uint8_t bg) {
    if (fg != shown_fg_) ctl(-2, fg);
    if (bg != shown_bg_) ctl(-3, bg);
    shown_fg_ = fg;
    shown_bg_ = bg;
}

namespace {
// Only printable ASCII without flags or a mark qualifies, since such a cell needs no code around
// it and can be sent in a run.
bool plain_cell(const Cell& c) { return c.flags == 0 && c.mark == 0 && c.ch >= 0x20 && c.ch < 0x7F; }
}  // namespace

// Draws columns from to to of one model row, then gives the console back the session's current
// look. A row outside the screen or an empty range draws nothing.
void Emulator::redraw_row(int r, int from, int to) {
    if (r < 1 || r > m_.height) return;
    int w = std::min(m_.usable_width(r), to);
    if (from > w) return;
    ctl(r, from);
    const Cell* cells = &m_.at(r, 1);
    for (int c = from; c <= w;) {
        Cell cell = cells[c - 1];
        bool own = true;   // the cell is drawn as the model holds it
        // A wide character takes its two cells only when both are still its own.
        const bool wide = (cell.flags & CELL_CHAR) && char_width(cell.uc) == 2;
        if (cell.flags & CELL_WIDE_TAIL) {
            const Cell& head = m_.at(r, c - 1);
            // The tail is skipped only if its head was drawn just before. When the redraw starts
            // on the tail, or the head has been overwritten, a blank takes the cell.
            if (c > from && (head.flags & CELL_CHAR) && char_width(head.uc) == 2) {
                ++c;
                continue;
            }
            cell = Cell{' ', cell.attr, cell.fg, cell.bg, 0};
            // A wide character in the last usable column, or one whose second cell now holds
            // something else, would spill over its neighbour, so it is drawn as a blank.
            own = false;
        } else if (wide && (c == w || !(m_.at(r, c + 1).flags & CELL_WIDE_TAIL))) {
            cell = Cell{' ', cell.attr, cell.fg, cell.bg, 0};
            own = false;
        }
        if (cell.attr != shown_attr_) attr_transition(shown_attr_, cell.attr);
        show_colours(cell.fg, cell.bg);
        // A substituted blank must go through put_cell: the run below copies from the model's
        // cells and would miss the replacement.
        if (!own || !plain_cell(cell) || !drawing()) {
            put_cell(cell);
            ++c;
            continue;
        }
        // Plain characters of one look go to the screen as one run, as put_cell would
        // send them one by one.
        uint8_t text[kModelCols];
        int k = 0;
        // The first pass compares the cell with itself and succeeds, so a run holds at least one
        // character and c moves on.
        for (; c + k <= w; ++k) {
            const Cell& next = cells[c + k - 1];
            if (!plain_cell(next) || next.attr != cell.attr || next.fg != cell.fg || next.bg != cell.bg) break;
            text[k] = next.ch;
        }
        if (line_drawing_) end_line_drawing();
        host_.putscreen_run(text, static_cast<std::size_t>(k));
        c += k;
    }
    // Text that arrives next is drawn without a fresh setup, so line drawing, attributes and
    // colours are returned to what the session has active, not left as the last cell had them.
    if (line_drawing_ && !(active_ == CS_GRAPHICS || active_ == CS_ALTGRAPHICS)) end_line_drawing();
    if (shown_attr_ != attr_) attr_transition(shown_attr_, attr_);
    show_colours(fg_, bg_);
}

void Emulator::redraw_all() {
    for (int r = 1; r <= m_.height; ++r) redraw_row(r);
    place();
}

// ---- capture ----

void Emulator::capture_raw(uint8_t b) {
    if (direct_) return;
    if (!host_.capture_open()) return;
    // Under Crt debugging the file gets the readable form, so a carriage return is written as ^M.
    if (rt().debug_on(Debug::Crt)) {
        std::string name = host_.readable(b);
        host_.capture_write(name.data(), name.size());
    } else {
        host_.capture_write(reinterpret_cast<const char*>(&b), 1);
    }
}

// In text mode lines are folded at the model's width: at 80 columns the 81st character is preceded
// by CR LF and counts as the first of the new line. Mode "all" writes without folding, and raw and
// printer write nothing here.
void Emulator::capture_display(uint8_t ch) {
    if (direct_) return;
    if (!host_.capture_open()) return;
    if (getmode_ == GM_TEXT) {
        if (capture_count_ >= m_.width) {
            host_.capture_write("\r\n", 2);
            capture_count_ = 0;
        }
        ++capture_count_;
    } else if (getmode_ != GM_ALL) {
        return;
    }
    host_.capture_write(reinterpret_cast<const char*>(&ch), 1);
}

// Printer data is dropped without a word unless getmode is printer and a capture file is open.
void Emulator::printer_write(const char* s, std::size_t n) {
    if (getmode_ == GM_PRINTER && host_.capture_open()) host_.capture_write(s, n);
}

// ---- printing ----

void Emulator::print_line(int r) {
    char line[kModelCols + 3];
    int n = m_.row_text(r, line, kModelCols + 1);
    // Cells beyond the usable width do not print, and trailing blanks are trimmed, so an empty row
    // comes out as just CR LF. The extra bytes in the buffer leave room for that ending.
    n = std::min(n, m_.usable_width(r));
    while (n > 0 && line[n - 1] == ' ') --n;
    line[n++] = '\r';
    line[n++] = '\n';
    printer_write(line, n);
}

// Prints from the cursor's row downwards, not from the top: with the cursor on row 10 of 24, 15
// lines go out. modes_[59] ends the job at the bottom of the scroll region, and modes_[58] adds a
// form feed. Cursor and attribute are put back at the end.
void Emulator::print_screen() {
    int row = m_.row, col = m_.col;
    uint8_t attr = attr_;
    host_.screenctl(-1, 7);
    host_.discard_pending_keys();
    int last = modes_[59] ? m_.bottom : m_.height;
    for (int r = row; r <= last; ++r) print_line(r);
    if (modes_[58] && getmode_ == GM_PRINTER) printer_write("\f", 1);
    host_.screenctl(-1, 8);
    m_.row = row;
    m_.col = col;
    attr_ = attr;
}

void Emulator::print_cursor_line() {
    host_.screenctl(-1, 7);
    host_.discard_pending_keys();
    print_line(m_.row);
    host_.screenctl(-1, 8);
}

// ---- EMSET ----

int Emulator::emset(const char* sub, const char* arg, std::size_t arglen) {
    // Throughout the EMSET methods -8 stands for a word that is not known or cannot be honoured,
    // and -9 for a missing argument.
    int which = match_word(desc_->emset, sub);
    if (which < 0) return which;
    switch (static_cast<EmsetSub>(which)) {
    case EmsetSub::Answerback:
        if (!arg) return -9;
        set_answerback(arg, arglen);
        return 0;
    case EmsetSub::Getmode: return emset_getmode(arg);
    case EmsetSub::Help:
    case EmsetSub::Query: emset_help(); return 0;
    case EmsetSub::Local:
        if (!arg) return -9;
        local(reinterpret_cast<const uint8_t*>(arg), arglen);
        return 0;
    case EmsetSub::Printkey:
        if (!arg) return -9;
        // An empty argument switches the print key off; otherwise only the first byte counts. The
        // cast keeps a byte above 0x7F from turning into a negative key that would never match.
        set_printkey(arglen ? static_cast<uint8_t>(arg[0]) : 0);
        return 0;
    case EmsetSub::Reset: emset_reset(); return 0;
    case EmsetSub::Width: return emset_width(arg);
    case EmsetSub::Readback: return emset_readback(arg);
    case EmsetSub::Charset: return emset_charset(arg);
    }
    return -8;
}

int Emulator::emset_getmode(const char* word) {
    if (!word || !*word) return -9;
    int g = match_word(kGetmodes, word);
    if (g < 0) return g;
    if (g == 8) {
        printmsg(2, "raw      All data goes to disk. Default setting.");
        printmsg(2, "text     Only text character go to disk.");
        printmsg(2, "all      text and screen control sequences go to disk.");
        printmsg(2, "printer  Printer data is sent to terminal's aux port.");
        printmsg(2, "?        This help screen.");
        return 0;
    }
    // The count restarts with the mode, so text capture does not fold its first line early on a
    // count left from before.
    getmode_ = g;
    capture_count_ = 0;
    return 0;
}

int Emulator::emset_width(const char* word) {
    if (!word || !*word) return -9;
    int w = match_word(kWidths, word);
    if (w < 0) return w;
    // 132 columns are refused unless the terminal has code 80, the one shared_talk sends to switch
    // the console over.
    if (w == 132 && !host_.supportscode(80)) return -8;
    // Only the model changes here. The console follows when talk mode is entered, where
    // shared_talk tests modes_[43]. Tab stops are set up afresh for the new width.
    m_.width = w;
    modes_[43] = w == 132;
    m_.move_to(m_.row, m_.col);
    reset_tabs();
    return 0;
}

// Only the Wyse table holds the word readback, so this is reached through emset under wyse60
// alone.
int Emulator::emset_readback(const char* word) {
    static constexpr Keyword kOnOff[] = {{"on", 2, 1}, {"off", 2, 0}, {"", 0, 0}};
    if (!word || !*word) return -9;
    int v = match_word(kOnOff, word);
    if (v < 0) return v;
    readback_ = v != 0;
    return 0;
}

// The Answerback and Readback lines depend on the emulation. The Wyse test compares table
// addresses, which works because the descriptor points at that very array.
void Emulator::emset_help() {
    printmsg(2, "Emulator EMSET Options");
    if (desc_->flags & (EF_ANSI | EF_VT52))
        printmsg(2, "Answerback     (e.g. ANS \"965379^W\"");
    printmsg(2, "GetMode        All, Printer, Raw, Text to Get file");
    printmsg(2, "Help           See this help screen");
    printmsg(2, "Local\"\"        Send control sequence to terminal");
    printmsg(2, "Printkey \"key\" Defines TALK mode hot print key");
    if (desc_->emset == kEmsetWyse)
        printmsg(2, "Readback On|Off Let the host read screen text back");
    printmsg(2, "Reset          Reset terminal to power on settings");
    printmsg(2, "Charset        Far end's characters: UTF-8, CP437, Latin-1, ASCII");
}

void Emulator::emset_reset() {
    wy_scroll_ = true;
    generic_reset();
    full_reset(true);
}

// The bytes go through the ANSI parser whichever emulation is chosen, so escape sequences work
// under ostgen or wyse60 too. Input past kLocalMax is ignored. Under an ANSI emulation an
// unfinished sequence stays open for the bytes that follow.
void Emulator::local(const uint8_t* bytes, std::size_t n) {
    n = std::min<std::size_t>(n, kLocalMax);
    for (std::size_t i = 0; i < n; ++i) ansireceive(bytes[i]);
    // Under another emulation the ANSI parser is not left inside a sequence.
    if (desc_->receive != &Emulator::ansireceive) state_ = PState::Ground;
}

int Emulator::emset_show() {
    printmsg(2, "Emulation is %s", desc_->name);
    printmsg(2, "Getmode: %s", getmode_name(getmode_));
    printmsg(0, "Printkey is \"");
    printmsg(2, "%s\"", printkey_ ? host_.readable(static_cast<uint8_t>(printkey_)).c_str() : "");
    printmsg(2, "Width: %s", m_.width > 80 ? "132" : "80");
    printmsg(2, "Charset: %s", charset_name(charset_));
    if (desc_->emset == kEmsetWyse) printmsg(2, "Readback: %s", readback_ ? "on" : "off");
    if (desc_->flags & (EF_ANSI | EF_VT52)) {
        std::string text;
        // Control characters are made visible, so a stored byte 0x17 shows as ^W.
        for (const char* p = answerback_; *p; ++p) text += host_.readable(static_cast<uint8_t>(*p));
        printmsg(0, "Answerback \"");
        printmsg(2, "%s\"", text.c_str());
    }
    if (desc_->flags & EF_TABS) {
        printmsg(2, "Tab stops defined");
        // The ruler is printed ten columns at a time, with every second group dim to make counting
        // easier: columns 1 to 10 normal, 11 to 20 dim. The last group stops at the width, so at
        // 132 columns it is just "12".
        for (int c = 1; c <= m_.width; c += 10) {
            char digits[11];
            int n = 0;
            for (int k = c; k < c + 10 && k <= m_.width; ++k) digits[n++] = char('0' + k % 10);
            digits[n] = '\0';
            bool dim = (c / 10) % 2 == 1;
            if (dim) host_.screenctl(-1, 11);
            printmsg(0, "%s", digits);
            if (dim) host_.screenctl(-1, 12);
        }
        printmsg(2, "%s", "");
        char marks[kModelCols + 1];
        // tabs_ counts columns from 1 and marks from 0, hence the shift that puts each t under its
        // column in the ruler. The width must not exceed kModelCols, or the buffer is too short.
        for (int c = 1; c <= m_.width; ++c) marks[c - 1] = tabs_[c] ? 't' : ' ';
        marks[m_.width] = '\0';
        printmsg(2, "%s", marks);
    }
    return 0;
}

}  // namespace ost
