// Option tables and their parser, dates, file patterns, destination names and the
// conversion of names sent by the remote into local names.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "runtime/errors.h"
#include "xfer/xfer.h"

namespace ost {

// NameSyntax takes the address of a plain function, which these wrappers give; like std::toupper,
// they need an unsigned char value or EOF.
static int to_upper(int c) { return std::toupper(c); }
static int to_lower(int c) { return std::tolower(c); }

// parse_pattern recognises this syntax by its address, so a copy of the object would lose the rule
// that keeps local names as typed.
const NameSyntax kLocalSyntax = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_^$~!#%&-{}@'()", "//", ':', '/', '.', '/', 8, 3,
    to_upper};
// The zero dirsep keeps parse_pattern from splitting off a folder: with this syntax "a/b.c" gives
// the name "a/b" and the ext "c".
const NameSyntax kRemoteSyntax = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$.%", "-", ':', '\0', '.',
    '/', 6, 3, to_lower};

// An entry holds the word in lower case, the fewest letters accepted for it, and its flags, whose
// OPT_INDEX bits pick the slot in the values array. The empty word ends the table. QUERY and ZUERY
// carry the same flags, so both set the same slot.
const OptEntry kQdtOptions[] = {
    {"after", 2, 0x0001},      {"bdate", 2, 0x0802},    {"before", 2, 0x0003},
    {"cdate", 2, 0x1004},      {"contiguous", 2, 0x0005}, {"crc16", 2, 0x0106},
    {"delete", 1, 0x0207},     {"different", 2, 0x0008}, {"existing", 2, 0x0009},
    {"hash", 1, 0x000B},       {"query", 1, 0x000C},    {"path", 1, 0x020A},
    {"randomize", 2, 0x0014},  {"replace", 3, 0x0013},  {"sequential", 2, 0x000E},
    {"stamp", 2, 0x020F},      {"text", 1, 0x0010},     {"udate", 1, 0x2011},
    {"version", 1, 0x0012},    {"zuery", 1, 0x000C},    {"", 0, 0}};

// The date words take a date here as in the other families; without one the slot
// stays empty, which lets only AFTER pass dated files.
const OptEntry kXyOptions[] = {
    {"append", 2, 0x0000}, {"crc16", 2, 0x0101},  {"delete", 2, 0x0202},
    {"query", 1, 0x0003},  {"text", 1, 0x0004},   {"after", 2, 0x0105},
    {"bdate", 2, 0x0906},  {"before", 2, 0x0107}, {"cdate", 2, 0x1108},
    {"udate", 2, 0x2109},  {"path", 1, 0x020A},   {"", 0, 0}};

// The minimum lengths keep abbreviations apart: "d" matches nothing, "de" is DELETE and "di" is
// DIFFERENT, while "t" is TEXT and "th" is THROTTLE.
const OptEntry kZmOptions[] = {
    {"after", 2, 0x0102},      {"append", 2, 0x0001},   {"bdate", 2, 0x0904},
    {"before", 2, 0x0103},     {"cdate", 2, 0x1105},    {"crc16", 2, 0x0106},
    {"delete", 2, 0x0207},     {"different", 2, 0x0008}, {"encode", 2, 0x0109},
    {"existing", 2, 0x000A},   {"fullname", 1, 0x0016}, {"hash", 1, 0x000B},
    {"longernewer", 1, 0x000C}, {"newer", 1, 0x000D},   {"path", 1, 0x0216},
    {"query", 1, 0x000E},      {"recovery", 1, 0x0010}, {"stamp", 1, 0x020F},
    {"text", 1, 0x0012},       {"throttle", 2, 0x4518}, {"udate", 2, 0x2111},
    {"window", 1, 0x0515},     {"", 0, 0}};

// The words here carry the same flags as in kZmOptions and so land in the same slots; the send
// table below keeps to this too.
const OptEntry kKermitRecvOptions[] = {{"append", 2, 0x0001}, {"text", 1, 0x0012}, {"", 0, 0}};

const OptEntry kKermitSendOptions[] = {
    {"after", 2, 0x0102}, {"bdate", 2, 0x0904}, {"before", 2, 0x0103}, {"cdate", 2, 0x1105},
    {"path", 1, 0x0216},  {"text", 1, 0x0012},  {"udate", 2, 0x2111},  {"", 0, 0}};

// The zero byte counts as a delimiter, which is what stops the word scan in parse_option_list at
// the end of the string.
static bool option_delim(int c) {
    return c == 0 || c == ';' || c == '=' || c == '/' || c == ':' || c == ' ' || c == ',' ||
           c == '\t' || c == '\n' || c == '\r';
}

