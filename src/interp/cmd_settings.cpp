// Session settings: the option toggles, DEBUG, the port (LINK, UNLINK) and its line
// settings, flow control, delays, packet size, special keys, function keys and XY.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "interp/program.h"
#include "comm/access.h"
#include "comm/port.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

// BAUD accepts both ends of this range; 0 is handled before the range is tested.
constexpr unsigned long kMinBaud = 50, kMaxBaud = 230400;
constexpr int kPortNameMax = 100;


// A decimal number with an optional sign at *p (after blanks); saturates far outside any
// limit a command checks. False when no digit follows.
bool scan_long(const char** p, long* value) {
    // Work goes on in a copy, and *p moves only once a number has been read, so a caller can still
    // use its position after a failure.
    const char* q = skip_blanks(*p);
    bool neg = false;
    // Either sign is stepped over, but only a minus sets neg. A sign with no digit directly after
    // it fails on the next line.
    if (*q == '-' || *q == '+') neg = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    long v = 0;
    while (*q >= '0' && *q <= '9') {
        if (v < 100000000000L) v = v * 10 + (*q - '0');
        ++q;
    }
    *value = neg ? -v : v;
    *p = q;
    return true;
}

// A number for a setting in lo..hi: the range message and -8 otherwise.
int ranged(Ostterm& o, long* value, long lo, long hi) {
    // The number is read from the interpreter's own cursor, not from a handler's argument, and
    // that cursor advances only when the value is in range.
    const char* p = o.interp.cmd_cursor;
    if (!scan_long(&p, value) || *value < lo || *value > hi) return range_error(lo, hi);
    o.interp.cmd_cursor = p;
    return 0;
}

int word(Ostterm& o, const Keyword* table) {
    const char* p = skip_blanks(o.interp.cmd_cursor);
    const int v = match_keyword(table, &p);
    // Compared with E_INVALID exactly, so a table may hold other negative values; the cursor stays
    // put when no keyword matches.
    if (v == E_INVALID) return E_INVALID;
    o.interp.cmd_cursor = p;
    return v;
}

int toggle(Ostterm& o, bool* flag) { return set_toggle(o, flag, true); }

// True from 1.4 upward. The part after the point is read as a whole number, not as a decimal
// fraction: "1.3" gives 3 and fails, "1.14" gives 14 and passes, and "2" passes on its first
// character alone.
bool version_has_link_baud(const char* v) {
    if (v[0] >= '2' && v[0] <= '9') return true;
    if (v[0] != '1' || v[1] != '.') return false;
    const char* p = v + 2;
    return read_unsigned(&p) > 3;
}

}  // namespace

// ---- toggles ----------------------------------------------------------------------------

int cmd_alarm(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.alarm); }
int cmd_bargraph(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.bargraph); }
int cmd_control(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.control); }
int cmd_fold(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.fold); }
int cmd_guard(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.guard); }
int cmd_hexget(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.hexget); }
int cmd_image(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.image); }
int cmd_lower(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.lower); }
int cmd_nocompress(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.nocompress); }
int cmd_noerase(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.noerase); }
int cmd_rename(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.rename); }
int cmd_stall(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.stall); }
int cmd_x1k(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.x1k); }
int cmd_xcrc(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.xcrc); }
int cmd_xnet(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.xnet); }
int cmd_zauto(Ostterm& o, Cursor&) { return toggle(o, &o.rt.toggles.zauto); }

int cmd_carrier(Ostterm& o, Cursor&) {
    const int rc = toggle(o, &o.rt.toggles.carrier);
    // Events are requested only for an open port with the toggle now on; a port opened later gets
    // the same request from cmd_link.
    if (rc == 0 && o.rt.toggles.carrier && o.link.port != nullptr) {
        carrierevents(o.link.port, 1);
    }
    return rc;
}

int cmd_strip(Ostterm& o, Cursor&) {
    const int rc = toggle(o, &o.rt.toggles.strip);
    // The receive mask is recomputed after the toggle call so that it sees the new strip setting.
    recompute_rx_mask(o);
    return rc;
}

int cmd_terse(Ostterm& o, Cursor&) {
    const int rc = toggle(o, &o.rt.toggles.terse);
    request_full_redraw(o);
    return rc;
}

int cmd_remfkey(Ostterm& o, Cursor&) {
    // The session keeps this as an int while the toggle code works on a bool, so the value goes
    // through a local and is stored back as 0 or 1.
    bool on = o.session.fkey != 0;
    const int rc = toggle(o, &on);
    o.session.fkey = on ? 1 : 0;
    mark_status(o, ST_FKEY);
    return rc;
}

