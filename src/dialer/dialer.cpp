// The select screen of the dialer.
#include "dialer/dialer.h"

#include <cstdio>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Line-drawing codes of screenctl.
constexpr int kTeeDown = 42;
constexpr int kTeeUp = 45;

// Key codes of the key table.
constexpr int kCtrlE = 5, kCtrlH = 8, kCtrlJ = 10, kCtrlK = 11, kCtrlL = 12, kReturn = 13,
              kCtrlN = 14, kCtrlP = 16, kCtrlR = 18, kCtrlT = 20, kCtrlX = 24, kCtrlCaret = 30;

const char* const kPrompt = "Cursor keys to select, RETURN to call, H)elp, Q)uit, S)earch";

const char* const kHelp[] = {
    "To call any of the sites or script files displayed on the Select Screen,",
    "simply place the cursor on the desired listing using the cursor, page up,",
    "page down, home keys, then press return. The dialer will",
    "dial the modem and enter talk mode or execute the named script for you.",
    "",
    "You may search for a matching entry by pressing the S key.",
    "You will be prompted to enter a search string at the bottom of the",
    "screen. Enter it and press return, and the dialer will display the first",
    "matching entry. To search for additional matches, press control-X.",
    "To start a new search from you current location, enter N instead of S.",
    "",
    "To quit the dialer and return to OSTRALE, press Q.",
    "",
    "Press a key to return to the Select Screen.",
};

// The entry's name as a C string.
void name_of(const DialerEntry& e, char (&out)[kDialerNameLen + 1]) {
    std::memcpy(out, e.name, kDialerNameLen);
    out[kDialerNameLen] = '\0';
}

}  // namespace

DialerGeometry DialerGeometry::of(int columns, int rows) {
    DialerGeometry g;
    g.columns = columns;
    g.rows = rows;
    // One column is kept for the box's right edge. With 24 rows, 5 go to the title, the detail
    // line, the box's top and bottom and the prompt, which leaves 19 lines, rows 4 to 22.
    g.cells = (columns - 1) / kDialerCellWidth;
    g.lines = rows - 5;
    if (g.cells < 1) g.cells = 1;  // a screen too small still gets one cell
    if (g.lines < 1) g.lines = 1;
    return g;
}

DialerScreen::DialerScreen(DialerTable& table, KeyFn key) : table_(table), key_fn_(std::move(key)) {}

// ---- drawing ------------------------------------------------------------------------------

void DialerScreen::draw_frame() {
    // Asked again at every frame, so a redraw after a change of screen size lays the page out
    // anew. The cells stay blank until draw_page fills them.
    geo_ = DialerGeometry::of(screenquery(0), screenquery(1));
    const int bottom = geo_.rows - 1;  // last row of the box
    screenctl(-1, SC_CLEAR);
    foreground_accent(2);
    drawbox(3, 1, geo_.rows - 3, kDialerCellWidth * geo_.cells + 1);
    screenctl(-1, SC_LINES_BEGIN);
    // Starts at 1 because the box already draws the outer edges; the loop adds the dividers
    // between neighbouring cells.
    for (int i = 1; i < geo_.cells; ++i) {
        const int col = kDialerCellWidth * i + 1;
        screenctl(3, col);
        screenctl(-1, kTeeDown);
        for (int r = 4; r < bottom; ++r) {
            screenctl(r, col);
            screenctl(-1, SC_VLINE);
        }
        if (bottom > 3) {
            screenctl(bottom, col);
            screenctl(-1, kTeeUp);
        }
    }
    screenctl(-1, SC_LINES_END);
    foreground_default();
    screenctl(1, 32);
    printmsg(0, "Ostrale Dialer");
    notice_shown_ = false;
    draw_prompt();
}

// Writes from column 1, so notice_shown_ tells the next draw_prompt to erase from there as well;
// otherwise it would start at column 9 and leave the first 8 characters standing.
void DialerScreen::notice(const char* text) {
    screenctl(geo_.rows, 1);
    screenctl(-1, SC_EOL);
    printmsg(0, "%s", text);
    notice_shown_ = true;
}

