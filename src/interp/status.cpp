// The status panel on the top of the command-mode screen: a frame with labels (item 0)
// and 30 value items, each drawn at a fixed place and width when marked.
#include <cstdio>
#include <cstring>
#include <string>

#include "interp/program.h"
#include "comm/access.h"
#include "comm/port.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/session.h"
#include "platform/sysinfo.h"
#include "runtime/errors.h"
#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

namespace {

// Item 0: the frame and the labels, as one screen string.
constexpr char kFrame[] =
    "\xA0-1!23"
    "\xA4" "1!1!11!79"
    "\xA2" "2!40!6"
    "\xA1" "8!2!77"
    "\xA0-1!24"
    "\xA0" "1!4\xA5Quandrel Ostrale\xA7"
    "\xA0" "2!2LINKed to"
    "\xA0" "2!35baud"
    "\xA0" "3!4data"
    "\xA0" "3!12stop"
    "\xA0" "3!20parity"
    "\xA0" "3!33duplex"
    "\xA0" "4!2Modem             online time"
    "\xA0" "6!2Emulating"
    "\xA0" "6!20Flow"
    "\xA0" "7!2Get"
    "\xA0" "8!3\xA5options\xA7"
    "\xA0" "2!42Change"
    "\xA0" "2!53Put"
    "\xA0" "2!61Copy"
    "\xA0" "2!70Meta"
    "\xA0" "3!42Break"
    "\xA0" "3!53EOF"
    "\xA0" "3!61Fkey"
    "\xA0" "4!42Idle"
    "\xA0" "4!61Send Delay"
    "\xA0" "5!42Retry-Timeout"
    "\xA0" "5!61Key translation"
    "\xA0" "6!42Dialed"
    "\xA0" "7!42Send"
    "\xA0" "12!1>";

// Screen positions count from 1, so row 0 and column 0 only stand beside width 0. The width serves
// twice: shorter text is padded to it and longer text is cut to it.
struct Place {
    int row, col, width;
};

// Where each item writes its value; width 0 for items that draw nothing.
constexpr Place kPlaces[kStatusItems] = {
    {0, 0, 0},    {2, 12, 16}, {2, 28, 6},  {3, 2, 1},   {3, 10, 1},  {3, 18, 1},
    {3, 28, 4},   {4, 8, 10},  {4, 32, 9},  {5, 2, 30},  {0, 0, 0},   {7, 6, 33},
    {5, 32, 7},   {2, 49, 4},  {2, 57, 4},  {2, 66, 4},  {2, 75, 4},  {0, 0, 0},
    {3, 57, 4},   {3, 66, 6},  {0, 0, 0},   {3, 49, 4},  {4, 46, 3},  {4, 73, 4},
    {5, 56, 3},   {7, 47, 31}, {9, 2, 77},  {6, 12, 8},  {6, 25, 14}, {6, 49, 27},
    {5, 77, 1},
};

// The panel shows only the first letter of this word, so the words need distinct initials: n, o,
// e, m, s, or "?" for a code outside the list, such as 2.
const char* parity_word(int parity) {
    switch (parity) {
        case 0: return "none";
        case 1: return "odd";
        case 3: return "even";
        case 5: return "mark";
        case 7: return "space";
        default: return "?";
    }
}

// The whole value is compared, not its bits, so a combination such as 3 gives "?".
const char* input_flow_word(int v) {
    switch (v) {
        case 0: return "off";
        case 1: return "dtr";
        case 2: return "rts";
        case 4: return "xon";
        default: return "?";
    }
}

// Matched as a whole value like the input side, but with its own codes: xon is 4 there and 8 here.
// A sum such as 48 gives "?".
const char* output_flow_word(int v) {
    switch (v) {
        case 0: return "off";
        case 16: return "cts";
        case 32: return "dsr";
        case 8: return "xon";
        default: return "?";
    }
}

// Key 0 stands for no key and gives empty text, which put_field turns into blanks over the old
// value.
std::string key_text(Ostterm& o, unsigned char key) { return key == 0 ? std::string() : readable(o, key, false); }

// Row 9 and row 10 of the options item.
void options_rows(Ostterm& o, std::string& row9, std::string& row10) {
    // Words are appended, so both callers pass in empty strings.
    const Toggles& t = o.rt.toggles;
    if (o.interp.abort_mode != 0) row9 += "abort ";
    if (t.alarm) row9 += "alarm ";
    if (t.carrier) row9 += "carrier ";
    if (t.control) row9 += "control ";
    // Words inside the parentheses carry a leading space instead of a trailing one. With Crt and
    // Port set the group reads "(debug crt port) ", and with none of the listed flags it is
    // "(debug) ".
    if (o.rt.debug != 0) {
        row9 += "(debug";
        static constexpr struct {
            Debug flag;
            const char* word;
        } kShown[] = {
            {Debug::Crt, " crt"},       {Debug::Input, " in"},       {Debug::Output, " out"},
            {Debug::Port, " port"},     {Debug::Protocol, " protocol"}, {Debug::Script, " script"},
            {Debug::Setuid, " setuid"}, {Debug::Uart, " UART"},
        };
        for (const auto& s : kShown) {
            if (o.rt.debug_on(s.flag)) row9 += s.word;
        }
        row9 += ") ";
    }
    // The character set closes the row and is added whatever the toggles are, so row 9 is never
    // empty.
    if (t.fold) row9 += "fold ";
    row9 += "charset ";
    row9 += charset_name(o.emulator().charset());
    const struct {
        bool on;
        const char* word;
    } kRow10[] = {
        {t.guard, "guard "},     {t.hexget, "hexget "}, {t.image, "image "},
        {t.lower, "lower "},     {t.nocompress, "nocompress "}, {t.noerase, "noerase "},
        {t.rename, "rename "},   {t.stall, "stall "},   {t.strip, "strip "},
        {t.x1k, "x1k "},         {t.xcrc, "xcrc "},     {t.xnet, "xnet "},
        {t.zauto, "zauto "},
    };
    for (const auto& r : kRow10) {
        if (r.on) row10 += r.word;
    }
}

// Padding to the full width wipes what a longer earlier value left behind. With width 4, "ab" is
// written as "ab" and two spaces, and "abcdef" as "abcd". The buffer holds 127 characters, so a
// width in kPlaces must not exceed that; the widest now is 77.
void put_field(int row, int col, int width, const std::string& text) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%-*.*s", width, width, text.c_str());
    screenctl(row, col);
    putsscreen(buf);
}

