// Form editor: field-string parser, conversions, the line editor, form and menu drivers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "conf/fed.h"
#include "rec_screen.h"

using namespace ost;

namespace {

// Drives the form editor against a RecScreen, which feeds it typed keys and records messages,
// beeps and drawn text. The tests follow the layers upward: parsing a field string into state,
// converting between a variable's bytes and text, editing one field, then running forms and menus
// built on fields. Most are tables whose rows get a fresh screen and editor, so nothing carries
// over between rows. Variables are raw little-endian byte buffers larger than the field needs,
// which lets a test see writes past the end.
struct Bytes {
    uint8_t b[64] = {};
    void set(int32_t v) {
        // The shifts work on the unsigned value, so a negative number gives its two's complement
        // bytes: -5 becomes FB FF FF FF.
        uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(u >> (8 * k));
    }
    void text(const char* s) {
        // Clearing the whole buffer first removes what an earlier, longer text left behind the
        // terminator.
        std::memset(b, 0, sizeof b);
        std::strcpy(reinterpret_cast<char*>(b), s);
    }
    std::string str() const { return reinterpret_cast<const char*>(b); }
    uint32_t u16() const { return b[0] | (b[1] << 8); }
};

// The first set stands for a set bit and the second for a clear one. Value 1 therefore shows as Y
// with this string and as N with the reversed one below.
const std::string kLog = "%lt%a%b{YTyt1}{NFnf0}%m1";
const std::string kLogRev = "%lt%a%b{NFnf0}{YTyt1}%m1";

}  // namespace

TEST(FedParse, GoodStrings) {
    RecScreen scr;
    Fed fed(scr);
    // reset_state comes first so that settings from the previous string cannot linger. The lambda
    // returns a copy of the state, so st keeps its values until it is assigned again.
    auto p = [&](const char* s) {
        fed.reset_state();
        EXPECT_EQ(fed.parse(s), 0) << s;
        return fed.state();
    };
    FedFieldState st = p("%n3%a");
    EXPECT_EQ(st.type, FED_DECIMAL);
    EXPECT_EQ(st.width, 3);
    EXPECT_TRUE(st.beep);
    // Minus and comma are accepted even though the field is unsigned; the Store table shows what
    // such input turns into.
    EXPECT_EQ(st.allowed, "0123456789-,");
    EXPECT_TRUE(st.restrict_to_set);
    EXPECT_FALSE(st.is_signed);
    EXPECT_TRUE(p("%ns4").is_signed);
    EXPECT_EQ(p("%o2").allowed, "01234567");
    EXPECT_EQ(p("%x2").allowed, "0123456789abcdefABCDEF");
    st = p("%y4");
    EXPECT_EQ(st.type, FED_KEY);
    EXPECT_EQ(st.width, 4);
    // A key field takes any character, since names such as ^A or ^[ go beyond digits.
    EXPECT_FALSE(st.restrict_to_set);
    st = p("%t%p*");
    EXPECT_EQ(st.type, FED_TEXT);
    EXPECT_TRUE(st.password);
    EXPECT_EQ(st.echo, '*');
    st = p(kLog.c_str());
    EXPECT_EQ(st.type, FED_LOGICAL);
    EXPECT_TRUE(st.toggle);
    EXPECT_EQ(st.true_set, "YTyt1");
    EXPECT_EQ(st.false_set, "NFnf0");
    EXPECT_EQ(st.allowed, "YTyt1NFnf0 ");  // a toggle also takes the space bar
    EXPECT_TRUE(st.forbidden.empty());
    EXPECT_EQ(st.mask, 1);
    EXPECT_EQ(st.width, 1);
    // Without the t of %lt the field is no toggle, so the allowed characters are just both sets
    // joined, with no space added.
    EXPECT_EQ(p("%l%b{YN}{ny}").allowed, "YNny");
    // In a text field the two groups mean something else than in a logical one: characters
    // allowed, then characters forbidden.
    st = p("%t%b{abc}{x}");
    EXPECT_EQ(st.allowed, "abc");
    EXPECT_EQ(st.forbidden, "x");
    EXPECT_TRUE(st.restrict_to_set);
    st = p("%n2%b0,7");
    EXPECT_TRUE(st.bounds);
    EXPECT_EQ(st.lower, 0);
    EXPECT_EQ(st.upper, 7);
    // A run of commas counts as one separator, so the bounds are -5 and 7.
    st = p("%ns3%b-5,,,7");
    EXPECT_EQ(st.lower, -5);
    EXPECT_EQ(st.upper, 7);
    // Bounds are read in the field's own base: octal 10 and 17 are 8 and 15, and hex 10 and ff
    // below are 16 and 255.
    st = p("%o3%b10,17");
    EXPECT_EQ(st.lower, 8);
    EXPECT_EQ(st.upper, 15);
    st = p("%x2%b10,ff");
    EXPECT_EQ(st.lower, 16);
    EXPECT_EQ(st.upper, 255);
    EXPECT_EQ(p("%d42%n3").default_value, 42);
    EXPECT_TRUE(p("%cu%t").upper_case);
    EXPECT_TRUE(p("%cl%t").lower_case);
    EXPECT_EQ(p("%f_%t").fill, '_');
    EXPECT_EQ(p("%jr%n3").justify, 'r');
    EXPECT_EQ(p("%jc%n3").justify, 'c');
    EXPECT_EQ(p("%jl%n3").justify, 'l');
    st = p("%i%z%q5%s%t");
    EXPECT_TRUE(st.flag_i && st.flag_z && st.strip);
    EXPECT_EQ(st.quanta, 5);
    EXPECT_EQ(p("%n9999").width, kFedMaxText);  // clamped to the edit buffer
    // The same screen served all strings above, so an empty list proves that none of them was
    // complained about.
    EXPECT_TRUE(scr.messages.empty());
}