void DialerScreen::draw_prompt() {
    screenctl(geo_.rows, notice_shown_ ? 1 : 9);
    screenctl(-1, SC_EOL);
    notice_shown_ = false;
    screenctl(geo_.rows, 9);
    printmsg(0, "%s", kPrompt);
}

void DialerScreen::draw_name(std::size_t index, bool highlighted) {
    // The comparison with top_ must come first: the indexes are unsigned, so index - top_ would
    // wrap below it. Entries off the page are passed over, which lets the loader report every
    // entry it reads.
    if (index < top_ || index - top_ >= static_cast<std::size_t>(geo_.page())) return;
    const int k = static_cast<int>(index - top_);
    screenctl(geo_.row_of(k), geo_.col_of(k));
    char name[kDialerNameLen + 1];
    name_of(table_[index], name);
    if (highlighted) screenctl(-1, SC_DIM_ON);
    printmsg(0, "%-25.25s", name);
    if (highlighted) screenctl(-1, SC_DIM_OFF);
}

void DialerScreen::draw_entry(std::size_t index) {
    if (index < table_.count()) draw_name(index, false);
}

void DialerScreen::draw_page() {
    const std::size_t page = static_cast<std::size_t>(geo_.page());
    // With 38 cells on the page and entry 50 current, the page starts at entry 31.
    if (current_ < top_ || current_ - top_ >= page)  // a page that shrank keeps the highlight
        top_ = current_ > page / 2 ? current_ - page / 2 : 0;
    for (int k = 0; k < geo_.page(); ++k) {
        const std::size_t index = top_ + static_cast<std::size_t>(k);
        if (index < table_.count()) {
            draw_name(index, false);
        } else {
            screenctl(geo_.row_of(k), geo_.col_of(k));
            printmsg(0, "%-25.25s", "");
        }
    }
    show_current();
}

void DialerScreen::place_cursor() {
    const int k = static_cast<int>(current_ - top_);
    screenctl(geo_.row_of(k), geo_.col_of(k));
}

void DialerScreen::show_current() {
    if (table_.count() == 0) return;
    draw_name(current_, true);
    const DialerEntry& e = table_[current_];
    screenctl(2, 4);
    screenctl(-1, SC_EOL);
    // command tells which part of body to show: a command text or the dialing fields.
    if (e.command) {
        printmsg(0, "Commands: %-65.65s", e.body.text);
    } else {
        printmsg(0, "Number: %-30.30s  Baud:%-5.5s  Settings: %-4.4s", e.body.dial.number,
                 e.body.dial.baud, e.body.dial.settings);
    }
    place_cursor();
}

void DialerScreen::redraw() {
    draw_frame();
    draw_page();
}

// ---- moving -------------------------------------------------------------------------------

void DialerScreen::move_to(std::size_t index) {
    if (index == current_) return;
    if (index >= top_ && index - top_ < static_cast<std::size_t>(geo_.page())) {
        // The old name is redrawn plain while current_ still points at it; show_current then
        // highlights the new one and updates the detail line.
        draw_name(current_, false);
        current_ = index;
        show_current();
    } else {
        recentre(index);
    }
}

void DialerScreen::recentre(std::size_t index) {
    const std::size_t half = static_cast<std::size_t>(geo_.page() / 2);
    current_ = index;
    top_ = index > half ? index - half : 0;
    draw_page();
}

void DialerScreen::right() {
    const std::size_t lines = static_cast<std::size_t>(geo_.lines);
    const std::size_t k = current_ - top_;
    const std::size_t line = k % lines, cell = k / lines;
    const std::size_t next = current_ + lines;
    if (cell + 1 < static_cast<std::size_t>(geo_.cells) && next < table_.count())
        move_to(next);
    else
        move_to(top_ + line);
}

