/*
 * Compares the typed word with each table entry in turn, letter by letter, counting down the
 * entry's minimum as letters agree. The char* overloads run the const versions and carry the
 * resulting offset over to the caller's own pointer, so the matching rules stand in one place.
 */
#include "runtime/match.h"

#include <cstring>

namespace ost {

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_word(char c, const char* delims) {
    return c == '\0' || std::strchr(delims, c) != nullptr;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int32_t match_keyword(const Keyword* table, const char** cursor, const char* delims) {
    if (table == nullptr || cursor == nullptr || *cursor == nullptr) return -8;
    if (delims == nullptr) delims = "";
    const char* word = *cursor;
    for (const Keyword* k = table; k->name != nullptr && k->name[0] != '\0'; ++k) {
        int count = k->min;
        const char* p = word;
        const char* n = k->name;
        bool failed = false;
        while (!ends_word(*p, delims)) {
            // Only the input is lowered, so a table name holding a capital could not match at that
            // letter.
            if (*n == '\0' || lower(*p) != *n) {
                failed = true;
                break;
            }
            if (count > 0) --count;
            ++p;
            ++n;
        }
        // With name "alarm" and min 2, "AL" brings count to 0 and matches; "A" leaves 1 and the
        // search goes on.
        if (!failed && count == 0) {
            *cursor = p;
            return k->value;
        }
    }
    return -8;
}

int32_t match_keyword(const Keyword* table, char** cursor, const char* delims) {
    const char* c = *cursor;
    int32_t v = match_keyword(table, &c, delims);
    *cursor += c - *cursor;
    return v;
}

const char* skip_equals(const char* text) {
    if (*text == '=') ++text;
    while (is_blank(*text)) ++text;
    return text;
}

char* skip_equals(char* text) {
    return text + (skip_equals(static_cast<const char*>(text)) - text);
}

}  // namespace ost
