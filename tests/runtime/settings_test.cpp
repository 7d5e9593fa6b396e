// The settings file: reader result codes, writer, round trips, the format stamp, the CRC
// and the scramble pair.
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ost;

namespace {

using Bytes = std::vector<uint8_t>;

// A default-constructed iterator marks end of stream, so the result is the whole file. A file that
// cannot be opened yields an empty vector, not an error.
Bytes load(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a short image stored over a longer file leaves no old tail behind. The
// stream closes on return, and a reader called next sees the full contents.
void store(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The tests check single bytes by offset through this view. Access through a byte type is allowed
// for an object of another type, so no copy is needed.
const uint8_t* raw(const settings_record& r) { return reinterpret_cast<const uint8_t*>(&r); }

// Fills rec with a recognisable byte pattern so that untouched bytes can be seen.
void fill_pattern(settings_record& rec, uint8_t seed) {
    auto* p = reinterpret_cast<uint8_t*>(&rec);
    // The step of 7 is odd, so the values repeat only after 256 bytes and neighbours differ. Seed
    // 9 gives 9, 16, 23 and so on, wrapping modulo 256 in the cast.
    for (std::size_t i = 0; i < sizeof rec; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}

// Sets the header of a file image: length field and a correct CRC over the body.
void seal(Bytes& file, uint16_t length_field) {
    file[1] = static_cast<uint8_t>(length_field);
    file[2] = static_cast<uint8_t>(length_field >> 8);
    // An odd length field counts as the even number below it, as the body is made of two-byte
    // words: 429 seals 428 bytes. The field itself stays odd in the header.
    std::size_t length = length_field & ~1u;
    // Without the first test the unsigned subtraction below would wrap for a length under 12;
    // without the second the CRC would read past the vector. In both cases the new length field
    // stays in place and the old CRC bytes remain.
    if (length < kSettingsHeader || length > file.size()) return;  // no body to seal
    std::size_t body = length - kSettingsHeader;
    uint32_t crc = settings_crc(file.data() + kSettingsHeader, body);
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a string literal. Each test gets its own folder, so files from one test
        // cannot affect another.
        char tmpl[] = "/tmp/ost-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = (dir / "ostrale.unq").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A written file with every field set away from its default.
    Bytes written_file() {
        settings_record rec;
        settings_new(rec);
        // A stamp that is not zero is written as it stands, whereas zero would be replaced by the
        // clock and make the file differ from run to run. The four different bytes also reveal
        // their order in the file.
        rec.stamp = 0x01020304;
        rec.change_key = 0x1D;
        rec.packet_timeout = 33;
        rec.retries = 7;
        rec.zmodem_window = 8192;
        std::strcpy(rec.dial_password, "secret1234");
        std::strcpy(rec.dial_macro[3], "ATDT5551234");
        std::strcpy(rec.phone_log_file, "calls.phn");
        rec.link_baud = 38400;
        // EXPECT rather than ASSERT, because the fatal form returns without a value and so cannot
        // be used in a function that returns one.
        EXPECT_EQ(settings_write(rec, path.c_str()), 0);
        return load(path);
    }

    fs::path dir;
    std::string path;
};

TEST(SettingsCrc, ReflectedCrc32WithoutFinalComplement) {
    // The complement of 0xCBF43926 is 0x340BC6D9, the value expected here. With no input the
    // starting register 0xFFFFFFFF comes back unchanged, and the null pointer is not read.
    const char* check = "123456789";
    // The familiar CRC-32 check value is 0xCBF43926 after the final complement.
    EXPECT_EQ(settings_crc(reinterpret_cast<const uint8_t*>(check), 9), ~0xCBF43926u);
    EXPECT_EQ(settings_crc(nullptr, 0), 0xFFFFFFFFu);
}

TEST(SettingsScramble, UnscrambleUndoesScrambleAndReversesWordOrder) {
    std::mt19937 gen(7);
    // The sizes are even because the scramble works on two-byte words. 2 is a single word, and 76,
    // 416 and 988 are the bodies of files with length 88, 428 and 1000, once the 12 header bytes
    // are taken off.
    for (std::size_t n : {2u, 4u, 76u, 416u, 988u}) {
        Bytes plain(n), stored(n), back(n);
        for (auto& b : plain) b = static_cast<uint8_t>(gen());
        settings_scramble(plain.data(), stored.data(), n);
        EXPECT_NE(stored, plain);
        settings_unscramble(stored.data(), back.data(), n);
        EXPECT_EQ(back, plain) << n;
    }
    // The chain: changing one plain word changes the stored words from there to the end,
    // and the first stored word comes from the last plain word.
    Bytes plain(8, 0), a(8), b(8);
    settings_scramble(plain.data(), a.data(), 8);
    // Byte 7 lies in the last of four plain words. That word yields the first stored word and the
    // chain carries the change onward, so the loop expects a difference in all four stored words.
    plain[7] = 1;
    settings_scramble(plain.data(), b.data(), 8);
    for (int i = 0; i < 8; i += 2) EXPECT_NE(Bytes(a.begin() + i, a.begin() + i + 2), Bytes(b.begin() + i, b.begin() + i + 2));
}

TEST_F(SettingsFile, NewRecordHoldsTheDefaults) {
    settings_record rec;
    // With the pattern in place first, a field that settings_new forgot to set would show pattern
    // bytes instead of its default.
    fill_pattern(rec, 1);
    settings_new(rec);
    EXPECT_EQ(rec.type, 1);
    // 12 header bytes and 416 body bytes.
    EXPECT_EQ(rec.length, 428);
    EXPECT_STREQ(rec.version, "1.12");
    EXPECT_EQ(rec.break_key, 0);
    EXPECT_EQ(rec.change_key, 29);  // Ctrl-]
    EXPECT_EQ(rec.copy_key, 31);    // Ctrl-_
    EXPECT_EQ(rec.eof_key, 26);
    EXPECT_EQ(rec.meta_key, '^');
    EXPECT_EQ(rec.pause_key, 0);
    EXPECT_EQ(rec.put_key, 30);     // Ctrl-^
    EXPECT_EQ(rec.packet_timeout, 10);
    EXPECT_EQ(rec.retries, 12);
    EXPECT_EQ(rec.largest_packet, 4096);
    EXPECT_EQ(rec.smallest_packet, 64);
    EXPECT_EQ(rec.zmodem_window, 0);
    EXPECT_EQ(rec.reserved_92, 94);
    EXPECT_EQ(rec.reserved_110, 3);
    EXPECT_EQ(rec.x1k, 1);
    EXPECT_EQ(rec.xcrc, 1);
    EXPECT_STREQ(rec.dial_password, "");
    EXPECT_STREQ(rec.phone_log_file, "ostrale.phn");
    EXPECT_EQ(rec.phone_log, 1);
    EXPECT_EQ(rec.foreground, 1);
    EXPECT_EQ(rec.background, 0);
    EXPECT_EQ(rec.keep_colors, 1);
    EXPECT_EQ(rec.port_base[0], 0x3F8);
    EXPECT_EQ(rec.port_base[7], 0x238);
    EXPECT_EQ(rec.port_irq[1], 3);
    EXPECT_EQ(rec.link_baud, 0);
    // Field offsets are file offsets.
    EXPECT_EQ(raw(rec)[75], 29);
    EXPECT_EQ(raw(rec)[82], 10);
    // A port base is stored low byte first, so 0x3F8 appears as F8 and then 03.
    EXPECT_EQ(raw(rec)[388], 0xF8);
    EXPECT_EQ(raw(rec)[389], 0x03);
    EXPECT_EQ(offsetof(settings_record, dial_macro[1]), 169u);
    EXPECT_EQ(offsetof(settings_record, phone_log_file), 328u);
    EXPECT_EQ(offsetof(settings_record, link_baud), 420u);
    // link_baud takes bytes 420 and 421. The six bytes after it have no named field checked here,
    // but must be zero in a new record.
    for (std::size_t i = 422; i < 428; ++i) EXPECT_EQ(raw(rec)[i], 0) << i;
}

TEST_F(SettingsFile, DefaultsLeaveHeaderVersionReservedPasswordAndBaudAlone) {
    settings_record rec, before;
    fill_pattern(rec, 3);
    before = rec;
    settings_defaults(rec);
    // The range is half open: same(0, 74) compares offsets 0 to 73. Offset 75, the change key,
    // lies outside it and does get a default.
    auto same = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) EXPECT_EQ(raw(rec)[i], raw(before)[i]) << "offset " << i;
    };
    same(0, 74);     // header, version, reserved
    same(292, 327);  // reserved
    // Eleven bytes, which is room for ten characters and a terminator, as in the password that
    // written_file uses. Restoring defaults must not wipe the password, unlike settings_new, which
    // empties it.
    same(116, 127);  // dial_password
    same(420, 428);  // link_baud and the tail
    EXPECT_EQ(rec.retries, 12);
    EXPECT_STREQ(rec.dial_macro[2], "");
}

TEST_F(SettingsFile, WriteReadRoundTripAndStamp) {
    Bytes file = written_file();
    ASSERT_EQ(file.size(), 428u);
    EXPECT_EQ(file[0], 1);
    // 0x01AC is 428, low byte first.
    EXPECT_EQ(file[1], 0xAC);
    EXPECT_EQ(file[2], 0x01);
    EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 12), (Bytes{4, 3, 2, 1}));  // stamp kept
    EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 18), (Bytes{'1', '.', '0', '5', 0, 0}));
    // The CRC covers the body as stored, after scrambling, and not the plain record. It starts at
    // offset 12, so changes to the type, length or stamp do not alter it.
    uint32_t crc = settings_crc(file.data() + 12, 416);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 8),
              (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
    // The body is scrambled on disk, so the password must not appear in it as plain text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + 12, 416).find("secret"), std::string::npos);

    settings_record rec{};
    ASSERT_EQ(settings_read(rec, path.c_str()), 0);
    settings_record want;
    settings_new(want);
    EXPECT_EQ(rec.change_key, 0x1D);
    EXPECT_EQ(rec.zmodem_window, 8192);
    EXPECT_STREQ(rec.dial_password, "secret1234");
    EXPECT_STREQ(rec.dial_macro[3], "ATDT5551234");
    EXPECT_STREQ(rec.phone_log_file, "calls.phn");
    EXPECT_EQ(rec.link_baud, 38400);
    // The first four bytes hold the type and the length, which reading must bring back as in a new
    // record. The version below reads as 1.12 although the bytes at offset 12 of the file spell
    // 1.05: the two are separate values.
    EXPECT_EQ(std::memcmp(raw(rec), raw(want), 4), 0);
    EXPECT_STREQ(rec.version, "1.12");

    // Read, write, read again: same record, same stored stamp bytes, same file.
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    Bytes again = load(path);
    // The files can match byte for byte only because the stamp was not zero and so passed through
    // both writes without touching the clock.
    EXPECT_EQ(again, file);
    settings_record rec2{};
    ASSERT_EQ(settings_read(rec2, path.c_str()), 0);
    EXPECT_EQ(std::memcmp(&rec, &rec2, sizeof rec), 0);
}