// Refused strings give a negative code per kind of mistake and exactly one message. The quoted
// tail starts after the offending character: "%n3x%a" reports "%a". For number bounds the count is
// measured against two, so "5" is too few by 1, "1,2,3" too many by 1, and "g,1" in hex too few by
// 2 because reading stops at the g.
TEST(FedParse, RefusedStrings) {
    struct Row {
        const char* fs;
        int result;
        const char* message;
    } rows[] = {
        {"n3", -2, "illegal string 3"},
        {"%n3x%a", -2, "illegal string %a"},
        {"%b0,7%n2", -3, "bounds precedes data type: 0,7%n2"},
        {"%y2%b0,7", -3, "bounds precedes data type: 0,7"},
        {"%n2%b5", -3, "sscanf parameters too few by 1"},
        {"%n2%b", -3, "sscanf parameters too few by 2"},
        {"%n2%b1,2,3", -3, "sscanf parameters too many by 1"},
        {"%x2%bg,1", -3, "sscanf parameters too few by 2"},
        {"%t%bx", -3, "bad text bounds specified-x"},
        {"%t%b{a}x{b}", -3, "bad text bounds specified-{a}x{b}"},
        {"%t%b{a", -3, "bad text bounds specified-{a"},
        {"%l%b{a}{b", -3, "bad text bounds specified-{a}{b"},
        {"%dx%n2", -3, "bad default value :x%n2"},
        {"%jq", -4, "undefined justify %cq"},
        {"%cx", -5, "undefined conversion %cx"},
        {"%c", -5, "undefined conversion %c"},
        {"%mz", -6, "mask value bad:z"},
        {"%q", -7, "quanta value bad:"},
        {"%k", -8, "undefined field string %k"},
        {"%t%", -8, "undefined field string %"},
        {"%n", -9, "missing numeric width for %n"},
        {"%ns%a", -9, "missing numeric width for %n"},
        {"%o", -9, "missing numeric width for %o"},
        {"%x", -9, "missing numeric width for %x"},
        {"%y", -9, "missing numeric width for %y"},
    };
    for (const Row& r : rows) {
        RecScreen scr;
        Fed fed(scr);
        EXPECT_EQ(fed.parse(r.fs), r.result) << r.fs;
        // This must be an ASSERT, because the next line indexes the first message.
        ASSERT_EQ(scr.messages.size(), 1u) << r.fs;
        EXPECT_EQ(scr.messages[0], r.message) << r.fs;
    }
}

// field() parses before it draws or reads, so a bad string ends it with the parser's code. The
// bounds stand before the type here, which gives -3.
TEST(FedField, ParseErrorLeavesVariableAlone) {
    RecScreen scr;
    Fed fed(scr);
    Bytes v;
    v.set(1234);
    scr.type("99\r");
    EXPECT_EQ(fed.field(3, 5, 5, 2, "%b1,2%n4", kFedStandardKeys, v.b), -3);
    EXPECT_EQ(v.u16(), 1234u);
    EXPECT_EQ(scr.keys.size(), 3u);  // nothing was read
}

// The size argument picks how many bytes are read, and the sign flag how they are taken: two bytes
// of -5 show as 65531 unsigned, one byte FF as -1 signed. Padding is counted against size, not
// width, so 5 in two bytes with fill _ gives "_5" even for width 3. Key codes 1 to 31 show as ^
// plus the character 64 higher, 94 as "^^", and 127 upwards as ^ plus the decimal code.
TEST(FedConvert, Show) {
    struct Row {
        const char* fs;
        int size;
        int32_t value;
        const char* text;
    } rows[] = {
        {"%n3", 2, 30, "30"},
        {"%ns3", 2, -5, "-5"},
        {"%n5", 2, -5, "65531"},
        {"%ns4", 1, 0xFF, "-1"},
        {"%n4", 1, 0xFF, "255"},
        {"%n10", 4, -1, "4294967295"},
        {"%ns10", 4, -1, "-1"},
        {"%o3", 2, 8, "10"},
        {"%x2", 2, 255, "ff"},
        {"%y4", 1, 1, "^A"},
        {"%y4", 1, 0, "^@"},
        {"%y4", 1, 27, "^["},
        {"%y4", 1, 31, "^_"},
        {"%y4", 1, 94, "^^"},
        {"%y4", 1, 120, "x"},
        {"%y4", 1, 126, "~"},
        {"%y4", 1, 127, "^127"},
        {"%y4", 1, 200, "^200"},
        {kLog.c_str(), 2, 1, "Y"},
        {kLog.c_str(), 2, 0, "N"},
        {kLog.c_str(), 2, 2, "N"},  // the mask hides bit 1
        {"%l%b{YN}{NY}", 2, 2, "Y"},
        {kLogRev.c_str(), 2, 1, "N"},
        {"%jr%f_%n3", 2, 5, "_5"},
        {"%jc%n3", 4, 5, " 5"},
        {"%jc%n3", 2, 5, "5"},
        {"%jl%f.%n3", 2, 5, "5."},
        {"%jr%n3", 1, 5, "5"},
    };
    for (const Row& r : rows) {
        RecScreen scr;
        Fed fed(scr);
        ASSERT_EQ(fed.parse(r.fs), 0) << r.fs;
        Bytes v;
        // set() fills four bytes whatever the row's size, so show() has to pick the low ones
        // itself.
        v.set(r.value);
        std::string buf;
        EXPECT_EQ(fed.show(fed.state().type, r.size, buf, v.b), 0);
        EXPECT_EQ(buf, r.text) << r.fs << " " << r.value;
    }
}

