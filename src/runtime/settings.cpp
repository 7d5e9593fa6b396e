/*
 * Converts the settings record to and from its disk form: a plain header, then a body of 16-bit
 * words that is scrambled, stored in reverse order and covered by a CRC. Loading checks the
 * header, then the CRC over the stored bytes, and only then unscrambles into the record; saving
 * runs the same steps backwards. Status codes travel back to the caller, and messages are printed
 * only by the separate reporting step. The record's memory layout doubles as the file layout, so
 * moving or resizing a field changes the format.
 */
#include "runtime/settings.h"

#include <array>
#include <cstring>

#include "platform/pathio.h"
#include "runtime/errors.h"
#include "runtime/screen.h"

namespace ost {

namespace {

// The scramble pair: the reader multiplies by kScrambleM, the writer by its inverse
// modulo 65536. Files written with another pair pass the CRC but decode to garbage, so
// these two values are part of the file format and must never change.
constexpr uint16_t kScrambleM = 0xB35D;

// Works only for odd m, since an even number has no inverse modulo 65536. An odd m is its own
// inverse in the low 3 bits, so the steps give 6, 12, then 24 correct bits, and five are more than
// enough.
constexpr uint16_t inverse_mod_65536(uint16_t m) {
    uint32_t x = m;  // Newton: each step doubles the number of correct low bits
    for (int i = 0; i < 5; ++i) x = (x * (2u - m * x)) & 0xFFFFu;
    return static_cast<uint16_t>(x);
}
constexpr uint16_t kScrambleMInv = inverse_mod_65536(kScrambleM);
static_assert(kScrambleM % 2 == 1);
static_assert(((uint32_t{kScrambleM} * kScrambleMInv) & 0xFFFFu) == 1);

// First six stored body bytes of every file written: the format stamp.
constexpr uint8_t kFormatStamp[6] = {'1', '.', '0', '5', 0, 0};

// Entry i is what eight single-bit steps make of byte i. For 128, seven shifts bring the set bit
// down to 1 and the eighth step yields 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

constexpr uint16_t swap16(uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); }

uint16_t get_be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put_be(uint8_t* p, uint16_t w) {
    p[0] = static_cast<uint8_t>(w >> 8);
    p[1] = static_cast<uint8_t>(w);
}

uint8_t* bytes(settings_record& rec) { return reinterpret_cast<uint8_t*>(&rec); }
const uint8_t* bytes(const settings_record& rec) { return reinterpret_cast<const uint8_t*>(&rec); }

// Copies at most size - 1 characters, so the field always ends in a zero; size must be at least 1.
// Clearing first keeps old text out of the saved file.
void set_text(char* field, std::size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

}  // namespace

// The register is returned without the final inversion of the usual CRC-32, so "123456789" gives
// 0x340BC6D9 and not 0xCBF43926.
uint32_t settings_crc(const uint8_t* data, std::size_t n) {
    uint32_t reg = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) reg = kCrcTable[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

// Each word's result depends on the stored word before it, and results fill out from its end. The
// stored bytes 00 01 00 00 give 0xB35D for the last word, then 0 - 0x0100 = 0xFF00 for the first:
// FF 00 B3 5D. The buffers must not overlap, and n must be even or out[0] stays unset.
void settings_unscramble(const uint8_t* in, uint8_t* out, std::size_t n) {
    uint16_t prev = 0;
    for (std::size_t k = 0; 2 * k + 1 < n; ++k) {
        uint16_t w = get_be(in + 2 * k);
        put_be(out + n - 2 - 2 * k, static_cast<uint16_t>(uint32_t{w} * kScrambleM - swap16(prev)));
        prev = w;
    }
}

void settings_scramble(const uint8_t* in, uint8_t* out, std::size_t n) {
    uint16_t c = 0;
    for (std::size_t k = 0; 2 * k + 1 < n; ++k) {
        uint16_t e = get_be(in + n - 2 - 2 * k);
        // Solves the reader's e = p * M - c for p. The carry c comes from the stored word, not the
        // plain one, because that is all the reader has.
        uint16_t p = static_cast<uint16_t>((uint32_t{e} + c) * kScrambleMInv);
        put_be(out + 2 * k, p);
        c = swap16(p);
    }
}

// Leaves rec untouched unless it returns SR_OK. The order of the checks matters: the header must
// be present before its bytes are read, and length must be bounded before it sizes the CRC and the
// decode buffer.
int settings_decode(settings_record& rec, const uint8_t* buf, std::size_t got) {
    if (got < kSettingsHeader) return SR_SHORTHEAD;
    if (buf[0] != 1) return SR_TYPE;
    // The length counts the header too, low byte first, and is rounded down to even for the word
    // loop. A stored 87 becomes 86 and is refused, so 88 is the least accepted.
    std::size_t length = (buf[1] | (buf[2] << 8)) & ~1u;
    if (length > kSettingsMaxLength) return SR_TOOLONG;
    if (length < 87) return SR_TOOSHORT;
    if (got < length) return SR_SHORTBODY;  // anything after length is ignored

    std::size_t body = length - kSettingsHeader;
    uint32_t crc = settings_crc(buf + kSettingsHeader, body);
    for (int i = 0; i < 4; ++i)
        if (buf[4 + i] != static_cast<uint8_t>(crc >> (8 * i))) return SR_CRC;

    uint8_t decoded[kSettingsMaxLength];
    // A body shorter than the record's fills only the front of it; the fields beyond keep what rec
    // held before the call.
    settings_unscramble(buf + kSettingsHeader, decoded, body);
    std::memcpy(bytes(rec), buf, kSettingsHeader);
    // The record has room for 416 body bytes; a longer body keeps its first 416.
    std::memcpy(bytes(rec) + kSettingsHeader, decoded, body < kSettingsBody ? body : kSettingsBody);
    return SR_OK;
}

int settings_read(settings_record& rec, const char* path) {
    uint8_t buf[kSettingsMaxLength];
    std::size_t got = 0;
    if (platform::read_file_head(path, buf, sizeof buf, &got) != 0) return SR_OPEN;
    return settings_decode(rec, buf, got);
}

// Returns the code unchanged, so a call can wrap a read. SR_CRC takes the default branch and
// prints the code alone.
int settings_report(int code, const char* path) {
    switch (code) {
    case SR_OK:
        break;
    case SR_OPEN:
        printmsg(2, "Could not open %s", path);
        break;
    case SR_TYPE:
        printmsg(2, "Incorrect type of %s", path);
        break;
    case SR_SHORTHEAD:
    case SR_TOOLONG:
    case SR_TOOSHORT:
    case SR_SHORTBODY:
        printmsg(2, "Damaged %s", path);
        printmsg(2, "Error code %d in %s", code, path);
        break;
    default:
        printmsg(2, "Error code %d in %s", code, path);
        break;
    }
    return code;
}

// The stamp stays 0 here, which makes settings_write use the current time.
void settings_new(settings_record& rec) {
    std::memset(&rec, 0, sizeof rec);
    rec.type = 1;
    rec.length = static_cast<uint16_t>(kSettingsSize);
    set_text(rec.version, sizeof rec.version, kSettingsToolVersion);
    settings_defaults(rec);
}

// Resets only the fields named below; type, length, stamp and version survive, so it can be
// applied to a loaded record.
void settings_defaults(settings_record& rec) {
    static constexpr uint16_t kPortBase[8] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x3E0, 0x2E0, 0x338, 0x238};
    static constexpr uint16_t kPortIrq[8] = {4, 3, 4, 3, 4, 3, 4, 3};
    rec.break_key = 0;
    // The special keys are control keys nobody types in a far-end shell (telnet's
    // Ctrl-] for Change): '|', '`' and '~' fired on pipes, command substitution and
    // home folders.
    rec.change_key = 29;  // Ctrl-]
    rec.copy_key = 31;    // Ctrl-_
    rec.eof_key = 26;
    rec.meta_key = '^';
    rec.pause_key = 0;
    rec.put_key = 30;     // Ctrl-^
    rec.reserved_81 = 0;
    rec.packet_timeout = 10;
    rec.retries = 12;
    rec.largest_packet = 4096;
    rec.smallest_packet = 64;
    rec.zmodem_window = 0;
    rec.reserved_92 = 94;
    std::memset(rec.reserved_94, 0, sizeof rec.reserved_94);
    rec.reserved_110 = 3;
    rec.x1k = 1;
    rec.xcrc = 1;
    rec.reserved_127 = 0;
    for (auto& m : rec.dial_macro) std::memset(m, 0, sizeof m);
    rec.phone_log = 1;
    set_text(rec.phone_log_file, sizeof rec.phone_log_file, "ostrale.phn");
    rec.background = 0;
    rec.foreground = 1;
    rec.keep_colors = 1;
    for (int i = 0; i < 8; ++i) {
        rec.port_base[i] = kPortBase[i];
        rec.port_irq[i] = kPortIrq[i];
    }
}

// Writes a type 1 file of kSettingsSize bytes whatever rec.type and rec.length say. A failure
// comes back through code_from_errno, not as an SR_ code.
int settings_write(const settings_record& rec, const char* path) {
    uint8_t file[kSettingsSize];
    uint8_t* body = file + kSettingsHeader;
    settings_scramble(bytes(rec) + kSettingsHeader, body, kSettingsBody);
    // The stamp overwrites words already scrambled, so it must come before the CRC, which the
    // reader takes over these final bytes.
    std::memcpy(body, kFormatStamp, sizeof kFormatStamp);

    uint32_t stamp = rec.stamp;
    if (stamp == 0) stamp = static_cast<uint32_t>(platform::now_seconds());
    uint32_t crc = settings_crc(body, kSettingsBody);
    file[0] = 1;
    file[1] = static_cast<uint8_t>(kSettingsSize);
    file[2] = static_cast<uint8_t>(kSettingsSize >> 8);
    file[3] = rec.reserved_3;
    for (int i = 0; i < 4; ++i) {
        file[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
        file[8 + i] = static_cast<uint8_t>(stamp >> (8 * i));
    }
    // The file holds the dialing password (scrambled, not encrypted): a new one is private.
    int err = platform::write_file_atomic(path, file, sizeof file, 0600);
    return err ? code_from_errno(err, S_NOTFOUND) : 0;
}

// True for a first character above '1', or else a minor number above 3. Digits are read up to the
// first other character, so "1.03" gives 3 and fails, and an empty version gives 0.
bool settings_has_link_baud(const settings_record& rec) {
    if (static_cast<unsigned char>(rec.version[0]) > '1') return true;
    // The minor number starts at the third character: "1.04" and "1.10" qualify.
    std::size_t len = strnlen(rec.version, sizeof rec.version);
    int minor = 0;
    for (std::size_t i = 2; i < len && rec.version[i] >= '0' && rec.version[i] <= '9'; ++i)
        minor = minor * 10 + (rec.version[i] - '0');
    return minor > 3;
}

}  // namespace ost
