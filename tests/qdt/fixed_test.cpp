// The fixed binary layout of a description: Radix-50 names, packed times,
// the protection word, the option text and the option words of a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "qdt/qdt_session.h"
#include "runtime/errors.h"

using namespace ost;
using namespace ost::qdt;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs with local time = UTC, so that packed times have known bytes.
class Utc {
public:
    Utc() {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_) old_ = tz;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    ~Utc() {
        if (had_) ::setenv("TZ", old_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

uint32_t word(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t swapped(const Bytes& b, std::size_t at) { return word(b, at) << 16 | word(b, at + 2); }

}  // namespace

TEST(QdtFixed, Radix50) {
    EXPECT_EQ(rad50_word("ABC"), 1 * 1600 + 2 * 40 + 3);
    EXPECT_EQ(rad50_word("abc"), rad50_word("ABC"));       // lower case as upper
    EXPECT_EQ(rad50_word("A_B-C"), rad50_word("ABC"));     // others skipped
    EXPECT_EQ(rad50_word("$.%"), 27 * 1600 + 28 * 40 + 29);
    EXPECT_EQ(rad50_word("09"), 30 * 1600 + 39 * 40);
    EXPECT_EQ(rad50_word(""), 0);
    EXPECT_EQ(rad50_text(rad50_word("Z9.")), "Z9.");
    EXPECT_EQ(rad50_text(27 * 1600 + 28 * 40 + 29), "$.$");
    EXPECT_EQ(rad50_text(0), "   ");
    EXPECT_EQ(rad50_text(0xFFFF), "   ");  // beyond any three characters
}

TEST(QdtFixed, PackedTimes) {
    Utc utc;
    // 2023-11-14 22:14 UTC
    const int64_t t = 1700000040;
    const uint32_t packed = pack_time(t);
    EXPECT_EQ(packed & 0xFF, 14u);
    EXPECT_EQ(packed >> 8 & 0xFF, 22u);
    EXPECT_EQ(packed >> 16 & 0x1F, 14u);
    EXPECT_EQ(packed >> 21 & 0x0F, 11u);
    EXPECT_EQ(packed >> 25, 123u);
    EXPECT_EQ(unpack_time(packed), t);
    EXPECT_EQ(unpack_time(pack_time(t + 59)), t);  // seconds are not carried
    EXPECT_EQ(pack_time(0), 0u);
    EXPECT_EQ(pack_time(4102444800), 0u);  // 2100: the year field cannot hold it
    EXPECT_EQ(unpack_time(0), 0);
    EXPECT_EQ(unpack_time(13u << 21 | 1u << 16 | 100u << 25), 0);  // month 13
    EXPECT_EQ(unpack_time(1u << 21 | 0u << 16 | 100u << 25), 0);   // day 0
    EXPECT_EQ(unpack_time(60u | 1u << 21 | 1u << 16 | 100u << 25), 0);
}

TEST(QdtFixed, ModeShuffleKeepsEveryPermission) {
    for (int64_t m = 0; m <= 0777; ++m) ASSERT_EQ(protection_to_mode(mode_to_protection(m)), m) << std::oct << m;
    // 0644: system and owner lose execute; group and world keep only read.
    EXPECT_EQ(mode_to_protection(0100644), 0x4u | 0x4u << 4 | 0xEu << 8 | 0xEu << 12);
    EXPECT_EQ(mode_to_protection(0777), 0u);
    EXPECT_EQ(protection_to_mode(0xFFFFFFFF), 0);
}

TEST(QdtFixed, GoldenBytes) {
    Utc utc;
    Desc d;
    d.spec = "dk1:[12,34]foo.txt";
    d.size = 0x12345;
    d.err = -2;
    d.replace = 1;
    d.p = P_CLIENT_SENDS | P_REPLACE_OK | P_MULTI;  // 0x10 is the layout's: no text here
    d.q = Q_STAMPS;
    d.mtime = 1700000040 - 1700000040 % 60;
    d.mode = 0100640;
    d.hash = 0x11223344;
    d.version = 0xAABBCCDD;
    Bytes b;
    ASSERT_EQ(encode_fixed(d, false, false, &b), 0);
    ASSERT_EQ(b.size(), 58u);
    EXPECT_EQ(word(b, 0), rad50_word("DK "));
    EXPECT_EQ(b[2], P_CLIENT_SENDS | P_REPLACE_OK);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(word(b, 4), rad50_word("FOO"));
    EXPECT_EQ(word(b, 6), 0u);
    EXPECT_EQ(word(b, 8), rad50_word("TXT"));
    EXPECT_EQ(b[10], 034);
    EXPECT_EQ(b[11], 012);
    EXPECT_EQ((Bytes{b.begin() + 12, b.begin() + 18}), (Bytes{0x45, 0x23, 0x01, 0x00, 0xFE, 0x01}));
    EXPECT_EQ(swapped(b, 18), 0u);
    EXPECT_EQ(swapped(b, 22), pack_time(d.mtime));
    EXPECT_EQ((Bytes{b.begin() + 22, b.begin() + 26}), (Bytes{0x6E, 0xF7, 0x0E, 0x16}));
    EXPECT_EQ(swapped(b, 26), 0u);
    EXPECT_EQ(b[30], Q_STAMPS);
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(swapped(b, 34), mode_to_protection(0640));
    EXPECT_EQ((Bytes{b.begin() + 38, b.begin() + 46}), (Bytes{0x22, 0x11, 0x44, 0x33, 0xBB, 0xAA, 0xDD, 0xCC}));
    for (std::size_t i = 46; i < 58; ++i) EXPECT_EQ(b[i], 0) << i;

    // The lengths: 30 without request flags, 69 with the extended block, 152 with text.
    d.q = 0;
    ASSERT_EQ(encode_fixed(d, false, false, &b), 0);
    EXPECT_EQ(b.size(), 30u);
    ASSERT_EQ(encode_fixed(d, false, true, &b), 0);
    ASSERT_EQ(b.size(), 69u);
    EXPECT_EQ(b[2] & P_EXTDIR, P_EXTDIR);
    EXPECT_EQ((Bytes{b.begin() + 58, b.begin() + 69}),
              (Bytes{b[0], b[1], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[3]}));
    d.q = Q_HASH | Q_EXISTING;
    ASSERT_EQ(encode_fixed(d, true, false, &b), 0);
    ASSERT_EQ(b.size(), 152u);
    EXPECT_EQ(b[2] & P_MULTI, P_MULTI);
    const std::string text = "/HASH /EXISTING /REPLACE dk1:[12,34]foo.txt";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[69])), text);
}

