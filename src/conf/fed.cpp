// The form editor: field-string parser, conversions, line editor, form and menu drivers.
#include "conf/fed.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>

namespace ost {

namespace {

// Clamps the start because substr throws past the end, so a message about a directive cut off at
// the end of the string simply shows an empty tail.
std::string rest_of(std::string_view s, std::size_t from) {
    return std::string(s.substr(std::min(from, s.size())));
}

bool has(const std::string& set, char c) { return set.find(c) != std::string::npos; }

bool digit_in(char c, int base) {
    if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (base == 8) return c >= '0' && c <= '7';
    return c >= '0' && c <= '9';
}

// Expects a character that digit_in() has accepted; in base 16 both 'b' and 'B' give 11.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// One number as scanf reads it: white space, an optional sign, digits of the base (a 0x
// prefix in base 16). The magnitude saturates; pos moves past the number on success.
bool scan_number(std::string_view s, std::size_t& pos, int base, bool& negative,
                 uint64_t& magnitude) {
    // Works on a copy of pos, so a failed scan leaves the caller's position where it was and its
    // error message can print from there.
    std::size_t p = pos;
    while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
    negative = false;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
    // The prefix is skipped only if a hex digit follows it. "0x1F" gives 31, while a bare "0x" is
    // read as the number 0 with pos left on the x.
    if (base == 16 && p + 2 < s.size() && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X') &&
        digit_in(s[p + 2], 16))
        p += 2;
    if (p >= s.size() || !digit_in(s[p], base)) return false;
    magnitude = 0;
    for (; p < s.size() && digit_in(s[p], base); ++p) {
        magnitude = magnitude * base + digit_value(s[p]);
        // The cap is one above the largest 32-bit value, so callers can tell overflow from
        // 0xFFFFFFFF. Resetting it at each digit also keeps the 64-bit product from wrapping,
        // however many digits follow.
        if (magnitude > 0xFFFFFFFFull) magnitude = 0x100000000ull;  // saturated
    }
    pos = p;
    return true;
}

// "%d" / "%ld": a signed 32-bit value, clamped.
bool scan_signed(std::string_view s, std::size_t& pos, int32_t& out) {
    bool neg;
    uint64_t mag;
    if (!scan_number(s, pos, 10, neg, mag)) return false;
    // "-2147483648" has the magnitude 0x80000000, which does not fit a positive int32_t, so that
    // case is given as INT32_MIN directly instead of being negated.
    if (neg)
        out = mag >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(mag);
    else
        out = mag > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(mag);
    return true;
}

// "%lu" / "%lo" / "%lx": an unsigned 32-bit value; a minus sign negates modulo 2^32 and
// an overflow gives the largest value, as strtoul does.
bool scan_unsigned(std::string_view s, std::size_t& pos, int base, int32_t& out) {
    bool neg;
    uint64_t mag;
    if (!scan_number(s, pos, base, neg, mag)) return false;
    // "-1" has magnitude 1 and becomes 0xFFFFFFFF. "4294967296" is over the range and gives
    // 0xFFFFFFFF too, and there a minus sign is no longer applied.
    uint32_t u = mag > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(mag);
    if (neg && mag <= 0xFFFFFFFFull) u = 0u - u;
    out = static_cast<int32_t>(u);
    return true;
}

int base_of(int type) { return type == FED_OCTAL ? 8 : type == FED_HEX ? 16 : 10; }

// Applied only while drawing: the edit buffer, and the value stored from it, keep the real byte.
char visible(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 32 || u == 127) ? '?' : c;  // a stored control byte never reaches the terminal
}

}  // namespace

// The table ends at the entry whose key is 0, so key 0 can't be an exit key. The first match wins,
// a null table matches nothing, and code is left untouched when false is returned.
bool fed_exit_code(const FedExitKey* table, int key, int& code) {
    if (!table) return false;
    for (; table->key != 0; ++table) {
        if (table->key == key) {
            code = table->code;
            return true;
        }
    }
    return false;
}

void Fed::say(int flags, const char* format, ...) {
    // vsnprintf cuts a longer message to 699 characters and still terminates it.
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    scr_.message(flags, buf);
}

// ---- parser ----------------------------------------------------------------------------

