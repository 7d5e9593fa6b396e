// Character classes, scanners, fixed-field text and searches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "runtime/text.h"

using namespace ost;

namespace {

// A heap copy of exactly strlen+1 bytes, so the sanitizer sees any read past the end.
std::unique_ptr<char[]> exact(const std::string& s) {
    // The extra byte holds the terminator, and the block ends right after it. A string literal or
    // a larger buffer could hide an overread, because the bytes behind it might be readable.
    auto p = std::make_unique<char[]>(s.size() + 1);
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

}  // namespace

// The sets differ in small ways that callers can depend on: a colon ends a word but not an
// argument, and a semicolon belongs to each class except end of line.
TEST(Text, CharacterClassesOverEveryByte) {
    struct Class {
        bool (*test)(int);
        const char* members;  // besides NUL, which is in every class
        const char* name;
    } classes[] = {
        {is_end_of_statement, "\n\r;", "end of statement"},
        {is_end_of_line, "\n\r", "end of line"},
        {is_word_delim, "\t\n\r ,/:;=", "word delimiter"},
        {is_blank_or_end, "\t\n\r ;", "blank or end"},
        {is_arg_delim, "\t\n\r ,/;=", "argument delimiter"},
    };
    for (const Class& k : classes) {
        EXPECT_TRUE(k.test(0)) << k.name;
        // Starts at 1 because strchr also finds the terminator, so 0 is checked on its own above.
        for (int c = 1; c < 256; ++c) {
            bool member = std::strchr(k.members, c) != nullptr;
            EXPECT_EQ(k.test(c), member) << k.name << " " << c;
        }
        // A negative value, such as end of file, must be turned down and not used as an index or
        // matched as a character.
        EXPECT_FALSE(k.test(-1)) << k.name;
    }
}

TEST(Text, AcceptAndSkip) {
    const char* s = "::x";
    const char* c = s;
    EXPECT_EQ(accept(&c, ':'), 1);
    EXPECT_EQ(c, s + 1);
    EXPECT_EQ(accept(&c, 'x'), 0);
    EXPECT_EQ(c, s + 1);
    // The count is an upper limit, not a demand: one colon is left, so the pointer moves by one
    // although five are allowed.
    skip_run(&c, ':', 5);
    EXPECT_EQ(c, s + 2);
    const char* e = "";
    c = e;
    EXPECT_EQ(accept(&c, '\0'), 1);  // matches the end but stays on it
    EXPECT_EQ(c, e);
    // A run of terminators would lead past the end of the string, so the pointer must stay where
    // it is even with a count of 3.
    skip_run(&c, '\0', 3);
    EXPECT_EQ(c, e);

    const char* run = "-----a";
    c = run;
    skip_run(&c, '-', 3);
    EXPECT_EQ(c, run + 3);
    skip_run(&c, '-', 0);
    EXPECT_EQ(c, run + 3);
    skip_run(&c, '-', 10);
    EXPECT_EQ(c, run + 5);

    EXPECT_STREQ(skip_blanks(" \t \tword "), "word ");
    // A newline is not a blank here, so skipping cannot run into the next line.
    EXPECT_STREQ(skip_blanks("\nx"), "\nx");
    char buf[] = "  y";
    EXPECT_EQ(skip_blanks(buf), buf + 2);
}

// Both readers move the caller's pointer past what they used, and a pointer that has not moved
// means there was no number. Arithmetic is modulo 2^32: 4294967301 is 4294967296 + 5 and reads as
// 5. A plus sign is not accepted, and of two minus signs just the first is consumed.
TEST(Text, NumberReaders) {
    struct Row {
        const char* text;
        int64_t value;  // read_signed's result
        int used;
    } rows[] = {
        {"", 0, 0},
        {"x1", 0, 0},
        {"0", 0, 1},
        {"42,", 42, 2},
        {"007", 7, 3},
        {"-", 0, 1},  // the minus alone is consumed
        {"-12x", -12, 3},
        {"--5", 0, 1},
        {"+5", 0, 0},
        {"2147483647", 2147483647, 10},
        {"2147483648", INT32_MIN, 10},      // wraps, no overflow check
        {"4294967296", 0, 10},
        {"4294967301", 5, 10},
        {"-2147483648", INT32_MIN, 11},
        {"99999999999999999999", static_cast<int32_t>(1661992959u), 20},
    };
    for (const Row& r : rows) {
        const char* c = r.text;
        EXPECT_EQ(read_signed(&c), r.value) << r.text;
        EXPECT_EQ(c - r.text, r.used) << r.text;
        // Rows with a minus apply to read_signed alone. For the others both readers must agree bit
        // for bit, so INT32_MIN becomes 2147483648 when seen as unsigned.
        if (r.text[0] != '-') {
            c = r.text;
            EXPECT_EQ(read_unsigned(&c), static_cast<uint32_t>(r.value)) << r.text;
            EXPECT_EQ(c - r.text, r.used) << r.text;
        }
    }
}

// The size includes the terminator and the result does not: "hello" into 5 bytes gives "hell" and
// a count of 4.
TEST(Text, CopyBounded) {
    struct Row {
        const char* src;
        std::size_t size;
        const char* out;
        int count;
    } rows[] = {
        {"hello", 10, "hello", 5}, {"hello", 6, "hello", 5}, {"hello", 5, "hell", 4},
        {"hello", 1, "", 0},       {"", 4, "", 0},
    };
    for (const Row& r : rows) {
        char dst[16];
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(copy_bounded(dst, r.src, r.size), r.count) << r.src << " " << r.size;
        EXPECT_STREQ(dst, r.out);
        // The largest size in the table is 10, so this index stays within the 16 bytes.
        EXPECT_EQ(dst[r.size], '#') << "wrote past size";
    }
    char untouched[2] = {'#', '#'};
    // With size 0 there is no room even for a terminator, so nothing is written and the buffer is
    // not a valid string afterwards.
    EXPECT_EQ(copy_bounded(untouched, "abc", 0), 0);
    EXPECT_EQ(untouched[0], '#');
}

// max bounds how much of the text is looked at. With "ab  cd" and 4, the field is "ab  ", so the
// terminator lands at index 2 and the "cd" is cut off too. When nothing is trimmed, as with
// "abcdef" and 3, no terminator is written and the text beyond the field survives.
TEST(Text, TrimTrailing) {
    struct Row {
        const char* text;
        int max;
        const char* spaces_out;
        int spaces_len;
        const char* blanks_out;
        int blanks_len;
    } rows[] = {
        {"abc   ", 80, "abc", 3, "abc", 3},
        {"    ", 80, "", 0, "", 0},
        {"", 80, "", 0, "", 0},
        {"ab \t ", 80, "ab \t", 4, "ab", 2},
        {"a\t", 80, "a\t", 2, "a", 1},
        {" lead", 80, " lead", 5, " lead", 5},
        {"abc   ", 0, "abc   ", 0, "abc   ", 0},
        {"ab  cd", 4, "ab", 2, "ab", 2},  // a fixed field of 4: "ab  "
        {"abcdef", 3, "abcdef", 3, "abcdef", 3},
    };
    for (const Row& r : rows) {
        // Both functions trim in place, so each gets a copy of its own.
        char a[32], b[32];
        std::strcpy(a, r.text);
        std::strcpy(b, r.text);
        EXPECT_EQ(trim_spaces(a, r.max), r.spaces_len) << '"' << r.text << "\" " << r.max;
        EXPECT_STREQ(a, r.spaces_out);
        EXPECT_EQ(trim_blanks(b, r.max), r.blanks_len) << '"' << r.text << "\" " << r.max;
        EXPECT_STREQ(b, r.blanks_out);
    }
}

TEST(Text, SqueezeBlanks) {
    char dst[32];
    // Blanks are dropped wherever they occur, inside the text too, and the result is the number of
    // characters kept.
    EXPECT_EQ(squeeze_blanks(dst, " a b\tc  d "), 4);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(squeeze_blanks(dst, " \t "), 0);
    EXPECT_STREQ(dst, "");
}

// The fill character selects one of two forms. NUL gives an ordinary string, terminated only if it
// is shorter than max; another character pads the field to max and adds no terminator. The source
// pointer passes the stop character, but when max is reached first it stays there: "longername"
// with max 4 moves 4.
TEST(Text, CopyToken) {
    struct Row {
        const char* text;
        int max;
        const char* stops;
        char fill;
        const char* field;  // the max bytes of dst that matter (fill shown)
        int moved;
    } rows[] = {
        {"name,rest", 8, ",", '\0', "name", 5},       // past the stop character
        {"name", 8, ",", '\0', "name", 4},            // stays on the terminator
        {"name,rest", 8, ",", ' ', "name    ", 5},    // padded, not terminated
        {"longername", 4, ",", ' ', "long", 4},       // max reached: next not examined
        {",x", 4, ",", '.', "....", 1},
        {"", 3, ",", '*', "***", 0},
        {"a b;c", 10, " ;", '\0', "a", 2},
        {"abc", 3, nullptr, '\0', "abc", 3},
    };
    for (const Row& r : rows) {
        char dst[16];
        std::memset(dst, '#', sizeof dst);
        const char* c = r.text;
        copy_token(dst, &c, r.max, r.stops, r.fill);
        EXPECT_EQ(c - r.text, r.moved) << r.text;
        std::size_t flen = std::strlen(r.field);
        // The field may lack a terminator, so the length comes from the expected text.
        EXPECT_EQ(std::string(dst, flen), r.field) << r.text;
        // Three outcomes: a padded field is followed by an untouched byte, a short string by its
        // terminator, and a string of exactly max characters by an untouched byte again.
        if (r.fill != '\0')
            EXPECT_EQ(dst[r.max], '#') << "no terminator after a filled field";
        else if (static_cast<int>(flen) < r.max)
            EXPECT_EQ(dst[flen], '\0') << r.text;
        else
            EXPECT_EQ(dst[r.max], '#') << "nothing past max";
    }
}

TEST(Text, RepeatCopyAndCase) {
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    const char src[] = "abcdefghij";
    // 3 times 2 makes 6 bytes, taken one after the other from the source rather than the same
    // piece again. The result points just past the last byte written, ready for the next append.
    EXPECT_EQ(repeat_copy(dst, src, 3, 2), dst + 6);
    EXPECT_EQ(std::string(dst, 7), "abcdef#");
    EXPECT_EQ(repeat_copy(dst, src, 0, 5), dst);
    // A negative value counts as nothing to copy; taken as an unsigned size it would be huge.
    EXPECT_EQ(repeat_copy(dst, src, -1, 5), dst);

    char t[] = "Hello, World 123 \xC4";
    EXPECT_EQ(lower_in_place(t), t);
    // The byte 0xC4 stays as it is in both directions, because just the ASCII letters change case.
    EXPECT_STREQ(t, "hello, world 123 \xC4");
    EXPECT_STREQ(upper_in_place(t), "HELLO, WORLD 123 \xC4");
    char e[] = "";
    EXPECT_EQ(lower_in_place(e), e);
    EXPECT_EQ(upper_in_place(nullptr), nullptr);
}

// The limit is looser by one than it seems. The needle of 14 characters at index 7 ends at 21 and
// is still found with limit 20, but not with 19. A limit shorter than the needle finds nothing,
// and an empty needle matches at 0.
TEST(Text, FindText) {
    struct Row {
        const char* hay;
        const char* needle;
        std::size_t limit;
        int at;  // -1: not found
    } rows[] = {
        {"ERROR: FILE NOT FOUND", "file not found", 40, 7},
        {"ERROR: FILE NOT FOUND", "file not found", 10, -1},
        {"ERROR: FILE NOT FOUND", "file not found", 21, 7},
        {"ERROR: FILE NOT FOUND", "file not found", 20, 7},  // last window ends at the limit
        {"ERROR: FILE NOT FOUND", "file not found", 19, -1},
        {"abc", "", 10, 0},
        {"", "", 0, 0},
        {"", "a", 10, -1},
        {"tapi:line", "TAPI:", 5, 0},
        {"xTAPI:", "tapi:", 5, 1},  // the window past the limit, as callers rely on
        {"COM1", "TAPI:", 5, -1},
        {"aaab", "aab", 100, 1},
        {"abcabc", "cab", 100, 2},
        {"Connect 9600", "CONNECT", 100, 0},
        {"x\x80y", "\x80", 10, 1},
        {"short", "shorter", 100, -1},
        {"short", "short", 100, 0},
        {"ishort", "short", 5, 1},
    };
    for (const Row& r : rows) {
        auto hay = exact(r.hay);
        const char* got = find_text(hay.get(), r.needle, r.limit);
        EXPECT_EQ(got ? got - hay.get() : -1, r.at) << '"' << r.hay << "\" / \"" << r.needle << "\" " << r.limit;
    }
}

TEST(Text, FindTextConfirmsHashMatches) {
    // Two different words with the same hash: equal hashes alone are not a match.
    ASSERT_EQ(text_hash("uaqtkg", 6), text_hash("pojenh", 6));
    // The hash ignores case as the search does. ASSERT is used because without equal hashes the
    // first rows below would pass without testing the comparison of the characters.
    ASSERT_EQ(text_hash("POJENH", 6), text_hash("uaqtkg", 6));
    struct Row {
        const char* hay;
        const char* needle;
        int at;
    } rows[] = {
        {"pojenh", "uaqtkg", -1},
        {"pojenh then uaqtkg", "uaqtkg", 12},
        {"xPOJENH UAQTKG", "uaqtkg", 8},
        {"uaqtkg", "pojenh", -1},
        {"rroevv uumdld", "uumdld", 7},
        {"nidjkr", "svvxqm", -1},
    };
    // Rejecting a false match must not end the search: in "pojenh then uaqtkg" the equal hash at 0
    // is passed over and the real match is found at 12.
    for (const Row& r : rows) {
        auto hay = exact(r.hay);
        const char* got = find_text(hay.get(), r.needle, 100);
        EXPECT_EQ(got ? got - hay.get() : -1, r.at) << r.hay << " / " << r.needle;
    }
}

TEST(Text, FindTextAgreesWithPlainSearch) {
    // Random texts over a small alphabet give many partial and whole matches; every
    // haystack is an exact-size heap block so a read past it would be caught.
    std::mt19937 gen(7);
    const char alphabet[] = "aAbB ";
    auto fold = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
    for (int round = 0; round < 3000; ++round) {
        // A modulus of 5 picks from the five characters and leaves out the terminator of the
        // array.
        std::string hay, needle;
        int hn = gen() % 12, nn = gen() % 4;
        for (int i = 0; i < hn; ++i) hay += alphabet[gen() % 5];
        for (int i = 0; i < nn; ++i) needle += alphabet[gen() % 5];
        std::size_t limit = gen() % 14;
        std::size_t n = std::min(hay.size(), limit);
        int want = -1;
        // The extra position allowed below does not help a needle longer than the limit: with
        // limit 0 and one character to find, the answer is still -1.
        if (n >= needle.size()) {
            // The + 1 admits one window past the limit. With n 5 and a needle of 2, the last start
            // is 4, because 4 + 2 is 6. If the text ends at n, that window reaches one character
            // too far and the size test inside turns it down.
            for (std::size_t i = 0; i + needle.size() <= n + 1 && want < 0; ++i) {
                bool ok = true;
                for (std::size_t k = 0; k < needle.size() && ok; ++k)
                    ok = i + k < hay.size() && fold(hay[i + k]) == fold(needle[k]);
                if (ok) want = static_cast<int>(i);
            }
        }
        auto h = exact(hay);
        const char* got = find_text(h.get(), needle.c_str(), limit);
        ASSERT_EQ(got ? got - h.get() : -1, want) << '"' << hay << "\" / \"" << needle << "\" " << limit;
    }
}

// Both functions compare case and find nothing for an empty needle, unlike find_text. find_last
// accepts overlapping matches, so "aa" in "aaaa" is at 2. In find_unquoted a doubled quote closes
// and reopens the quoted part, so text around it stays hidden, and a quote left open hides the
// rest.
TEST(Text, FindLastAndUnquoted) {
    struct Last {
        const char* hay;
        const char* needle;
        int at;
    } last[] = {
        {"a.b.c", ".", 3}, {"abcabc", "abc", 3}, {"aaaa", "aa", 2}, {"abc", "ABC", -1},
        {"", "a", -1},     {"abc", "", -1},      {"abc", "abcd", -1},
    };
    for (const Last& r : last) {
        const char* got = find_last(r.hay, r.needle);
        EXPECT_EQ(got ? got - r.hay : -1, r.at) << r.hay << " / " << r.needle;
    }

    struct Unq {
        const char* text;
        const char* needle;
        char quote;
        int at;
    } unq[] = {
        {"say \"a;b\"; next", ";", '"', 9},
        {"\"x=1\" x=2", "x=", '"', 6},
        {"\"unterminated x", "x", '"', -1},
        {"ab\"c\"abc", "abc", '"', 5},
        {"a\"b", "ab", '"', -1},       // a quote abandons a partial match
        {"aab", "ab", '"', 1},         // restart one after the partial match
        {"'it''s' here", "e", '\'', 9},
        {"abc", "", '"', -1},
        {"ABC", "abc", '"', -1},       // plain comparison
        {"no quotes", "quotes", '"', 3},
    };
    for (const Unq& r : unq) {
        const char* got = find_unquoted(r.text, r.needle, r.quote);
        EXPECT_EQ(got ? got - r.text : -1, r.at) << r.text << " / " << r.needle;
    }
}

// A text shorter than the prefix does not match, and an empty prefix matches even an empty text.
TEST(Text, PrefixAndLengths) {
    struct Row {
        const char* prefix;
        const char* text;
        int result;
    } rows[] = {
        {"tapi:", "TAPI:LIST", 1}, {"", "anything", 1}, {"", "", 1},   {"COM", "com1", 1},
        {"com1", "com", 0},        {"abc", "abd", 0},   {"a", "", 0},  {"Ab", "aB", 1},
    };
    for (const Row& r : rows) EXPECT_EQ(has_prefix_nocase(r.prefix, r.text), r.result) << r.prefix << " " << r.text;

    EXPECT_EQ(total_length(0), 0u);
    EXPECT_EQ(total_length(3, "ab", "", "cde"), 5u);
    // A null string adds nothing to the sum. The cast gives it the same pointer type as the other
    // strings.
    EXPECT_EQ(total_length(2, "x", static_cast<const char*>(nullptr)), 1u);
}
