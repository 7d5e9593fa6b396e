// SETMACRO, MACRO and KEY.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "interp/program.h"
#include "emul/emulator.h"
#include "interp/emul_host.h"
#include "interp/expr.h"
#include "interp/files.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/text.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/match.h"
#include "runtime/screen.h"

namespace ost {

namespace {


// Reads the key number: decimal digits, 0..511.
int read_key_number(const char** cursor) {
    // Works on a copy: the caller's cursor moves only when a valid number was read.
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    // At least one digit is required, so an empty argument or a sign such as in -1 is refused.
    if (*p < '0' || *p > '9') return E_INVALID;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Growth stops at six digits, which keeps v from overflowing while the remaining digits
        // are still stepped over. For 1234567, v stays at 123456 and fails the range check below.
        if (v < 100000) v = v * 10 + (*p - '0');
        ++p;
    }
    if (v >= kKeyCount) return E_INVALID;
    *cursor = p;
    return static_cast<int>(v);
}

int set_translation(Ostterm& o, int key, const std::string& text) {
    KeyStore& ks = o.keys;
    // Read before replace(), which may change it: the status item is marked only when the first
    // translation appears, not on later ones.
    const bool was = ks.defined;
    // Only an entry that fits replaces the old one.
    const int rc = ks.replace(key, text.data(), static_cast<int>(text.size()));
    if (rc == 0 && !was) mark_status(o, 30);
    return rc;
}

void key_help() {
    printmsg(3, "KEY commands");
    printmsg(2, "CLEAR     clear all key assignments");
    printmsg(2, "PROMPT    assign translation to keypress");
    printmsg(2, "SAVE      save translations to a file");
    printmsg(2, "SET       assign translation to a key number");
    printmsg(2, "TEST      press a key to see number & translation");
}

// Shows each key pressed with its number and translation until three spaces in a row, a negative
// key or the end of input. Every way out of the loop passes setcbreakmode(), so raw mode does not
// outlast the test.
int key_test(Ostterm& o) {
    setrawmode();
    printmsg(3, "Press 3 successive space characters to exit key test");
    int spaces = 0;
    while (spaces < 3 && !inputended()) {
        const int key = getkey(1);
        if (key < 0 || inputended()) break;
        // Any other key starts the count again: space, space, a, space leaves it at 1.
        spaces = key == ' ' ? spaces + 1 : 0;
        std::string shown = key < 256 ? readable(o, key, false) : std::to_string(key);
        printmsg(1, "Key    Number  \"Translation\"");
        // The range is tested before the index is used, since getkey() may return numbers beyond
        // the table. An index of 0 means the key has no translation.
        const bool has = key >= 0 && key < kKeyCount && o.keys.index[key] != 0;
        const std::string tr = has ? quoted_translation(o, key) : std::string();
        printmsg(3, "%-3s    %-3.1d     %s", shown.c_str(), key, tr.c_str());
    }
    setcbreakmode();
    return 0;
}

int key_save(Ostterm& o, const char* arg) {
    char name[kPathLen + 1];
    if (*arg && !is_end_of_statement(*arg)) {
        copy_word(name, sizeof name, &arg);
    } else {
        // Without a file name the key type of the current emulator gives one, so each type has its
        // own default file.
        std::snprintf(name, sizeof name, "keys.%s", o.emulator().current().key_type);
    }
    std::FILE* f = nullptr;
    const int rc = open_file(&f, name, "wb", S_PROTECTION, OF_TRACE);
    if (rc != 0) return rc;
    printmsg(3, "Saving key translations in %s", name);
    for (int k = 0; k < kKeyCount; ++k) {
        if (o.keys.index[k] == 0) continue;
        // Each line has the form of a KEY SET command, for example one starting with "key set 65".
        // Binary mode writes the CR LF exactly as given.
        std::fprintf(f, "key set %d %s\r\n", k, quoted_translation(o, k).c_str());
    }
    // Closing writes out what is still buffered, so a failure may show only here.
    if (std::fclose(f) != 0) return code_from_errno(errno, S_DEVERROR);
    return 0;
}

}  // namespace


// Copies the next word, up to a blank or the end of the statement, and leaves the cursor behind
// it. A word that is too long is cut but still passed over whole: with size 4, abcdef gives abc
// and the cursor stands after f. The size must be at least 1 for the closing NUL.
void copy_word(char* dst, std::size_t size, const char** cursor) {
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    std::size_t n = 0;
    while (!is_end_of_statement(*p) && *p != ' ' && *p != '\t') {
        if (n + 1 < size) dst[n++] = *p;
        ++p;
    }
    dst[n] = '\0';
    *cursor = p;
}