// For text, size is the number of characters, so "abcdefg" is cut to "abcde" at 5. Centring pads
// on the left alone: "ab" in 6 gets (6 - 2) / 2 = 2 spaces in front and none behind.
TEST(FedConvert, ShowText) {
    struct Row {
        const char* fs;
        int size;
        const char* var;
        const char* text;
    } rows[] = {
        {"%t", 5, "abcdefg", "abcde"},
        {"%t", 10, "", ""},
        {"%cu%t", 5, "aBc", "ABC"},
        {"%cl%t", 5, "aBc", "abc"},
        {"%jr%f*%t", 6, "ab", "****ab"},
        {"%jc%t", 6, "ab", "  ab"},
        {"%jl%f.%t", 4, "ab", "ab.."},
    };
    for (const Row& r : rows) {
        RecScreen scr;
        Fed fed(scr);
        ASSERT_EQ(fed.parse(r.fs), 0);
        Bytes v;
        v.text(r.var);
        std::string buf;
        fed.show(FED_TEXT, r.size, buf, v.b);
        EXPECT_EQ(buf, r.text) << r.fs;
    }
}

// Typed text goes back into the variable. A refused value leaves the old bytes in place and
// returns 1 after the report. A number is cut to the variable's size, so 300 in one byte becomes
// 44 and -12 in two becomes FFF4; a mask keeps its bits alone, so 7 with mask 3 stores 3. Empty
// input takes the default, and reading stops at the first character that does not fit, so "1,5"
// stores 1.
TEST(FedConvert, Store) {
    struct Row {
        const char* fs;
        int size;
        const char* typed;
        int result;        // 0 stored, 1 retried
        uint32_t value;    // the variable afterwards (starts as 0x5A5A)
        const char* said;  // retry report, or nullptr
    } rows[] = {
        {"%n3", 2, "120", 0, 120, nullptr},
        {"%n3", 2, "", 0, 0, nullptr},
        {"%d7%n3", 2, "", 0, 7, nullptr},
        {"%ns3", 2, "-12", 0, 0xFFF4, nullptr},
        {"%n3", 2, "-1", 0, 0xFFFF, nullptr},
        {"%n3", 2, "1,5", 0, 1, nullptr},
        {"%n3", 1, "300", 0, 300 & 0xFF, nullptr},
        {"%o3", 2, "17", 0, 15, nullptr},
        {"%x2", 2, "fF", 0, 255, nullptr},
        {"%n2%b0,7", 2, "9", 1, 0x5A5A, "value too high - press return to retry."},
        {"%n2%b3,7", 2, "1", 1, 0x5A5A, "value too low - press return to retry."},
        {"%n2%b0,7", 2, "7", 0, 7, nullptr},
        {"%ns2%b-3,3", 2, "-4", 1, 0x5A5A, "value too low - press return to retry."},
        {"%n3%m3", 2, "7", 0, 3, nullptr},
        {"%n3", 2, ",", 1, 0x5A5A, "value not a number - press return to retry."},
        {kLog.c_str(), 2, "Y", 0, 1, nullptr},
        {kLog.c_str(), 2, "N", 0, 0, nullptr},
        {kLog.c_str(), 2, "t", 0, 1, nullptr},
        {kLog.c_str(), 2, "1", 0, 1, nullptr},
        {kLog.c_str(), 2, "", 0, 0, nullptr},
        {kLogRev.c_str(), 2, "N", 0, 1, nullptr},
        {kLogRev.c_str(), 2, "y", 0, 0, nullptr},
        {"%l%b{Y}{N}", 2, "Y", 0, 0xFFFF, nullptr},  // -1 without a mask
        {"%y4", 1, "^A", 0, 1, nullptr},
        {"%y4", 1, "^a", 0, 1, nullptr},
        {"%y4", 1, "^^", 0, 94, nullptr},
        {"%y4", 1, "^[", 0, 27, nullptr},
        {"%y4", 1, "^200", 0, 200, nullptr},
        {"%y4", 1, "x", 0, 120, nullptr},
        {"%y4", 1, "x@", 0, 120, nullptr},
        {"%y4", 1, "", 0, 48, nullptr},  // the default's first digit
        {"%y4", 1, "^", 0, 94, nullptr},
        {"%y4", 1, "^300", 1, 0x5A, "value too high - press return to retry."},
        {"%y4", 1, "^!", 1, 0x5A, "value not a number - press return to retry."},
    };
    for (const Row& r : rows) {
        RecScreen scr;
        Fed fed(scr);
        ASSERT_EQ(fed.parse(r.fs), 0) << r.fs;
        Bytes v;
        // A recognisable start value tells "left alone" apart from "stored as zero".
        v.set(0x5A5A);
        if (r.size == 1) v.b[1] = 0;
        const auto& st = fed.state();
        EXPECT_EQ(fed.store(st.type, r.size, st.is_signed, v.b, r.typed), r.result)
            << r.fs << " '" << r.typed << "'";
        uint32_t got = r.size == 1 ? v.b[0] : v.u16();
        EXPECT_EQ(got, r.value) << r.fs << " '" << r.typed << "'";
        if (r.said) {
            EXPECT_TRUE(scr.said(r.said)) << r.fs;
            EXPECT_EQ(scr.line(24), "") << "the report is cleared after the key";
        } else {
            EXPECT_TRUE(scr.messages.empty()) << r.fs;
        }
        // Byte 2 starts as zero. If the full 32-bit value were written for -12 or -1, it would
        // become FF.
        EXPECT_EQ(v.b[2], 0) << "nothing written past the variable";
    }
}

