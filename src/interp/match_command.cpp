/*
 * Looks up the command word at a cursor in a table that ends at a null or empty name. find_command
 * returns the first entry that fits, so table order decides between entries sharing an
 * abbreviation, and moves the cursor past the word. match_command also copies the entry's
 * attribute bits into the interpreter's latches; without a match, cursor and latches keep their
 * earlier values.
 */
#include "interp/program.h"
#include "interp/commands.h"
#include "interp/interp.h"

namespace ost {

namespace {

// A command word ends at these (not at ':', so "x:" labels stay one word).
inline bool ends_command_word(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case ',': case '/': case ';': case '=':
            return true;
        default:
            return false;
    }
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const Command* find_command(const Command* table, const char** cursor, bool honour_nodelim) {
    if (table == nullptr || cursor == nullptr || *cursor == nullptr) return nullptr;
    const char* word = *cursor;
    for (const Command* c = table; c->name != nullptr && c->name[0] != '\0'; ++c) {
        // Counts down the letters still required: with name "quit" and min 2, "q" leaves 1 and
        // fails, while "qui" reaches 0 and matches.
        int count = c->min;
        const char* p = word;
        const char* n = c->name;
        const bool nodelim = honour_nodelim && (c->attr & CMD_NODELIM);
        bool failed = false;
        while (!ends_command_word(*p)) {
            if (*n == '\0') {
                if (nodelim && count == 0) break;  // "!dir": the argument follows directly
                failed = true;
                break;
            }
            // Only the typed letter is lowered, so an upper-case letter in a table name can never
            // match.
            if (lower(*p) != *n) {
                failed = true;
                break;
            }
            if (count > 0) --count;
            ++p;
            ++n;
        }
        if (!failed && count == 0) {
            *cursor = p;
            return c;
        }
    }
    return nullptr;
}

const Command* match_command(Ostterm& o, const Command* table, const char** cursor, bool honour_nodelim) {
    const Command* c = find_command(table, cursor, honour_nodelim);
    if (c != nullptr) {
        Interp& in = o.interp;
        in.latch_keepstatus = (c->attr & CMD_KEEPSTATUS) != 0;
        in.latch_missing_ok = (c->attr & CMD_MISSINGOK) != 0;
        in.latch_arg = (c->attr & CMD_ARG) != 0;
        in.latch_rawargs = (c->attr & CMD_RAWARGS) != 0;
    }
    return c;
}

}  // namespace ost