// The first entry that the word abbreviates (at least its minimum length), or null.
static const OptEntry* match_option(const char* word, std::size_t length, const OptEntry* table) {
    // An empty word, as in "//" or "/no", abbreviates nothing and so ends as an unknown option.
    if (length == 0) return nullptr;
    for (const OptEntry* e = table; e->word[0]; ++e) {
        std::size_t wl = std::strlen(e->word);
        if (length > wl || static_cast<int>(length) < e->min) continue;
        bool same = true;
        // Only the typed letter is folded, so a table word with a capital in it could never match.
        for (std::size_t i = 0; i < length && same; ++i)
            same = std::tolower(static_cast<unsigned char>(word[i])) == e->word[i];
        if (same) return e;
    }
    return nullptr;
}

static bool digit(char c) { return c >= '0' && c <= '9'; }

// Digits are added only while the value is below 100000000, so the result stays under 1000000000
// and fits an int32_t as well. Further digits are still consumed: "12345678901" gives 123456789.
// With no digit at the cursor the result is 0.
static uint32_t read_number(const char** cursor) {
    uint32_t v = 0;
    while (digit(**cursor)) {
        if (v < 100000000u) v = v * 10 + static_cast<uint32_t>(**cursor - '0');
        ++*cursor;
    }
    return v;
}

// Accepts month-day-year, @hour:minute, or both in that order. Fields that are not typed keep what
// the caller put there, so the slot must be cleared first. On failure the cursor stays where it
// was, though some fields may already be set.
int parse_date(const char** cursor, XferDate* date) {
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (digit(*p)) {
        date->month = static_cast<uint16_t>(read_number(&p));
        if (*p != '-' || !digit(p[1])) return E_INVALID;
        ++p;
        date->day = static_cast<uint16_t>(read_number(&p));
        // The second dash is required even when the year is left out: "3-15-" is accepted and
        // "3-15" is refused.
        if (*p != '-') return E_INVALID;
        ++p;
        if (digit(*p)) {
            int32_t year = static_cast<int32_t>(read_number(&p));
            // Two-digit years run from 1980 to 2079: 80 becomes 1980, 79 becomes 2079, and 100 or
            // more is taken as typed.
            if (year < 80) year += 2000;
            else if (year < 100) year += 1900;
            date->year = year;
        }
    }
    // The time can stand without a date. "@3:05pm" gives hour 15 and minute 5, and "@:30" gives
    // hour 0, since read_number returns 0 without digits.
    if (*p == '@') {
        ++p;
        uint32_t hour = read_number(&p);
        if (*p != ':' || !digit(p[1])) return E_INVALID;
        ++p;
        date->minute = static_cast<uint16_t>(read_number(&p));
        if ((p[0] == 'p' || p[0] == 'P') && (p[1] == 'm' || p[1] == 'M')) {
            // 12 pm is noon: only hours 1..11 move to the afternoon.
            if (hour >= 1 && hour < 12) hour += 12;
            p += 2;
        }
        date->hour = static_cast<uint16_t>(hour);
    }
    *cursor = p;
    return 0;
}

// Parses a run of "/word" options and leaves the cursor on the first character that belongs to
// none. Slots of options not typed keep their old contents, and a repeated option overwrites its
// earlier value. Options ahead of an unknown word are already stored when the error is returned.
int parse_option_list(const char** cursor, const OptEntry* table, int32_t* values,
                      XferDate* dates, bool skip) {
    const char* p = *cursor;
    while (*p == '/') {
        ++p;
        bool negated = false;
        // The prefix is removed before the lookup, so a table word that begins with "no" could not
        // be reached.
        if ((p[0] == 'n' || p[0] == 'N') && (p[1] == 'o' || p[1] == 'O')) {
            negated = true;
            p += 2;
        }
        const char* word = p;
        while (!option_delim(static_cast<unsigned char>(*p))) ++p;
        const OptEntry* e = match_option(word, static_cast<std::size_t>(p - word), table);
        if (!e) {
            *cursor = p;
            return E_INVALID;
        }
        int index = static_cast<int>(e->flags & OPT_INDEX);
        // Guards the caller's values array against a table entry whose index lies beyond it.
        if (index >= kOptValues) return E_INVALID;
        values[index] = negated ? 0 : 1;
        // A colon after a negated option, or after one that takes no value, is left unread; as it
        // is not a slash, it ends the list.
        if (!negated && *p == ':') {
            if (e->flags & OPT_NUMBER) {
                ++p;
                while (*p == ' ' || *p == '\t') ++p;
                values[index] = static_cast<int32_t>(read_number(&p));
            } else if (e->flags & OPT_DATES) {
                ++p;
                int slot = (e->flags & OPT_DATE0) ? 0 : (e->flags & OPT_DATE1) ? 1 : 2;
                // The entry's date bits are stored instead of 1, so the value is still nonzero for
                // callers that only test whether the option was given.
                values[index] = static_cast<int32_t>(e->flags & OPT_DATES);
                dates[slot] = XferDate{};
                if (parse_date(&p, &dates[slot]) != 0) {
                    *cursor = p;
                    return E_INVALID;
                }
            }
        }
        // With skip, blanks may stand between options, as in "/text /crc16"; without it the first
        // blank ends the list.
        if (skip)
            while (*p == ' ' || *p == '\t') ++p;
    }
    *cursor = p;
    return 0;
}

