// Line preparation: comments, trailing blanks, macro expansion and label removal.
#include <cstring>

#include "interp/program.h"
#include "interp/hooks.h"
#include "interp/interp.h"

namespace ost {

// A quote left open keeps every later ';' as text, and '#' counts only in the very first column.
// Blanks are trimmed last, so those before a removed comment go too.
void strip_comment(char* dst, std::size_t size, const char* src) {
    if (size == 0) return;
    std::size_t n = 0;
    if (src[0] != '#') {
        bool quoted = false;
        for (const char* p = src; *p != '\0' && n + 1 < size; ++p) {
            if (*p == '"') quoted = !quoted;
            else if (*p == ';' && !quoted) break;
            dst[n++] = *p;
        }
    }
    while (n > 0 && (dst[n - 1] == ' ' || dst[n - 1] == '\t')) --n;
    dst[n] = '\0';
}

// The comment is cut before expansion, so a ';' that comes out of a macro's text stays in the
// command.
int prepare_line(Ostterm& o, const char* raw) {
    char stripped[kCmdLen + 1];
    strip_comment(stripped, sizeof stripped, raw);
    Interp& in = o.interp;
    return expand_macros(o, in.cmd_buf, stripped, kCmdLen, 0);
}

namespace {

inline bool label_delim(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case ',': case '/': case ':':
        case ';': case '=':
            return true;
        default:
            return false;
    }
}

}  // namespace

void remove_label(char* line) {
    // Indented labels are labels too (GOTO finds them), so leading blanks are passed over.
    char* word = line;
    while (*word == ' ' || *word == '\t') ++word;
    for (char* p = word; *p != '\0' && *p != ' ' && *p != '\t'; ++p) {
        // The colon must be followed by a delimiter: "loop: say x" loses "loop:", but "a:b" stays
        // whole.
        if (*p == ':' && label_delim(p[1])) {
            // Source and target overlap, hence memmove; the extra 1 carries the terminator along.
            std::memmove(line, p + 1, std::strlen(p + 1) + 1);
            return;
        }
    }
}

}  // namespace ost
