// KERMIT SET, KERMIT SHOW and KERMIT ?: the settings of the Kermit engine.
#include <cstring>

#include "runtime/errors.h"
#include "runtime/match.h"
#include "xfer/kermit.h"

namespace ost {

namespace {

// Parses KERMIT SET commands into set, and prints set together with last, the values last used.
// set_command matches the first word and passes the rest to small readers, which move the caller's
// cursor only after a valid value. A rejected value gives an error code and leaves the setting as
// it was. Output and the reading of characters and quoted strings go through hooks in KermitText
// that may be empty: without line nothing is printed, and without a reader the value is refused.
const char* blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// A semicolon ends the arguments just as a line end does.
bool at_end(const char* p) { return *p == 0 || *p == ';' || *p == '\r' || *p == '\n'; }

// A decimal number after blanks and an optional "="; false when none is there.
bool read_number(const char** cursor, long* value) {
    const char* p = skip_equals(blanks(*cursor));
    // No sign is taken, so "-5" counts as no number.
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Once v reaches 100000 further digits are read but dropped, so a long number cannot
        // overflow: 1234567 yields 123456, still beyond each limit checked below.
        if (v < 100000) v = v * 10 + (*p - '0');
        ++p;
    }
    *value = v;
    *cursor = p;
    return true;
}

int read_toggle(const char** cursor, bool* flag) {
    static constexpr Keyword kWords[] = {{"on", 2, 1}, {"off", 2, 0}, {"true", 1, 1}, {"false", 1, 0},
                                         {"1", 1, 1},  {"0", 1, 0},   {"", 0, 0}};
    const char* p = skip_equals(blanks(*cursor));
    // A switch named without a value is turned on, so SET DEBUG alone means on.
    bool value = true;
    if (!at_end(p)) {
        int v = match_keyword(kWords, &p);
        if (v < 0) return E_INVALID;
        value = v != 0;
    }
    *flag = value;
    *cursor = p;
    return 0;
}

// A new word needs a value here, a row in kSetWords before the closing empty one, a case in
// set_command and a line in set_help; without the case the command ends in E_INVALID. The order is
// free, but a value must not be negative, since that means no match.
enum SetWord {
    K_APC, K_AUTORECEIVE, K_AUTOSEND, K_BLOCKCHECK, K_DEBUG, K_ENDLINE, K_PACKETSIZE, K_PACKETSTART,
    K_RETRIES, K_TIMEOUT, K_HELP, K_PREFIXING, K_WINDOW,
};

constexpr Keyword kSetWords[] = {
    {"apc", 2, K_APC},           {"autoreceive", 2, K_AUTORECEIVE}, {"autosend", 2, K_AUTOSEND},
    {"blockcheck", 2, K_BLOCKCHECK}, {"debug", 2, K_DEBUG},       {"endline", 2, K_ENDLINE},
    {"packetsize", 8, K_PACKETSIZE}, {"packetstart", 8, K_PACKETSTART}, {"retries", 1, K_RETRIES},
    {"timeout", 1, K_TIMEOUT},   {"?", 1, K_HELP},                  {"prefixing", 3, K_PREFIXING},
    {"window", 2, K_WINDOW},     {"", 0, 0},
};

void say(const KermitText& t, const char* text) {
    if (t.line) t.line(text);
}

// Without the readable hook the character goes out raw, control codes included.
std::string shown(const KermitText& t, int c) {
    if (!t.readable) return std::string(1, static_cast<char>(c));
    return t.readable(c);
}

}  // namespace

void KermitConfig::help(const KermitText& t) {
    static const char* const kLines[] = {
        "Receive {optional filespec}",
        "SENd    {remote file = local file} or {local==remote}",
        "SET     Kermit packet parameters",
        "SHow    Display Kermit packet parameters",
        "***** Commands for use with remote Kermit Servers *****",
        "GET     {filespec} request files from the server",
        "SENd    {filespec} same as above with non-server Kermits",
        "Bye     Logoff and quit server",
        "Finish  Just quit server, don't logoff.",
        "Cwd     Change remote working directory",
        "DEL     {filespec} remove remote files",
    };
    for (const char* l : kLines) say(t, l);
}