// Copies one part of a file specification into a pattern field of the given width.
static void copy_part(char* out, std::size_t width, const char* text, std::size_t length,
                      uint32_t cvtflags, uint32_t* flags) {
    // The terminator goes in after up to width characters, so out must hold width + 1 bytes. A '*'
    // fills the rest of the field with kWild, which drops whatever follows it in the same part:
    // "ab*c" is stored just like "ab*".
    std::size_t n = 0;
    for (std::size_t i = 0; i < length && n < width; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '?') {
            out[n++] = kWild;
            *flags |= FP_WILD;
        } else if (c == '*') {
            while (n < width) out[n++] = kWild;
            *flags |= FP_WILD;
        } else {
            // Bit 1 asks for upper case and wins over bit 2, which asks for lower case.
            if (cvtflags & 1) c = std::toupper(c);
            else if (cvtflags & 2) c = std::tolower(c);
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = 0;
}

// Splits text into folder, name and extension and sets a flag for each part found. Locally
// "src/a.c" becomes "src/", "a" and "c".
void parse_pattern(const char* text, std::size_t length, const NameSyntax& syntax,
                   uint32_t cvtflags, FilePattern* pat) {
    *pat = FilePattern{};
    // A quoted name is kept whole, without wildcards or splitting, and text after the closing
    // quote is ignored. Without a closing quote the text is parsed as an ordinary name.
    if (length >= 2 && text[0] == '\'') {
        const char* close = static_cast<const char*>(std::memchr(text + 1, '\'', length - 1));
        if (close) {
            std::size_t n = static_cast<std::size_t>(close - (text + 1));
            if (n > kPatternPart) n = kPatternPart;
            std::memcpy(pat->literal, text + 1, n);
            pat->literal[n] = 0;
            pat->flags = FP_QUOTED;
            return;
        }
    }
    if (std::memchr(text, ' ', length)) pat->flags |= FP_BLANK;
    // Local names are kept as typed: the local file system tells letter case apart.
    if (&syntax == &kLocalSyntax) cvtflags &= ~3u;
    std::size_t start = 0;
    if (syntax.dirsep) {
        for (std::size_t i = length; i > 0; --i)
            if (text[i - 1] == syntax.dirsep) {
                // The folder part keeps its trailing separator, because build_name puts the name
                // straight after it.
                start = i;
                break;
            }
        if (start) {
            copy_part(pat->dir, sizeof pat->dir - 1, text, start, cvtflags, &pat->flags);
            pat->flags |= FP_DIR;
        }
    }
    std::size_t dot = length;
    // The search stops at the folder's end, so a dot in a folder name starts no extension. A
    // leading dot does count: ".abc" has an empty name and the ext "abc".
    for (std::size_t i = length; i > start; --i)
        if (text[i - 1] == syntax.extsep) {
            dot = i - 1;
            break;
        }
    copy_part(pat->name, kPatternPart, text + start, dot - start, cvtflags, &pat->flags);
    pat->flags |= FP_NAME;
    if (dot < length) {
        copy_part(pat->ext, kPatternPart, text + dot + 1, length - dot - 1, cvtflags, &pat->flags);
        pat->flags |= FP_EXT;
    }
}

// Produces one part of a destination name; returns the count of characters made.
static std::size_t fill_part(const char* dst, const char* src, char* out, std::size_t room) {
    // A wildcard at position i takes the source character at that same position, or nothing once
    // the source has ended. The pattern "new*" applied to "report" therefore gives "newort".
    std::size_t n = 0, srclen = std::strlen(src);
    for (std::size_t i = 0; dst[i] && n < room; ++i) {
        char c = dst[i];
        if (c == kWild || c == '?') {
            if (i < srclen && src[i] != kWild) out[n++] = src[i];
        } else {
            out[n++] = c;
        }
    }
    return n;
}

// The result is always terminated and is cut when out is too small. The source folder is used only
// to fill wildcards in a destination folder.
void build_name(const FilePattern& dst, const FilePattern& src, char* out, std::size_t size) {
    if (size == 0) return;
    std::size_t n = 0, room = size - 1;
    if (dst.flags & FP_DIR) n += fill_part(dst.dir, src.dir, out + n, room - n);
    n += fill_part(dst.name, src.name, out + n, room - n);
    if ((dst.flags & FP_EXT) && n < room) {
        char ext[kPatternPart + 1];
        // The extension is made in its own buffer first, so the dot is written only when the
        // extension is not empty and both fit; otherwise the extension is dropped whole.
        std::size_t e = fill_part(dst.ext, src.ext, ext, sizeof ext - 1);
        if (e && n + 1 + e <= room) {
            out[n++] = '.';
            std::memcpy(out + n, ext, e);
            n += e;
        }
    }
    out[n] = 0;
}

// Cuts a name of more than max bytes there, and back to the start of a UTF-8 sequence
// the cut would split.
static std::size_t cut_utf8(const char* s, std::size_t length, std::size_t max) {
    if (length <= max) return length;
    // Steps back over continuation bytes to the lead byte and compares the length it announces
    // with the bytes kept. For the bytes 61 C3 A9 and max 2, C3 wants two bytes but only one is
    // kept, so the cut moves to 1.
    std::size_t n = max;
    std::size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) --k;
    if (k > 0) {
        unsigned char lead = static_cast<unsigned char>(s[k - 1]);
        std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (want > 1 && n - (k - 1) < want) n = k - 1;
    }
    return n;
}