// Unlike showing, storing a centred text pads both sides: "ab" in 6 becomes two spaces, ab, two
// spaces. Half of the spare room is rounded down, so "abc" in 4 gets none. Stripping comes after
// justifying, which is why %s with %jc keeps the leading spaces and loses the trailing ones.
TEST(FedConvert, StoreText) {
    struct Row {
        const char* fs;
        int size;
        const char* typed;
        const char* stored;
    } rows[] = {
        {"%t", 5, "abc", "abc"},
        {"%jr%t", 5, "abc", "  abc"},
        {"%jr%f-%t", 5, "abc", "--abc"},
        {"%jc%t", 6, "ab", "  ab  "},
        {"%jc%t", 4, "abc", "abc"},
        {"%s%t", 6, "ab  ", "ab"},
        {"%s%jc%t", 6, "ab", "  ab"},
        {"%t", 3, "", ""},
    };
    for (const Row& r : rows) {
        RecScreen scr;
        Fed fed(scr);
        ASSERT_EQ(fed.parse(r.fs), 0);
        Bytes v;
        // A filler other than zero shows that the terminator and the zero bytes after it were
        // really written.
        std::memset(v.b, 'Q', sizeof v.b);
        EXPECT_EQ(fed.store(FED_TEXT, r.size, false, v.b, r.typed), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(v.b)), r.stored) << r.fs;
        // The rest of the field up to and including index size must be zero: for "abc" in 5 that
        // is bytes 3, 4 and 5.
        for (int k = static_cast<int>(std::strlen(r.stored)); k <= r.size; ++k)
            EXPECT_EQ(v.b[k], 0) << r.fs << " byte " << k;
        EXPECT_EQ(v.b[r.size + 1], 'Q') << "only size + 1 bytes are written";
    }
}

TEST(FedConvert, VariableSizes) {
    RecScreen scr;
    Fed fed(scr);
    // Read little-endian, these bytes are FE, FFFE or 7FFFFFFE depending on size, so each size and
    // sign gives its own result.
    uint8_t v[4] = {0xFE, 0xFF, 0xFF, 0x7F};
    int32_t x = 0;
    EXPECT_EQ(fed.getval(1, true, v, x), 0);
    EXPECT_EQ(x, -2);
    EXPECT_EQ(fed.getval(1, false, v, x), 0);
    EXPECT_EQ(x, 254);
    EXPECT_EQ(fed.getval(2, true, v, x), 0);
    EXPECT_EQ(x, -2);
    EXPECT_EQ(fed.getval(2, false, v, x), 0);
    EXPECT_EQ(x, 65534);
    EXPECT_EQ(fed.getval(4, false, v, x), 0);
    EXPECT_EQ(x, 0x7FFFFFFE);
    // Only the low two bytes, 04 and 03, may be written; byte 2 keeps its FF.
    EXPECT_EQ(fed.setval(v, 0x01020304, 2, false), 0);
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 0xFF);
    EXPECT_TRUE(scr.messages.empty());
    for (int bad : {0, 3, 8, -1}) {
        // Messages pile up on the shared screen, so they are cleared before the pair of calls is
        // counted.
        scr.messages.clear();
        EXPECT_EQ(fed.getval(bad, false, v, x), -9);
        EXPECT_EQ(fed.setval(v, 1, bad, false), -9);
        ASSERT_EQ(scr.messages.size(), 2u);
        EXPECT_EQ(scr.messages[0], "fed_getval: illegal variable size");
        EXPECT_EQ(scr.messages[1], "fed_setval: illegal variable size");
    }
    EXPECT_EQ(v[2], 0xFF);
    // A field bound with a bad size reports it and stores nothing.
    scr.type("5\r");
    EXPECT_EQ(fed.field(3, 3, 3, 3, "%n2", kFedStandardKeys, v), -9);
}

