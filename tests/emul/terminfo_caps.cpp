/*
 * Reads a terminal's string capabilities through the terminfo library and returns them, with
 * parameters filled in where given, without their $<...> delays. terminfo_load has to succeed
 * first, because the lookups use the library's global cur_term. A missing capability expands to an
 * empty string.
 */
#include "terminfo_caps.h"

#include <term.h>
#include <unistd.h>

#include <cstring>

namespace ost::test {

namespace {

std::string without_padding(const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p) {
        // "$<50>" is skipped whole; a "$<" with no closing '>' is kept as text.
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end) {
                p = end;
                continue;
            }
        }
        out.push_back(*p);
    }
    return out;
}

const char* cap_string(const char* cap) {
    char* s = tigetstr(const_cast<char*>(cap));
    // tigetstr returns null for an absent capability and -1 for a name that is not a string
    // capability.
    return s == nullptr || s == reinterpret_cast<char*>(-1) ? nullptr : s;
}

}  // namespace

bool terminfo_load(const char* name) {
    int err = 0;
    if (cur_term) del_curterm(cur_term);
    // Reset so that a failed setupterm leaves no pointer to the freed entry.
    cur_term = nullptr;
    return setupterm(const_cast<char*>(name), STDOUT_FILENO, &err) == 0 && err == 1;
}

std::vector<std::pair<std::string, std::string>> terminfo_strings() {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; strnames[i]; ++i)
        if (const char* s = cap_string(strnames[i])) out.emplace_back(strnames[i], without_padding(s));
    return out;
}

std::string terminfo_expand(const char* cap, long p1, long p2) {
    const char* s = cap_string(cap);
    if (!s) return {};
    const char* r = tiparm(s, p1, p2);
    return r ? without_padding(r) : std::string();
}

std::string terminfo_expand_text(const char* cap, long p1, const char* text) {
    const char* s = cap_string(cap);
    if (!s) return {};
    const char* r = tiparm(s, p1, text);
    return r ? without_padding(r) : std::string();
}

std::string terminfo_expand_sgr(const long (&p)[9]) {
    const char* s = cap_string("sgr");
    if (!s) return {};
    const char* r = tiparm(s, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
    return r ? without_padding(r) : std::string();
}

}  // namespace ost::test