// Returns 0 for a name used as sent, with bit 1 set when control characters were replaced and bit
// 4 when a folder was dropped or the name cut. The made-up name sets no bit of its own.
uint32_t convert_received_name(const char* remote, char* out, std::size_t size) {
    if (size == 0) return 0;
    uint32_t result = 0;
    // Any folder part is dropped, whichever separator the sender used: a received
    // file is always stored in the current folder.
    const char* base = remote;
    for (const char* p = remote; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    if (base != remote) result |= 4;
    std::size_t length = std::strlen(base);
    // Both limits matter: the result must fit out, and it may be no longer than a pattern part.
    std::size_t room = std::min(size - 1, kPatternPart);
    std::size_t n = cut_utf8(base, length, room);
    if (n < length) result |= 4;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(base[i]);
        if (c < 0x20 || c == 0x7F) {
            c = '_';
            result |= 1;
        }
        out[i] = static_cast<char>(c);
    }
    out[n] = 0;
    // A name that names no file of its own gets the made-up name.
    if (!std::strcmp(out, "") || !std::strcmp(out, ".") || !std::strcmp(out, ".."))
        std::snprintf(out, size, "%s", kMadeUpName);
    return result;
}

// Fills a pattern from a real file name, so '*' and '?' stay ordinary characters and no folder is
// split off. "a.tar.gz" gives the name "a.tar" and the ext "gz".
void literal_pattern(const char* name, FilePattern* pat) {
    *pat = FilePattern{};
    pat->flags = FP_NAME;
    const char* dot = std::strrchr(name, '.');
    std::size_t nl = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    nl = std::min(nl, kPatternPart);
    std::memcpy(pat->name, name, nl);
    pat->name[nl] = 0;
    if (dot) {
        std::snprintf(pat->ext, sizeof pat->ext, "%s", dot + 1);
        pat->flags |= FP_EXT;
    }
}

// Returns -1, 0 or 1 for a file older than, equal to or newer than the slot, in local time. An
// empty slot makes a file with a nonzero time count as newer.
int compare_date(std::time_t file_time, const XferDate& slot) {
    struct tm t;
    localtime_r(&file_time, &t);
    int32_t fy = t.tm_year + 1900;
    int fm = t.tm_mon + 1, fd = t.tm_mday, fh = t.tm_hour, fmin = t.tm_min;
    if (slot.empty()) return (file_time != 0) ? 1 : 0;
    auto cmp = [](long a, long b) { return a < b ? -1 : (a > b ? 1 : 0); };
    int r = 0;
    // A slot with only a time skips the date, so the time of day alone is compared.
    if (slot.year || slot.month || slot.day) {
        r = cmp(fy, slot.year);
        if (!r) r = cmp(fm, slot.month);
        if (!r) r = cmp(fd, slot.day);
    }
    // A slot without a time matches the whole day: a file of 17:00 on that date compares equal.
    // Seconds are not compared, so the finest step is a minute.
    if (!r && (slot.hour || slot.minute || slot.second)) {
        r = cmp(fh, slot.hour);
        if (!r) r = cmp(fmin, slot.minute);
    }
    return r;
}

}  // namespace ost
