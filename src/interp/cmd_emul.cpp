// EMULATE, GENERIC and EMSET.
#include <cstring>

#include "interp/emul_host.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "runtime/errors.h"

namespace ost {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_arg(char c) { return c == '\0' || c == ';' || c == '\r' || c == '\n'; }

// The next blank-delimited word of the command line (at most size-1 characters).
bool next_word(char* out, std::size_t size) {
    const char*& p = interp().cmd_cursor;
    while (is_blank(*p)) ++p;
    std::size_t n = 0;
    while (!ends_arg(*p) && !is_blank(*p)) {
        if (n + 1 < size) out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    return n > 0;
}

// The next argument as a double-quoted string ("" inside stands for one quote), or an
// unquoted word. Returns its length, -9 when there is none, -22 when the quote is open.
int next_quoted(char* out, std::size_t size) {
    const char*& p = interp().cmd_cursor;
    while (is_blank(*p)) ++p;
    if (ends_arg(*p)) return E_NOARG;
    std::size_t n = 0;
    if (*p != '"') {
        while (!ends_arg(*p) && !is_blank(*p)) {
            if (n + 1 < size) out[n++] = *p;
            ++p;
        }
        out[n] = '\0';
        return static_cast<int>(n);
    }
    ++p;
    for (;;) {
        if (*p == '\0' || *p == '\r' || *p == '\n') return E_QUOTED;
        if (*p == '"') {
            if (p[1] != '"') break;
            ++p;
        }
        if (n + 1 < size) out[n++] = *p;
        ++p;
    }
    ++p;
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

int cmd_emulate() {
    char name[16];
    next_word(name, sizeof name);
    return emulator().emulate(name);
}

int cmd_generic() {
    char word[8];
    if (!next_word(word, sizeof word)) return E_NOARG;
    return emulator().generic(word);
}

int cmd_emset() {
    Emulator& e = emulator();
    char sub[16];
    if (!next_word(sub, sizeof sub)) return e.emset_show();
    int which = match_word(e.current().emset, sub);
    if (which < 0) return which;
    char arg[kLocalMax + 1];
    int n = 0;
    switch (static_cast<EmsetSub>(which)) {
    case EmsetSub::Answerback:
    case EmsetSub::Local:
    case EmsetSub::Printkey:
        n = next_quoted(arg, sizeof arg);
        if (n < 0) return n;
        return e.emset(sub, arg, static_cast<std::size_t>(n));
    case EmsetSub::Getmode:
    case EmsetSub::Width:
        if (!next_word(arg, sizeof arg)) return E_NOARG;
        return e.emset(sub, arg, std::strlen(arg));
    default: return e.emset(sub, nullptr, 0);
    }
}

}  // namespace ost