int cmd_fkey(Ostterm& o, Cursor&) {
    static constexpr Keyword kWords[] = {{"local", 1, 0}, {"remote", 1, 1}, {"", 0, 0}};
    const int v = word(o, kWords);
    if (v < 0) return v;
    o.session.fkey = v;
    mark_status(o, ST_FKEY);
    return 0;
}

int cmd_debug(Ostterm& o, Cursor& cur) {
    static constexpr Keyword kWords[] = {
        {"crt", 1, 9},      {"input", 2, 1},   {"libsrch", 1, 6}, {"malloc", 1, 8},
        {"output", 1, 0},   {"nolock", 3, 11}, {"port", 2, 5},    {"protocol", 2, 4},
        {"setuid", 2, 7},   {"script", 2, 10}, {"tarvo", 2, 13},  {"threads", 1, 12},
        {"uart", 1, 2},     {"xcall", 1, 14},  {"", 0, 0},
    };
    static constexpr Keyword kOnOff[] = {
        {"on", 2, 1}, {"off", 2, 0}, {"true", 1, 1}, {"false", 1, 0}, {"1", 1, 1}, {"0", 1, 0},
        {"", 0, 0},
    };
    // Marked before parsing because a line may fail halfway, after some flags have already
    // changed.
    mark_status(o, ST_OPTIONS);
    const char* p = cur;
    // Each round handles one flag and its optional value. A flag without a value is turned on only
    // at the end of the statement; anything else after it must be an on/off word. So "port off
    // script" clears port and sets script, while "port script" is refused.
    for (;;) {
        p = skip_blanks(p);
        if (is_end_of_statement(*p)) break;
        const int flag = match_keyword(kWords, &p);
        if (flag < 0) return E_INVALID;
        p = skip_blanks(p);
        bool on = true;
        if (!is_end_of_statement(*p)) {
            p = skip_equals(p);
            const int v = match_keyword(kOnOff, &p);
            if (v < 0) return E_INVALID;
            on = v != 0;
        }
        o.rt.set_debug(static_cast<Debug>(flag), on);
        // The cursor follows each completed flag. On a later error the earlier flags stay applied
        // and the cursor stands after the last good one.
        cur = p;
    }
    cur = p;
    return 0;
}

// ---- the port ---------------------------------------------------------------------------

int cmd_link(Ostterm& o, Cursor& cur) {
    const char* p = skip_blanks(cur);
    if (is_end_of_statement(*p)) {
        // Lines of output below the prompt, kept in view: a pending full redraw goes first.
        if (o.session.full_redraw) refresh_status(o);
        // The display is held after any pending redraw, not before it, so the redraw cannot wipe
        // the list that follows.
        hold_display(o);
        listports(nullptr, o.rt.toggles.terse ? 0 : screen_rows() - 2);
        return 0;
    }
    char name[kPortNameMax + 1];
    int n = 0;
    // The name may contain blanks, since only the end of the statement or 100 characters stops it;
    // the array has one more byte for the null.
    while (!is_end_of_statement(p[n]) && n < kPortNameMax) {
        name[n] = p[n];
        ++n;
    }
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
    name[n] = '\0';
    cur = p + n;

    // The old port goes before the new one is opened, so a failed LINK leaves no port linked. The
    // unlink also zeroes the speeds and flow words, and so must come before the defaults below are
    // set.
    if (o.link.port != nullptr) cmd_unlink(o, cur);
    o.link.clear_output_stall();
    Session& s = o.session;
    s.databits = 8;
    s.parity = 0;
    s.stopbits = 1;
    // Settings versions that carry a link speed start each link at that speed; with others the
    // session's current speed is used, which is 0 after an unlink.
    if (version_has_link_baud(s.settings_version)) s.baud = s.link_baud;
    const int flags = o.rt.debug_on(Debug::Nolock) ? PO_NOLOCK : 0;
    Port* port = portopen(name, s.baud, s.parity, s.databits, s.stopbits, kTermRxSize,
                          kTermTxSize, flags);
    if (port == nullptr) return E_NOMEMORY;
    // A port object can be returned although the open failed, so its status is tested too. It is
    // closed here because it has not yet been handed to the link.
    const int rc = portstatus(port);
    if (rc != 0) {
        portclose(port);
        return rc;
    }
    o.link.set_link(port);
    // saved_baud is filled from the port only when it is 0, and a speed of 0 then takes that
    // value. If no speed was set and the port reports 9600, both become 9600.
    if (s.saved_baud == 0) s.saved_baud = portrate(port);
    if (s.baud == 0) s.baud = s.saved_baud;
    // The names cross over on purpose: the session's input side is the port's outflow and its
    // output side the port's inflow, as in cmd_flow.
    setoutflow(port, s.in_flow);
    setinflow(port, s.out_flow);
    if (o.rt.toggles.carrier) carrierevents(port, 1);
    recompute_rx_mask(o);
    for (int item : {ST_PORT, ST_SPEED, ST_DATA, ST_STOP, ST_PARITY, ST_FLOW}) mark_status(o, item);
    return 0;
}