TEST(QdtFixed, RoundTrip) {
    Utc utc;
    struct Case {
        const char* spec;
        const char* back;  // the name read back
        const char* device;
        int unit, project, programmer;
    };
    const Case cases[] = {
        {"readme.txt", "README.TXT", "", -1, 0, 0},
        {"sub/dir/a$b.c", "A$B.C", "", -1, 0, 0},
        {"longername.text", "LONGER.TEX", "", -1, 0, 0},
        {"noext", "NOEXT", "", -1, 0, 0},
        {"sy:[1,2]x.y", "X.Y", "SY", -1, 1, 2},
        {"dka12:001377 file.dat", "FILE.DAT", "DKA", 12, 1, 0377},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Desc d;
        d.spec = c.spec;
        d.size = 4000000000LL;
        d.err = 12;
        d.q = Q_STAMPS | Q_HASH | Q_HAS_HASH;
        d.mtime = 1600000020;
        d.mode = 0755;
        d.hash = 0xCBF43926;
        d.version = 7;
        Bytes b;
        ASSERT_EQ(encode_fixed(d, false, false, &b), 0);
        Desc r;
        ASSERT_EQ(decode_fixed(b.data(), b.size(), &r), 0);
        EXPECT_EQ(r.spec, c.back);
        EXPECT_EQ(r.device, c.device);
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_EQ(r.project, c.project);
        EXPECT_EQ(r.programmer, c.programmer);
        EXPECT_EQ(r.size, d.size);
        EXPECT_EQ(r.err, 12);
        EXPECT_EQ(r.q, d.q);
        EXPECT_EQ(r.mtime, 1600000020 - 1600000020 % 60);
        EXPECT_EQ(r.mode, 0755);
        EXPECT_EQ(r.hash, d.hash);
        EXPECT_EQ(r.version, 7u);
        EXPECT_EQ(r.letters & letter_bit('u'), 0u);  // no hash count in this layout
        // Encoding the decoded description keeps its name and its parts.
        Bytes again;
        ASSERT_EQ(encode_fixed(r, false, false, &again), 0);
        EXPECT_EQ(again, b);
    }
    // A request's text comes back as the file name, its words as options.
    Desc d;
    d.spec = "w*.txt";
    d.q = Q_VERSION;
    d.p = P_REPLACE_OK;
    Bytes b;
    ASSERT_EQ(encode_fixed(d, true, false, &b), 0);
    Desc r;
    ASSERT_EQ(decode_fixed(b.data(), b.size(), &r), 0);
    EXPECT_EQ(r.options, "/VERSION w*.txt");
    EXPECT_EQ(r.spec, "w*.txt");
    EXPECT_EQ(r.p, P_REPLACE_OK | P_MULTI);
    EXPECT_EQ(r.size, -1);
}

