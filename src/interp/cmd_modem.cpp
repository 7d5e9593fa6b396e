// MODEM, DIAL, REDIAL, HANGUP and BREAK: the dialing engine on the linked port, the
// modem's part of UNLINK and of the end of a session, and what the status panel and
// VERSION show of the modem and the call.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "interp/program.h"
#include "comm/access.h"
#include "comm/modem.h"
#include "comm/port.h"
#include "interp/files.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "interp/services.h"
#include "interp/session.h"
#include "platform/tty.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

constexpr std::size_t kDialMax = 100;     // characters of a dial string
constexpr std::size_t kTypeMax = 10;      // characters of a modem type word
constexpr int kBreakLength = 9;           // 1/18 s units: about half a second

// The engine's line: the linked port through the access helpers, the console's keyboard.
class PortModemIo : public ModemIo {
public:
    explicit PortModemIo(Ostterm& program) : o(program) {}
    int send_byte(int ch) override {
        if (o.rt.debug_on(Debug::Output) && !quiet_dial(o)) show_readable(o, ch);
        return o.link.send_byte(ch);
    }
    int read_byte() override {
        const int b = o.link.read_byte_echo();
        return b >= 0 ? b : -1;
    }
    void sleep_ms(int ms) override { sleepticks(static_cast<long>(ms) * 10); }
    void wait_input(int ms) override {
        Port* p = o.link.port;
        if (p != nullptr) {
            waitrx(p, static_cast<long>(ms) * 10);
        } else {
            sleep_ms(ms);
        }
    }
    long long now_ms() override { return plat::monotonic_ms(); }
    bool interrupted() override { return interruptpoll() != 0; }
    int wait_key() override {
        for (;;) {
            if (interruptpoll() != 0) return -1;
            if (consoleready(1)) {
                const int k = getkey(1);
                return k == KEY_INTERRUPT ? -1 : k;
            }
            if (inputended()) return -1;
            sleepticks(500);
        }
    }
    void message(int flags, const char* text) override { printmsg(flags, "%s", text); }
    void flow_off(bool off) override {
        Port* p = o.link.port;
        if (p == nullptr) return;
        const Session& s = o.session;
        // The input side holds the sender (the port's out_flow word), the output side
        // is held by the remote (its in_flow word), as FLOW sets them.
        setoutflow(p, off ? 0 : s.in_flow);
        setinflow(p, off ? 0 : s.out_flow);
    }

    Ostterm& o;
};

}  // namespace

struct ModemState {
    char type[kTypeMax + 1] = {};
    std::string dial_string;   // what is dialed: macros and dialing macros expanded
    std::string shown;         // what is shown and logged: dialing macros left as $Ln
    bool quiet = false;        // the dial string holds a dialing macro
};

// The modem of one program: what MODEM and DIAL set, and the dialing engine on its port.
struct ModemSession {
    explicit ModemSession(Ostterm& o) : io(o), dialer(io) {}
    ModemState state;
    PortModemIo io;
    ModemDialer dialer;
};

ModemSession* make_modem_session(Ostterm& o) { return new ModemSession(o); }
void ModemSessionDeleter::operator()(ModemSession* m) const { delete m; }

