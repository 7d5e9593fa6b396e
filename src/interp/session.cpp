// The session record, the toggle and special-key syntaxes, and the line settings.
#include "interp/program.h"
#include "interp/session.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "comm/access.h"
#include "comm/port.h"
#include "interp/expr.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/settings.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

constexpr Keyword kToggleWords[] = {
    {"on", 2, 1}, {"off", 2, 0}, {"true", 1, 1}, {"false", 1, 0}, {"1", 1, 1}, {"0", 1, 0},
    {"", 0, 0},
};
constexpr Keyword kEscWord[] = {{"esc", 3, 27}, {"", 0, 0}};
}  // namespace



void session_from_settings(Ostterm& o, const settings_record& rec) {
    Session& s = o.session;
    s.break_key = rec.break_key;
    s.change_key = rec.change_key;
    s.copy_key = rec.copy_key;
    s.eof_key = rec.eof_key;
    s.meta_key = rec.meta_key;
    s.pause_key = rec.pause_key;
    s.put_key = rec.put_key;
    // A stored 0 keeps the session's default. Otherwise seconds become units of 100 us: 10 gives
    // 100000.
    if (rec.packet_timeout.get() != 0) s.packet_timeout = 10000L * rec.packet_timeout.get();
    o.rt.toggles.x1k = rec.x1k.get() != 0;
    o.rt.toggles.xcrc = rec.xcrc.get() != 0;
    std::memcpy(s.settings_version, rec.version, sizeof rec.version);
    // memcpy brings no terminator, so settings_version must be at least one byte longer than
    // rec.version.
    s.settings_version[sizeof rec.version] = '\0';
    s.link_baud = rec.link_baud.get();
    s.full_redraw = true;
}

void show_readable(Ostterm& o, int ch) { printmsg(0, "%s", readable(o, ch, false).c_str()); }

// Parses with a local cursor and stores only on success: an unknown word leaves the flag, the
// cursor and the status mark untouched.
int set_toggle(Ostterm& o, bool* flag, bool default_value) {
    Interp& in = o.interp;
    const char* p = skip_equals(skip_blanks(in.cmd_cursor));
    bool value = default_value;
    if (!is_end_of_statement(*p)) {
        const int v = match_keyword(kToggleWords, &p);
        if (v < 0) return E_INVALID;
        value = v != 0;
    }
    in.cmd_cursor = p;
    *flag = value;
    mark_status(o, ST_OPTIONS);
    return 0;
}

// Tries a number, "esc", Meta with digits, Meta with another character, then a single plain
// character. Because numbers come first, "5" means code 5, not the digit's own character. With no
// value it asks at the keyboard, which needs show_messages, and leaves the cursor where it was.
int special_key_value(Ostterm& o, const char** cursor, unsigned char* key) {
    const char* p = skip_blanks(*cursor);
    const int meta = o.session.meta_key;
    if (is_end_of_statement(*p)) {
        if (!o.interp.show_messages) return E_INVALID;
        printmsg(0, "Enter new character: ");
        const int k = getkey(1) & 0x7F;
        if (interruptpoll()) return E_INTERRUPT;
        // Enter keeps the old key and still returns 0, so the caller cannot tell this from a
        // change.
        if (k == 13) {
            printmsg(3, "Special key not changed!");
            return 0;
        }
        *key = static_cast<unsigned char>(k);
        printmsg(2, "%s", readable(o, k, false).c_str());
        return 0;
    }
    int value;
    if (*p >= '0' && *p <= '9') {
        value = 0;
        // Takes at most three digits: "0271" gives 27 and leaves "1" at the cursor.
        for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i) value = value * 10 + (*p++ - '0');
    } else if (match_keyword(kEscWord, &p) == 27) {
        value = 27;
    } else if (meta != 0 && static_cast<unsigned char>(*p) == meta && p[1] >= '0' && p[1] <= '9') {
        ++p;
        value = static_cast<int>(read_number(&p));
    } else if (meta != 0 && static_cast<unsigned char>(*p) == meta && !is_end_of_line(p[1])) {
        // The low five bits give the control character: with Meta '^', "^C" is 67 & 31 = 3, and
        // "^c" gives 3 as well.
        value = p[1] & 31;
        p += 2;
    } else {
        value = static_cast<unsigned char>(*p++);
    }
    *key = static_cast<unsigned char>(value & 0xFF);
    *cursor = p;
    return 0;
}

void recompute_rx_mask(Ostterm& o) {
    Session& s = o.session;
    // Derived from STRIP and the data bits, so it has to be recomputed when either changes. With
    // 127, a received 0xC1 becomes 0x41.
    s.rx_mask = (o.rt.toggles.strip || s.databits != 8) ? 127 : 255;
}

int apply_line_settings(Ostterm& o) {
    Port* p = o.link.port;
    if (p == nullptr) return E_NOTLINKED;
    Session& s = o.session;
    const int rc = setlineparams(p, s.baud, s.parity, s.databits, s.stopbits);
    // The four items are marked even when setlineparams failed; the failure reaches the caller
    // only through rc.
    mark_status(o, ST_SPEED);
    mark_status(o, ST_DATA);
    mark_status(o, ST_STOP);
    mark_status(o, ST_PARITY);
    return rc;
}

// The end of a session's view of the port.
bool port_is_open(Ostterm& o) { return o.link.port != nullptr; }

// At most 50 checks 10 ms apart: a line held by flow control must not keep QUIT waiting;
// the interrupt key throws the rest away.
void port_drain(Ostterm& o) {
    if (o.link.port != nullptr) o.link.drain_output_briefly();
}

void port_close(Ostterm& o) {
    Port* p = o.link.port;
    if (p == nullptr) return;
    // Detaches the link first, so that it no longer refers to the port when portclose runs. The
    // null test above makes a repeated call do nothing.
    o.link.set_link(nullptr);
    portclose(p);
    o.link.modem_selected = false;
    o.session.baud = 0;
}

}  // namespace ost