// Editing through fed_field: keys in, exit code, stored value and what the screen shows.
TEST(FedEdit, Keys) {
    // These are the codes 0x0b, 0x0a, 0x08 and 0x0c with the top bit set. The table also uses
    // plain 0x08 and 0x0c to move left and right, and a line feed to leave downwards.
    const std::string up = "\x8b", down = "\x8a", left = "\x88", right = "\x8c";
    // Typing overwrites the character under the cursor: "9" after two steps back from the end of
    // 123 gives 193. 0x11 switches to inserting, and a second 0x11 switches back. A full field
    // refuses further characters, so "1204" in width 3 stores 120.
    struct Row {
        const char* fs;
        int size;
        const char* initial;  // text, or a number for other fields
        // A hex escape swallows any hex digits that follow it, so a key such as "\x1a" and a typed
        // "7" must stay separate literals.
        std::string keys;
        // Every way out stores the edited text, Escape and Ctrl-C included: the row that clears
        // the field, types 7 and presses Escape ends with 7 stored.
        int code;
        const char* result;   // text, or the stored number in decimal
        // Refused keys beep only when the field string has %a; the same keys without it expect 0.
        int beeps;
        // This is the edited text as it stands on screen, not the stored value converted again: a
        // typed t stays t, while the space bar puts Y or N there.
        const char* shown;    // what the field shows at the end (nullptr: no check)
    } rows[] = {
        {"%n3%a", 2, "30", "120\r", FED_NEXT, "120", 0, "120"},
        {"%n3%a", 2, "30", "1204\r", FED_NEXT, "120", 1, "120"},
        {"%n3%a", 2, "30", "a9\r", FED_NEXT, "90", 1, "90 "},
        {"%n3", 2, "30", "a9\r", FED_NEXT, "90", 0, nullptr},  // no beep without %a
        {"%n3%a", 2, "30", "\x1a" "7\x1b", FED_ESCAPE, "7", 0, "7  "},
        {"%n3%a", 2, "30", "5" + up, FED_PREV, "50", 0, nullptr},
        {"%n3%a", 2, "30", "5" + down, FED_DOWN, "50", 0, nullptr},
        {"%n3%a", 2, "30", "5\n", FED_DOWN, "50", 0, nullptr},
        {"%n3%a", 2, "30", "5\x03", FED_CTRLC, "50", 0, nullptr},
        {"%n3%a", 2, "123", "\x0e" "\x08\x08" "9\r", FED_NEXT, "193", 0, "193"},
        {"%n3%a", 2, "123", "\x04\r", FED_NEXT, "23", 0, "23 "},
        {"%n3%a", 2, "123", "\x7f\x7f\r", FED_NEXT, "3", 0, "3  "},
        {"%n3%a", 2, "123", "\x0c\x19\r", FED_NEXT, "1", 0, "1  "},
        {kLog.c_str(), 2, "1", " \r", FED_NEXT, "0", 0, "N"},
        {kLog.c_str(), 2, "0", " \r", FED_NEXT, "1", 0, "Y"},
        {kLog.c_str(), 2, "1", "  \r", FED_NEXT, "1", 0, "Y"},
        {kLog.c_str(), 2, "0", "t\r", FED_NEXT, "1", 0, "t"},
        {kLog.c_str(), 2, "1", "x\r", FED_NEXT, "1", 1, "Y"},
        {kLogRev.c_str(), 2, "1", " \r", FED_NEXT, "0", 0, "Y"},
        {"%y4", 1, "0", "^A\r", FED_NEXT, "1", 0, "^A"},
        {"%y4", 1, "0", "^^\r", FED_NEXT, "94", 0, "^^"},
        {"%y4", 1, "0", "^200\r", FED_NEXT, "200", 0, "^200"},
        {"%y4", 1, "124", "x\r", FED_NEXT, "120", 0, "x   "},
        {"%y4", 1, "126", "\x1a\r", FED_NEXT, "48", 0, nullptr},
        {"%t", 10, "abc def", "\x0e\x01X\r", FED_NEXT, "abc Xef", 0, "abc Xef   "},
        {"%t", 10, "abc def", "\x0e\x01\x01X\r", FED_NEXT, "Xbc def", 0, nullptr},
        {"%t", 10, "abc def", "\x0c\x0c\x01X\r", FED_NEXT, "Xbc def", 0, nullptr},
        {"%t", 10, "abc", "\x11X\r", FED_NEXT, "Xabc", 0, "Xabc      "},
        {"%t", 10, "abc", "\x11\x11X\r", FED_NEXT, "Xbc", 0, nullptr},
        {"%t%a", 10, "abcdefghij", "\x11x\r", FED_NEXT, "abcdefghij", 1, "abcdefghij"},
        {"%t%a", 10, "abcdefghij", "\x06\r", FED_NEXT, "abcdefghij", 1, nullptr},
        {"%t%a", 10, "abc", "\x0c\x06\r", FED_NEXT, "a bc", 0, "a bc      "},
        {"%t", 10, "abc", "\x0c\x19\r", FED_NEXT, "a", 0, "a         "},
        {"%t", 10, "abc", "\x1aq\r", FED_NEXT, "q", 0, "q         "},
        {"%t", 10, "abc  def", "\x16\r", FED_NEXT, "def", 0, "def       "},
        {"%t", 10, "abc  def", "\x17X\r", FED_NEXT, "abc  Xef", 0, nullptr},
        {"%t", 10, "abc  def", "\x17\x17X\r", FED_NEXT, "abc  defX", 0, nullptr},
        {"%t", 10, "abc", "\x0e\x15X\r", FED_NEXT, "Xbc", 0, nullptr},
        {"%t", 10, "abc", right + right + left + "X\r", FED_NEXT, "aXc", 0, nullptr},
        {"%t", 10, "abc", "\x0c\x08\x08\x08X\r", FED_NEXT, "Xbc", 0, nullptr},
        {"%t", 10, "abc", "\x0e\x0c\x0cX\r", FED_NEXT, "abcX", 0, nullptr},
        {"%t%p*", 10, "", "secret\r", FED_NEXT, "secret", 0, "******    "},
        {"%cu%t", 10, "", "ab\r", FED_NEXT, "AB", 0, "AB        "},
        {"%t%b{abc}{}", 10, "", "abxc\r", FED_NEXT, "abc", 0, nullptr},
        {"%t%b{}{x}", 10, "", "axb\r", FED_NEXT, "ab", 0, nullptr},
        {"%t%a", 3, "", "abcd\r", FED_NEXT, "abc", 1, "abc"},
        {"%t", 5, "abc", "\x80\x9e\x01X\r", FED_NEXT, "Xbc", 0, nullptr},  // reduced codes
    };
    for (const Row& r : rows) {
        RecScreen scr;
        Fed fed(scr);
        Bytes v;
        // The logical strings begin with "%lt", which does not contain "%t", so they count as
        // numbers here.
        bool text = std::strstr(r.fs, "%t") != nullptr;
        if (text)
            v.text(r.initial);
        else
            v.set(std::atoi(r.initial));
        if (r.size == 1) v.b[1] = 0;
        scr.type(r.keys);
        // The first argument 3 both draws the value and reads keys; FED_SHOW and FED_EDIT, used
        // further down, do one of the two.
        int code = fed.field(3, 5, 10, r.size, r.fs, kFedStandardKeys, v.b);
        std::string what = std::string(r.fs) + " keys " + testing::PrintToString(r.keys);
        EXPECT_EQ(code, r.code) << what;
        if (text) {
            EXPECT_EQ(v.str(), r.result) << what;
        } else {
            EXPECT_EQ(r.size == 1 ? v.b[0] : v.u16(), std::strtoul(r.result, nullptr, 10))
                << what;
        }
        EXPECT_EQ(scr.beeps, r.beeps) << what;
        EXPECT_EQ(scr.overrun, 0) << what;
        // An empty queue means the field did not leave before the last key of the row.
        EXPECT_TRUE(scr.keys.empty()) << what;
        if (r.shown) {
            // The length comes from the expected text, so its trailing spaces check that leftover
            // characters were erased.
            EXPECT_EQ(scr.text(5, 10, static_cast<int>(std::strlen(r.shown))), r.shown) << what;
        }
    }
}