int Fed::parse(std::string_view fs) {
    // Directives change st_ as they are read, so an error return leaves the earlier ones applied.
    // Order matters: %b reads its bounds according to the type chosen before it, so "%n5%b1,100"
    // works and "%b1,100%n5" is refused with -3.
    std::size_t i = 0;
    while (i < fs.size()) {
        if (fs[i] != '%') {
            say(2, "illegal string %s", rest_of(fs, i + 1).c_str());
            return -2;
        }
        if (i + 1 >= fs.size()) {
            say(2, "undefined field string %s", rest_of(fs, i).c_str());
            return -8;
        }
        char letter = fs[i + 1];
        i += 2;
        switch (letter) {
        case 'a': st_.beep = true; break;
        case 'b': {
            if (st_.type == FED_NONE || st_.type == FED_KEY) {
                say(2, "bounds precedes data type: %s", rest_of(fs, i).c_str());
                return -3;
            }
            if (st_.type == FED_TEXT || st_.type == FED_LOGICAL) {
                // Text and logical bounds are two brace groups with nothing between them, as in
                // {YT}{NF}. Each group ends at the first closing brace, so a set can't contain
                // that character.
                std::size_t close1 = std::string_view::npos, close2 = std::string_view::npos;
                if (i < fs.size() && fs[i] == '{') close1 = fs.find('}', i + 1);
                if (close1 != std::string_view::npos && close1 + 1 < fs.size() &&
                    fs[close1 + 1] == '{')
                    close2 = fs.find('}', close1 + 2);
                if (close2 == std::string_view::npos) {
                    say(2, "bad text bounds specified-%s", rest_of(fs, i).c_str());
                    return -3;
                }
                std::string set1(fs.substr(i + 1, std::min(close1 - i - 1, kFedMaxSet)));
                std::string set2(
                    fs.substr(close1 + 2, std::min(close2 - close1 - 2, kFedMaxSet)));
                // Moves past the whole second group even if a set was cut to kFedMaxSet; otherwise
                // the cut-off tail would be read as directives.
                i = close2 + 1;
                if (st_.type == FED_TEXT) {
                    st_.allowed = set1;
                    st_.forbidden = set2;
                } else {
                    // For a logical field {Yy}{Nn} makes Y and y mean true, N and n mean false,
                    // and all four typable. The blank is added only if %lt came before %b.
                    st_.true_set = set1;
                    st_.false_set = set2;
                    st_.allowed = (set1 + set2).substr(0, kFedMaxSet);
                    if (st_.toggle && st_.allowed.size() < kFedMaxSet) st_.allowed += ' ';
                    st_.forbidden.clear();
                }
                st_.restrict_to_set = true;
                break;
            }
            // Numeric bounds: numbers separated by one or more commas, exactly two.
            int base = base_of(st_.type);
            int32_t nums[2] = {0, 0};
            int count = 0;
            std::size_t p = i;
            int32_t v;
            auto scan = [&](std::size_t& q) {
                return st_.type == FED_DECIMAL ? scan_signed(fs, q, v)
                                               : scan_unsigned(fs, q, base, v);
            };
            // "1,100" and "1,,100" both give lower 1 and upper 100. Numbers after the second are
            // counted but not kept, so that the message can say how many are too many.
            if (scan(p)) {
                nums[count++] = v;
                for (;;) {
                    std::size_t q = p;
                    if (q >= fs.size() || fs[q] != ',') break;
                    while (q < fs.size() && fs[q] == ',') ++q;
                    if (!scan(q)) break;
                    if (count < 2) nums[count] = v;
                    ++count;
                    // p advances only past a number that was read. In "1,2," the last comma stays
                    // unread and the main loop then rejects it as an illegal string.
                    p = q;
                }
            }
            if (count != 2) {
                say(2, "sscanf parameters %s by %d", count < 2 ? "too few" : "too many",
                    count < 2 ? 2 - count : count - 2);
                return -3;
            }
            st_.lower = nums[0];
            st_.upper = nums[1];
            st_.bounds = true;
            i = p;
            break;
        }
        case 'c':
            if (i < fs.size() && (fs[i] == 'l' || fs[i] == 'u')) {
                // Both flags are written, so a later %cu cancels an earlier %cl and the reverse.
                st_.lower_case = fs[i] == 'l';
                st_.upper_case = fs[i] == 'u';
                ++i;
            } else {
                say(2, "undefined conversion %%c%s", rest_of(fs, i).c_str());
                return -5;
            }
            break;
        case 'd':
            // This value is what store() uses when the edited text is empty.
            if (!scan_signed(fs, i, st_.default_value)) {
                say(2, "bad default value :%s", rest_of(fs, i).c_str());
                return -3;
            }
            break;
        case 'f':
            // Takes the next character whatever it is, even a percent sign; at the end of the
            // string the directive has no effect.
            if (i < fs.size()) st_.fill = fs[i++];
            break;
        case 'i': st_.flag_i = true; break;
        case 'j':
            if (i < fs.size() && (fs[i] == 'c' || fs[i] == 'l' || fs[i] == 'r')) {
                st_.justify = fs[i++];
            } else {
                say(2, "undefined justify %%c%s", rest_of(fs, i).c_str());
                return -4;
            }
            break;
        case 'l':
            st_.type = FED_LOGICAL;
            if (i < fs.size() && fs[i] == 't') {
                st_.toggle = true;
                ++i;
            }
            break;
        case 'm':
            // The mask is used both ways: show() tests a logical value through it, and store()
            // cuts the value down to it before writing.
            if (!scan_signed(fs, i, st_.mask)) {
                say(2, "mask value bad:%s", rest_of(fs, i).c_str());
                return -6;
            }
            break;
        case 'n':
        case 'o':
        case 'x': {
            if (i < fs.size() && fs[i] == 's') {
                st_.is_signed = true;
                ++i;
            }
            int32_t w;
            if (!scan_signed(fs, i, w)) {
                // The text is passed through "%s" because it contains a percent directive itself,
                // which say() would otherwise treat as a conversion with a missing argument.
                say(2, "%s",
                    letter == 'n'   ? "missing numeric width for %n"
                    : letter == 'o' ? "missing numeric width for %o"
                                    : "missing numeric width for %x");
                return -9;
            }
            st_.width = std::clamp<int32_t>(w, 0, kFedMaxText);
            st_.type = letter == 'n' ? FED_DECIMAL : letter == 'o' ? FED_OCTAL : FED_HEX;
            // The set replaces whatever an earlier directive allowed, and edit() checks each typed
            // character against it. Only the decimal set has a minus sign.
            st_.allowed = letter == 'n'   ? "0123456789-,"
                          : letter == 'o' ? "01234567"
                                          : "0123456789abcdefABCDEF";
            st_.restrict_to_set = true;
            break;
        }
        case 'p':
            if (i < fs.size()) {
                // Only the drawing uses the echo character; the buffer keeps the typed text.
                st_.echo = fs[i++];
                st_.password = true;
            }
            break;
        case 'q':
            if (!scan_signed(fs, i, st_.quanta)) {
                say(2, "quanta value bad:%s", rest_of(fs, i).c_str());
                return -7;
            }
            break;
        case 's': st_.strip = true; break;
        case 't': st_.type = FED_TEXT; break;
        case 'y': {
            int32_t w;
            if (!scan_signed(fs, i, w)) {
                say(2, "%s", "missing numeric width for %y");
                return -9;
            }
            st_.width = std::clamp<int32_t>(w, 0, kFedMaxText);
            st_.type = FED_KEY;
            st_.allowed.clear();  // any character may be typed
            st_.restrict_to_set = false;
            break;
        }
        case 'z': st_.flag_z = true; break;
        default:
            // i is already past the percent sign and the letter, so stepping back two shows the
            // whole unknown directive.
            say(2, "undefined field string %s", rest_of(fs, i - 2).c_str());
            return -8;
        }
    }
    return 0;
}