int cmd_unlink(Ostterm& o, Cursor&) {
    // The pointer is taken before modem_unlink runs, while the port is still linked.
    Port* port = o.link.port;
    modem_unlink(o);
    if (port != nullptr) {
        o.link.drain_output_briefly();
        // The link is cleared before the close so that it never holds a pointer to a closed port;
        // the brief drain must come earlier still, while the link has its port.
        o.link.set_link(nullptr);
        portclose(port);
    }
    o.link.modem_selected = false;
    Session& s = o.session;
    // These resets happen even when no port was linked. The zero speeds matter to the next
    // cmd_link, which takes them as "use the port's own rate".
    s.baud = 0;
    s.saved_baud = 0;
    s.line_hung_up = false;
    s.in_flow = 0;
    s.out_flow = 0;
    for (int item : {ST_PORT, ST_MODEM, ST_FLOW, ST_SPEED, ST_DATA, ST_STOP}) mark_status(o, item);
    return 0;
}

int cmd_baud(Ostterm& o, Cursor& cur) {
    if (o.link.port == nullptr) return E_NOTLINKED;
    long v = 0;
    const char* p = cur;
    if (!scan_long(&p, &v)) return E_BAUD;
    cur = p;
    // Zero is accepted and changes nothing, neither the session nor the port.
    if (v == 0) return 0;
    // The limits are unsigned; the casts keep the comparison signed, so a negative number fails
    // the lower test as itself.
    if (v < static_cast<long>(kMinBaud) || v > static_cast<long>(kMaxBaud)) {
        return range_error(kMinBaud, kMaxBaud);
    }
    o.session.baud = static_cast<unsigned long>(v);
    return apply_line_settings(o);
}

int cmd_data(Ostterm& o, Cursor& cur) {
    long v = 0;
    const char* p = cur;
    if (!scan_long(&p, &v)) return E_INVALID;
    if (v < 5 || v > 8) return range_error(5, 8);
    cur = p;
    // The session is updated before the settings are applied, so the new value stays stored even
    // if apply_line_settings returns an error.
    o.session.databits = static_cast<int>(v);
    mark_status(o, ST_DATA);
    recompute_rx_mask(o);
    return apply_line_settings(o);
}

int cmd_stop(Ostterm& o, Cursor& cur) {
    long v = 0;
    const char* p = cur;
    if (!scan_long(&p, &v)) return E_INVALID;
    if (v < 1 || v > 2) return range_error(1, 2);
    cur = p;
    o.session.stopbits = static_cast<int>(v);
    mark_status(o, ST_STOP);
    return apply_line_settings(o);
}

int cmd_parity(Ostterm& o, Cursor&) {
    // These codes equal the letter positions in kParity of cmd_cparms; change the two together.
    static constexpr Keyword kWords[] = {{"none", 1, 0}, {"odd", 1, 1},   {"even", 1, 3},
                                         {"mark", 1, 5}, {"space", 1, 7}, {"", 0, 0}};
    const int v = word(o, kWords);
    if (v < 0) return v;
    o.session.parity = v;
    mark_status(o, ST_PARITY);
    return apply_line_settings(o);
}

