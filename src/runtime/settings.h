// The settings file "ostrale.unq": its in-memory record, reader, writer, CRC and the
// word-chaining scramble that protects its body.
//
// The file is 428 bytes: a 12-byte header (type, length, reserved, CRC, stamp) and a
// 416-byte body stored scrambled. settings_record is the whole file after unscrambling,
// laid out byte for byte as the file, so offsets in the record are offsets in the file.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost {

// A 16-bit little-endian word stored as two bytes (alignment 1, any host byte order).
struct le16 {
    uint8_t b[2];
    constexpr uint16_t get() const { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
    constexpr void set(uint16_t v) {
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
    }
    constexpr operator uint16_t() const { return get(); }
    constexpr le16& operator=(uint16_t v) { set(v); return *this; }
};

// A 32-bit little-endian word stored as four bytes.
struct le32 {
    uint8_t b[4];
    constexpr uint32_t get() const {
        return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    }
    constexpr void set(uint32_t v) {
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    constexpr operator uint32_t() const { return get(); }
    constexpr le32& operator=(uint32_t v) { set(v); return *this; }
};

inline constexpr std::size_t kSettingsSize = 428;      // file and record size
inline constexpr std::size_t kSettingsHeader = 12;     // header bytes before the body
inline constexpr std::size_t kSettingsBody = kSettingsSize - kSettingsHeader;  // 416
inline constexpr std::size_t kSettingsMaxLength = 1000;  // largest length a reader accepts
inline constexpr char kSettingsToolVersion[] = "1.12";   // version text of a new record
inline constexpr char kSettingsFileName[] = "ostrale.unq";

struct settings_record {
    // Header, exactly as in the file.
    uint8_t type;             // always 1
    le16 length;              // total length of the file, header included
    uint8_t reserved_3;
    le32 crc;                 // CRC-32 register over the stored body
    le32 stamp;               // seconds since 1970; set by the writer when zero
    // Decoded body.
    char version[6];          // "major.minor" of the tool that built the record
    uint8_t reserved_18[56];  // no setting lives here; kept as read
    uint8_t break_key;        // special keys: character codes, 0 = none
    uint8_t change_key;
    uint8_t copy_key;
    uint8_t eof_key;
    uint8_t meta_key;
    uint8_t pause_key;
    uint8_t put_key;
    uint8_t reserved_81;
    le16 packet_timeout;      // seconds
    le16 retries;             // retries before a transfer is aborted
    le16 largest_packet;      // QDT packet limits, bytes
    le16 smallest_packet;
    le16 zmodem_window;       // bytes; 0 = no window
    le16 reserved_92;         // 94 by the defaults, read by nothing
    uint8_t reserved_94[16];
    le16 reserved_110;        // 3 by the defaults, read by nothing
    le16 x1k;                 // nonzero: XMODEM/YMODEM 1024-byte blocks
    le16 xcrc;                // nonzero: XMODEM/YMODEM CRC
    char dial_password[11];   // guards the modem dialing screen; empty = none
    uint8_t reserved_127;
    char dial_macro[4][41];   // $L0..$L3
    uint8_t reserved_292[35]; // no setting lives here; kept as read
    uint8_t phone_log;        // nonzero: log modem calls
    char phone_log_file[54];
    le16 background;          // package colour numbers 0..7
    le16 foreground;
    le16 keep_colors;         // first byte nonzero: keep the console's own colours
    le16 port_base[8];        // restored by the defaults, read by no program here
    le16 port_irq[8];
    le16 link_baud;           // initial LINK speed; 0 = keep the port's speed
    uint8_t tail[6];          // decoded image of the format stamp; never edited
};
static_assert(sizeof(settings_record) == kSettingsSize);
static_assert(alignof(settings_record) == 1);

// Result codes of settings_read.
enum : int {
    SR_OK = 0,
    SR_OPEN = 2,       // file can't be opened
    SR_SHORTHEAD = 3,  // header shorter than 12 bytes
    SR_TYPE = 4,       // type byte is not 1
    SR_TOOLONG = 5,    // length above 1000
    SR_TOOSHORT = 6,   // length below 88
    SR_SHORTBODY = 7,  // body shorter than the length says
    SR_CRC = 8,        // CRC mismatch
};

// Reads and decodes the file at path into rec. Returns 0 or a code 2..8. On 0 the header
// is as read and the decoded body is in place; on failure rec is left as it was. A body
// shorter than 416 bytes leaves the rest of rec unchanged; a longer one keeps the first
// 416 decoded bytes.
int settings_read(settings_record& rec, const char* path);

// Decodes a settings file image: data holds the file's first n bytes (at most 1000 are
// looked at). Same results and effect on rec as settings_read, without the open (so
// never 2).
int settings_decode(settings_record& rec, const uint8_t* data, std::size_t n);

// Prints the messages for a settings_read result and returns code.
int settings_report(int code, const char* path);

// Zeroes rec, sets the header and the version text, then applies the defaults.
void settings_new(settings_record& rec);

// Sets every field that has a default; leaves the header, version, reserved bytes,
// dial_password and link_baud untouched.
void settings_defaults(settings_record& rec);

// Writes rec to path as a 428-byte file (atomically: a temporary file renamed into
// place). The stored stamp is rec.stamp, or the current time when that is zero.
// Returns 0, or a nonzero code when the file can't be written.
int settings_write(const settings_record& rec, const char* path);

// True when the record's version is 1.04 or later, so that LINK uses link_baud.
bool settings_has_link_baud(const settings_record& rec);

// CRC-32 (reflected, polynomial 0xEDB88320) register after n bytes, starting from
// 0xFFFFFFFF, without the final complement.
uint32_t settings_crc(const uint8_t* data, std::size_t n);

// The scramble pair. n must be even; in and out must not overlap.
void settings_scramble(const uint8_t* in, uint8_t* out, std::size_t n);
void settings_unscramble(const uint8_t* in, uint8_t* out, std::size_t n);

}  // namespace ost
