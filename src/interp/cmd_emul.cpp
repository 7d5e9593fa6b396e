// EMULATE, GENERIC and EMSET.
#include <cstring>

#include "interp/program.h"
#include "interp/emul_host.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"

namespace ost {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_arg(char c) { return c == '\0' || c == ';' || c == '\r' || c == '\n'; }

// The next blank-delimited word of the command line (at most size-1 characters).
bool next_word(Ostterm& o, char* out, std::size_t size) {
    const char*& p = o.interp.cmd_cursor;
    while (is_blank(*p)) ++p;
    std::size_t n = 0;
    while (!ends_arg(*p) && !is_blank(*p)) {
        if (n + 1 < size) out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    return n > 0;
}

// The next argument as a quoted string: characters before the opening quote are skipped,
// "" stands for one quote, ^^ for ^, ^ and digits for that character code, ^ and another
// character for that character masked with 31. Returns the length (at most max - 1), -9
// when there is no argument, -22 when the string is open or too long.
int next_quoted(Ostterm& o, char* out, int max) {
    const char*& p = o.interp.cmd_cursor;
    while (is_blank(*p)) ++p;
    if (ends_arg(*p)) return E_NOARG;
    while (*p != '"') {
        if (*p == '\0' || *p == '\r' || *p == '\n') return E_QUOTED;
        ++p;
    }
    ++p;
    constexpr char kMeta = '^';
    int n = 0;
    for (;;) {
        char c = *p;
        if (c == '\0' || c == '\r' || c == '\n') return E_QUOTED;
        ++p;
        if (c == '"') {
            if (*p != '"') break;
            ++p;
        } else if (c == kMeta) {
            if (*p == '\0' || *p == '\r' || *p == '\n') return E_QUOTED;
            if (*p == kMeta) {
                ++p;
            } else if (*p >= '0' && *p <= '9') {
                unsigned v = 0;
                while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
                c = static_cast<char>(v & 0xFF);
            } else {
                c = static_cast<char>(*p++ & 31);
            }
        }
        if (n + 1 >= max) return E_QUOTED;
        out[n++] = c;
    }
    return n;
}

}  // namespace

int cmd_emulate(Ostterm& o, Cursor&) {
    char name[16];
    next_word(o, name, sizeof name);
    const int rc = o.emulator().emulate(name);
    // Selecting an emulation resets the terminal, which clears the screen: the status
    // panel is drawn again in full.
    if (rc == 0) request_full_redraw(o);
    return rc;
}

int cmd_generic(Ostterm& o, Cursor&) {
    char word[8];
    if (!next_word(o, word, sizeof word)) return E_NOARG;
    const int rc = o.emulator().generic(word);
    if (rc == 0) request_full_redraw(o);
    return rc;
}

int cmd_emset(Ostterm& o, Cursor&) {
    Emulator& e = o.emulator();
    char sub[16];
    if (!next_word(o, sub, sizeof sub)) return e.emset_show();
    int which = match_word(e.current().emset, sub);
    if (which < 0) return which;
    char arg[kLocalMax + 2];
    int n = 0;
    switch (static_cast<EmsetSub>(which)) {
    case EmsetSub::Answerback:
    case EmsetSub::Local:
    case EmsetSub::Printkey:
        n = next_quoted(o, arg, which == int(EmsetSub::Answerback) ? kAnswerbackMax + 1 : kLocalMax + 1);
        if (n < 0) return n;
        return e.emset(sub, arg, static_cast<std::size_t>(n));
    case EmsetSub::Getmode:
    case EmsetSub::Width:
    case EmsetSub::Readback:
        if (!next_word(o, arg, sizeof arg)) return E_NOARG;
        return e.emset(sub, arg, std::strlen(arg));
    case EmsetSub::Charset: {
        if (!next_word(o, arg, sizeof arg)) return E_NOARG;
        const int rc = e.emset(sub, arg, std::strlen(arg));
        if (rc == 0) mark_status(o, ST_OPTIONS);
        return rc;
    }
    default: return e.emset(sub, nullptr, 0);
    }
}

}  // namespace ost
