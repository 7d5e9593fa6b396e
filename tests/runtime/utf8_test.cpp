/*
 * Checks the streaming UTF-8 decoder, the encoder and the character width function against known
 * answers. Bytes go into the decoder one at a time; a feed may hand back characters, each with the
 * raw bytes it came from, and finish flushes a sequence still open at the end of input. Whole
 * strings run through the decode helper, which the encoder test also uses to turn its output back
 * into code points. A separate test watches the decoder's state between feeds.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ost {
namespace {

// Decodes a whole byte string, the end of input included.
std::u32string decode(const std::string& bytes, std::string* raw_out = nullptr) {
    Utf8Decoder d;
    std::u32string text;
    // Two slots, because one byte can end a broken sequence and be a character itself: after C3,
    // the byte 'd' yields the replacement character and then 'd'.
    Utf8Char out[2];
    auto take = [&](const Utf8Char& c) {
        text.push_back(c.ch);
        if (raw_out) raw_out->append(reinterpret_cast<const char*>(c.raw), c.len);
    };
    for (unsigned char b : bytes) {
        const int n = d.feed(b, out);
        for (int i = 0; i < n; ++i) take(out[i]);
    }
    if (d.finish(out[0])) take(out[0]);
    return text;
}

TEST(Utf8Decoder, DecodesAndReplacesBadRunsOncePerMaximalPart) {
    constexpr char32_t R = kReplacementChar;
    struct Row {
        const char* name;
        std::string in;
        std::u32string want;
    } rows[] = {
        {"ascii", "abc", U"abc"},
        {"two bytes", "h\xC3\xA9llo", U"h\u00E9llo"},
        {"three bytes", "\xE2\x9C\x93", U"\u2713"},
        {"four bytes", "\xF0\x9F\x98\x80!", U"\U0001F600!"},
        {"highest", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"lone continuation", "a\x80" "b", {U'a', R, U'b'}},
        {"invalid bytes each", "\xFF\xFE", {R, R}},
        {"C0 and C1 overlong leads", "\xC0\xAF\xC1\xBF", {R, R, R, R}},
        {"cut by ascii", "\xC3" "d", {R, U'd'}},
        {"cut three-byte prefix is one", "\xE2\x9C" "x", {R, U'x'}},
        {"cut by a new lead", "\xE2\xC3\xA9", {R, U'\u00E9'}},
        {"overlong three", "\xE0\x80\x80", {R, R, R}},
        {"surrogate", "\xED\xA0\x80", {R, R, R}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"F5 lead", "\xF5\x80", {R, R}},
        {"cut at the end", "ok\xF0\x9F\x98", {U'o', U'k', R}},
        {"escape cuts", "\xC3\x1B[m", {R, U'\x1B', U'[', U'm'}},
    };
    for (const Row& r : rows) {
        std::string raw;
        EXPECT_EQ(decode(r.in, &raw), r.want) << r.name;
        EXPECT_EQ(raw, r.in) << r.name << ": every byte is accounted for once";
    }
}

TEST(Utf8Decoder, AValidSequenceJoinsAcrossFeedsAndStateCarriesOn) {
    Utf8Decoder d;
    Utf8Char out[2];
    EXPECT_EQ(d.feed(0xE2, out), 0);
    EXPECT_TRUE(d.pending());
    EXPECT_EQ(d.feed(0x9C, out), 0);
    ASSERT_EQ(d.feed(0x93, out), 1);
    EXPECT_EQ(out[0].ch, U'\u2713');
    EXPECT_EQ(out[0].len, 3);
    EXPECT_FALSE(d.pending());
    EXPECT_FALSE(d.finish(out[0]));
}

TEST(Utf8Encode, RoundTripsEveryScalarAndReplacesTheRest) {
    // Below U+3000 each code point is tried, which takes in the one and two byte forms; from there
    // on a step of 97 samples the rest up to U+10FFFF.
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 97)) {
        // Surrogates are not scalar values and would come back as the replacement character, so
        // the comparison below would fail; the next loop covers them.
        if (c >= 0xD800 && c < 0xE000) continue;
        std::string s;
        append_utf8(s, c);
        ASSERT_EQ(decode(s), std::u32string(1, c)) << std::hex << unsigned(c);
    }
    for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
        std::string s;
        append_utf8(s, bad);
        EXPECT_EQ(s, "\xEF\xBF\xBD");
    }
}

TEST(CharWidth, NarrowWideAndCombining) {
    struct Row {
        char32_t ch;
        int width;
    } rows[] = {
        {U'a', 1},       {0xE9, 1},       {0x2713, 1},  {0x2550, 1},   {0x25CF, 1},
        {0x4E2D, 2},     {0xAC00, 2},     {0xFF21, 2},  {0x1F600, 2},  {0x3000, 2},
        {0x0301, 0},     {0x20DD, 0},     {0x200B, 0},  {0xFE0F, 0},   {0x10FFFF, 1},
    };
    for (const Row& r : rows) EXPECT_EQ(char_width(r.ch), r.width) << std::hex << unsigned(r.ch);
}

}  // namespace
}  // namespace ost