void DialerScreen::left() {
    const std::size_t lines = static_cast<std::size_t>(geo_.lines);
    const std::size_t k = current_ - top_;
    const std::size_t line = k % lines, cell = k / lines;
    if (cell > 0) {
        move_to(current_ - lines);
        return;
    }
    // Wrap to the last cell of this line that holds an entry.
    for (std::size_t c = static_cast<std::size_t>(geo_.cells); c-- > 0;) {
        // At cell 0 this is the current entry itself, so the search cannot fail and at worst the
        // highlight stays put.
        const std::size_t index = top_ + c * lines + line;
        if (index < table_.count()) {
            move_to(index);
            return;
        }
    }
}

void DialerScreen::page_down() {
    const std::size_t page = static_cast<std::size_t>(geo_.page());
    // Needs a table with entries, as 0 - 1 would wrap; run returns early on an empty one.
    const std::size_t last = table_.count() - 1;
    if (top_ + page > last) {  // no further page: go to the last entry
        move_to(last);
        return;
    }
    top_ += page;
    // Keeps the place on the page unless that passes the end: with 100 entries and 38 per page,
    // entry 70 moves to 99, not 108.
    current_ = current_ + page > last ? last : current_ + page;
    draw_page();
}

void DialerScreen::page_up() {
    const std::size_t page = static_cast<std::size_t>(geo_.page());
    if (top_ == 0) {  // no earlier page: go to the first entry
        move_to(0);
        return;
    }
    // The offset survives even a short step: from top 10 and entry 15, with 38 per page, the top
    // becomes 0 and the entry 5.
    const std::size_t k = current_ - top_;
    top_ = top_ > page ? top_ - page : 0;
    current_ = top_ + k;
    draw_page();
}

// ---- help and search ----------------------------------------------------------------------

void DialerScreen::help() {
    screenctl(-1, SC_CLEAR);
    screenctl(2, 1);
    for (const char* line : kHelp) printmsg(2, "%s", line);
    key_fn_();
    // The help text wiped the screen, so frame and page are both drawn again.
    redraw();
}

void DialerScreen::ask_key(bool from_first) {
    screenctl(geo_.rows, 9);
    screenctl(-1, SC_EOL);
    printmsg(0, "Enter search key : ");
    char text[kDialerKeyLen + 1] = {};
    int len = 0;
    for (;;) {
        const int k = key_fn_();
        if (k == kReturn || k == '\n') break;
        if (k == KEY_INTERRUPT || k == KEY_ESC) {  // cancelled: the old key stays
            draw_prompt();
            show_current();
            return;
        }
        if ((k == kCtrlH || k == KEY_DELETE) && len > 0) {
            --len;
            backspace_erase(1);
        } else if (k >= 0x20 && k < 0x7F && len < kDialerKeyLen) {
            // Characters past kDialerKeyLen are dropped unechoed, so the screen and the text stay
            // alike and the last byte stays free for the end.
            text[len++] = static_cast<char>(k);
            printmsg(0, "%c", k);
        }
    }
    text[len] = '\0';
    // A finished entry replaces the old key even when it is empty, which makes search report no
    // match.
    std::memcpy(key_, text, sizeof key_);
    from_first_ = from_first;
    const std::size_t from = from_first_ ? 0 : current_ + 1;
    from_first_ = false;
    // Restored before the search, because a failed search writes its message on the same row.
    draw_prompt();
    search(from);
}

void DialerScreen::search(std::size_t from) {
    if (key_[0] != '\0') {
        // Runs to the end of the table without wrapping round; from may equal the count, which
        // simply finds nothing.
        for (std::size_t i = from; i < table_.count(); ++i) {
            char name[kDialerNameLen + 1];
            name_of(table_[i], name);
            if (find_text(name, key_, kDialerNameLen)) {
                recentre(i);
                return;
            }
        }
    }
    no_match();
}

void DialerScreen::no_match() {
    screenctl(geo_.rows, 9);
    screenctl(-1, SC_EOL);
    beep();
    printmsg(0, "%%No match - press a key to continue");
    // This key just dismisses the message and is not taken as a command.
    key_fn_();
    draw_prompt();
    place_cursor();
}

// ---- the key loop -------------------------------------------------------------------------

