// Session settings: the option toggles, DEBUG, the port (LINK, UNLINK) and its line
// settings, flow control, delays, packet size, special keys, function keys and XY.
#include <cstdio>
#include <cstring>
#include <initializer_list>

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

constexpr unsigned long kMinBaud = 50, kMaxBaud = 230400;
constexpr int kPortNameMax = 100;

const char*& cursor() { return interp().cmd_cursor; }

// A decimal number with an optional sign at *p (after blanks); saturates far outside any
// limit a command checks. False when no digit follows.
bool scan_long(const char** p, long* value) {
    const char* q = skip_blanks(*p);
    bool neg = false;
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
int ranged(long* value, long lo, long hi) {
    const char* p = cursor();
    if (!scan_long(&p, value) || *value < lo || *value > hi) return range_error(lo, hi);
    cursor() = p;
    return 0;
}

int word(const Keyword* table) {
    const char* p = skip_blanks(cursor());
    const int v = match_keyword(table, &p);
    if (v == E_INVALID) return E_INVALID;
    cursor() = p;
    return v;
}

int toggle(bool* flag) { return set_toggle(flag, true); }

bool version_has_link_baud(const char* v) {
    if (v[0] >= '2' && v[0] <= '9') return true;
    if (v[0] != '1' || v[1] != '.') return false;
    const char* p = v + 2;
    return read_unsigned(&p) > 3;
}

}  // namespace

// ---- toggles ----------------------------------------------------------------------------

int cmd_alarm() { return toggle(&rt().toggles.alarm); }
int cmd_bargraph() { return toggle(&rt().toggles.bargraph); }
int cmd_control() { return toggle(&rt().toggles.control); }
int cmd_fold() { return toggle(&rt().toggles.fold); }
int cmd_guard() { return toggle(&rt().toggles.guard); }
int cmd_hexget() { return toggle(&rt().toggles.hexget); }
int cmd_image() { return toggle(&rt().toggles.image); }
int cmd_lower() { return toggle(&rt().toggles.lower); }
int cmd_nocompress() { return toggle(&rt().toggles.nocompress); }
int cmd_noerase() { return toggle(&rt().toggles.noerase); }
int cmd_rename() { return toggle(&rt().toggles.rename); }
int cmd_stall() { return toggle(&rt().toggles.stall); }
int cmd_x1k() { return toggle(&rt().toggles.x1k); }
int cmd_xcrc() { return toggle(&rt().toggles.xcrc); }
int cmd_xnet() { return toggle(&rt().toggles.xnet); }
int cmd_zauto() { return toggle(&rt().toggles.zauto); }

int cmd_carrier() {
    const int rc = toggle(&rt().toggles.carrier);
    if (rc == 0 && rt().toggles.carrier && link_state().port != nullptr) {
        carrierevents(link_state().port, 1);
    }
    return rc;
}

int cmd_strip() {
    const int rc = toggle(&rt().toggles.strip);
    recompute_rx_mask();
    return rc;
}

int cmd_terse() {
    const int rc = toggle(&rt().toggles.terse);
    request_full_redraw();
    return rc;
}

int cmd_remfkey() {
    bool on = session().fkey != 0;
    const int rc = toggle(&on);
    session().fkey = on ? 1 : 0;
    mark_status(ST_FKEY);
    return rc;
}

int cmd_fkey() {
    static constexpr Keyword kWords[] = {{"local", 1, 0}, {"remote", 1, 1}, {"", 0, 0}};
    const int v = word(kWords);
    if (v < 0) return v;
    session().fkey = v;
    mark_status(ST_FKEY);
    return 0;
}

int cmd_debug() {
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
    mark_status(ST_OPTIONS);
    const char* p = cursor();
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
        rt().set_debug(static_cast<Debug>(flag), on);
        cursor() = p;
    }
    cursor() = p;
    return 0;
}

// ---- the port ---------------------------------------------------------------------------