void KermitConfig::set_help(const KermitText& t) {
    static const char* const kLines[] = {
        "The Kermit SET command accepts these sub commands:",
        "APC {SEND | RECEIVE} \"string\"  Set remote Kermit startup strings",
        "AUTOReceive {on or off}        Send remote Kermit startup for RECEIVE",
        "AUTOSend {on or off}           Send remote Kermit startup for SEND",
        "DEbug {on or off}              Turn diagnostic messages on or off",
        "ENdline {character}            Set the end of packet character",
        "PACKETSIZE {#}                 Define the maximum packet size allowed",
        "PACKETSTART {character}        Set the packet start character",
        "Retries {#}                    Set maximum packet attempts",
        "Timeout {#}                    Define maximum packet wait time",
        "PREfixing {ALL | MINIMAL}      Prefix every control byte, or only those a line needs",
        "WIndow {#}                     Packets sent ahead of their acknowledgement (1 to 31)",
    };
    for (const char* l : kLines) say(t, l);
}

// Returns 0 once a setting is stored or the help is printed. Empty arguments, a null pointer and
// "?" all lead to the help.
int KermitConfig::set_command(const char* args, const KermitText& t) {
    const char* p = blanks(args ? args : "");
    if (at_end(p)) {
        set_help(t);
        return 0;
    }
    int word = match_keyword(kSetWords, &p);
    if (word < 0) return E_INVALID;
    long v = 0;
    switch (word) {
    case K_HELP:
        set_help(t);
        return 0;
    case K_TIMEOUT:
        // v is looked at only after read_number succeeds, so a missing number and one out of range
        // get the same message. Retries, packet size and window work the same way.
        if (!read_number(&p, &v) || v < 1 || v > 255) {
            say(t, "Supported timeout is 1 to 255 seconds.");
            return E_INVALID;
        }
        set.timeout = static_cast<int>(v);
        return 0;
    case K_RETRIES:
        if (!read_number(&p, &v) || v < 1 || v > 255) {
            say(t, "Supported maximum trys is 1 to 255 trys.");
            return E_INVALID;
        }
        set.retries = static_cast<int>(v);
        return 0;
    case K_PACKETSIZE:
        if (!read_number(&p, &v) || v < 10 || v > 1024) {
            say(t, "Supported packet size is 10 to 1024 bytes.");
            return E_INVALID;
        }
        set.packetsize = static_cast<int>(v);
        return 0;
    case K_BLOCKCHECK: {
        // q only looks ahead: text that is not a number is refused without a message, while a
        // number out of range gets one.
        const char* q = skip_equals(blanks(p));
        if (*q < '0' || *q > '9') return E_INVALID;
        if (!read_number(&p, &v) || v < 1 || v > 3) {
            say(t, "Block check type must be 1, 2 or 3");
            return E_INVALID;
        }
        set.blockcheck = static_cast<int>(v);
        return 0;
    }
    case K_AUTORECEIVE:
        return read_toggle(&p, &set.autoreceive);
    case K_AUTOSEND:
        return read_toggle(&p, &set.autosend);
    case K_DEBUG:
        return read_toggle(&p, &set.debug);
    case K_ENDLINE:
    case K_PACKETSTART: {
        unsigned char c = 0;
        // Both words read one character through the same hook, which returns 0 on success. q is a
        // copy, as nothing after the character is looked at.
        const char* q = skip_equals(blanks(p));
        if (!t.read_char || t.read_char(&q, &c) != 0) return E_INVALID;
        (word == K_ENDLINE ? set.endline : set.start) = c;
        return 0;
    }
    case K_APC: {
        static constexpr Keyword kWhich[] = {{"receive", 1, 0}, {"send", 1, 1}, {"", 0, 0}};
        const char* q = blanks(p);
        int which = match_keyword(kWhich, &q);
        if (which < 0) {
            say(t, "Usage: kermit set apc receive \"string\" or k set apc send \"string\"");
            return E_INVALID;
        }
        q = skip_equals(blanks(q));
        char buf[96];
        // n is the string's length or a negative code. A missing hook counts as -1, which becomes
        // E_INVALID; other negative codes go back to the caller unchanged.
        int n = t.read_quoted ? t.read_quoted(buf, &q, 81) : -1;
        if (n < 0) return n == -1 ? E_INVALID : n;
        (which == 0 ? set.apc_receive : set.apc_send).assign(buf, static_cast<std::size_t>(n));
        return 0;
    }
    case K_PREFIXING: {
        static constexpr Keyword kHow[] = {{"all", 1, 0}, {"minimal", 1, 1}, {"", 0, 0}};
        const char* q = skip_equals(blanks(p));
        int how = match_keyword(kHow, &q);
        if (how < 0) return E_INVALID;
        set.minimal = how == 1;
        return 0;
    }
    case K_WINDOW:
        // 31 stays below half of the 64 sequence numbers, so a repeated old packet cannot be taken
        // for a new one with the same number.
        if (!read_number(&p, &v) || v < 1 || v > 31) {
            say(t, "Supported window size is 1 to 31 packets.");
            return E_INVALID;
        }
        set.window = static_cast<int>(v);
        return 0;
    }
    return E_INVALID;
}

