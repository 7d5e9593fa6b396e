// MODEM, DIAL, REDIAL, HANGUP and BREAK: the dialing engine on the linked port, the
// modem's part of UNLINK and of the end of a session, and what the status panel and
// VERSION show of the modem and the call.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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
    int send_byte(int ch) override {
        if (rt().debug_on(Debug::Output) && !quiet_dial()) show_readable(ch);
        return ost::send_byte(ch);
    }
    int read_byte() override {
        const int b = read_byte_echo();
        return b >= 0 ? b : -1;
    }
    void sleep_ms(int ms) override { sleepticks(static_cast<long>(ms) * 10); }
    void wait_input(int ms) override {
        Port* p = link_state().port;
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
        Port* p = link_state().port;
        if (p == nullptr) return;
        const Session& s = session();
        // The input side holds the sender (the port's out_flow word), the output side
        // is held by the remote (its in_flow word), as FLOW sets them.
        setoutflow(p, off ? 0 : s.in_flow);
        setinflow(p, off ? 0 : s.out_flow);
    }
};

struct ModemState {
    char type[kTypeMax + 1] = {};
    std::string dial_string;   // what is dialed: macros and dialing macros expanded
    std::string shown;         // what is shown and logged: dialing macros left as $Ln
    bool quiet = false;        // the dial string holds a dialing macro
};

ModemState& state() {
    static ModemState s;
    return s;
}

PortModemIo& port_io() {
    static PortModemIo io;
    return io;
}

ModemDialer& dialer() {
    static ModemDialer d(port_io());
    return d;
}

int modem_operation(int op, const char* text) {
    const int rc = modem_ready();
    if (rc != 0) return rc;
    return dialer().operation(op, text);
}

// Operation 12 and forgetting the type.
void reset_and_forget() {
    if (link_state().port != nullptr && link_state().modem_selected) modem_operation(12, nullptr);
    link_state().modem_selected = false;
    state().type[0] = '\0';
    mark_status(ST_MODEM);
}

// The rest of the statement, blanks trimmed.
std::string statement_text() {
    const char* p = interp().cmd_cursor;
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (!end_of_statement_char(*p)) ++p;
    interp().cmd_cursor = p;
    std::string text(start, static_cast<std::size_t>(p - start));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// A new dial string from the command's text (macros and dialing macros expanded).
int take_dial_text(const std::string& text) {
    char expanded[kDialMax + 1];
    quiet_dial_flag = false;
    const int rc = expand_macros(expanded, text.c_str(), static_cast<int>(kDialMax), 1);
    if (rc != 0) return rc;
    state().dial_string = expanded;
    state().shown = text.substr(0, kDialMax);
    state().quiet = quiet_dial_flag;
    quiet_dial_flag = false;
    mark_status(ST_DIALED);
    return 0;
}

int dial_attempts(const std::string& text, long attempts) {
    phone_log_entry();
    if (!text.empty()) {
        const int rc = take_dial_text(text);
        if (rc != 0) return rc;
    }
    if (link_state().port == nullptr) return E_NOTLINKED;
    if (!link_state().modem_selected) return E_NOMODEM;
    if (state().dial_string.empty()) return E_NOARG;
    // The dialing macros stay out of the DEBUG OUTPUT echo while their string goes out.
    quiet_dial_flag = state().quiet;
    int rc = 0;
    for (long k = 0; k < attempts; ++k) {
        // A space typed between attempts stops redialing (the first attempt was just asked for).
        if (k > 0 && consoleready(1) && getkey(1) == ' ') {
            rc = E_INTERRUPT;
            break;
        }
        session().connect_baud = 0;
        rc = modem_operation(4, state().dial_string.c_str());
        session().connect_baud = rc == 0 ? static_cast<unsigned long>(dialer().connect_speed) : 0;
        if (rc == 0) break;
        if (interrupt_pending()) break;   // the interrupt key ends redialing too
        if (k + 1 < attempts) error_message(rc);
    }
    quiet_dial_flag = false;
    if (rc == 0) {
        files().call_start = static_cast<long>(std::time(nullptr));
        session().line_hung_up = false;
        mark_status(ST_ONLINE);
        Interp& in = interp();
        if (!in.line_from_go && !in.bridge_mode) in.talk_request = true;
    }
    return rc;
}

}  // namespace

// ---- commands ---------------------------------------------------------------------------

int cmd_modem() {
    if (link_state().port == nullptr) return E_NOTLINKED;
    if (link_state().modem_selected) reset_and_forget();
    char word[64];
    copy_word(word, sizeof word, &interp().cmd_cursor);
    if (word[0] == '\0') return 0;
    static constexpr Keyword kTypes[] = {
        {"at", 1, 1}, {"smart", 1, 1}, {"none", 1, 0}, {"off", 2, 0}, {"", 0, 0}};
    const char* p = word;
    const int32_t kind = match_keyword(kTypes, &p);
    if (kind < 0 || *p != '\0') return E_NOTFOUND;
    if (kind == 0) return 0;
    std::snprintf(state().type, sizeof state().type, "%.*s", static_cast<int>(kTypeMax), word);
    link_state().modem_selected = true;
    mark_status(ST_MODEM);
    return modem_operation(0, nullptr);
}

int cmd_dial() { return dial_attempts(statement_text(), 1); }

int cmd_redial() {
    const char* p = interp().cmd_cursor;
    while (*p == ' ' || *p == '\t') ++p;
    long n = 1;
    if (*p >= '0' && *p <= '9') {
        n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < 10000) n = n * 10 + (*p - '0');
            ++p;
        }
        if (*p != '\0' && *p != ' ' && *p != '\t' && !end_of_statement_char(*p)) return E_INVALID;
        if (n < 1) n = 1;
    }
    interp().cmd_cursor = p;
    return dial_attempts(statement_text(), n);
}

int cmd_hangup() {
    if (link_state().port == nullptr) return 0;
    clear_output_stall();
    int rc = drop_dtr();
    if (rc != 0) return rc;
    phone_log_entry();
    if (link_state().modem_selected) rc = modem_operation(10, nullptr);
    dialer().on_hook = rc == 0;
    session().line_hung_up = true;
    mark_status(ST_ONLINE);
    return rc;
}

int cmd_break() {
    const char* p = interp().cmd_cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (end_of_statement_char(*p)) {
        Port* port = link_state().port;
        if (port == nullptr) return E_NOTLINKED;
        sendbreak(port, kBreakLength);
        return 0;
    }
    const int rc = special_key_value(&interp().cmd_cursor, &session().break_key);
    if (rc == 0) mark_status(ST_BREAK);
    return rc;
}

// ---- services ---------------------------------------------------------------------------

int modem_op(int op, const char* text) { return modem_operation(op, text); }

const char* modem_name() { return link_state().modem_selected ? state().type : ""; }

const char* dialed_number() { return state().shown.c_str(); }

long call_seconds() {
    const long start = files().call_start;
    if (start == 0) return -1;
    const long now = static_cast<long>(std::time(nullptr));
    return now >= start ? now - start : 0;
}

void modem_unlink() {
    if (link_state().port != nullptr && link_state().modem_selected) modem_operation(10, nullptr);
    reset_and_forget();
}

void modem_hangup() {
    if (link_state().port == nullptr || !link_state().modem_selected) return;
    modem_operation(10, nullptr);
    reset_and_forget();
}

}  // namespace ost