int cmd_link() {
    const char* p = skip_blanks(cursor());
    if (is_end_of_statement(*p)) {
        listports(nullptr, screen_rows(), 28, 0, rt().toggles.terse ? 1 : 0);
        return 0;
    }
    char name[kPortNameMax + 1];
    int n = 0;
    while (!is_end_of_statement(p[n]) && n < kPortNameMax) {
        name[n] = p[n];
        ++n;
    }
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
    name[n] = '\0';
    cursor() = p + n;

    if (link_state().port != nullptr) cmd_unlink();
    clear_output_stall();
    Session& s = session();
    s.databits = 8;
    s.parity = 0;
    s.stopbits = 1;
    if (version_has_link_baud(s.settings_version)) s.baud = s.link_baud;
    const int flags = rt().debug_on(Debug::Nolock) ? PO_NOLOCK : 0;
    Port* port = portopen(name, s.baud, s.parity, s.databits, s.stopbits, kTermRxSize,
                          kTermTxSize, flags);
    if (port == nullptr) return E_NOMEMORY;
    const int rc = portstatus(port);
    if (rc != 0) {
        portclose(port);
        return rc;
    }
    set_link(port);
    if (s.saved_baud == 0) s.saved_baud = portrate(port);
    if (s.baud == 0) s.baud = s.saved_baud;
    setoutflow(port, s.in_flow);
    setinflow(port, s.out_flow);
    if (rt().toggles.carrier) carrierevents(port, 1);
    recompute_rx_mask();
    for (int item : {ST_PORT, ST_SPEED, ST_DATA, ST_STOP, ST_PARITY, ST_FLOW}) mark_status(item);
    return 0;
}

int cmd_unlink() {
    Port* port = link_state().port;
    modem_unlink();
    if (port != nullptr) {
        drain_output_briefly();
        set_link(nullptr);
        portclose(port);
    }
    link_state().modem_selected = false;
    Session& s = session();
    s.baud = 0;
    s.saved_baud = 0;
    s.line_hung_up = false;
    s.in_flow = 0;
    s.out_flow = 0;
    for (int item : {ST_PORT, ST_MODEM, ST_FLOW, ST_SPEED, ST_DATA, ST_STOP}) mark_status(item);
    return 0;
}

int cmd_baud() {
    if (link_state().port == nullptr) return E_NOTLINKED;
    long v = 0;
    const char* p = cursor();
    if (!scan_long(&p, &v)) return E_BAUD;
    cursor() = p;
    if (v == 0) return 0;
    if (v < static_cast<long>(kMinBaud) || v > static_cast<long>(kMaxBaud)) {
        return range_error(kMinBaud, kMaxBaud);
    }
    session().baud = static_cast<unsigned long>(v);
    return apply_line_settings();
}

int cmd_data() {
    long v = 0;
    const char* p = cursor();
    if (!scan_long(&p, &v)) return E_INVALID;
    if (v < 5 || v > 8) return range_error(5, 8);
    cursor() = p;
    session().databits = static_cast<int>(v);
    mark_status(ST_DATA);
    recompute_rx_mask();
    return apply_line_settings();
}

int cmd_stop() {
    long v = 0;
    const char* p = cursor();
    if (!scan_long(&p, &v)) return E_INVALID;
    if (v < 1 || v > 2) return range_error(1, 2);
    cursor() = p;
    session().stopbits = static_cast<int>(v);
    mark_status(ST_STOP);
    return apply_line_settings();
}

int cmd_parity() {
    static constexpr Keyword kWords[] = {{"none", 1, 0}, {"odd", 1, 1},   {"even", 1, 3},
                                         {"mark", 1, 5}, {"space", 1, 7}, {"", 0, 0}};
    const int v = word(kWords);
    if (v < 0) return v;
    session().parity = v;
    mark_status(ST_PARITY);
    return apply_line_settings();
}

int cmd_cparms() {
    const char* p = skip_blanks(cursor());
    char f[4];
    int n = 0;
    while (n < 4 && !is_blank_or_end(p[n])) {
        f[n] = p[n];
        ++n;
    }
    if (n < 4) {
        std::memcpy(f, "81NF", 4);
    } else {
        cursor() = p + 4;
    }
    Session& s = session();
    if (f[0] >= '5' && f[0] <= '8') {
        s.databits = f[0] - '0';
    } else {
        range_error(5, 8);
    }
    if (f[1] == '1' || f[1] == '2') {
        s.stopbits = f[1] - '0';
    } else {
        range_error(1, 2);
    }
    const char up = static_cast<char>(f[2] >= 'a' && f[2] <= 'z' ? f[2] - 32 : f[2]);
    static constexpr char kParity[] = "NOnEnMnS";
    if (up != '\0') {
        if (const char* at = std::strchr(kParity, up)) s.parity = static_cast<int>(at - kParity);
    }
    switch (f[3] | 32) {
        case 'f': s.duplex = 0; break;
        case 'h': s.duplex = 1; break;
        case 's': s.duplex = -1; break;
        default: break;
    }
    mark_status(ST_DUPLEX);
    const int rc = apply_line_settings();
    recompute_rx_mask();
    mark_status(ST_DATA);
    mark_status(ST_STOP);
    mark_status(ST_PARITY);
    return rc;
}