int cmd_setmacro(Ostterm& o, Cursor& cur) {
    const int rc = assign_macros(o, cur, 0);
    return rc;
}

int cmd_macro(Ostterm& o, Cursor& cur) {
    char name[kPathLen + 1];
    copy_word(name, sizeof name, &cur);
    if (!name[0]) return E_NOARG;
    char path[kLibPathMax + 1];
    if (lib_search(path, name, "omf", 0) != 0) {
        // The search may fail without setting errno; ENOENT then stands in, so a failure is never
        // translated from 0.
        const int err = errno ? errno : ENOENT;
        if (o.rt.debug_on(Debug::Protocol)) printmsg(3, "couldn't open %s: errno=%d", name, err);
        return code_from_errno(err, S_NOTFOUND);
    }
    return load_macro_file(o, path);
}

// Gives the file to assign_macros() line by line. A bad line does not stop the loading: its code
// is OR-ed into the result, so 0 means that each line was accepted.
int load_macro_file(Ostterm& o, const char* path) {
    std::FILE* f = nullptr;
    int rc = open_file(&f, path, "rb", S_NOTFOUND, OF_TRACE);
    if (rc != 0) return rc;
    int result = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::size_t n = std::strlen(line);
        // A missing newline means a line of more than 510 characters or a last line without one.
        // In the second case the skipping loop meets EOF at once.
        const bool whole = n > 0 && line[n - 1] == '\n';
        if (!whole) {  // an overlong line: the rest of it is dropped
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        // Sets n as well, so the error message below shows the same 80 characters that were
        // parsed.
        if (n > 80) line[n = 80] = '\0';
        const int code = assign_macros(o, line, 1);
        if (code != 0) {
            if (o.interp.show_messages) {
                // Control bytes of the file are shown in readable form, never sent to the
                // terminal as they are.
                std::string shown;
                for (std::size_t i = 0; i < n; ++i) {
                    // Without the cast, bytes from 128 up could be negative where char is signed;
                    // this way 0xE9 is 233 and goes through readable().
                    const int c = static_cast<unsigned char>(line[i]);
                    shown += c < 32 || c >= 127 ? readable(o, c, false) : std::string(1, static_cast<char>(c));
                }
                printmsg(3, "Macro file syntax error - %s", shown.c_str());
            }
            result |= code;
        }
    }
    std::fclose(f);
    return result;
}

int cmd_key(Ostterm& o, Cursor& cur) {
    static const Keyword kTable[] = {
        {"clear", 1, 0}, {"help", 1, 1}, {"?", 1, 1}, {"prompt", 1, 2}, {"save", 3, 3},
        {"set", 3, 4},   {"test", 1, 5}, {"", 0, 0},
    };
    const char* p = cur;
    while (*p == ' ' || *p == '\t') ++p;
    const int sub = match_keyword(kTable, &p, " \t;\r\n");
    cur = p;
    if (sub < 0) return E_INVALID;
    switch (sub) {
    case 0:
        o.keys.clear();
        mark_status(o, 30);
        return 0;
    case 1:
        key_help();
        return 0;
    case 2:
    // PROMPT and SET share their syntax, a key number and a quoted text. SET assigns the text to
    // that number, PROMPT to the key pressed next.
    case 4: {
        const int key = read_key_number(&p);
        if (key < 0) return key;
        char buf[40];
        const int q = parse_quoted(o, buf, &p, sizeof buf, 0);
        if (q < 0) return q;
        cur = p;
        // Built from the length and not from a closing NUL, so a zero byte within the translation
        // is kept.
        const std::string text(buf, static_cast<std::size_t>(q));
        if (sub == 4) return set_translation(o, key, text);
        setrawmode();
        const int pressed = getkey(1);
        int rc = 0;
        // Pressing the key whose number was given, or getting no usable key, changes nothing and
        // returns 0.
        if (pressed >= 0 && pressed < kKeyCount && pressed != key) rc = set_translation(o, pressed, text);
        setcbreakmode();
        request_full_redraw(o);
        return rc;
    }
    case 3:
        while (*p == ' ' || *p == '\t') ++p;
        return key_save(o, p);
    default:
        return key_test(o);
    }
}


}  // namespace ost
