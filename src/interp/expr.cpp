// Operands, operators, quoted strings, and the send/receive steps of the script language.
#include "interp/program.h"
#include "interp/expr.h"

#include <cstring>

#include "comm/access.h"
#include "comm/port.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/session.h"
#include "platform/pathio.h"
#include "interp/hooks.h"
#include "runtime/errors.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Reads the small parts of script commands straight from the command text, computes with them, and
// moves characters to and from the linked port. The parsers scan with a local pointer and store it
// back on success, so an error leaves the caller's cursor where it was. parse_operand only tells
// what stands there: a variable number goes on to variable_value, while -1 means that read_number
// should take the digits. Values are unsigned 32-bit numbers, so arithmetic wraps and comparisons
// know no negative values.
constexpr const char* kOperandDelims = ";=/: ,\t\n\r(+-*&|^#!<>";
// Marks the word "reg" inside parse_operand, which must still read the number in parentheses. It
// has to differ from the variable numbers and from -8, the no-match result.
constexpr int kRegWord = -2;

constexpr Keyword kVariables[] = {
    {"reg", 3, kRegWord},
    {"err0", 4, VAR_ERR0},
    {"err1", 4, VAR_ERR1},
    {"timer", 5, VAR_TIMER},
    {"serial'baud", 11, VAR_SERIAL_BAUD},
    {"connect'baud", 12, VAR_CONNECT_BAUD},
    {"buffer'count", 12, VAR_BUFFER_COUNT},
    {"platform", 8, VAR_PLATFORM},
    {"", 0, 0},
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline void skip(const char** p) {
    while (is_blank(**p)) ++*p;
}

}  // namespace

int parse_quoted(Ostterm& o, char* buffer, const char** cursor, int max, int flags) {
    const char* p = *cursor;
    // Anything before the opening quote is skipped, not just blanks; reaching the end of the line
    // first is an error.
    while (*p != '"') {
        if (is_end_of_line(*p)) return E_QUOTED;
        ++p;
    }
    ++p;
    const int meta = o.session.meta_key;
    int count = 0;
    for (;;) {
        const char c = *p;
        if (is_end_of_line(c)) return E_QUOTED;
        int out;
        if (c == '"') {
            // A doubled quote stands for one quote character: "a""b" stores a"b. A single one ends
            // the string.
            if (p[1] != '"') {
                ++p;
                break;
            }
            out = '"';
            p += 2;
        } else if (meta != 0 && static_cast<unsigned char>(c) == meta) {
            const char n = p[1];
            if (is_end_of_line(n)) return E_QUOTED;
            if (static_cast<unsigned char>(n) == meta) {
                out = meta;
                p += 2;
            } else if (is_digit(n)) {
                // The digits after the Meta character form a decimal code cut to eight bits, so 65
                // and 321 both store A.
                ++p;
                out = static_cast<int>(read_number(&p) & 0xFF);
            } else {
                // Keeps the low five bits, which makes a control character: M is 77, and 77 & 31 =
                // 13, a carriage return.
                out = n & 31;
                p += 2;
            }
            // escaped characters are taken as they are
            if (count + 1 >= max) return E_QUOTED;
            buffer[count++] = static_cast<char>(out);
            continue;
        } else {
            out = static_cast<unsigned char>(c);
            ++p;
        }
        if ((flags & PQ_FOLD) && out >= 'a' && out <= 'z') out -= 'a' - 'A';
        if (flags & PQ_STRIP) out &= 127;
        // One place stays free for a terminator: with max 4, three characters fit and the fourth
        // is an error.
        if (count + 1 >= max) return E_QUOTED;
        buffer[count++] = static_cast<char>(out);
    }
    *cursor = p;
    return count;
}

uint32_t read_number(const char** cursor) { return read_unsigned(cursor); }