TEST(FedEdit, ShownBeforeEditingWithFill) {
    RecScreen scr;
    Fed fed(scr);
    Bytes v;
    v.set(30);
    EXPECT_EQ(fed.field(FED_SHOW, 4, 20, 2, "%f_%n3%a", kFedStandardKeys, v.b), 0);
    // The text is filled up to width 3 here, in columns 20 to 22; the cells on either side must
    // stay blank.
    EXPECT_EQ(scr.text(4, 19, 5), " 30_ ");
    EXPECT_EQ(scr.row, 4);
    EXPECT_EQ(scr.col, 20);  // back on the field's start
    v.set(1);
    EXPECT_EQ(fed.field(FED_SHOW, 6, 20, 2, kLog, kFedStandardKeys, v.b), 0);
    EXPECT_EQ(scr.text(6, 20, 2), "Y ");
    v.text("pw");
    EXPECT_EQ(fed.field(FED_SHOW, 8, 20, 10, "%t%p*", kFedStandardKeys, v.b), 0);
    EXPECT_EQ(scr.text(8, 20, 11), "**         ");
    // A field that is only edited is never drawn.
    EXPECT_EQ(fed.field(FED_EDIT, 10, 20, 10, "%t%p*", kFedStandardKeys, v.b), FED_CTRLC);
    EXPECT_EQ(scr.line(10), "");
}

TEST(FedEdit, OutOfBoundsValueIsReportedAndEditedAgain) {
    RecScreen scr;
    Fed fed(scr);
    Bytes v;
    v.set(3);
    // The keys form three steps: 9 is above the bound and refused, a Return dismisses the report,
    // and 5 is then typed over the redrawn 3.
    scr.type("9\r");  // refused
    scr.type("\r");   // answers the report
    scr.type("5\r");
    EXPECT_EQ(fed.field(3, 17, 39, 2, "%n2%a%b0,7", kFedStandardKeys, v.b), FED_NEXT);
    EXPECT_EQ(v.u16(), 5u);
    ASSERT_EQ(scr.messages.size(), 1u);
    EXPECT_EQ(scr.messages[0], "value too high - press return to retry.");
    EXPECT_EQ(scr.line(24), "");
    EXPECT_EQ(scr.text(17, 39, 2), "5 ");
    EXPECT_EQ(scr.overrun, 0);
}

// The refused 9 must not stay in the edit buffer. Escape stores what the field holds, so the
// variable keeps 3 only because the field was reloaded from it after the report.
TEST(FedEdit, RetryRedrawsTheKeptValue) {
    RecScreen scr;
    Fed fed(scr);
    Bytes v;
    v.set(3);
    scr.type("9\r\r\x1b");  // refused, report answered, Escape keeps the value
    EXPECT_EQ(fed.field(3, 17, 39, 2, "%n2%a%b0,7", kFedStandardKeys, v.b), FED_ESCAPE);
    EXPECT_EQ(v.u16(), 3u);
    EXPECT_EQ(scr.text(17, 39, 2), "3 ");
}