int cmd_cparms(Ostterm& o, Cursor& cur) {
    const char* p = skip_blanks(cur);
    char f[4];
    int n = 0;
    while (n < 4 && !is_blank_or_end(p[n])) {
        f[n] = p[n];
        ++n;
    }
    // Fewer than four characters count as no argument: the default 8 data bits, 1 stop bit, no
    // parity, full duplex is used and the cursor does not move. "72EH" instead gives 7, 2, parity
    // 3 and duplex 1.
    if (n < 4) {
        std::memcpy(f, "81NF", 4);
    } else {
        cur = p + 4;
    }
    Session& s = o.session;
    if (f[0] >= '5' && f[0] <= '8') {
        s.databits = f[0] - '0';
    } else {
        // A bad digit shows the range message but does not stop the command: this setting keeps
        // its old value and the other three are still processed.
        range_error(5, 8);
    }
    if (f[1] == '1' || f[1] == '2') {
        s.stopbits = f[1] - '0';
    } else {
        range_error(1, 2);
    }
    const char up = static_cast<char>(f[2] >= 'a' && f[2] <= 'z' ? f[2] - 32 : f[2]);
    // The position of the letter is the parity code: N 0, O 1, E 3, M 5, S 7. The small n's are
    // fillers for the unused codes and cannot match, since the letter was made upper case. An
    // unknown letter leaves the parity alone.
    static constexpr char kParity[] = "NOnEnMnS";
    // strchr would find the terminating null as well and yield 8, so a null is kept out.
    if (up != '\0') {
        if (const char* at = std::strchr(kParity, up)) s.parity = static_cast<int>(at - kParity);
    }
    // Setting bit 32 turns an upper-case letter into lower case, so both match.
    switch (f[3] | 32) {
        case 'f': s.duplex = 0; break;
        case 'h': s.duplex = 1; break;
        case 's': s.duplex = -1; break;
        default: break;
    }
    mark_status(o, ST_DUPLEX);
    const int rc = apply_line_settings(o);
    recompute_rx_mask(o);
    mark_status(o, ST_DATA);
    mark_status(o, ST_STOP);
    mark_status(o, ST_PARITY);
    return rc;
}

int cmd_duplex(Ostterm& o, Cursor& cur) {
    static constexpr Keyword kWords[] = {
        {"full", 1, 0}, {"half", 1, 1}, {"special", 1, -1}, {"", 0, 0}};
    const char* p = skip_blanks(cur);
    const int v = match_keyword(kWords, &p);
    // Only E_INVALID means failure here: "special" is a valid word whose value is -1, so the usual
    // test for a negative result would reject it.
    if (v == E_INVALID) return E_INVALID;
    cur = p;
    o.session.duplex = v;
    mark_status(o, ST_DUPLEX);
    return 0;
}

int cmd_flow(Ostterm& o, Cursor& cur) {
    static constexpr Keyword kDirection[] = {
        {"input", 1, 1}, {"output", 1, 2}, {"rts", 1, 3}, {"", 0, 0}};
    static constexpr Keyword kInput[] = {
        {"rts", 3, 2}, {"dtr", 3, 1}, {"xon", 3, 4}, {"off", 1, 0}, {"", 0, 0}};
    static constexpr Keyword kOutput[] = {
        {"cts", 3, 16}, {"dsr", 3, 32}, {"xon", 3, 8}, {"off", 1, 0}, {"", 0, 0}};
    mark_status(o, ST_FLOW);
    Session& s = o.session;
    Port* port = o.link.port;
    const char* p = cur;
    for (;;) {
        p = skip_blanks(p);
        if (is_end_of_statement(*p)) break;
        const int dir = match_keyword(kDirection, &p);
        if (dir < 0) return E_INVALID;
        // -1 marks a side this round leaves alone. It must differ from 0, which is the value for
        // "off" and does have to be applied.
        int in = -1, out = -1;
        // The word "rts" alone sets both sides at once, with the same values as "input rts" and
        // "output cts".
        if (dir == 3) {
            in = 2;
            out = 16;
        } else {
            p = skip_blanks(p);
            const int v = match_keyword(dir == 1 ? kInput : kOutput, &p);
            if (v < 0) return E_INVALID;
            (dir == 1 ? in : out) = v;
        }
        cur = p;
        // The input side is how we hold the sender (the port's out_flow word); the output
        // side is what holds our output (its in_flow word).
        if (in >= 0) {
            const int rc = setoutflow(port, in);
            if (rc != 0) return rc;
            // Recorded only after the port accepted it, so the session does not show a setting
            // that was refused. Directions handled earlier on the line stay in force.
            s.in_flow = in;
        }
        if (out >= 0) {
            const int rc = setinflow(port, out);
            if (rc != 0) return rc;
            s.out_flow = out;
        }
    }
    return 0;
}

int cmd_delay(Ostterm& o, Cursor&) {
    long v = 0;
    const int rc = ranged(o, &v, 0, 9999999);
    if (rc != 0) return rc;
    // Stored at ten times the number typed: 5 becomes 50, and the limit of 9999999 becomes
    // 99999990, which still fits a 32-bit long.
    o.link.send_delay = v * 10;
    mark_status(o, ST_DELAY);
    return 0;
}