int parse_operand(const char** cursor) {
    const char* p = *cursor;
    skip(&p);
    if (is_digit(*p)) {
        *cursor = p;
        return -1;
    }
    const int v = match_keyword(kVariables, &p, kOperandDelims);
    if (v == -8) return -8;
    if (v != kRegWord) {
        *cursor = p;
        return v;
    }
    skip(&p);
    if (*p != '(') return -23;
    ++p;
    skip(&p);
    if (!is_digit(*p)) return -23;
    // Saturate instead of wrapping: reg(4294967306) must not become reg(10).
    unsigned long n = 0;
    while (is_digit(*p)) {
        // Past 1000 the digits are still consumed but no longer added: 4294967306 stops at 4294,
        // which is far enough above 16 to be rejected below.
        if (n <= 1000) n = n * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    skip(&p);
    if (*p != ')') return -23;
    *cursor = p + 1;
    // Numbers 10 to 16 reach the system variables, so reg(10) is err0. Above that, VAR_NONE reads
    // as 0 and ignores assignment.
    return n > VAR_PLATFORM ? VAR_NONE : static_cast<int>(n);
}

uint32_t variable_value(Ostterm& o, int number) {
    Session& s = o.session;
    if (number >= 0 && number < kRegisters) return s.reg[number];
    switch (number) {
        // Scripts see the low byte only: a status of -8 reads as 248.
        case VAR_ERR0: return static_cast<uint32_t>(o.interp.err0) & 0xFF;
        case VAR_ERR1: return o.interp.err1 & kRemoteMarker;
        case VAR_TIMER:
            // A start time of 0 means the timer was never started, and reads as 0 rather than as
            // the seconds since the epoch.
            return s.timer_start == 0
                       ? 0
                       : static_cast<uint32_t>(platform::now_seconds() - s.timer_start);
        case VAR_SERIAL_BAUD: return static_cast<uint32_t>(s.baud);
        case VAR_CONNECT_BAUD: return static_cast<uint32_t>(s.connect_baud);
        case VAR_BUFFER_COUNT: {
            Port* p = o.link.port;
            return p ? static_cast<uint32_t>(rxcount(p)) : 0;
        }
        case VAR_PLATFORM: return 5;
        default: return 0;
    }
}

// Numbers without a branch here, such as the baud rates, are silently left unchanged. For the
// timer the value is ignored and counting restarts from now.
void assign_variable(Ostterm& o, int number, uint32_t value) {
    Session& s = o.session;
    if (number >= 0 && number < kRegisters) {
        s.reg[number] = value;
    } else if (number == VAR_ERR0) {
        o.interp.err0 = static_cast<int32_t>(value);
    } else if (number == VAR_ERR1) {
        o.interp.err1 = value;
    } else if (number == VAR_TIMER) {
        s.timer_start = platform::now_seconds();
    }
}

// Each character sets bits, so order and repeats do not matter: "<=" and "=<" both give 3, and
// "!=" gives 9, the same as "#".
int parse_relation(const char** cursor) {
    const char* p = *cursor;
    int value = 0;
    for (;;) {
        skip(&p);
        switch (*p) {
            case '=': value |= 1; break;
            case '<': value |= 2; break;
            case '>': value |= 4; break;
            case '!': value |= 8; break;
            case '#': value |= 9; break;
            default: *cursor = p; return value;
        }
        ++p;
    }
}

// Not equal arrives as 6 from "<>" or as 9 from "!=" or "#". Combinations without a case, such as
// a lone "!" with 8, never hold.
bool relation_holds(int relation, uint32_t a, uint32_t b) {
    switch (relation) {
        case 1: return a == b;
        case 2: return a < b;
        case 3: return a <= b;
        case 4: return a > b;
        case 5: return a >= b;
        case 6:
        case 9: return a != b;
        default: return false;
    }
}

// Unsigned wrap applies: 3 - 5 gives 4294967294. An op outside 1 to 7, such as 0 for "=", replaces
// acc with value.
uint32_t arith(int op, uint32_t acc, uint32_t value, bool* divided_by_zero) {
    switch (op) {
        case 1: return acc + value;
        case 2: return acc - value;
        case 3: return acc * value;
        case 4:
            if (value == 0) {
                *divided_by_zero = true;
                return 0;
            }
            return acc / value;
        case 5: return acc & value;
        case 6: return acc | value;
        case 7: return acc ^ value;
        default: return value;
    }
}

int read_fraction(const char** cursor, long scale, long* units) {
    const char* p = *cursor;
    if (!is_digit(*p)) return E_INVALID;
    // Whole part saturates at ten million seconds; more is no wait anyone means.
    constexpr long kMaxWhole = 10000000;
    long whole = 0;
    while (is_digit(*p)) {
        if (whole < kMaxWhole) whole = whole * 10 + (*p - '0');
        ++p;
    }
    // The loop can overshoot by one digit, since 9999999 is still below the limit and may grow to
    // 99999999; this brings it back.
    if (whole > kMaxWhole) whole = kMaxWhole;
    long frac = 0;  // in units of scale
    if (*p == '.') {
        ++p;
        long num = 0, den = 1;
        while (is_digit(*p)) {
            // Eight decimals count and the rest are skipped, which keeps num small. For "2.5" with
            // scale 1000, num is 5 and den 10, so frac is 500 and the result 2500.
            if (den < 100000000) {
                num = num * 10 + (*p - '0');
                den *= 10;
            }
            ++p;
        }
        frac = static_cast<long>((static_cast<long long>(num) * scale) / den);
    }
    *units = whole * scale + frac;
    *cursor = p;
    return 0;
}

int send_text(Ostterm& o, const char* buffer, int count) {
    if (o.link.require_link() != 0) return E_NOTLINKED;
    int rc = o.link.line_check();
    if (rc != 0) return rc;
    if (o.qdt->active()) {
        o.qdt->release_session(o);
        sleepticks(20000);
    }
    const bool echo = o.rt.debug_on(Debug::Output) && !quiet_dial(o);
    for (int i = 0; i < count; ++i) {
        const int ch = static_cast<unsigned char>(buffer[i]);
        o.link.send_byte(ch);
        if (echo) {
            foreground_accent(1);
            printmsg(0, "%s", readable(o, ch, false).c_str());
            foreground_default();
        }
        // Output is drained before each pause, so that the delay separates characters actually
        // sent and not just queued.
        if (o.rt.toggles.stall) {
            o.link.drain_output();
            sleepticks(o.link.send_delay);
        }
    }
    return 0;
}

void consume_received(Ostterm& o, int count) {
    Port* p = o.link.port;
    if (p == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const int ch = a_getc(p);
        // A negative result ends the loop early, so count may be more than the buffer holds.
        if (ch < 0) break;
        display_received(o, ch);
    }
}

}  // namespace ost