int DialerScreen::run() {
    current_ = top_ = 0;
    // Read once, so the table must keep its size while the loop runs. The page is drawn below but
    // not the frame, so draw_frame must have run before.
    const std::size_t n = table_.count();
    if (n == 0) return DIALER_QUIT;
    draw_page();
    for (;;) {
        place_cursor();
        int k = key_fn_();
        // A notice stays up until the first key, which still does its own work below.
        if (notice_shown_) {
            draw_prompt();
            place_cursor();
        }
        if (k == KEY_INTERRUPT) return E_INTERRUPT;
        // Folds letters to upper case, d (100) to D (68), so the cases below need one form each.
        if (k >= 'a' && k <= 'z') k -= 'a' - 'A';
        switch (k) {
            case KEY_DOWN: case kCtrlJ: case kCtrlN:
                if (current_ + 1 < n) move_to(current_ + 1);
                break;
            case KEY_UP: case kCtrlK: case kCtrlP:
                if (current_ > 0) move_to(current_ - 1);
                break;
            case KEY_RIGHT: case kCtrlL: case '>': right(); break;
            case KEY_LEFT: case kCtrlH: case '<': left(); break;
            case KEY_PGDN: case kCtrlT: page_down(); break;
            case KEY_PGUP: case kCtrlR: page_up(); break;
            case KEY_HOME: case kCtrlCaret:
                current_ = top_ = 0;
                draw_page();
                break;
            case KEY_END: case kCtrlE: {
                const std::size_t page = static_cast<std::size_t>(geo_.page());
                current_ = n - 1;
                // Puts the last entry in the last cell: with 100 entries and 38 per page the top
                // becomes 62.
                top_ = n > page ? n - page : 0;
                draw_page();
                break;
            }
            case kReturn: case 'D': return DIALER_SELECTED;
            case '?': case 'H': help(); break;
            case 'S': ask_key(true); break;
            case 'N': ask_key(false); break;
            // Starts one past the highlight, or the same match would be found again.
            case kCtrlX: search(current_ + 1); break;
            case 'Q': return DIALER_QUIT;
            default: break;
        }
    }
}

// ---- the directory file ---------------------------------------------------------------------

int dialer_load_directory(DialerTable& table, DialerScreen& screen) {
    char path[kLibPathMax + 1];
    if (lib_search(path, "dialer", "dat", 0) != 0) return S_NOTFOUND;
    std::FILE* f = nullptr;
    if (const int rc = open_file(&f, path, "rb", S_NOTFOUND, 0); rc != 0) return rc;
    long long size = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // A file that cannot be measured is passed on with size 0, and clearerr drops any error mark
    // the attempt left before the reading starts.
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) size = 0;
    std::clearerr(f);
    DialerLoadHooks hooks;
    // The hooks borrow screen and draw while the file is being read, so the first page fills as
    // entries arrive.
    hooks.entry_read = [&](std::size_t index) { screen.draw_entry(index); };
    hooks.message = [&](const char* text) { screen.notice(text); };
    const int rc = dialer_load(f, path, size, table, hooks);
    // Closed before the result is tested, so both ways out release the file.
    std::fclose(f);
    if (rc != 0) return rc;
    return table.count() == 0 ? S_NOTFOUND : 0;
}

// ---- the selection ------------------------------------------------------------------------

namespace {

std::string field(const char* text, int width) {
    // A field may use its full width without an end byte, so strnlen stops at the width.
    return std::string(text, strnlen(text, static_cast<std::size_t>(width)));
}

}  // namespace

DialerMacros dialer_macros(const DialerEntry& e) {
    const auto& d = e.body.dial;
    DialerMacros m;
    m.text[0] = field(d.number, kDialerNumberLen);
    m.text[1] = field(d.baud, kDialerBaudLen);
    m.text[2] = field(d.settings, kDialerSettingsLen);
    m.text[3] = field(d.commands, kDialerCommandsLen);
    // A command entry passes on its own text; a dialing entry gets the fixed line "goto more"
    // instead.
    m.text[4] = e.command ? field(e.body.text, kDialerTextLen) : std::string("goto more");
    m.text[5] = field(e.name, kDialerNameLen);
    return m;
}

}  // namespace ost