int cmd_idle(Ostterm& o, Cursor&) {
    long v = 0;
    const int rc = ranged(o, &v, 0, 999);
    if (rc != 0) return rc;
    // Both forms of the number are kept, as typed and times 10000; 30 is stored as 30 and 300000.
    // They must be changed together.
    o.session.idle_secs = static_cast<unsigned>(v);
    o.session.idle_units = v * 10000;
    mark_status(o, ST_IDLE);
    return 0;
}

int cmd_timeout(Ostterm& o, Cursor&) {
    long v = 0;
    // The lower limit is 1, so the stored timeout is at least 10000 and never zero; 3600 gives
    // 36000000.
    const int rc = ranged(o, &v, 1, 3600);
    if (rc != 0) return rc;
    o.session.packet_timeout = v * 10000;
    mark_status(o, ST_TIMEOUT);
    return 0;
}

int cmd_packetsize(Ostterm& o, Cursor& cur) {
    Session& s = o.session;
    const char* p = skip_blanks(cur);
    if (is_end_of_statement(*p)) {
        printmsg(2, "Packetsize is %d bytes.", s.packet_size);
        return 0;
    }
    long v = 0;
    const int rc = ranged(o, &v, 32, 4096);
    if (rc != 0) return rc;
    s.packet_size = static_cast<int>(v);
    // A new size drops an earlier freeze, so it must be asked for again on the same line, as in
    // "1024/freeze".
    s.packet_freeze = false;
    // ranged moved the interpreter's cursor, and the text after the number is read through cur.
    // This depends on cur being a reference to that same cursor. The slash must follow the last
    // digit directly, as no blanks are skipped.
    p = cur;
    if (*p == '/') {
        ++p;
        static constexpr Keyword kWords[] = {{"freeze", 1, 1}, {"nofreeze", 1, 0}, {"", 0, 0}};
        const int f = match_keyword(kWords, &p);
        // Only "freeze" has a value above 0; "nofreeze" and an unmatched word leave the flag
        // cleared.
        if (f > 0) s.packet_freeze = true;
        cur = p;
    }
    return 0;
}

// ---- special keys -----------------------------------------------------------------------

namespace {
// The key is read from the interpreter's cursor, and the listed status items are marked only if
// that succeeded. A key with no status item passes an empty list.
int special_key(Ostterm& o, unsigned char* key, std::initializer_list<int> items) {
    const int rc = special_key_value(o, &o.interp.cmd_cursor, key);
    if (rc == 0) {
        for (int item : items) mark_status(o, item);
    }
    return rc;
}
}  // namespace

int cmd_change(Ostterm& o, Cursor&) { return special_key(o, &o.session.change_key, {ST_CHANGE}); }
int cmd_copy(Ostterm& o, Cursor&) { return special_key(o, &o.session.copy_key, {ST_COPY}); }
int cmd_eof(Ostterm& o, Cursor&) { return special_key(o, &o.session.eof_key, {ST_EOF}); }
int cmd_put(Ostterm& o, Cursor&) { return special_key(o, &o.session.put_key, {ST_PUT}); }
int cmd_pause(Ostterm& o, Cursor&) { return special_key(o, &o.session.pause_key, {}); }
// A new meta key marks the items of the change, put, copy and eof keys and of break as well as its
// own.
int cmd_meta(Ostterm& o, Cursor&) {
    return special_key(o, &o.session.meta_key,
                       {ST_CHANGE, ST_PUT, ST_COPY, ST_META, ST_EOF, ST_BREAK});
}

// ---- XY ---------------------------------------------------------------------------------

int cmd_xy(Ostterm& o, Cursor& cur) {
    const char* p = skip_blanks(cur);
    if (*p == '(') p = skip_blanks(p + 1);
    if (is_end_of_statement(*p)) return E_INVALID;
    long a = 0, b = 0;
    // After "=" or "<" one number follows and is passed as a screen code; otherwise two numbers
    // are needed, with the comma optional, so "(5,10" and "5 10" both call screenctl(5, 10).
    if (*p == '=' || *p == '<') {
        ++p;
        if (!scan_long(&p, &a)) return E_INVALID;
        screenctl(SC_CODE, static_cast<int>(a));
    } else {
        if (!scan_long(&p, &a)) return E_INVALID;
        p = skip_blanks(p);
        if (*p == ',') ++p;
        if (!scan_long(&p, &b)) return E_INVALID;
        screenctl(static_cast<int>(a), static_cast<int>(b));
    }
    cur = p;
    // The display is redrawn in full after a screen control sent from outside the normal drawing.
    request_full_redraw(o);
    return 0;
}

}  // namespace ost