namespace {

int modem_operation(Ostterm& o, int op, const char* text) {
    const int rc = o.link.modem_ready();
    if (rc != 0) return rc;
    return o.modem->dialer.operation(op, text);
}

// Operation 12 and forgetting the type.
void reset_and_forget(Ostterm& o) {
    if (o.link.port != nullptr && o.link.modem_selected) modem_operation(o, 12, nullptr);
    o.link.modem_selected = false;
    o.modem->state.type[0] = '\0';
    mark_status(o, ST_MODEM);
}

// The rest of the statement, blanks trimmed.
std::string statement_text(Ostterm& o) {
    const char* p = o.interp.cmd_cursor;
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (!is_end_of_statement(*p)) ++p;
    o.interp.cmd_cursor = p;
    std::string text(start, static_cast<std::size_t>(p - start));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// A new dial string from the command's text (macros and dialing macros expanded).
int take_dial_text(Ostterm& o, const std::string& text) {
    char expanded[kDialMax + 1];
    o.macros.quiet_dial = false;
    const int rc = expand_macros(o, expanded, text.c_str(), static_cast<int>(kDialMax), 1);
    if (rc != 0) return rc;
    o.modem->state.dial_string = expanded;
    o.modem->state.shown = text.substr(0, kDialMax);
    o.modem->state.quiet = o.macros.quiet_dial;
    o.macros.quiet_dial = false;
    mark_status(o, ST_DIALED);
    return 0;
}

int dial_attempts(Ostterm& o, const std::string& text, long attempts) {
    phone_log_entry(o);
    if (!text.empty()) {
        const int rc = take_dial_text(o, text);
        if (rc != 0) return rc;
    }
    if (o.link.port == nullptr) return E_NOTLINKED;
    if (!o.link.modem_selected) return E_NOMODEM;
    if (o.modem->state.dial_string.empty()) return E_NOARG;
    // The dialing macros stay out of the DEBUG OUTPUT echo while their string goes out.
    o.macros.quiet_dial = o.modem->state.quiet;
    int rc = 0;
    for (long k = 0; k < attempts; ++k) {
        // A space typed before an attempt stops dialing; any other key stays typed ahead.
        if (peek_typeahead() == ' ') {
            getkey(1);
            rc = E_INTERRUPT;
            break;
        }
        o.session.connect_baud = 0;
        rc = modem_operation(o, 4, o.modem->state.dial_string.c_str());
        o.session.connect_baud = rc == 0 ? static_cast<unsigned long>(o.modem->dialer.connect_speed) : 0;
        if (rc == 0) break;
        if (interrupt_pending()) break;   // the interrupt key ends redialing too
        if (k + 1 < attempts) error_message(rc);
    }
    o.macros.quiet_dial = false;
    if (rc == 0) {
        o.files.call_start = static_cast<long>(std::time(nullptr));
        o.session.line_hung_up = false;
        mark_status(o, ST_ONLINE);
        Interp& in = o.interp;
        if (!in.line_from_go && !in.bridge_mode) in.talk_request = true;
    }
    return rc;
}

}  // namespace

// ---- commands ---------------------------------------------------------------------------

int cmd_modem(Ostterm& o, Cursor& cur) {
    if (o.link.port == nullptr) return E_NOTLINKED;
    if (o.link.modem_selected) reset_and_forget(o);
    char word[64];
    copy_word(word, sizeof word, &cur);
    if (word[0] == '\0') return 0;
    static constexpr Keyword kTypes[] = {
        {"at", 1, 1}, {"smart", 1, 1}, {"none", 1, 0}, {"off", 2, 0}, {"", 0, 0}};
    const char* p = word;
    const int32_t kind = match_keyword(kTypes, &p);
    if (kind < 0 || *p != '\0') return E_NOTFOUND;
    if (kind == 0) return 0;
    std::snprintf(o.modem->state.type, sizeof o.modem->state.type, "%.*s", static_cast<int>(kTypeMax), word);
    o.link.modem_selected = true;
    mark_status(o, ST_MODEM);
    return modem_operation(o, 0, nullptr);
}

int cmd_dial(Ostterm& o, Cursor&) { return dial_attempts(o, statement_text(o), 1); }

int cmd_redial(Ostterm& o, Cursor& cur) {
    const char* p = cur;
    while (*p == ' ' || *p == '\t') ++p;
    long n = 1;
    if (*p >= '0' && *p <= '9') {
        n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < 10000) n = n * 10 + (*p - '0');
            ++p;
        }
        if (*p != '\0' && *p != ' ' && *p != '\t' && !is_end_of_statement(*p)) return E_INVALID;
        if (n < 1) n = 1;
    }
    cur = p;
    return dial_attempts(o, statement_text(o), n);
}

int cmd_hangup(Ostterm& o, Cursor&) {
    if (o.link.port == nullptr) return 0;
    o.link.clear_output_stall();
    int rc = o.link.drop_dtr();
    if (rc != 0) return rc;
    phone_log_entry(o);
    if (o.link.modem_selected) rc = modem_operation(o, 10, nullptr);
    o.modem->dialer.on_hook = rc == 0;
    o.session.line_hung_up = true;
    mark_status(o, ST_ONLINE);
    return rc;
}

int cmd_break(Ostterm& o, Cursor& cur) {
    const char* p = cur;
    while (*p == ' ' || *p == '\t') ++p;
    if (is_end_of_statement(*p)) {
        Port* port = o.link.port;
        if (port == nullptr) return E_NOTLINKED;
        sendbreak(port, kBreakLength);
        return 0;
    }
    const int rc = special_key_value(o, &cur, &o.session.break_key);
    if (rc == 0) mark_status(o, ST_BREAK);
    return rc;
}

// ---- services ---------------------------------------------------------------------------

int modem_op(Ostterm& o, int op, const char* text) { return modem_operation(o, op, text); }

const char* modem_name(Ostterm& o) { return o.link.modem_selected ? o.modem->state.type : ""; }

const char* dialed_number(Ostterm& o) { return o.modem->state.shown.c_str(); }

long call_seconds(Ostterm& o) {
    const long start = o.files.call_start;
    if (start == 0) return -1;
    const long now = static_cast<long>(std::time(nullptr));
    return now >= start ? now - start : 0;
}

void modem_unlink(Ostterm& o) {
    if (o.link.port != nullptr && o.link.modem_selected) modem_operation(o, 10, nullptr);
    reset_and_forget(o);
}

void modem_hangup(Ostterm& o) {
    if (o.link.port == nullptr || !o.link.modem_selected) return;
    modem_operation(o, 10, nullptr);
    reset_and_forget(o);
}

}  // namespace ost
