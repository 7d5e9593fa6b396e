// Macro table, macro expansion and assignment, and the key translation store.
#include "interp/program.h"
#include "interp/macros.h"

#include <cstdio>
#include <cstring>

#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/text.h"
#include "runtime/screen.h"

namespace ost {

bool quiet_dial(Ostterm& o) { return o.macros.quiet_dial; }
bool key_translations_defined(Ostterm& o) { return o.keys.defined; }

namespace {


int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool word_stop(int c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '/' ||
           c == ':' || c == ';' || c == '=';
}

// META 0, or a value outside 1..255, falls back to the caret, so control characters always have a
// prefix to be shown with.
int meta_char(Ostterm& o) {
    const int m = o.session.meta_key;
    return m > 0 && m < 256 ? m : '^';
}

}  // namespace

const char* macro_text(Ostterm& o, int n) { return n >= 0 && n < kMacroCount ? o.macros.text[n] : ""; }

// Text over kMacroLen (79) characters is cut without a report, and a number outside 0..15 is
// ignored. The text needs no terminator, since len alone decides how much is copied.
void set_macro(Ostterm& o, int n, const char* text, int len) {
    if (n < 0 || n >= kMacroCount) return;
    if (len > kMacroLen) len = kMacroLen;
    if (len < 0) len = 0;
    std::memcpy(o.macros.text[n], text, static_cast<std::size_t>(len));
    o.macros.text[n][len] = '\0';
}

void clear_macros(Ostterm& o) { std::memset(o.macros.text, 0, sizeof o.macros.text); }

// Makes a single pass: inserted text is not scanned again, so a '$' inside a macro arrives
// literally and macros cannot recurse. The target needs capacity + 1 bytes, and after an error it
// holds the terminated text expanded so far.
int expand_macros(Ostterm& o, char* target, const char* source, int capacity, int allow_dial) {
    if (capacity < 0) capacity = 0;
    int n = 0;
    auto put = [&](const char* s, std::size_t len) {
        // A piece goes in whole or not at all: with capacity 132 and 130 characters written, a
        // 3-character macro stops the expansion instead of being cut.
        if (n + static_cast<int>(len) > capacity) return false;
        std::memcpy(target + n, s, len);
        n += static_cast<int>(len);
        return true;
    };
    const char* p = source;
    while (*p) {
        const char* insert = p;
        std::size_t len = 1;
        std::size_t step = 1;
        if (*p == '$') {
            const int c = static_cast<unsigned char>(p[1]);
            const int h = hex_value(c);
            if (c == '$') {
                // The insert still points at the first '$' with length 1, so "$$" yields one '$'
                // while both are skipped.
                step = 2;
            } else if ((c == 'L' || c == 'l') && allow_dial) {
                // The letter before it is not the terminator, so p[2] can be read; at the end of
                // the line it is '\0' and fails the range test.
                const int d = p[2];
                if (d < '0' || d > '3') {
                    target[n] = '\0';
                    printmsg(3, "?Illegal macro expression:%s?", source);
                    return E_MACROILLEGAL;
                }
                const char* m = o.interp.settings.dial_macro[d - '0'];
                insert = m;
                // The length is bounded by the field, so a dial macro that fills it without a
                // terminator is not read past its end.
                len = strnlen(m, sizeof o.interp.settings.dial_macro[0]);
                step = 3;
                o.macros.quiet_dial = true;
            } else if (c == 'L' || c == 'l') {
                // Outside dialing "$L" is plain text.
            } else if (h >= 0) {
                insert = o.macros.text[h];
                len = std::strlen(o.macros.text[h]);
                step = 2;
            } else {
                // A lone '$' at the end of the line also lands here, which keeps the step of 2
                // from jumping over the terminator.
                target[n] = '\0';
                printmsg(3, "?Illegal macro expression:%s?", source);
                return E_MACROILLEGAL;
            }
        }
        if (!put(insert, len)) {
            target[n] = '\0';
            printmsg(3, "Macro expansion exceeds line size!");
            return E_MACROSTOP;
        }
        p += step;
    }
    target[n] = '\0';
    return 0;
}

// With word ends in force, "0:abc 1:<x y>" sets macro 0 to "abc" and macro 1 to "x y"; the
// brackets let a text contain blanks. Assignments are stored one by one, so those before a faulty
// one remain in effect.
int assign_macros(Ostterm& o, const char* text, int to_end_of_statement) {
    const char* p = text;
    int rc = 0;
    while (true) {
        while (*p == ' ' || *p == '\t') ++p;
        if (is_end_of_statement(*p)) break;
        int h = hex_value(static_cast<unsigned char>(*p));
        if (h < 0) { rc = E_INVALID; break; }
        unsigned long num = 0;
        while ((h = hex_value(static_cast<unsigned char>(*p))) >= 0) {
            // Accumulation stops once the number reaches 0x10000, so a long run of digits cannot
            // wrap round to a valid macro number. "1F" gives 31 and is refused below, while "00f"
            // gives 15 and passes.
            if (num < 0x10000) num = num * 16 + static_cast<unsigned>(h);
            ++p;
        }
        if (num > 15 || *p != ':') { rc = E_INVALID; break; }
        ++p;
        const char* start = p;
        std::size_t len = 0;
        if (*p == '<') {
            start = ++p;
            while (*p && *p != '>') ++p;
            len = static_cast<std::size_t>(p - start);
            if (*p == '>') ++p;
            else rc = E_SYNTAX;
        } else {
            while (*p && *p != '>' && !(to_end_of_statement ? is_end_of_statement(*p) : word_stop(*p))) ++p;
            len = static_cast<std::size_t>(p - start);
            if (*p == '>') ++p;
        }
        set_macro(o, static_cast<int>(num), start, static_cast<int>(len));
        if (rc) break;
    }
    if (rc == E_SYNTAX) printmsg(3, "syntax error in macro load expression.");
    return rc;
}

// The high half is shown as '%' plus the form of the low seven bits: 0x81 becomes "%^A" and 0xFF
// becomes "%DEL".
std::string readable(Ostterm& o, int ch, bool newline_after_lf) {
    std::string out;
    ch &= 0xFF;
    if (ch >= 128) {
        out += '%';
        ch &= 0x7F;
    }
    const char meta = static_cast<char>(meta_char(o));
    // Line feed is tested before the general control range because it alone may get a real new
    // line after its "^J" form.
    if (ch == '\n') {
        out += meta;
        out += 'J';
        if (newline_after_lf) out += '\n';
    } else if (ch == 27) {
        out += "ESC";
    } else if (ch == 127) {
        out += "DEL";
    } else if (ch < 32) {
        out += meta;
        // Adding 64 maps a control code to its letter: 1 becomes 'A', and 0 becomes '@'.
        out += static_cast<char>(ch + 64);
    } else {
        out += static_cast<char>(ch);
    }
    return out;
}


void KeyStore::clear() {
    std::memset(index, 0, sizeof index);
    std::memset(area, 0, sizeof area);
    // Offset 0 is never given out, so an index of 0 can mean that the key has no translation; that
    // leaves 1023 usable bytes.
    free_space = kKeyArea - 1;
    defined = false;
}

// Only appends: an older text of the same key would keep its bytes, so replace() removes it first.
// In an empty store a 5-character text gets offset 1, its length goes there, the characters fill
// 2..6, and 1017 bytes stay free.
int KeyStore::store(int key, const char* text, int len) {
    if (key < 0 || key >= kKeyCount || len < 0 || len > 255) return E_INVALID;
    // Equality fails too, because the length byte needs room as well: 10 characters take 11 bytes.
    if (len >= free_space) return E_TABLEFULL;
    const int off = kKeyArea - free_space;
    index[key] = static_cast<uint16_t>(off);
    area[off] = static_cast<uint8_t>(len);
    std::memcpy(area + off + 1, text, static_cast<std::size_t>(len));
    free_space -= len + 1;
    defined = true;
    return 0;
}

void KeyStore::remove(int key) {
    if (key < 0 || key >= kKeyCount || index[key] == 0) return;
    const int off = index[key];
    const int gap = area[off] + 1;
    index[key] = 0;
    // Texts stored behind the removed one are about to move down by gap bytes, so their offsets
    // must drop by the same amount. With texts at 1 (3 characters) and 5, removing the first has
    // gap 4 and the second moves to 1.
    for (uint16_t& e : index)
        if (e > off) e = static_cast<uint16_t>(e - gap);
    const int used_end = kKeyArea - free_space;
    // Moves only the used bytes behind the gap; used_end must be taken before free_space grows, or
    // the count would be short.
    std::memmove(area + off, area + off + gap, static_cast<std::size_t>(used_end - off - gap));
    std::memset(area + used_end - gap, 0, static_cast<std::size_t>(gap));
    free_space += gap;
}

int KeyStore::replace(int key, const char* text, int len) {
    if (key < 0 || key >= kKeyCount || len < 0 || len > 255) return E_INVALID;
    // Room counts what the old text will give back: with 3 bytes free and an old text of 4
    // characters it is 3 + 5 = 8, so up to 7 characters fit. Testing this before remove() is what
    // keeps the old translation on failure.
    const int room = free_space + (index[key] != 0 ? area[index[key]] + 1 : 0);
    if (len >= room) return E_TABLEFULL;
    // The removal shifts the area, so text must not point into it.
    remove(key);
    return store(key, text, len);
}

std::string KeyStore::get(int key) const {
    if (key < 0 || key >= kKeyCount || index[key] == 0) return {};
    const int off = index[key];
    // The length byte sets the size, so a translation may contain zero bytes. The result is a copy
    // and stays valid when the store changes.
    return std::string(reinterpret_cast<const char*>(area + off + 1), area[off]);
}


std::string translation_of(Ostterm& o, int key) { return o.keys.get(key); }

std::string quote_text(Ostterm& o, const std::string& text) {
    std::string out = "\"";
    const int meta = o.session.meta_key;
    for (unsigned char c : text) {
        // Digits are escaped because a bare one would join the code before it: ESC followed by '1'
        // becomes "^27^49", where "^271" would read as one number. A double quote becomes "^34",
        // so it cannot end the quoted text early.
        if (c == 27 || c == 127 || c == '^' || (meta != 0 && c == meta) || c > 128 || c < 32 ||
            (c >= '0' && c <= '9') || c == '"') {
            // Always escaped with a caret, whatever META is now: a saved file reads back
            // with the default Meta character, also when it was saved under META 0.
            out += '^';
            out += std::to_string(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string quoted_translation(Ostterm& o, int key) { return quote_text(o, o.keys.get(key)); }

}  // namespace ost