// Every key code and every special key in every kind of field: no crash, a defined exit,
// a terminated text, nothing written outside the variable.
TEST(FedEdit, EveryKeyInEveryFieldType) {
    const char* formats[] = {"%n3%a",  "%ns3%a%b-99,99", "%o3",  "%x2%b0,ff", "%y4",
                             kLog.c_str(), kLogRev.c_str(), "%t",   "%t%p*",     "%cu%t%s",
                             "%jr%f_%t", "%jc%t",        "%t%b{abc}{x}", "%jr%n3"};
    // A fixed seed makes each run type the same keys, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const char* fs : formats) {
        bool text = std::strstr(fs, "%t") != nullptr;
        // Text fields hold 10 characters, key fields one byte and the other fields two.
        int size = text ? 10 : std::strstr(fs, "%y") ? 1 : 2;
        // The first 256 rounds try one key code each; the last 64 type 200 random codes.
        for (int k = 0; k < 256 + 64; ++k) {
            RecScreen scr;
            Fed fed(scr);
            uint8_t v[32];
            // The filler marks the bytes after the variable, which the checks at the end expect
            // unchanged.
            std::memset(v, 0xEE, sizeof v);
            if (text) {
                std::strcpy(reinterpret_cast<char*>(v), "ab cd");
            } else {
                v[0] = 5;
                if (size == 2) v[1] = 0;
            }
            if (k < 256) {
                // The key comes twice on the untouched value and once more after a typed 1, so it
                // also meets an edited field.
                scr.keys = {k, k, '1', k};
            } else {
                for (int n = 0; n < 200; ++n) scr.keys.push_back(static_cast<int>(rng() % 256));
            }
            // A closing Escape gives the field a way out when none of the keys before it ended the
            // edit.
            scr.keys.push_back(27);
            int code = fed.field(3, 5, 10, size, fs, kFedStandardKeys, v);
            // 1 to 5 are the exit codes next, previous, down, Ctrl-C and Escape.
            EXPECT_TRUE(code >= 1 && code <= 5) << fs << " key " << k << " code " << code;
            if (text) {
                EXPECT_LE(std::strlen(reinterpret_cast<char*>(v)), static_cast<size_t>(size));
                // A text of size characters also owns its terminator at index size, so the first
                // foreign byte is one further on than for numbers.
                EXPECT_EQ(v[size + 1], 0xEE) << fs;
            } else {
                EXPECT_EQ(v[size], 0xEE) << fs;
            }
        }
    }
}

// ---- form driver ---------------------------------------------------------------------

namespace {
// A form with three two-digit fields side by side on row 3, whose hooks write a log of calls. The
// fields and hooks point into this object, so a rig has to stay where it was built and must not be
// copied.
struct FormRig {
    RecScreen scr;
    Fed fed{scr};
    Bytes a, b, c;
    std::vector<std::string> calls;
    FedForm f;
    FormRig() {
        a.set(1);
        b.set(2);
        c.set(3);
        // The literal is split because the digit 2 would otherwise be read as part of the hex
        // escape.
        f.screen = "\xA0" "2!2Title";
        // Rows 2 to 4 cover the title and the fields, so blanking this box when the form ends
        // removes both.
        f.box_row = 2, f.box_col = 2, f.box_height = 3, f.box_width = 20;
        f.fields = {{3, 3, 5, 2, "%n2", a.b}, {3, 3, 10, 2, "%n2", b.b}, {3, 3, 15, 2, "%n2", c.b}};
        f.init = [this](FedForm&) { calls.push_back("init"); };
        // The hook runs after the form has moved on, so the index is the field about to be edited,
        // not the one just left: Enter on field 0 logs "after1:1".
        f.afterfield = [this](FedForm& x, int code) {
            calls.push_back("after" + std::to_string(x.current) + ":" + std::to_string(code));
        };
        f.leave = [this](FedForm&) { calls.push_back("leave"); };
    }
};
}  // namespace

TEST(FedForm, ShowsAllFieldsThenWalksThem) {
    FormRig r;
    // Up on the first field stays there; Enter, Down, Enter on the last leaves.
    r.scr.type("\x8b" "7\r" "\x8a" "9\r");
    EXPECT_EQ(r.fed.form(r.f), 0);
    EXPECT_EQ(r.a.u16(), 7u);
    EXPECT_EQ(r.b.u16(), 2u);
    EXPECT_EQ(r.c.u16(), 9u);
    // Up on field 0 stays there with code 2. Then 7 and Enter move to field 1, Down moves to field
    // 2 with code 3, and 9 and Enter on the last field log it again with code 1 and leave.
    std::vector<std::string> want = {"init",    "after0:2", "after1:1", "after2:3",
                                     "after2:1", "leave"};
    EXPECT_EQ(r.calls, want);
    EXPECT_EQ(r.scr.line(2), "") << "the box is blanked when the form is left";
    EXPECT_EQ(r.scr.line(3), "");
    EXPECT_EQ(r.scr.overrun, 0);
}