TEST(QdtFixed, WhatDoesNotFitIsRefused) {
    Desc d;
    d.spec = "x";
    d.size = 0x100000000LL;  // never wrapped into 32 bits
    Bytes b;
    EXPECT_EQ(encode_fixed(d, false, false, &b), S_BADARG);
    d.size = 1;
    d.spec = std::string(82, 'a');
    EXPECT_EQ(encode_fixed(d, true, false, &b), 0);
    d.spec = std::string(83, 'a');  // no room left for the NUL
    EXPECT_EQ(encode_fixed(d, true, false, &b), S_FILESPEC);
    d.spec = std::string(80, 'a');
    d.q = Q_HASH;  // "/HASH " makes it too long
    EXPECT_EQ(encode_fixed(d, true, false, &b), S_FILESPEC);
    d.spec = "a";
    d.err = -300;  // beyond a signed byte: a plain failure
    d.q = 0;
    ASSERT_EQ(encode_fixed(d, false, false, &b), 0);
    EXPECT_EQ(static_cast<int8_t>(b[16]), E_XFERFAILED);
}

TEST(QdtFixed, DecoderStaysWithinTheData) {
    Desc d;
    EXPECT_EQ(decode_fixed(nullptr, 0, &d), E_CHECKCOUNT);
    Bytes b(29, 0);
    EXPECT_EQ(decode_fixed(b.data(), b.size(), &d), E_CHECKCOUNT);
    // Option text without a NUL: taken up to its room, never beyond.
    b.assign(400, 'A');
    b[2] = P_MULTI;
    ASSERT_EQ(decode_fixed(b.data(), b.size(), &d), 0);
    EXPECT_EQ(d.options, std::string(83, 'A'));
    // ... or up to the end of the data when that comes first.
    b.resize(100);
    ASSERT_EQ(decode_fixed(b.data(), b.size(), &d), 0);
    EXPECT_EQ(d.options, std::string(31, 'A'));
    // Text announced but absent: the Radix-50 name stands.
    b.assign(58, 0);
    b[2] = P_MULTI;
    ASSERT_EQ(decode_fixed(b.data(), b.size(), &d), 0);
    EXPECT_TRUE(d.options.empty());
    EXPECT_EQ(d.spec, "");
    // Words that make no Radix-50 characters read back as blanks.
    b.assign(30, 0xFF);
    ASSERT_EQ(decode_fixed(b.data(), b.size(), &d), 0);
    EXPECT_EQ(d.spec, "");
    EXPECT_EQ(d.size, -1);
    EXPECT_EQ(d.err, -1);
}

TEST(QdtFixed, RequestOptionWords) {
    enum { DEL = 7, EXIST = 9, HASH = 11, STAMP = 15, TEXT = 16, VERSION = 18, REPLACE = 19 };
    struct Case {
        const char* text;
        const char* spec;
        std::vector<std::pair<int, int>> set;  // (index, value) given; the rest stay -1
    };
    const Case cases[] = {
        {"/HASH /EXISTING /VERSION /REPLACE F.TXT", "F.TXT", {{HASH, 1}, {EXIST, 1}, {VERSION, 1}, {REPLACE, 1}}},
        {"/h /rep  f.txt ", "f.txt", {{HASH, 1}, {REPLACE, 1}}},
        {"/hash/text=f.txt", "f.txt", {{HASH, 1}, {TEXT, 1}}},
        {" /nostamp /nodelete = a b", "a b", {{STAMP, 0}, {DEL, 0}}},
        {"/hash", "", {{HASH, 1}}},
        // Names stay names.
        {"f.txt", "f.txt", {}},
        {"sub/f.txt", "sub/f.txt", {}},
        {"/etc/passwd", "/etc/passwd", {}},
        {"/tmp", "/tmp", {}},
        {"/hash/x", "/hash/x", {}},
        {"/hash /etc/passwd", "/etc/passwd", {{HASH, 1}}},
        {"a=b.txt", "a=b.txt", {}},
        {"/tmp/a=b", "/tmp/a=b", {}},
        {"/bogus=x", "/bogus=x", {}},
        {"/", "/", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v[kOptValues];
        std::string spec = "junk";
        read_request_options(c.text, v, &spec);
        EXPECT_EQ(spec, c.spec);
        int32_t want[kOptValues];
        for (auto& x : want) x = -1;
        for (auto [i, val] : c.set) want[i] = val;
        for (int i = 0; i < kOptValues; ++i) EXPECT_EQ(v[i], want[i]) << "index " << i;
    }
}