// The item indexes kPlaces unchecked, so it must lie between 0 and kStatusItems - 1, as the loop
// in draw_items ensures.
void draw_item(Ostterm& o, int item) {
    if (item == ST_FRAME) {
        drawscreen(kFrame);
        return;
    }
    const Place& at = kPlaces[item];
    if (at.width == 0) return;
    // The options fill two rows but have one entry in kPlaces, so they are built and drawn here
    // rather than through status_item_text, which joins both rows into one string.
    if (item == ST_OPTIONS) {
        std::string row9, row10;
        options_rows(o, row9, row10);
        put_field(9, 2, at.width, row9);
        put_field(10, 2, at.width, row10);
        return;
    }
    char text[128];
    status_item_text(o, item, text, sizeof text);
    put_field(at.row, at.col, at.width, text);
}

void draw_items(Ostterm& o, uint32_t which) {
    // Drawing moves the cursor, so its row and column are read first and put back after the last
    // item.
    const int row = screenquery(2), col = screenquery(3);
    // Ascending order matters: the frame is bit 0 and must be drawn before the values that lie
    // inside it.
    for (int i = 0; i < kStatusItems; ++i) {
        if (which & (1u << i)) draw_item(o, i);
    }
    if (row > 0 && col > 0) screenctl(row, col);
    screen_flush();
}

bool panel_allowed(Ostterm& o) { return o.interp.show_messages && !o.rt.toggles.terse; }

}  // namespace

// Builds the value as text without touching the screen. An item with no value here, such as the
// frame, gives an empty string, and the result is cut to fit size.
void status_item_text(Ostterm& o, int item, char* out, std::size_t size) {
    const Session& s = o.session;
    std::string t;
    char num[64];
    switch (item) {
        case ST_PORT:
            if (o.link.port != nullptr) t = portname(o.link.port);
            break;
        case ST_SPEED: std::snprintf(num, sizeof num, "%6ld", static_cast<long>(s.baud)); t = num; break;
        case ST_DATA: std::snprintf(num, sizeof num, "%1d", s.databits); t = num; break;
        case ST_STOP: std::snprintf(num, sizeof num, "%1d", s.stopbits); t = num; break;
        case ST_PARITY: t = std::string(1, parity_word(s.parity)[0]); break;
        case ST_DUPLEX:
            // Four characters are kept, so "special" is shown as "spec".
            t = std::string(s.duplex == 0 ? "full" : s.duplex == 1 ? "half" : "special").substr(0, 4);
            break;
        case ST_MODEM: t = modem_name(o); break;
        case ST_ONLINE: {
            const long secs = call_seconds(o);
            // Without a call time, or while err0 is E_REPORTED, the text stays empty and the field
            // is blanked. Otherwise 3725 seconds become 01:02:05.
            if (secs >= 0 && o.interp.err0 != E_REPORTED) {
                std::snprintf(num, sizeof num, "%02ld:%02ld:%02ld", secs / 3600, secs / 60 % 60,
                              secs % 60);
                t = num;
            }
            break;
        }
        case ST_DIRECTORY: t = platform::current_directory(); break;
        case ST_GETFILE: t = get_file_name(o); break;
        case ST_CLOCK: {
            const platform::ClockTime c = platform::local_clock();
            // Hours 0 and 12 both show as 12, and 13 shows as 1, so five past midnight reads
            // "12:05AM".
            const int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
            std::snprintf(num, sizeof num, "%2d:%02d%s", h12, c.minute, c.hour < 12 ? "AM" : "PM");
            t = num;
            break;
        }
        case ST_CHANGE: t = key_text(o, s.change_key); break;
        case ST_PUT: t = key_text(o, s.put_key); break;
        case ST_COPY: t = key_text(o, s.copy_key); break;
        case ST_META: t = key_text(o, s.meta_key); break;
        case ST_EOF: t = key_text(o, s.eof_key); break;
        case ST_BREAK: t = key_text(o, s.break_key); break;
        // The space after "local" makes both words six characters long.
        case ST_FKEY: t = s.fkey ? "remote" : "local "; break;
        case ST_IDLE: std::snprintf(num, sizeof num, "%3u", s.idle_secs); t = num; break;
        case ST_DELAY:
            // The division drops the remainder: a send_delay of 25 shows as 2.
            std::snprintf(num, sizeof num, "%4lu", static_cast<unsigned long>(o.link.send_delay / 10));
            t = num;
            break;
        case ST_TIMEOUT:
            std::snprintf(num, sizeof num, "%3lu", static_cast<unsigned long>(s.packet_timeout / 10000));
            t = num;
            break;
        case ST_SENDFILE: t = send_file_name(o); break;
        case ST_OPTIONS: {
            std::string row9, row10;
            options_rows(o, row9, row10);
            // The bar separates the two rows for callers that want the options as one string.
            t = row9 + "|" + row10;
            break;
        }
        case ST_EMULATION: t = emulation_name(o); break;
        case ST_FLOW:
            t = std::string("in ") + input_flow_word(s.in_flow) + " out " + output_flow_word(s.out_flow);
            break;
        case ST_DIALED: t = dialed_number(o); break;
        case ST_KEYS: t = key_translations_defined(o) ? "Y" : "N"; break;
        default: break;
    }
    std::snprintf(out, size, "%s", t.c_str());
}