TEST(FedForm, FlagsAndHooks) {
    FormRig r;
    // With this flag Up on the first field ends the form instead of staying there, so a single key
    // is enough.
    r.f.up_leaves = true;
    r.f.clear = false;
    r.scr.type("\x8b");
    r.fed.form(r.f);
    EXPECT_EQ(r.scr.line(2), " Title");
    // Without clearing, the values stay at columns 5, 10 and 15, each padded to its width of 2.
    EXPECT_EQ(r.scr.text(3, 5, 12), "1    2    3 ");

    // last-leaves off: Enter on the last field stays; Escape quits; done() may refuse once.
    FormRig s;
    s.f.last_leaves = false;
    int asked = 0;
    // A nonzero answer sends the user back into the form: Escape is refused by the first call, and
    // Ctrl-C is let through by the second.
    s.f.done = [&](FedForm&) { return asked++ == 0 ? 1 : 0; };
    // Two Enters reach the last field and two more stay on it; Escape and Ctrl-C then each ask
    // done().
    s.scr.type("\r\r\r\r\x1b\x03");
    s.fed.form(s.f);
    EXPECT_EQ(asked, 2);
    std::vector<std::string> want = {"init",     "after1:1", "after2:1", "after2:1",
                                     "after2:1", "after2:5", "after2:4", "leave"};
    EXPECT_EQ(s.calls, want);

    // Other exit codes go to the keyhandler: 1 edits again, -1 redraws, others leave.
    FormRig t;
    // The table gives each key its exit code and ends with a zero pair. The three signs leave the
    // field even though a number field would not accept them as input.
    static const FedExitKey keys[] = {{13, 1}, {'!', 6}, {'?', 7}, {'#', 8}, {0, 0}};
    t.f.exit_keys = keys;
    std::vector<int> seen;
    t.f.keyhandler = [&](FedForm&, int code) {
        seen.push_back(code);
        return code == 6 ? 1 : code == 7 ? -1 : 0;
    };
    t.scr.type("!?#");
    t.fed.form(t.f);
    // Code 6 edits again and 7 redraws, so the form goes on to the next key both times; 8 gets 0
    // and ends it.
    EXPECT_EQ(seen, (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(t.scr.overrun, 0);
}

// ---- menu driver ---------------------------------------------------------------------

namespace {
// A menu of five items that share one handler, which notes the index it is given. The handler
// captures this rig, so the rig must not be copied or moved.
struct MenuRig {
    RecScreen scr;
    Fed fed{scr};
    FedMenu m;
    std::vector<int> ran;
    MenuRig() {
        m.row = 1;
        m.col = 23;
        auto h = [this](int i) {
            ran.push_back(i);
            // Returning 0 ends the menu and any other value here keeps it open, so Quit, item 3,
            // is the way out.
            return i == 3 ? 0 : 1;
        };
        // The number after the label is the position of the hot letter, counted from 1: Colors is
        // picked with o.
        m.items = {{"Modem", 1, h}, {"Keys", 1, h}, {"Colors", 2, h}, {"Quit", 1, h},
                   {"Kilo", 1, h}};
    }
};
}  // namespace

TEST(FedMenu, FrameItemsAndKeys) {
    MenuRig r;
    // K steps through the items with that letter (wrapping), o picks Colors by its second
    // letter, Escape does nothing, Up/Down stop at the ends.
    r.scr.type("k\r" "k\r" "k\r" "o\r" "\x1b" "\x8b\x8b\x8b\x8b\x8b\r" "\x8a\x8a\x8a\x8a\x8a\x8a\r"
               "q\r");
    EXPECT_EQ(r.fed.menu(r.m, 0), 0);
    // Item 0 is current at first. K goes to Keys (1), on to Kilo (4) and round to Keys again, o
    // picks 2, the Ups end at 0, the Downs at 4, and q runs 3, which ends the menu.
    EXPECT_EQ(r.ran, (std::vector<int>{1, 4, 1, 2, 0, 4, 3}));
    ASSERT_EQ(r.scr.boxes.size(), 1u);
    // Row, column, height and width: five items plus two border rows make 7, and the widest label,
    // 6, plus 4 makes 10.
    EXPECT_EQ(r.scr.boxes[0], (std::vector<int>{1, 23, 7, 10}));  // widest 6 + 2*(1+1)
    EXPECT_EQ(r.m.widest, 6);
    EXPECT_EQ(r.m.current, 3);
    EXPECT_EQ(r.scr.line(2), "") << "the frame is blanked when the menu ends";
    EXPECT_EQ(r.scr.overrun, 0);
}

TEST(FedMenu, DrawsLabelsPaddedWithHotLetters) {
    MenuRig r;
    r.m.clear = false;
    r.scr.type("\x03");
    r.fed.menu(r.m, 0);
    // Labels start one row below and two columns right of the frame's corner at 1, 23. Shorter
    // ones are padded to the widest, 6.
    EXPECT_EQ(r.scr.text(2, 25, 6), "Modem ");
    EXPECT_EQ(r.scr.text(4, 25, 6), "Colors");
    // Selected item: reverse around the label; others: dim off / on around the letter.
    std::vector<int> c = r.scr.codes;
    // The next line reads four codes from the start, so fewer must stop the test here.
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(std::vector<int>(c.begin(), c.begin() + 4), (std::vector<int>{109, 108, 109, 12}));
    EXPECT_TRUE(r.ran.empty());
}

TEST(FedMenu, FirstKeyAndBadHotLetter) {
    MenuRig r;
    // Position 40 lies beyond the six letters of Colors: the menu reports it and still runs, but
    // no letter picks the item.
    r.m.items[2].hot = 40;
    r.scr.type("c\x03");  // Colors has no hot letter now: c does nothing
    // The key passed as an argument is handled before the typed ones, so Return runs item 0 at
    // once.
    r.fed.menu(r.m, '\r');
    EXPECT_EQ(r.ran, (std::vector<int>{0}));
    EXPECT_TRUE(r.scr.said("pos:40 exceeds size of string:Colors"));
    EXPECT_EQ(r.m.current, 0);
    // A second run starts on the stored item.
    MenuRig s;
    // Two Downs move to item 2 and Ctrl-C leaves without running it. The menu keeps that position
    // in its current item, so Return in the second run starts there.
    s.scr.type("\x8a\x8a\x03");
    s.fed.menu(s.m, 0);
    s.scr.type("\r\x03");
    s.fed.menu(s.m, 0);
    EXPECT_EQ(s.ran, (std::vector<int>{2}));
}