// ---- variables -------------------------------------------------------------------------

int Fed::getval(int size, bool is_signed, const uint8_t* v, int32_t& value) {
    // The value is put together byte by byte, low byte first, so the variable needs no alignment
    // and the host's byte order doesn't matter. One byte 0xFF reads as -1 when signed and 255 when
    // not. A null pointer or a size other than 1, 2 or 4 gives -9.
    if (v && size == 1) {
        value = is_signed ? static_cast<int8_t>(v[0]) : v[0];
    } else if (v && size == 2) {
        uint16_t u = static_cast<uint16_t>(v[0] | (v[1] << 8));
        value = is_signed ? static_cast<int16_t>(u) : u;
    } else if (v && size == 4) {
        uint32_t u = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
        value = static_cast<int32_t>(u);
    } else {
        say(2, "fed_getval: illegal variable size");
        return -9;
    }
    return 0;
}

int Fed::setval(uint8_t* v, int32_t value, int size, bool) {
    if (!v || (size != 1 && size != 2 && size != 4)) {
        say(2, "fed_setval: illegal variable size");
        return -9;
    }
    uint32_t u = static_cast<uint32_t>(value);
    // Writes the low byte first, mirroring getval(): 0x1234 in two bytes is stored as 34 12. Bytes
    // of the value beyond size are dropped.
    for (int k = 0; k < size; ++k) v[k] = static_cast<uint8_t>(u >> (8 * k));
    return 0;
}

// ---- variable -> text ----------------------------------------------------------------