int cmd_duplex() {
    static constexpr Keyword kWords[] = {
        {"full", 1, 0}, {"half", 1, 1}, {"special", 1, -1}, {"", 0, 0}};
    const char* p = skip_blanks(cursor());
    const int v = match_keyword(kWords, &p);
    if (v == E_INVALID) return E_INVALID;
    cursor() = p;
    session().duplex = v;
    mark_status(ST_DUPLEX);
    return 0;
}

int cmd_flow() {
    static constexpr Keyword kDirection[] = {
        {"input", 1, 1}, {"output", 1, 2}, {"rts", 1, 3}, {"", 0, 0}};
    static constexpr Keyword kInput[] = {
        {"rts", 3, 2}, {"dtr", 3, 1}, {"xon", 3, 4}, {"off", 1, 0}, {"", 0, 0}};
    static constexpr Keyword kOutput[] = {
        {"cts", 3, 16}, {"dsr", 3, 32}, {"xon", 3, 8}, {"off", 1, 0}, {"", 0, 0}};
    mark_status(ST_FLOW);
    Session& s = session();
    Port* port = link_state().port;
    const char* p = cursor();
    for (;;) {
        p = skip_blanks(p);
        if (is_end_of_statement(*p)) break;
        const int dir = match_keyword(kDirection, &p);
        if (dir < 0) return E_INVALID;
        int in = -1, out = -1;
        if (dir == 3) {
            in = 2;
            out = 16;
        } else {
            p = skip_blanks(p);
            const int v = match_keyword(dir == 1 ? kInput : kOutput, &p);
            if (v < 0) return E_INVALID;
            (dir == 1 ? in : out) = v;
        }
        cursor() = p;
        // The input side is how we hold the sender (the port's out_flow word); the output
        // side is what holds our output (its in_flow word).
        if (in >= 0) {
            const int rc = setoutflow(port, in);
            if (rc != 0) return rc;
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

int cmd_delay() {
    long v = 0;
    const int rc = ranged(&v, 0, 9999999);
    if (rc != 0) return rc;
    session().send_delay = v * 10;
    link_state().send_delay = v * 10;
    mark_status(ST_DELAY);
    return 0;
}

int cmd_idle() {
    long v = 0;
    const int rc = ranged(&v, 0, 999);
    if (rc != 0) return rc;
    session().idle_secs = static_cast<unsigned>(v);
    session().idle_units = v * 10000;
    mark_status(ST_IDLE);
    return 0;
}

int cmd_timeout() {
    long v = 0;
    const int rc = ranged(&v, 1, 3600);
    if (rc != 0) return rc;
    session().packet_timeout = v * 10000;
    mark_status(ST_TIMEOUT);
    return 0;
}

int cmd_packetsize() {
    Session& s = session();
    const char* p = skip_blanks(cursor());
    if (is_end_of_statement(*p)) {
        printmsg(2, "Packetsize is %d bytes.", s.packet_size);
        return 0;
    }
    long v = 0;
    const int rc = ranged(&v, 32, 4096);
    if (rc != 0) return rc;
    s.packet_size = static_cast<int>(v);
    s.packet_freeze = false;
    p = cursor();
    if (*p == '/') {
        ++p;
        static constexpr Keyword kWords[] = {{"freeze", 1, 1}, {"nofreeze", 1, 0}, {"", 0, 0}};
        const int f = match_keyword(kWords, &p);
        if (f > 0) s.packet_freeze = true;
        cursor() = p;
    }
    return 0;
}

// ---- special keys -----------------------------------------------------------------------

namespace {
int special_key(unsigned char* key, std::initializer_list<int> items) {
    const int rc = special_key_value(&cursor(), key);
    if (rc == 0) {
        for (int item : items) mark_status(item);
    }
    return rc;
}
}  // namespace

int cmd_change() { return special_key(&session().change_key, {ST_CHANGE}); }
int cmd_copy() { return special_key(&session().copy_key, {ST_COPY}); }
int cmd_eof() { return special_key(&session().eof_key, {ST_EOF}); }
int cmd_put() { return special_key(&session().put_key, {ST_PUT}); }
int cmd_pause() { return special_key(&session().pause_key, {}); }
int cmd_meta() {
    return special_key(&session().meta_key,
                       {ST_CHANGE, ST_PUT, ST_COPY, ST_META, ST_EOF, ST_BREAK});
}

// ---- XY ---------------------------------------------------------------------------------

int cmd_xy() {
    const char* p = skip_blanks(cursor());
    if (*p == '(') p = skip_blanks(p + 1);
    if (is_end_of_statement(*p)) return E_INVALID;
    long a = 0, b = 0;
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
    cursor() = p;
    request_full_redraw();
    return 0;
}

}  // namespace ost
