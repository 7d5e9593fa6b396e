// IF, THEN, SET, UNTIL, SAY, SLEEP and MLT: the script language's conditions, arithmetic,
// waits for received text, sends and multi-command lines.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "interp/program.h"
#include "comm/access.h"
#include "comm/port.h"
#include "interp/expr.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

constexpr int kQuotedMax = 100;
constexpr int kMakeRoom = 600;   // received characters dropped when the buffer is at its mark
constexpr long kUntilStep = 1000;
constexpr long kSleepPiece = 5000;

inline void skip(const char** p) {
    while (**p == ' ' || **p == '\t') ++*p;
}

// "?syntax error - %s?" with the text at the failure, or the whole statement at its end.
int syntax_error(const char* at, const char* whole) {
    printmsg(2, "?syntax error - %s?", is_end_of_statement(*at) ? whole : at);
    return E_SYNTAX;
}

// The value of an operand: a number read in place or a variable's value. False when there
// is neither.
bool operand_value(Ostterm& o, const char** p, uint32_t* value) {
    const int v = parse_operand(p);
    if (v == -1) {
        *value = read_number(p);
    } else if (v >= 0) {
        *value = variable_value(o, v);
    } else {
        return false;
    }
    return true;
}

// The rest of the line, after blanks, run as a command line; the result is err0.
int run_rest(Ostterm& o, const char* p) {
    skip(&p);
    execute_line(o, p);
    return o.interp.err0;
}

// FINISH has run (from a break or a hang-up): the main loop is stopping, or it is about to
// run FINISH again after the bye file was dropped with the go files.
bool session_ending(const Ostterm& o) {
    const Interp& in = o.interp;
    return !in.running || (in.finish_injection && !in.go_active);
}

int fold_search_mode(Ostterm& o) {
    if (o.rt.toggles.fold) return 1;
    if (o.rt.toggles.strip) return 2;
    return 0;
}

// IF "text" ...: a look at what has arrived, without waiting.
int if_received(Ostterm& o, const char* p) {
    if (o.link.require_link() != 0) return E_NOTLINKED;
    const int flags = (o.rt.toggles.fold ? PQ_FOLD : 0) | (o.rt.toggles.strip ? PQ_STRIP : 0);
    char text[kQuotedMax];
    const int n = parse_quoted(o, text, &p, kQuotedMax, flags);
    if (n < 0) return n;
    Port* port = o.link.port;
    if (n == 0) {
        consume_received(o, rxcount(port));
        return 0;
    }
    const int found = portsearch(port, text, n, fold_search_mode(o));
    if (found > 0) {
        consume_received(o, found);
        return run_rest(o, p);
    }
    if (rxnearlyfull(port) > 0) consume_received(o, kMakeRoom);
    return 0;
}

}  // namespace

int cmd_if(Ostterm& o, Cursor& cur) {
    const char* whole = cur;
    const char* p = whole;
    skip(&p);
    if (*p == '"') return if_received(o, p);
    const int left = parse_operand(&p);
    if (left < 0) return syntax_error(p, whole);
    const uint32_t a = variable_value(o, left);
    const int relation = parse_relation(&p);
    if (relation == 0) return syntax_error(p, whole);
    uint32_t b;
    if (!operand_value(o, &p, &b)) return syntax_error(p, whole);
    if (!relation_holds(relation, a, b)) return 0;
    return run_rest(o, p);
}

int cmd_then(Ostterm& o, Cursor& cur) { return run_rest(o, cur); }

int cmd_set(Ostterm& o, Cursor& cur) {
    const char* whole = cur;
    const char* p = whole;
    const int target = parse_operand(&p);
    if (target < 0 || target > VAR_TIMER) return syntax_error(whole, whole);
    skip(&p);
    if (*p != '=') return syntax_error(whole, whole);
    ++p;
    static constexpr char kOps[] = "=+-*/&|^";
    uint32_t acc = 0;
    int op = 1;
    for (;;) {
        uint32_t value;
        if (!operand_value(o, &p, &value)) return syntax_error(whole, whole);
        bool by_zero = false;
        acc = arith(op, acc, value, &by_zero);
        if (by_zero) o.interp.err0 = E_DIVZERO;
        skip(&p);
        if (is_end_of_statement(*p)) break;
        const char* o = std::strchr(kOps, *p);
        if (o == nullptr || o == kOps) return syntax_error(whole, whole);
        op = static_cast<int>(o - kOps);
        ++p;
    }
    assign_variable(o, target, acc);
    return 0;
}