int Fed::show(int type, int size, std::string& buf, const uint8_t* v) {
    // Builds the text that edit() works on, and store() turns it back. It returns 0, or -9 if
    // getval() can't read the variable.
    buf.clear();
    char tmp[32];
    int32_t value = 0;
    switch (type) {
    case FED_LOGICAL:
        if (getval(size, st_.is_signed, v, value)) return -9;
        // One set bit under the mask is enough for true: with mask 4, the value 6 is true and 3 is
        // false. The first character of the matching set is shown, or nothing if that set is
        // empty.
        if ((value & st_.mask) != 0) {
            if (!st_.true_set.empty()) buf = st_.true_set.substr(0, 1);
        } else if (!st_.false_set.empty()) {
            buf = st_.false_set.substr(0, 1);
        }
        break;
    case FED_TEXT: {
        int n = std::clamp(size, 0, kFedMaxText);
        // Stops at a zero byte or after n bytes, so text filling the variable completely needs no
        // terminator to be read. A null variable gives empty text.
        for (int k = 0; k < n && v && v[k]; ++k) buf += static_cast<char>(v[k]);
        for (char& c : buf) {
            if (st_.upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (st_.lower_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        break;
    }
    case FED_DECIMAL:
    case FED_OCTAL:
    case FED_HEX:
        if (getval(size, st_.is_signed, v, value)) return -9;
        // The unsigned branch narrows to 32 bits before widening to unsigned long. Without that,
        // -1 would print as a 64-bit number where long has 64 bits, instead of 4294967295.
        if (type == FED_DECIMAL && st_.is_signed)
            std::snprintf(tmp, sizeof tmp, "%ld", static_cast<long>(value));
        else
            std::snprintf(tmp, sizeof tmp,
                          type == FED_DECIMAL ? "%lu" : type == FED_OCTAL ? "%lo" : "%lx",
                          static_cast<unsigned long>(static_cast<uint32_t>(value)));
        buf = tmp;
        break;
    case FED_KEY:
        if (getval(size, st_.is_signed, v, value)) return -9;
        // Control codes are shown as a caret and a letter: 3 becomes ^C, since 3 + 64 is 67, the
        // code of C.
        if (value >= 0 && value <= 31) {
            buf = {'^', static_cast<char>(value + 64)};
        } else if (value == 94) {
            // The caret itself is doubled, because a single one introduces a control or numeric
            // code. Codes over 126 are written in decimal, so 127 appears as ^127; store() reads
            // all these forms back.
            buf = "^^";
        } else if (value > 126 || value < 0) {
            std::snprintf(tmp, sizeof tmp, "^%ld", static_cast<long>(value));
            buf = tmp;
        } else {
            buf = std::string(1, static_cast<char>(value));
        }
        break;
    default:
        break;
    }
    // The text is padded up to size characters. Centring adds only the left half: "abcd" in size
    // 10 gets 3 fill characters in front, and draw_field() draws the 3 behind it. A single spare
    // cell is left alone.
    int pad = size - static_cast<int>(buf.size());
    if (pad > 0) {
        if (st_.justify == 'r')
            buf.insert(0, static_cast<std::size_t>(pad), st_.fill);
        else if (st_.justify == 'c' && pad >= 2)
            buf.insert(0, static_cast<std::size_t>(pad / 2), st_.fill);
        else if (st_.justify == 'l')
            buf.append(static_cast<std::size_t>(pad), st_.fill);
    }
    if (buf.size() > static_cast<std::size_t>(kFedMaxText)) buf.resize(kFedMaxText);
    return 0;
}

// ---- text -> variable ----------------------------------------------------------------

int Fed::store(int type, int size, bool is_signed, uint8_t* v, const std::string& buf) {
    // Returns 0 when done, 1 when the text was refused and the user should edit again, and -9 when
    // the variable can't be written. field() relies on this difference.
    if (type == FED_NONE) return 0;
    if (type == FED_TEXT) {
        if (!v) return -9;
        int n = std::clamp(size, 0, kFedMaxText);
        std::string text = buf.substr(0, static_cast<std::size_t>(n));
        // Unlike show(), centring here pads both sides, and an odd cell goes to the right: with 5
        // spare cells, 2 go in front and 3 behind.
        int pad = n - static_cast<int>(text.size());
        std::string out;
        if (st_.justify == 'r' && pad > 0)
            out = std::string(static_cast<std::size_t>(pad), st_.fill) + text;
        else if (st_.justify == 'c' && pad >= 2)
            out = std::string(static_cast<std::size_t>(pad / 2), st_.fill) + text +
                  std::string(static_cast<std::size_t>(pad - pad / 2), st_.fill);
        else
            out = text;
        // Done after justifying, so blanks added behind centred text are removed as well. Blanks
        // in front stay.
        if (st_.strip)
            while (!out.empty() && out.back() == ' ') out.pop_back();
        for (int k = 0; k < n; ++k)
            v[k] = k < static_cast<int>(out.size()) ? static_cast<uint8_t>(out[k]) : 0;
        // The terminator goes after the n text bytes, so a text variable must have room for size +
        // 1 bytes.
        v[n] = 0;
        return 0;
    }

    std::string t = buf;
    // Besides supplying the default, this guarantees at least one character, which the logical and
    // key cases need when they look at t[0].
    if (t.empty()) t = std::to_string(st_.default_value);
    int32_t value = 0;
    std::size_t pos = 0;
    switch (type) {
    case FED_LOGICAL:
        // True starts as -1, all bits set, so the mask below leaves exactly its own bits: with
        // mask 4 the stored value is 4, which show() reads as true again.
        value = has(st_.true_set, t[0]) ? -1 : 0;
        break;
    case FED_DECIMAL:
        // Only the number at the front counts. Characters after it, such as trailing blanks, are
        // not examined.
        if (!(is_signed ? scan_signed(t, pos, value) : scan_unsigned(t, pos, 10, value)))
            return retry("value not a number");
        break;
    case FED_OCTAL:
    case FED_HEX:
        if (!scan_unsigned(t, pos, base_of(type), value)) return retry("value not a number");
        break;
    case FED_KEY:
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (t.empty()) {
            value = ' ';  // only blanks were typed: the space character
        } else if (t[0] != '^') {
            value = static_cast<unsigned char>(t[0]);
        } else if (t.size() == 1 || t[1] == '^') {
            // Both "^" and "^^" mean the caret, code 94.
            value = '^';
        } else {
            // "^c" is raised to C, 67, and gives 3. The range runs from "^@", which is 0, to the
            // backquote, which is 32.
            int u = std::toupper(static_cast<unsigned char>(t[1]));
            if (u >= 64 && u <= 96) {
                value = u - 64;
            } else {
                // "^127" comes here because '1' is 49, below the letter range; scanning starts
                // after the caret and gives 127.
                pos = 1;
                if (!scan_unsigned(t, pos, 10, value)) return retry("value not a number");
                // A key is one character code; a larger number would be cut to a wrong key.
                if (static_cast<uint32_t>(value) > 255) return retry("value too high");
            }
        }
        break;
    default:
        return 0;
    }
    // Bounds are checked on the value before masking. A refusal returns before setval(), so the
    // variable keeps its old content.
    if (st_.bounds) {
        if (value < st_.lower) return retry("value too low");
        if (value > st_.upper) return retry("value too high");
    }
    value &= st_.mask;
    return setval(v, value, size, is_signed);
}

int Fed::retry(const char* message) {
    scr_.screenctl(24, 1);
    scr_.screenctl(-1, 9);
    say(0, "%s - press return to retry.", message);
    scr_.getkey();
    // The whole line is cleared so that no part of the report stays on the screen.
    scr_.screenctl(24, 1);
    scr_.screenctl(-1, 9);
    return 1;
}

// ---- line editor ---------------------------------------------------------------------

void Fed::place(int pos) { scr_.screenctl(origin_row_, origin_col_ + pos); }

// A refused key is silent unless the field string contained %a.
void Fed::refuse() {
    if (st_.beep) scr_.beep();
}

// Redraws the text from pos to its end (at most the field's width), then extra fill
// characters over what was deleted.
void Fed::redraw_from(const std::string& buf, int pos, int extra_fill) {
    // Leaves the cursor after the last character drawn, so callers must place it again afterwards.
    place(pos);
    int end = std::min(static_cast<int>(buf.size()), edit_max_);
    for (int k = pos; k < end; ++k) scr_.put(st_.password ? st_.echo : visible(buf[k]));
    // Keeps the fill inside the field. Text can be longer than the field: with 10 characters in a
    // width of 5, deleting one still leaves all 5 cells covered by text, room is 0 and no fill is
    // drawn.
    int room = edit_max_ - std::max(end, pos);
    for (int k = 0; k < std::min(extra_fill, room); ++k) scr_.put(st_.fill);
}

// Edits buf in place and returns only when a key is found in the exit table, so a null table would
// keep the loop running. Throughout, pos stays between 0 and the length of buf; the insert and
// erase calls depend on that.
int Fed::edit(std::string& buf, char fill, int maximum, const FedExitKey* table) {
    maximum = std::clamp(maximum, 0, kFedMaxText);
    edit_max_ = maximum;
    if (buf.size() > static_cast<std::size_t>(kFedMaxText)) buf.resize(kFedMaxText);
    int pos = 0;
    st_.insert = false;
    scr_.screenctl(-1, 242);
    for (;;) {
        // Keys are cut to 7 bits before the lookup, so a table entry above 127 can't match.
        int key = scr_.getkey() & 0x7F;
        int code;
        // The exit table is asked before case conversion and editing, so it can take over a key
        // that would otherwise edit, such as Ctrl-H.
        if (fed_exit_code(table, key, code)) {
            scr_.screenctl(-1, 243);
            return code;
        }
        int len = static_cast<int>(buf.size());
        if (st_.upper_case) key = std::toupper(key);
        if (st_.lower_case) key = std::tolower(key);
        if (st_.toggle && key == ' ') {
            // The space key flips the character under the cursor. With sets Y and N, a Y becomes
            // N; anything else, even an empty cell, becomes Y.
            bool in_true = pos < len && has(st_.true_set, buf[pos]);
            const std::string& set = in_true ? st_.false_set : st_.true_set;
            if (set.empty()) {
                refuse();
                continue;
            }
            key = static_cast<unsigned char>(set[0]);
        }
        if (key >= 32 && key <= 126) {
            char c = static_cast<char>(key);
            bool refused = pos >= maximum;
            // A character in the forbidden set is refused even if it's also allowed. An empty set
            // places no limit.
            if (st_.restrict_to_set &&
                ((!st_.forbidden.empty() && has(st_.forbidden, c)) ||
                 (!st_.allowed.empty() && !has(st_.allowed, c))))
                refused = true;
            bool inserting = st_.insert && !st_.toggle;
            // Inserting lengthens the text, so it is refused once the field is full, while
            // overtyping still works at positions inside the field.
            if (inserting && len >= maximum) refused = true;
            if (refused) {
                refuse();
                continue;
            }
            if (!inserting) {
                if (pos < len)
                    buf[pos] = c;
                else
                    buf.push_back(c);
                place(pos);
                scr_.put(st_.password ? st_.echo : c);
                // In a toggle field the cursor stays put, so the next space flips the same cell
                // back.
                if (!st_.toggle) ++pos;
                place(pos);
            } else {
                buf.insert(static_cast<std::size_t>(pos), 1, c);
                redraw_from(buf, pos, 0);
                place(++pos);
            }
            continue;
        }
        switch (key) {
        case 1: {  // Ctrl-A: start of this word, or of the previous one
            int p = pos;
            // In "one two" with the cursor on the t, this steps onto the blank, back over it, and
            // on to the o at 0. From the final o it goes to the t at 4.
            if (p > 0) {
                --p;
                while (p > 0 && buf[p] == ' ') --p;
                while (p > 0 && buf[p - 1] != ' ') --p;
            }
            pos = p;
            place(pos);
            break;
        }
        case 4:
        case 127:  // Ctrl-D, Delete
            if (pos < len) {
                buf.erase(static_cast<std::size_t>(pos), 1);
                // One fill character covers the cell left over when the tail moves left.
                redraw_from(buf, pos, 1);
                place(pos);
            }
            break;
        case 6:  // Ctrl-F: open a gap
            if (len < maximum) {
                // The gap is a real fill character in the text, and the cursor stays on it.
                buf.insert(static_cast<std::size_t>(pos), 1, fill);
                redraw_from(buf, pos, 0);
                place(pos);
            } else {
                refuse();
            }
            break;
        case 8:  // Ctrl-H, Left
            if (pos > 0) place(--pos);
            break;
        case 12:  // Ctrl-L, Right
            if (pos < len) place(++pos);
            break;
        case 14:  // Ctrl-N
            pos = len;
            place(pos);
            break;
        case 17:  // Ctrl-Q
            st_.insert = !st_.insert;
            break;
        case 21:  // Ctrl-U
            pos = 0;
            place(pos);
            break;
        case 22: {  // Ctrl-V: delete to the end of the word and the spaces after it
            // In "one two" from 0, e stops at 3, then passes the blank to 4, so four characters go
            // and "two" remains.
            int e = pos;
            while (e < len && buf[e] != ' ') ++e;
            while (e < len && buf[e] == ' ') ++e;
            if (e > pos) {
                buf.erase(static_cast<std::size_t>(pos), static_cast<std::size_t>(e - pos));
                redraw_from(buf, pos, e - pos);
                place(pos);
            }
            break;
        }
        case 23:  // Ctrl-W: start of the next word
            while (pos < len && buf[pos] != ' ') ++pos;
            while (pos < len && buf[pos] == ' ') ++pos;
            place(pos);
            break;
        case 25:  // Ctrl-Y: delete to the end
            if (pos < len) {
                buf.erase(static_cast<std::size_t>(pos));
                redraw_from(buf, pos, len - pos);
                place(pos);
            }
            break;
        case 26:  // Ctrl-Z: empty the field
            buf.clear();
            pos = 0;
            // len still holds the length from before the clear, so that many fill characters wipe
            // the old text.
            redraw_from(buf, 0, len);
            place(0);
            break;
        default:
            break;
        }
    }
}

// ---- one field -----------------------------------------------------------------------

void Fed::draw_field(const std::string& buf, int length) {
    // Draws exactly length cells from the current cursor position, cutting long text and filling
    // out short text on the screen only; buf is unchanged.
    for (int k = 0; k < length; ++k) {
        char c = k < static_cast<int>(buf.size()) ? (st_.password ? st_.echo : visible(buf[k]))
                                                  : st_.fill;
        scr_.put(c);
    }
    place(0);
}

int Fed::field(uint32_t flags, int row, int col, int size, std::string_view format,
               const FedExitKey* table, uint8_t* variable) {
    // The state is shared by parser, conversions and editor, so it is reset first; otherwise
    // directives of the previous field would carry over.
    reset_state();
    int r = parse(format);
    if (r) return r;
    std::string buf;
    if ((r = show(st_.type, size, buf, variable)) != 0) return r;
    // A text field is as wide as its variable, while %n, %o, %x and %y give their own width.
    int length = st_.type == FED_TEXT ? std::clamp(size, 0, kFedMaxText) : st_.width;
    // place() counts from this origin, so it must be set before anything is drawn or edited.
    origin_row_ = row;
    origin_col_ = col;
    bool draw = (flags & FED_SHOW) != 0;
    for (;;) {
        scr_.screenctl(row, col);
        if (draw) draw_field(buf, length);
        if (!(flags & FED_EDIT)) return 0;
        int code = edit(buf, st_.fill, length, table);
        // A negative code, or one with bit 0x100 set, leaves without store(): the typed text is
        // dropped and the variable stays as it was.
        if (code < 0 || (code & 0x100)) return code;
        int s = store(st_.type, size, st_.is_signed, variable, buf);
        if (s == 0) {
            st_.password = false;
            return code;
        }
        // Only 1 means the user can correct the text. Other failures end the field, since editing
        // again could not cure them.
        if (s != 1) return -10;
        // Rebuilds the text from the unchanged variable, so editing starts again from the last
        // stored value.
        if (show(st_.type, size, buf, variable)) return -9;
        draw = true;  // the refused text on the screen gives way to the kept value
    }
}

// ---- form driver ---------------------------------------------------------------------

int Fed::form(FedForm& f) {
    // Runs before the screen and the fields are drawn, so values it prepares in the variables
    // appear at once.
    if (f.init) f.init(f);
    scr_.drawscreen(f.screen);
    const int n = static_cast<int>(f.fields.size());
    // Removing FED_EDIT makes field() draw and return without waiting for a key. Fields without
    // FED_SHOW stay undrawn.
    auto show_all = [&] {
        for (const FedField& fl : f.fields)
            field(fl.flags & ~FED_EDIT, fl.row, fl.col, fl.size, fl.format, f.exit_keys,
                  fl.variable);
    };
    show_all();
    f.current = 0;
    // A form without fields skips the loop and goes straight to the leave step.
    while (n > 0) {
        const FedField& fl = f.fields[static_cast<std::size_t>(f.current)];
        // show_all() has drawn the fields already, so this call only edits.
        int code = field(fl.flags & ~FED_SHOW, fl.row, fl.col, fl.size, fl.format, f.exit_keys,
                         fl.variable);
        bool end = false;
        switch (code) {
        case FED_PREV:
            // Going back from the first field leaves the form if up_leaves is set; otherwise the
            // same field is edited again. last_leaves does the same for the last field.
            if (f.current > 0)
                --f.current;
            else
                end = f.up_leaves;
            break;
        case FED_NEXT:
        case FED_DOWN:
            if (f.current < n - 1)
                ++f.current;
            else
                end = f.last_leaves;
            break;
        case FED_CTRLC:
        case FED_ESCAPE:
            end = true;
            break;
        default: {
            // The handler's answer decides: -1 redraws the fields and stays, 1 just stays, and
            // other values end the form. Without a handler the result is 0, so a code not named
            // above ends it.
            int k = f.keyhandler ? f.keyhandler(f, code) : 0;
            if (k == -1)
                show_all();
            else if (k != 1)
                end = true;
            break;
        }
        }
        // Called after current has moved, so it may already name the next field. It runs on the
        // ending pass too.
        if (f.afterfield) f.afterfield(f, code);
        // done is asked only when the form is about to end, and a nonzero answer keeps it open.
        if (end && !(f.done && f.done(f) != 0)) break;
    }
    if (f.leave) f.leave(f);
    if (f.clear) {
        for (int r = 0; r < f.box_height; ++r) {
            scr_.screenctl(f.box_row + r, f.box_col);
            for (int c = 0; c < f.box_width; ++c) scr_.put(' ');
        }
    }
    return 0;
}

// ---- menu driver ---------------------------------------------------------------------

void Fed::draw_item(const FedMenu& m, int i, bool selected, char hot) {
    const FedMenuItem& it = m.items[static_cast<std::size_t>(i)];
    // Row and column skip the box's border and margin: with col 10 and margin 2, labels start at
    // column 13.
    int row = m.row + 1 + i;
    int lc = m.col + m.margin + 1;
    std::string padded = it.label;
    // Padding to the widest label makes the selection bar equally long on each row.
    if (static_cast<int>(padded.size()) < m.widest)
        padded.append(static_cast<std::size_t>(m.widest) - padded.size(), st_.fill);
    auto write = [&](const std::string& s) {
        for (char c : s) scr_.put(visible(c));
    };
    if (selected) {
        scr_.screenctl(row, lc + m.widest);
        scr_.screenctl(-1, m.selected_off);
        scr_.screenctl(row, lc);
        scr_.screenctl(-1, m.selected_on);
        write(padded);
        // hot is 0 when the item has no usable letter. Positions count from 1, hence the - 1 in
        // the column; the letter is written over the one already in the label.
        if (hot) {
            scr_.screenctl(row, lc + it.hot - 1);
            scr_.put(hot);
        }
        scr_.screenctl(row, lc + m.widest);
        scr_.screenctl(-1, m.selected_off);
    } else {
        scr_.screenctl(row, lc);
        write(padded);
        if (hot) {
            scr_.screenctl(row, lc + it.hot - 1);
            scr_.screenctl(-1, m.letter_on);
            scr_.put(hot);
            scr_.screenctl(-1, m.letter_off);
        }
    }
    scr_.screenctl(row, lc);
}

int Fed::menu(FedMenu& m, int first_key) {
    // Items beyond kFedMaxItems are neither drawn nor selectable.
    const int n = std::min(static_cast<int>(m.items.size()), kFedMaxItems);
    if (n == 0) return 0;
    std::vector<char> hot(static_cast<std::size_t>(n), 0);
    m.widest = 0;
    for (int i = 0; i < n; ++i) {
        const FedMenuItem& it = m.items[static_cast<std::size_t>(i)];
        // A bad position is reported but doesn't stop the menu; the item has no letter and can
        // still be reached by moving up and down.
        if (it.hot < 1 || it.hot > static_cast<int>(it.label.size()))
            say(2, "pos:%d exceeds size of string:%s", it.hot, it.label.c_str());
        else
            hot[static_cast<std::size_t>(i)] = it.label[static_cast<std::size_t>(it.hot - 1)];
        m.widest = std::max(m.widest, static_cast<int>(it.label.size()));
    }
    // The first call starts at the top; later calls open on the item that was current last time.
    // The clamp below covers a list that has become shorter.
    if (!m.started) {
        m.started = true;
        m.current = 0;
    }
    m.current = std::clamp(m.current, 0, n - 1);
    // Each side has a border column plus the margin: widest 10 and margin 1 give 14. The box
    // height likewise adds two border rows.
    const int width = m.widest + 2 * (m.margin + 1);
    scr_.drawbox(m.row, m.col, n + 2, width);
    for (int i = 0; i < n; ++i) draw_item(m, i, i == m.current, hot[static_cast<std::size_t>(i)]);
    auto select = [&](int to) {
        // The old item must be redrawn before current changes, because both calls find their row
        // through it. Only two rows are redrawn.
        draw_item(m, m.current, false, hot[static_cast<std::size_t>(m.current)]);
        m.current = to;
        draw_item(m, m.current, true, hot[static_cast<std::size_t>(m.current)]);
    };
    scr_.screenctl(-1, 242);
    // A nonzero first_key is handled as if it had just been typed, then cleared so that it counts
    // once.
    int pending = first_key;
    for (bool running = true; running;) {
        int key = (pending ? pending : scr_.getkey()) & 0x7F;
        pending = 0;
        bool matched = false;
        // The search begins after the current item and wraps round, so repeating a letter steps
        // through the items sharing it. With 4 items and current 2, the order is 3, 0, 1, 2. A
        // match only selects; it doesn't run the handler.
        for (int j = 1; j <= n && key; ++j) {
            int idx = (m.current + j) % n;
            char h = hot[static_cast<std::size_t>(idx)];
            if (h && std::toupper(static_cast<unsigned char>(h)) == std::toupper(key)) {
                select(idx);
                matched = true;
                break;
            }
        }
        if (matched) continue;
        int code;
        // Letters are tried first, so an exit key equal to an item's letter selects that item
        // instead.
        if (!fed_exit_code(m.exit_keys, key, code)) continue;
        switch (code) {
        case FED_NEXT: {
            scr_.screenctl(-1, 243);
            const FedMenuItem& it = m.items[static_cast<std::size_t>(m.current)];
            // A handler returning 0 closes the menu. An item without one counts as 1 and the menu
            // stays open.
            int r = it.handler ? it.handler(m.current) : 1;
            scr_.screenctl(-1, 242);
            // Only the current row is drawn again after the handler, not the box or the other
            // items.
            draw_item(m, m.current, true, hot[static_cast<std::size_t>(m.current)]);
            if (r == 0) running = false;
            break;
        }
        case FED_PREV:
            // The selection stops at the first and last items; only the letter search wraps.
            if (m.current > 0) select(m.current - 1);
            break;
        case FED_DOWN:
            if (m.current < n - 1) select(m.current + 1);
            break;
        case FED_CTRLC:
            running = false;
            break;
        default:
            break;
        }
    }
    scr_.screenctl(-1, 243);
    if (m.clear) {
        // Blanks the same rows and columns that drawbox() was given, border included.
        for (int r = 0; r < n + 2; ++r) {
            scr_.screenctl(m.row + r, m.col);
            for (int c = 0; c < width; ++c) scr_.put(' ');
        }
    }
    // The result is 0 however the menu ended; the last selection remains in m.current.
    return 0;
}

}  // namespace ost