TEST_F(SettingsFile, ZeroStampBecomesTheCurrentTime) {
    settings_record rec;
    settings_new(rec);
    // Taken before the write, so it is a lower bound for the stamp. The upper bound leaves five
    // seconds for a slow machine.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    Bytes file = load(path);
    // The top byte is widened to unsigned before its shift, since a byte promoted to int and moved
    // up by 24 could reach the sign bit.
    uint32_t stamp = file[8] | (file[9] << 8) | (file[10] << 16) | (uint32_t(file[11]) << 24);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 5);
}

TEST_F(SettingsFile, NewFileIsPrivateAndAnExistingModeIsKept) {
    // The file carries the dialing password: a new one is readable by its owner only.
    settings_record rec;
    settings_new(rec);
    ::unlink(path.c_str());
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 077 selects the group and other permissions, so the owner's own bits are left open. The
    // later check uses 0777 because the full mode must then match.
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SettingsFile, WriteFailureLeavesNoPartialFile) {
    settings_record rec;
    settings_new(rec);
    // The parent folder does not exist, so the write must report failure. The count of directory
    // entries further down would also reveal something left behind by it.
    EXPECT_NE(settings_write(rec, (dir / "missing" / "ostrale.unq").c_str()), 0);
    // An existing file is replaced whole, and its mode is kept.
    store(path, Bytes(10, 'x'));
    chmod(path.c_str(), 0640);
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    EXPECT_EQ(load(path).size(), 428u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Exactly one entry: the settings file itself, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // A settings file reached through a symlink is replaced where it lives.
    fs::create_directories(dir / "real");
    fs::rename(path, dir / "real" / "ostrale.unq");
    // The link's target is relative and resolves against the folder that holds the link, so it
    // reaches the file just moved into real.
    fs::create_symlink("real/ostrale.unq", path);
    rec.retries = 3;
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    // A writer that renamed a new file over the link would turn it into a plain file and leave the
    // target old. Reading the target directly and finding 3 retries, not the default 12, shows
    // that the data went through the link.
    EXPECT_TRUE(fs::is_symlink(path));
    settings_record back{};
    ASSERT_EQ(settings_read(back, (dir / "real" / "ostrale.unq").c_str()), 0);
    EXPECT_EQ(back.retries, 3);
}

TEST_F(SettingsFile, ReadResultCodes) {
    const Bytes good = written_file();
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        int code;
    };
    // The cases also fix the order of the checks. A length of 1002 gives 5 although the file has
    // just 428 bytes, so the upper limit comes before the size check, and a file one byte short
    // gives 7, not the 8 of a wrong CRC. Length 87 fails even with a good CRC. Length 88 passes,
    // since the bytes beyond it count as trailing.
    const Case cases[] = {
        {"intact", [](Bytes&) {}, 0},
        {"empty file", [](Bytes& f) { f.clear(); }, 3},
        {"11-byte header", [](Bytes& f) { f.resize(11); }, 3},
        {"type 0", [](Bytes& f) { f[0] = 0; }, 4},
        {"type 2", [](Bytes& f) { f[0] = 2; }, 4},
        {"length 1002", [](Bytes& f) { seal(f, 1002); }, 5},
        {"length 0xFFFF", [](Bytes& f) { f[1] = f[2] = 0xFF; }, 5},
        {"length 87", [](Bytes& f) { seal(f, 87); }, 6},
        {"length 0", [](Bytes& f) { seal(f, 0); }, 6},
        {"length 88", [](Bytes& f) { seal(f, 88); }, 0},
        {"length 429 reads as 428", [](Bytes& f) { f[1] = 0xAD; }, 0},
        {"truncated by one byte", [](Bytes& f) { f.pop_back(); }, 7},
        {"header only", [](Bytes& f) { f.resize(12); }, 7},
        {"length 1000, 428 bytes", [](Bytes& f) { f[1] = 0xE8; f[2] = 0x03; }, 7},
        {"trailing bytes ignored", [](Bytes& f) { f.insert(f.end(), 50, 0xEE); }, 0},
        {"body byte changed", [](Bytes& f) { f[200] ^= 0x01; }, 8},
        {"last body byte changed", [](Bytes& f) { f[427] ^= 0x80; }, 8},
        {"stamp bytes changed", [](Bytes& f) { f[12] = '2'; }, 8},
        {"crc byte changed", [](Bytes& f) { f[7] ^= 0x10; }, 8},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so that one damage does not carry over into the next.
        Bytes f = good;
        c.damage(f);
        store(path, f);
        settings_record rec;
        fill_pattern(rec, 9);
        settings_record before = rec;
        EXPECT_EQ(settings_read(rec, path.c_str()), c.code) << c.what;
        if (c.code != 0) {
            // A failed read must leave the caller's record as it was, so a caller can keep its
            // current settings after an error. The pattern makes even a single stray write
            // visible.
            EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0) << c.what << ": record touched";
        }
    }

    settings_record rec{};
    EXPECT_EQ(settings_read(rec, (dir / "nonexistent.unq").c_str()), 2);
    // On Linux a folder can be opened for reading and fails only when read, but the result must
    // still be the code for a file that could not be opened.
    EXPECT_EQ(settings_read(rec, dir.c_str()), 2);  // a folder is not a settings file
}

