// Character classes, scanners, fixed-field text routines and searches.
#include "runtime/text.h"

#include <cstdarg>
#include <cstring>

namespace ost {

namespace {

// Folds a byte for searching: 'A' and 'a' both give 0x61, and so does 0xE1 once the top bit is
// masked off. The hash and the character check in find_text must use this same fold, or a window
// that matches could be passed over.
inline unsigned char lower7(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u - 'A' + 'a');
    return u & 0x7F;
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Keeps the hash arithmetic inside 32 bits: the largest intermediate value is 33554392 * 127 + 127
// = 4261407911, just below 2^32. A larger modulus or base has to be checked against that limit.
constexpr uint32_t kHashModulus = 33554393;  // 0x1FFFFD9
constexpr uint32_t kHashBase = 127;

}  // namespace

// --- character classes -------------------------------------------------------------

bool is_end_of_statement(int c) { return c == 0 || c == '\n' || c == '\r' || c == ';'; }
bool is_end_of_line(int c) { return c == 0 || c == '\n' || c == '\r'; }
bool is_word_delim(int c) { return is_arg_delim(c) || c == ':'; }
bool is_blank_or_end(int c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';';
}
bool is_arg_delim(int c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '/' ||
           c == ';' || c == '=';
}

// --- scanning ------------------------------------------------------------------------

int accept(const char** cursor, char ch) {
    if (**cursor != ch) return 0;
    if (ch != '\0') ++*cursor;  // never step past the terminator
    return 1;
}

// A NUL ch is refused because it would match the terminator and carry the cursor past the end. max
// bounds the skip: with ch ' ' and max 2, a run of three spaces leaves one unread.
void skip_run(const char** cursor, char ch, int max) {
    if (ch == '\0') return;
    for (int i = 0; i < max && **cursor == ch; ++i) ++*cursor;
}

const char* skip_blanks(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    return text;
}

char* skip_blanks(char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    return text;
}

// With no digit at the cursor the result is 0 and the cursor stays put, so a caller that must tell
// "0" from no number has to compare cursors. There is no overflow check: the value wraps modulo
// 2^32, so "4294967296" reads as 0.
uint32_t read_unsigned(const char** cursor) {
    uint32_t v = 0;
    while (**cursor >= '0' && **cursor <= '9') {
        v = v * 10u + static_cast<uint32_t>(**cursor - '0');
        ++*cursor;
    }
    return v;
}

int32_t read_signed(const char** cursor) {
    bool neg = accept(cursor, '-');
    uint32_t v = read_unsigned(cursor);
    // Negating as unsigned avoids signed overflow, so "-2147483648" gives the smallest int32_t. A
    // lone "-" is consumed and gives 0.
    return static_cast<int32_t>(neg ? 0u - v : v);
}

// --- fixed-field text ----------------------------------------------------------------

int copy_bounded(char* dst, const char* src, std::size_t size) {
    // A zero size leaves no room even for the terminator, so dst is not touched. Otherwise dst is
    // terminated and the copied length returned: "abcdef" with size 4 stores "abc" and returns 3.
    if (size == 0) return 0;
    std::size_t n = 0;
    while (n + 1 < size && src[n]) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
    return static_cast<int>(n);
}

namespace {
// Works on fields that may fill all max bytes without a NUL, hence strnlen. Each trailing blank is
// overwritten with NUL, but a full field that ends in another character stays unterminated.
int trim_trailing(char* text, int max, bool tabs) {
    if (max <= 0) return 0;
    int n = static_cast<int>(strnlen(text, static_cast<std::size_t>(max)));
    while (n > 0 && (text[n - 1] == ' ' || (tabs && text[n - 1] == '\t'))) text[--n] = '\0';
    return n;
}
}  // namespace

int trim_spaces(char* text, int max) { return trim_trailing(text, max, false); }
int trim_blanks(char* text, int max) { return trim_trailing(text, max, true); }

// The write index never gets ahead of the read position, so dst may be the same buffer as src.
int squeeze_blanks(char* dst, const char* src) {
    int n = 0;
    for (; *src; ++src)
        if (*src != ' ' && *src != '\t') dst[n++] = *src;
    dst[n] = '\0';
    return n;
}

// The stop character is consumed but not copied, while a NUL is left unread. With max 3, stopset
// "," and fill ' ', "ab,c" gives "ab " and leaves the cursor on 'c'; "abc,d" gives "abc" and
// leaves it on the comma, because max ended the loop first. No terminator is written when fill is
// set or when all max places are used.
void copy_token(char* dst, const char** cursor, int max, const char* stopset, char fill) {
    int n = 0;
    const char* p = *cursor;
    while (n < max) {
        char c = *p;
        if (c == '\0') break;
        ++p;
        if (stopset && std::strchr(stopset, c)) break;
        dst[n++] = c;
    }
    *cursor = p;
    if (fill != '\0') {
        while (n < max) dst[n++] = fill;
    } else if (n < max) {
        dst[n] = '\0';
    }
}

// Moves one block of count * width consecutive bytes, so src must hold that many. The ranges may
// overlap, and the returned pointer is just past the copy, ready for the next one.
char* repeat_copy(char* dst, const char* src, int count, int width) {
    if (count <= 0 || width <= 0) return dst;
    std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(width);
    std::memmove(dst, src, bytes);
    return dst + bytes;
}

namespace {
char* convert_in_place(char* text, char (*conv)(char)) {
    if (!text || !*text) return text;
    std::size_t len = std::strlen(text);
    char* tmp = static_cast<char*>(OST_ALLOC(len + 1));
    if (!tmp) {
        // Without scratch memory the text is converted directly, so a failed allocation does not
        // change the result.
        for (char* p = text; *p; ++p) *p = conv(*p);
        return text;
    }
    // The bound includes the terminator, so conv has to map NUL to NUL.
    for (std::size_t i = 0; i <= len; ++i) tmp[i] = conv(text[i]);
    std::memcpy(text, tmp, len + 1);
    OST_FREE(tmp);
    return text;
}
}  // namespace

char* lower_in_place(char* text) { return convert_in_place(text, ascii_lower); }
char* upper_in_place(char* text) { return convert_in_place(text, ascii_upper); }

// --- searching -----------------------------------------------------------------------

uint32_t text_hash(const char* text, std::size_t n) {
    uint32_t h = 0;
    for (std::size_t i = 0; i < n; ++i) h = (h * kHashBase + lower7(text[i])) % kHashModulus;
    return h;
}

const char* find_text(const char* haystack, const char* needle, std::size_t limit) {
    if (!haystack || !needle) return nullptr;
    const std::size_t n = strnlen(haystack, limit);
    const std::size_t m = std::strlen(needle);
    if (n < m) return nullptr;

    uint32_t weight = 1;  // 127^(m-1) mod M
    for (std::size_t i = 1; i < m; ++i) weight = (weight * kHashBase) % kHashModulus;

    const uint32_t want = text_hash(needle, m);
    uint32_t h = text_hash(haystack, m);
    // Different texts can share a hash, so an equal hash only nominates a window and this
    // comparison decides.
    auto same = [&](std::size_t at) {
        for (std::size_t k = 0; k < m; ++k)
            if (lower7(haystack[at + k]) != lower7(needle[k])) return false;
        return true;
    };
    // An empty needle ends here: both hashes are 0 and there is nothing to compare, so the
    // haystack itself is returned.
    if (h == want && same(0)) return haystack;

    // Windows start at 1 .. n-m+1: the last one may end on the character at offset n,
    // which exists (the terminator, or the first character past the limit).
    for (std::size_t i = 1; i + m <= n + 1 && m > 0; ++i) {
        // Rolls the window by one: take out the leading character, then shift and add the new one.
        // Looking for "bc" in "abc", "ab" hashes to 97*127+98 = 12417; less 97*127 that is 98, and
        // 98*127+99 = 12545 is the hash of "bc". Adding the modulus first keeps the unsigned
        // subtraction from wrapping.
        uint32_t out = (lower7(haystack[i - 1]) * weight) % kHashModulus;
        h = (h + kHashModulus - out) % kHashModulus;
        h = (h * kHashBase + lower7(haystack[i + m - 1])) % kHashModulus;
        if (h == want && same(i)) return haystack + i;
    }
    return nullptr;
}

const char* find_last(const char* haystack, const char* needle) {
    if (!haystack || !needle || !*haystack || !*needle) return nullptr;
    const char* last = nullptr;
    // Resumes one character after each hit, so overlapping hits count: "aa" in "aaa" is found at
    // offset 1.
    for (const char* p = std::strstr(haystack, needle); p; p = std::strstr(p + 1, needle)) last = p;
    return last;
}

// Each quote character flips the quoted state, and an unclosed quote hides the rest of the text. A
// match can't run across a quote, so a needle that contains the quote character is never found.
const char* find_unquoted(const char* text, const char* needle, char quote) {
    if (!text || !needle || !*needle) return nullptr;
    bool quoted = false;
    for (const char* p = text; *p; ++p) {
        if (*p == quote) {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        std::size_t k = 0;
        while (needle[k] && p[k] && p[k] != quote && p[k] == needle[k]) ++k;
        if (!needle[k]) return p;
    }
    return nullptr;
}

int has_prefix_nocase(const char* prefix, const char* text) {
    for (; *prefix; ++prefix, ++text) {
        if (!*text) return 0;
        if (ascii_lower(*prefix) != ascii_lower(*text)) return 0;
    }
    return 1;
}

// Each of the count arguments must be passed as a const char*; a null pointer adds nothing.
std::size_t total_length(int count, ...) {
    std::size_t total = 0;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) {
        const char* s = va_arg(ap, const char*);
        if (s) total += std::strlen(s);
    }
    va_end(ap);
    return total;
}

}  // namespace ost