// Only records that the item changed; it is drawn by the next refresh_status or show_status that
// finds the panel allowed. The range check also keeps the shift within the mask, and other item
// numbers are ignored.
void mark_status(Ostterm& o, int item) {
    if (item >= 0 && item < kStatusItems) o.session.marks |= 1u << item;
}

// The request stays pending until the panel is next drawn or drop_full_redraw cancels it.
void request_full_redraw(Ostterm& o) { o.session.full_redraw = true; }

// Suppresses a single refresh_status call; show_status takes no notice of it.
void hold_display(Ostterm& o) { o.session.display_hold = true; }

void refresh_status(Ostterm& o) {
    Session& s = o.session;
    // The hold is used up here, before the marks are looked at, so marks and a pending full redraw
    // survive for the following call.
    if (s.display_hold) {
        s.display_hold = false;
        return;
    }
    // Returning before anything is cleared keeps the marks while the panel is hidden, so the
    // values are brought up to date once it is shown again.
    if (!panel_allowed(o)) return;
    const platform::ClockTime c = platform::local_clock();
    // The clock is marked only when the second differs from the last one seen, so repeated calls
    // within one second do not redraw it.
    if (c.second != s.clock_second) {
        s.clock_second = c.second;
        s.marks |= 1u << ST_CLOCK;
    }
    uint32_t which = s.marks;
    // One bit for each item: 31 items give 0x7FFFFFFF.
    if (s.full_redraw) which = (1u << kStatusItems) - 1;
    if (which == 0) return;
    // This must come before draw_items, which saves the cursor position it finds and returns to
    // it. The position set here is therefore where later output starts.
    if (s.full_redraw) {
        screenctl(SC_CODE, SC_CLEAR);
        // What follows (a go file's output, the prompt) goes below the panel, not over it.
        screenctl(kPromptRow + 1, 1);
    }
    // The requests are cleared before drawing, and draw_items works from the copy in which, so a
    // mark set meanwhile is kept for the next refresh.
    s.full_redraw = false;
    s.marks = 0;
    draw_items(o, which);
}

// Draws at once, without the hold or the clock check of refresh_status. With all the screen is
// cleared and every item drawn, otherwise just the marked ones; either way a pending full redraw
// is dropped.
void show_status(Ostterm& o, bool all) {
    Session& s = o.session;
    if (!panel_allowed(o)) return;
    uint32_t which = all ? (1u << kStatusItems) - 1 : s.marks;
    if (all) screenctl(SC_CODE, SC_CLEAR);
    s.full_redraw = false;
    s.marks = 0;
    draw_items(o, which);
}

// False means the panel is off and the cursor was not moved, so the prompt belongs wherever the
// output stands.
bool place_prompt(Ostterm& o) {
    if (o.rt.toggles.terse || !o.interp.show_messages) return false;
    screenctl(kPromptRow, 1);
    screenctl(SC_CODE, SC_EOL);
    return true;
}

// Erasing starts on the row below the prompt, but output starts one row further down, which leaves
// a blank row between them. With the panel off the output simply continues.
void begin_command_output(Ostterm& o) {
    if (o.rt.toggles.terse || !o.interp.show_messages) return;
    screenctl(kPromptRow + 1, 1);
    screenctl(SC_CODE, SC_EOS);
    screenctl(kPromptRow + 2, 1);
}

}  // namespace ost