TEST_F(SettingsFile, ArbitraryBytesAreReadSafely) {
    // Random files with plausible headers, half of them with a valid CRC so that the
    // decoder runs on every body length; the sanitizer build checks the bounds.
    std::mt19937 gen(1234);
    for (int i = 0; i < 2000; ++i) {
        // Sizes run from 0 to 1099, on both sides of the 12-byte header and of the largest length,
        // 1000. Under 12 bytes there is no room for a header, so none is filled in.
        Bytes f(gen() % 1100);
        for (auto& b : f) b = static_cast<uint8_t>(gen());
        if (f.size() >= 12) {
            f[0] = 1;
            uint16_t length = static_cast<uint16_t>(gen() % 1100);
            f[1] = static_cast<uint8_t>(length);
            f[2] = static_cast<uint8_t>(length >> 8);
            // seal returns early when the length exceeds the file, and the CRC then stays random.
            if (i % 2) seal(f, length);
        }
        settings_record rec{};
        int rc = settings_decode(rec, f.data(), f.size());
        // Code 2 is excluded because settings_decode works on bytes in memory and opens no file.
        EXPECT_TRUE(rc == 0 || (rc >= 3 && rc <= 8)) << rc;
    }
}

TEST_F(SettingsFile, ShortBodyLeavesTheRestOfTheRecord) {
    // A file of length 88 carries 76 body bytes: record offsets 12..87 only.
    Bytes f = written_file();
    // The CRC must be made again over the shorter body, or the read would stop with code 8.
    seal(f, 88);
    f.resize(88);
    store(path, f);
    settings_record rec;
    fill_pattern(rec, 5);
    settings_record before = rec;
    ASSERT_EQ(settings_read(rec, path.c_str()), 0);
    EXPECT_EQ(std::memcmp(raw(rec) + 88, raw(before) + 88, 428 - 88), 0);
    // Stored words run in reverse order, so the 76 bytes kept here came from the end of the record
    // and decode to meaningless values at its start. Hence the test asks only whether bytes 12 to
    // 87 changed, not what they hold.
    EXPECT_NE(std::memcmp(raw(rec) + 12, raw(before) + 12, 76), 0);
}