int cmd_until(Ostterm& o, Cursor& cur) {
    if (o.link.require_link() != 0) return E_NOTLINKED;
    const char* p = cur;
    const int flags = o.rt.toggles.fold ? (PQ_FOLD | PQ_STRIP) : o.rt.toggles.strip ? PQ_STRIP : 0;
    char text[kQuotedMax];
    const int n = parse_quoted(o, text, &p, kQuotedMax, flags);
    if (n < 0) return n;
    if (n == 0) return E_NOARG;
    skip(&p);
    long budget = 0;
    if (read_fraction(&p, 10000, &budget) != 0) return E_INVALID;
    const int mode = fold_search_mode(o);
    const bool ending_before = session_ending(o);
    while (budget > 0) {
        if (interruptpoll()) return E_INTERRUPT;
        // The keyboard's look lets a break's work run, which ends the session and may close
        // the port: the link is read again after it, never kept across it.
        if (!ending_before && session_ending(o)) return E_INTERRUPT;
        Port* port = o.link.port;
        if (port == nullptr) return E_NOTLINKED;
        if (o.rt.toggles.carrier && !o.link.carrier_ok()) return E_CARRIER;
        const int found = portsearch(port, text, n, mode);
        if (found > 0) {
            consume_received(o, found);
            return 0;
        }
        if (rxnearlyfull(port) > 0) {
            consume_received(o, kMakeRoom);
            continue;
        }
        const long step = budget < kUntilStep ? budget : kUntilStep;
        sleepticks(step);
        budget -= step;
    }
    return E_NOMATCH;
}

int cmd_say(Ostterm& o, Cursor& cur) {
    if (o.link.require_link() != 0) return E_NOTLINKED;
    if (o.qdt->active()) {
        o.qdt->release_session(o);
        sleepticks(20000);
    }
    o.session.line_hung_up = false;
    const char* whole = cur;
    const char* p = whole;
    skip(&p);
    char text[kQuotedMax];
    int n;
    if (*p == '"') {
        n = parse_quoted(o, text, &p, kQuotedMax, 0);
        if (n < 0) return n;   // the main loop shows "quoted string had bad form"
    } else {
        uint32_t value;
        if (!operand_value(o, &p, &value)) return syntax_error(p, whole);
        n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    }
    return send_text(o, text, n);
}

int cmd_sleep(Ostterm&, Cursor& cur) {
    const char* p = cur;
    skip(&p);
    long units = 0;
    if (read_fraction(&p, 9246, &units) != 0) return E_INVALID;
    while (units > 0) {
        if (interruptpoll()) return E_INTERRUPT;
        const long piece = units < kSleepPiece ? units : kSleepPiece;
        sleepticks(piece);
        units -= piece;
    }
    return 0;
}

int cmd_mlt(Ostterm& o, Cursor& cur) {
    Interp& in = o.interp;
    char copy[kCmdLen + 1];
    copy_bounded(copy, cur, sizeof copy);
    char* next = copy;
    while (in.running && next != nullptr && *next != '\0') {
        char* cmd = next;
        char* bar = std::strchr(cmd, '|');
        if (bar != nullptr) {
            *bar = '\0';
            next = bar + 1;
            while (*next == ' ' || *next == '\t') ++next;
        } else {
            next = nullptr;
        }
        const char* c = cmd;
        skip(&c);
        if (is_end_of_statement(*c)) continue;
        bool transparent;
        if (strncasecmp(c, "go ", 3) == 0) {
            const char* name = c + 3;
            skip(&name);
            in.report_code = in.err0 = run_go_file_now(o, name, -1, -1, true);
            transparent = false;
        } else {
            execute_line(o, c);
            transparent = in.latch_keepstatus;
        }
        if (in.report_code != 0) {
            if (o.session.full_redraw) refresh_status(o);
            error_message(in.report_code);
            in.report_code = 0;
        }
        if (!transparent) {
            const int answer = abort_policy(o, in.err0);
            if (answer == ABORT_UNWOUND) break;
            if (answer == ABORT_FINISH) finish_session(o);
        }
        if (interruptpoll()) break;
    }
    return 0;
}

}  // namespace ost