// The lines mix what SET has stored with what was last in use. Each is cut at 399 characters by
// the size of buf.
void KermitConfig::show(const KermitText& t) const {
    char buf[400];
    auto chr = [&](int c) { return c ? shown(t, c) : std::string("none"); };
    std::snprintf(buf, sizeof buf, "Start of packet character: %s", chr(set.start).c_str());
    say(t, buf);
    // Adding to '0' gives a proper digit only from 0 to 9; set_command keeps blockcheck at 1 to 3.
    std::snprintf(buf, sizeof buf, "Check types - last used: %c, default: %c", '0' + last.check,
                  '0' + set.blockcheck);
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Control-quote: %c, Eigth bit quote: %c%s", last.qctl, last.qbin,
                  last.qbin_on ? "" : "(not enabled)");
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Repeat prefix: %c (%senabled)", last.rept, last.rept_on ? "" : "not ");
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Maximum packet size: %d, current packet size: %d", set.packetsize,
                  last.packetsize);
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Timeout in seconds: %d, packet retries allowed: %d", set.timeout,
                  set.retries);
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Pad character: %s, pad count: %d", chr(last.padc).c_str(), last.npad);
    say(t, buf);
    std::snprintf(buf, sizeof buf, "End of line character: %s", chr(set.endline).c_str());
    say(t, buf);
    auto text = [&](const std::string& s) {
        std::string out;
        // The unsigned loop variable makes bytes above 127 reach shown as 128 to 255 and not as
        // negative numbers.
        for (unsigned char c : s) out += shown(t, c);
        return out;
    };
    std::snprintf(buf, sizeof buf, "Autosend string \"%s\"", text(set.apc_send).c_str());
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Autoreceive string \"%s\"", text(set.apc_receive).c_str());
    say(t, buf);
    std::snprintf(buf, sizeof buf, "Autosend: %s   Autoreceive: %s", set.autosend ? "on" : "off",
                  set.autoreceive ? "on" : "off");
    say(t, buf);
    if (set.minimal) say(t, "Prefixing: minimal");
    // With a window of 1, each packet waiting for its acknowledgement, this line is left out.
    if (set.window != 1) {
        std::snprintf(buf, sizeof buf, "Window: %d, last used: %d", set.window, last.window);
        say(t, buf);
    }
}

}  // namespace ost