TEST_F(SettingsFile, LongBodyKeepsItsFirst416DecodedBytes) {
    // The largest length the format admits: 988 body bytes, more than the record holds.
    Bytes plain(988);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes f(1000, 0);
    f[0] = 1;
    // Scrambling comes before sealing because the CRC is taken over the stored bytes.
    settings_scramble(plain.data(), f.data() + 12, 988);
    seal(f, 1000);
    store(path, f);
    settings_record rec{};
    ASSERT_EQ(settings_read(rec, path.c_str()), 0);
    // The first plain words come from the end of the stored body, so the reader has to unscramble
    // all 988 bytes before it cuts the result to 416. Unscrambling just the first 416 stored bytes
    // would give other data.
    EXPECT_EQ(std::memcmp(raw(rec) + 12, plain.data(), 416), 0);
    // The record takes the length from the file, not its own size of 428.
    EXPECT_EQ(rec.length, 1000);
}

TEST_F(SettingsFile, FixtureFileDecodesToTheDefaults) {
    // A file written by an earlier build: pins the layout and the scramble pair, which
    // files in the field depend on.
    settings_record rec{};
    ASSERT_EQ(settings_read(rec, OST_TEST_DATA "/settings_default.unq"), 0);
    settings_record want;
    settings_new(want);
    // It was written when the special keys were '|', '`' and '~'; a file keeps its keys.
    want.change_key = '|';
    want.put_key = '`';
    want.copy_key = '~';
    // 410 bytes from offset 12 end at offset 421, just before the six tail bytes. Those are the
    // last three plain words, which pair with the first three stored words, where the format stamp
    // sits, so they need not be zero after a read.
    EXPECT_EQ(std::memcmp(raw(rec) + 12, raw(want) + 12, 410), 0);
    EXPECT_EQ(rec.stamp, 1000000000u);
    ASSERT_EQ(settings_write(rec, path.c_str()), 0);
    EXPECT_EQ(load(path), load(OST_TEST_DATA "/settings_default.unq"));
}

TEST_F(SettingsFile, BuildTreeLibraryHoldsAValidDefaultFile) {
    settings_record rec{};
    ASSERT_EQ(settings_read(rec, OST_LIB_DIR "/ostrale.unq"), 0);
    EXPECT_EQ(rec.retries, 12);
    EXPECT_STREQ(rec.version, "1.12");
}

TEST(SettingsReport, MessagesForEachCode) {
    struct Case {
        int code;
        const char* out;
    };
    // Codes 3, 5, 6 and 7 print two lines, while 2 and 4 have a message of their own. Code 8 and
    // an unknown code print just the number, and 0 prints nothing.
    const Case cases[] = {
        {0, ""},
        {2, "Could not open /x/o.unq\n"},
        {3, "Damaged /x/o.unq\nError code 3 in /x/o.unq\n"},
        {4, "Incorrect type of /x/o.unq\n"},
        {5, "Damaged /x/o.unq\nError code 5 in /x/o.unq\n"},
        {6, "Damaged /x/o.unq\nError code 6 in /x/o.unq\n"},
        {7, "Damaged /x/o.unq\nError code 7 in /x/o.unq\n"},
        {8, "Error code 8 in /x/o.unq\n"},
        {42, "Error code 42 in /x/o.unq\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        int rc = settings_report(c.code, "/x/o.unq");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.code;
        // The code comes back unchanged, so a caller can report and return it in one step.
        EXPECT_EQ(rc, c.code);
    }
}

TEST(SettingsVersion, LinkBaudNeedsVersion104OrLater) {
    struct Case {
        const char* version;
        bool uses;
    };
    // The part after the point counts as a number: 1.3 is minor version 3, below 4, although a
    // plain text comparison would place it after 1.04. A missing minor part does not qualify.
    const Case cases[] = {{"1.03", false}, {"1.04", true}, {"1.12", true}, {"2.00", true},
                          {"1.00", false}, {"", false},    {"1.", false},  {"1.3", false}};
    for (const Case& c : cases) {
        settings_record rec;
        settings_new(rec);
        // Clears the 1.12 set by settings_new, so no old digits follow a shorter string. The copy
        // then stops one byte early and leaves a terminator.
        std::memset(rec.version, 0, sizeof rec.version);
        std::strncpy(rec.version, c.version, sizeof rec.version - 1);
        EXPECT_EQ(settings_has_link_baud(rec), c.uses) << c.version;
    }
}

}  // namespace

// A settings file written with the former special keys keeps them: reading never puts
// the defaults over what the file holds.
TEST_F(SettingsFile, FileWithTheFormerSpecialKeysKeepsThem) {
    settings_record old;
    settings_new(old);
    old.change_key = '|';
    old.put_key = '`';
    old.copy_key = '~';
    const std::string file = (dir / "old.unq").string();
    ASSERT_EQ(settings_write(old, file.c_str()), 0);
    settings_record rec;
    // The record starts with the present defaults 29, 30 and 31, so the old characters below can
    // only have come from the file.
    settings_new(rec);
    ASSERT_EQ(settings_read(rec, file.c_str()), 0);
    EXPECT_EQ(rec.change_key, '|');
    EXPECT_EQ(rec.put_key, '`');
    EXPECT_EQ(rec.copy_key, '~');
}
