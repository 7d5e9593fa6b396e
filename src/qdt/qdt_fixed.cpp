// The fixed binary layout of a file description (DEFX/DFXACK), for peers
// that do not read the element form: Radix-50 names, packed times, the
// protection word and the option text; and the option words of a request.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "qdt/qdt_session.h"
#include "runtime/errors.h"

namespace ost::qdt {

namespace {

// Packs a file description into a fixed block of at most 152 bytes and unpacks it again, and reads
// the option words of a request. encode_fixed splits the spec into device, directory pair, name
// and extension, writes the fields at fixed offsets into a full zeroed block, then cuts the block
// to one of four lengths. decode_fixed copies what arrived into a zeroed block, so fields beyond a
// short form read as zero. When option text is present, it passes through read_request_options,
// and a spec found there replaces the short Radix-50 name.
constexpr std::size_t kShortLength = 30;    // up to the request flags
constexpr std::size_t kQLength = 58;        // with times, protection, hash and version
constexpr std::size_t kExtLength = 69;      // with the extended directory block
constexpr std::size_t kTextAt = 69;         // option text
constexpr std::size_t kTextRoom = 83;       // its room, the terminating NUL included
constexpr std::size_t kFullLength = kTextAt + kTextRoom;

// Gives 0 to 39, or -1 for a character the code has no place for. Callers must pass an unsigned
// char value, as toupper requires.
int rad50_value(int c) {
    c = std::toupper(c);
    if (c == ' ') return 0;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
    if (c == '$') return 27;
    if (c == '.') return 28;
    if (c == '%') return 29;
    if (c >= '0' && c <= '9') return c - '0' + 30;
    return -1;
}

// Expects 0 to 39, which rad50_text ensures. Both 27 and 29 read back as '$', so a '%' does not
// survive a round trip.
char rad50_char(int v) {
    if (v == 0) return ' ';
    if (v >= 1 && v <= 26) return static_cast<char>('A' + v - 1);
    if (v == 27 || v == 29) return '$';
    if (v == 28) return '.';
    return static_cast<char>('0' + v - 30);  // 30..39
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get16(const uint8_t* p) { return p[0] | (p[1] << 8); }

// Two little-endian words, the high word first.
void put_swapped(uint8_t* p, uint32_t v) {
    // 0x00010002 is stored as 01 00 02 00. The size field in encode_fixed does not use this order;
    // it puts the low word first.
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}
uint32_t get_swapped(const uint8_t* p) { return (get16(p) << 16) | get16(p + 2); }

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && s[a] == ' ') ++a;
    while (b > a && s[b - 1] == ' ') --b;
    return s.substr(a, b - a);
}

bool octal(char c) { return c >= '0' && c <= '7'; }

// The parts of a file name in the layout's terms.
struct FixedName {
    std::string device, name, ext;
    // A unit of -1 means none was given; a pair of 0,0 means no directory.
    int unit = -1, project = 0, programmer = 0;
};

// [dev[unit]:][[proj,prog]|pppggg ]name[.ext] ; a folder part of ours is dropped.
FixedName split_name(const std::string& spec) {
    // "DL1:[12,34]FOO.BAR" gives device DL, unit 1, project 10, programmer 28 (both read as
    // octal), name FOO and extension BAR.
    FixedName f;
    std::string rest = spec;
    const std::size_t colon = rest.find(':');
    // Three letters and three digits fit before a colon at index 6; a later colon stays part of
    // the name.
    if (colon != std::string::npos && colon <= 6) {
        const std::string dev = rest.substr(0, colon);
        std::size_t i = 0;
        while (i < dev.size() && i < 3 && std::isalpha(static_cast<unsigned char>(dev[i]))) ++i;
        f.device = dev.substr(0, i);
        // The unit counts only if everything after the letters is digits. It stops at 254 because
        // 0xFF in the unit byte stands for no unit.
        if (i < dev.size() && std::all_of(dev.begin() + static_cast<long>(i), dev.end(), ::isdigit))
            f.unit = std::min(254, std::atoi(dev.c_str() + i));
        rest = rest.substr(colon + 1);
    }
    // Done after the device is cut off and before the directory is looked for, so a bracket in a
    // dropped folder name plays no part.
    const std::size_t slash = rest.find_last_of('/');
    if (slash != std::string::npos) rest = rest.substr(slash + 1);
    // [project,programmer] in octal.
    const std::size_t open = rest.find('[');
    if (open != std::string::npos) {
        const std::size_t close = rest.find(']', open);
        if (close != std::string::npos) {
            unsigned a = 0, b = 0;
            std::size_t i = open + 1;
            int na = 0, nb = 0;
            while (i < close && octal(rest[i]) && na < 3) a = a * 8 + static_cast<unsigned>(rest[i++] - '0'), ++na;
            if (i < close && rest[i] == ',') {
                ++i;
                while (i < close && octal(rest[i]) && nb < 3) b = b * 8 + static_cast<unsigned>(rest[i++] - '0'), ++nb;
            }
            // The pair is taken only when both numbers are there and the digits run right up to
            // the bracket. Anything else leaves 0,0, though the bracketed part is still removed
            // from the name below.
            if (i == close && na > 0 && nb > 0) {
                f.project = static_cast<int>(a & 0xFF);
                f.programmer = static_cast<int>(b & 0xFF);
            }
            rest.erase(open, close - open + 1);
        }
    } else if (rest.size() > 7 && rest[6] == ' ' && std::all_of(rest.begin(), rest.begin() + 6, octal)) {
        // Six octal digits and a blank give the same pair.
        f.project = std::stoi(rest.substr(0, 3), nullptr, 8) & 0xFF;
        // Three digits can reach 511 and the field is one byte, so the mask keeps the low eight
        // bits. "012034 NAME" gives 10 and 28.
        f.programmer = std::stoi(rest.substr(3, 3), nullptr, 8) & 0xFF;
        rest = rest.substr(7);
    }
    // Splits at the last dot: "A.B.C" has name "A.B" and extension "C". Without a dot, npos makes
    // the whole text the name.
    const std::size_t dot = rest.find_last_of('.');
    f.name = rest.substr(0, dot);
    if (dot != std::string::npos) f.ext = rest.substr(dot + 1);
    return f;
}

// Up to n Radix-50 words from text.
void put_rad50(uint8_t* p, const std::string& text, int words) {
    std::size_t at = 0;
    for (int w = 0; w < words; ++w) {
        std::size_t used = 0;
        put16(p + 2 * w, rad50_word(text.substr(std::min(at, text.size())), &used));
        // Moves on by the characters consumed, skipped ones included, not by three. "A-BCD" gives
        // the words "ABC" and "D", the first having consumed four characters.
        at += used;
    }
}

}  // namespace

// Packs three characters in base 40, padding with blanks: "ABC" is 1*1600 + 2*40 + 3 = 1683. The
// largest result, 63999, fits 16 bits. Characters without a code are skipped, and used tells the
// caller where the next word starts.
uint16_t rad50_word(const std::string& text, std::size_t* used) {
    int v[3] = {0, 0, 0};
    int k = 0;
    std::size_t i = 0;
    for (; i < text.size() && k < 3; ++i) {
        const int r = rad50_value(static_cast<unsigned char>(text[i]));
        if (r >= 0) v[k++] = r;
    }
    if (used) *used = i;
    return static_cast<uint16_t>(v[0] * 1600 + v[1] * 40 + v[2]);
}

std::string rad50_text(uint16_t word) {
    unsigned w = word;
    // Turns into three blanks, which trim in decode_fixed reduces to an empty text. It also keeps
    // the digits below 40, as rad50_char needs.
    if (w >= 40 * 40 * 40) w = 0;  // no three characters make it
    std::string s(3, ' ');
    s[0] = rad50_char(static_cast<int>(w / 1600));
    s[1] = rad50_char(static_cast<int>(w / 40 % 40));
    s[2] = rad50_char(static_cast<int>(w % 40));
    return s;
}

// Packs local time to the minute: minute in bits 0 to 7, hour from bit 8, day from 16, month from
// 21, years since 1900 from 25. 5 March 2024, 14:30 becomes 0xF8650E1E. Seconds are lost, and 0
// stands for no time.
uint32_t pack_time(int64_t seconds) {
    if (seconds <= 0) return 0;
    const std::time_t t = static_cast<std::time_t>(seconds);
    struct tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    // The year has seven bits, which cover 1900 to 2027; other years are sent as no time.
    if (tm.tm_year < 0 || tm.tm_year > 127) return 0;
    return static_cast<uint32_t>(tm.tm_min) | static_cast<uint32_t>(tm.tm_hour) << 8 |
           static_cast<uint32_t>(tm.tm_mday) << 16 | static_cast<uint32_t>(tm.tm_mon + 1) << 21 |
           static_cast<uint32_t>(tm.tm_year) << 25;
}

// Reads the fields as local time here, so a peer in another time zone yields a different instant.
// Impossible fields give 0, but a day past the end of its month is carried into the next one by
// mktime.
int64_t unpack_time(uint32_t packed) {
    if (packed == 0) return 0;
    struct tm tm{};
    tm.tm_min = static_cast<int>(packed & 0xFF);
    tm.tm_hour = static_cast<int>(packed >> 8 & 0xFF);
    tm.tm_mday = static_cast<int>(packed >> 16 & 0x1F);
    const int month = static_cast<int>(packed >> 21 & 0x0F);
    tm.tm_year = static_cast<int>(packed >> 25);
    if (tm.tm_min > 59 || tm.tm_hour > 23 || tm.tm_mday < 1 || month < 1 || month > 12) return 0;
    tm.tm_mon = month - 1;
    // Lets mktime work out whether daylight saving applied; a fixed 0 would shift summer times by
    // the saving.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

// The protection word: four groups of four bits from the low end (system,
// owner, group, world), each bit a right that is denied: 1 read, 2 write,
// 4 execute, 8 delete. The system group gets the owner's rights; delete goes
// with write. Going back, the owner's, group's and world's read, write and
// execute bits make the permission bits (the system group and delete are not
// used).
uint32_t mode_to_protection(int64_t mode) {
    uint32_t prot = 0;
    auto group = [&](int shift) {
        const unsigned bits = static_cast<unsigned>(mode >> shift) & 7;  // rwx
        unsigned deny = 0;
        if (!(bits & 4)) deny |= 1;
        if (!(bits & 2)) deny |= 2 | 8;
        if (!(bits & 1)) deny |= 4;
        return deny;
    };
    // Mode 0644 gives 0xEE44: the owner lacks execute (4), while group and world lack write,
    // delete and execute (2 + 8 + 4 = 14).
    prot |= group(6);        // system: as the owner
    prot |= group(6) << 4;   // owner
    prot |= group(3) << 8;   // group
    prot |= group(0) << 12;  // world
    return prot;
}

// The bits deny, so a zero word means 0777. 0xEE44 gives back 0644. Bits above the world group are
// ignored.
int64_t protection_to_mode(uint32_t prot) {
    int64_t mode = 0;
    auto group = [&](int shift) {
        const unsigned deny = prot >> shift & 0xF;
        unsigned bits = 0;
        if (!(deny & 1)) bits |= 4;
        if (!(deny & 2)) bits |= 2;
        if (!(deny & 4)) bits |= 1;
        return static_cast<int64_t>(bits);
    };
    mode |= group(4) << 6;
    mode |= group(8) << 3;
    mode |= group(12);
    return mode;
}

// On failure returns a code and leaves *out untouched. with_text and extdir choose the layout;
// without either, the times, protection, hash and version go out only when d.q is nonzero.
int encode_fixed(const Desc& d, bool with_text, bool extdir, std::vector<uint8_t>* out) {
    // 0xFFFFFFFF in the size field stands for a size of -1, so the largest real size is one less.
    if (d.size > 0xFFFFFFFELL || d.size < -1) return S_BADARG;  // the size field cannot hold it
    std::string text;
    if (with_text) {
        if (d.q & Q_HASH) text += "/HASH ";
        if (d.q & Q_EXISTING) text += "/EXISTING ";
        if (d.q & Q_VERSION) text += "/VERSION ";
        if (d.replace) text += "/REPLACE ";
        text += d.spec;
        // Up to 82 characters fit, as the last byte of the room is for the NUL. A NUL inside the
        // text would end it early for the reader.
        if (text.size() >= kTextRoom || text.find('\0') != std::string::npos) return S_FILESPEC;
    }
    FixedName f = split_name(d.spec);
    // Values set in the Desc win over those found in the spec. The directory pair is replaced as a
    // whole, even when one half is zero.
    if (!d.device.empty()) f.device = d.device;
    if (d.unit >= 0) f.unit = d.unit;
    if (d.project || d.programmer) {
        f.project = d.project;
        f.programmer = d.programmer;
    }
    // The two layout bits are cleared and set again from the arguments, so the flags describe the
    // block actually written, whatever d.p held.
    uint8_t p = static_cast<uint8_t>(d.p & ~(P_MULTI | P_EXTDIR));
    if (with_text) p |= P_MULTI;
    if (extdir) p |= P_EXTDIR;
    // Dropping byte 30 in the short form loses nothing, because that form is chosen when q is 0
    // and the decoder fills the gap with zero.
    const std::size_t length = with_text ? kFullLength : extdir ? kExtLength : d.q ? kQLength : kShortLength;
    std::vector<uint8_t> b(kFullLength, 0);
    put_rad50(&b[0], f.device, 1);
    b[2] = p;
    b[3] = static_cast<uint8_t>(f.unit < 0 ? 0xFF : f.unit);
    put_rad50(&b[4], f.name, 2);
    put_rad50(&b[8], f.ext, 1);
    b[10] = static_cast<uint8_t>(f.programmer);
    b[11] = static_cast<uint8_t>(f.project);
    const uint32_t size = d.size < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d.size);
    put16(&b[12], size & 0xFFFF);
    put16(&b[14], size >> 16);
    // The field is one signed byte; a code outside -128 to 127 is replaced by a general failure
    // rather than cut to some other code.
    const int64_t err = d.err < -128 || d.err > 127 ? static_cast<int64_t>(E_XFERFAILED) : d.err;
    b[16] = static_cast<uint8_t>(static_cast<int8_t>(err));
    b[17] = d.replace;
    put_swapped(&b[18], 0);  // change time: not sent
    put_swapped(&b[22], pack_time(d.mtime));
    put_swapped(&b[26], 0);  // spare time: not sent
    b[30] = d.q;
    put_swapped(&b[34], mode_to_protection(d.mode));
    put_swapped(&b[38], d.hash);
    put_swapped(&b[42], d.version);
    if (extdir) {
        // The extended block repeats the device, name, extension, directory pair and unit, so it
        // must be filled after the fields it copies.
        std::memcpy(&b[58], &b[0], 2);
        std::memcpy(&b[60], &b[4], 6);
        b[66] = b[10];
        b[67] = b[11];
        b[68] = b[3];
    }
    // No NUL is copied: the block was zeroed and the length test above leaves at least one zero
    // byte after the text.
    if (with_text) std::memcpy(&b[kTextAt], text.data(), text.size());
    b.resize(length);
    *out = std::move(b);
    return 0;
}

// Needs at least 30 bytes and ignores any past 152. Fields a short block lacks come out as they
// would from zero bytes.
int decode_fixed(const uint8_t* data, std::size_t length, Desc* d) {
    *d = Desc{};
    if (length < kShortLength) return E_CHECKCOUNT;
    uint8_t b[kFullLength] = {};
    std::memcpy(b, data, std::min(length, kFullLength));
    d->device = trim(rad50_text(static_cast<uint16_t>(get16(&b[0]))));
    d->p = b[2];
    d->unit = b[3] == 0xFF ? -1 : b[3];
    // The two words are joined before trimming, so "ABC" and "D  " make "ABCD" and a blank inside
    // the name survives.
    const std::string name = trim(rad50_text(static_cast<uint16_t>(get16(&b[4]))) +
                                  rad50_text(static_cast<uint16_t>(get16(&b[6]))));
    const std::string ext = trim(rad50_text(static_cast<uint16_t>(get16(&b[8]))));
    d->spec = ext.empty() ? name : name + "." + ext;
    d->programmer = b[10];
    d->project = b[11];
    const uint32_t size = get16(&b[12]) | get16(&b[14]) << 16;
    d->size = size == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(size);
    // The cast through int8_t restores the sign: byte 0xF6 is -10.
    d->err = static_cast<int8_t>(b[16]);
    d->replace = b[17];
    d->ctime = unpack_time(get_swapped(&b[18]));
    d->mtime = unpack_time(get_swapped(&b[22]));
    d->stime = unpack_time(get_swapped(&b[26]));
    d->q = b[30];
    d->spare = get16(&b[32]);
    // Marks the fields this form carries with the letters decode_desc uses, so later code can
    // treat both forms alike. The longer form adds its own below.
    d->letters = letter_bit('a') | letter_bit('b') | letter_bit('c') | letter_bit('n') | letter_bit('p') |
                 letter_bit('q');
    if (length >= kQLength) {
        d->mode = protection_to_mode(get_swapped(&b[34]));
        d->hash = get_swapped(&b[38]);
        d->version = get_swapped(&b[42]);
        d->letters |= letter_bit('g') | letter_bit('h') | letter_bit('s') | letter_bit('r');
    }
    if ((d->p & P_MULTI) && length > kTextAt) {
        // The option text ends at its NUL, at the end of the data, or at its
        // room, whichever comes first.
        const std::size_t room = std::min(length, kFullLength) - kTextAt;
        const uint8_t* t = &b[kTextAt];
        const void* nul = std::memchr(t, 0, room);
        const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - t) : room;
        d->options.assign(reinterpret_cast<const char*>(t), n);
        int32_t values[kOptValues];
        std::string spec;
        read_request_options(d->options, values, &spec);
        // The fixed fields hold six characters of name and three of extension, while the text can
        // carry the full spec. If the text has options alone, the Radix-50 name stays.
        if (!spec.empty()) d->spec = spec;
    }
    return 0;
}

// Splits text into option values and the spec that follows them. Values must have room for
// kOptValues entries, and those the text does not set remain -1. Dates the parser reads are not
// handed back.
void read_request_options(const std::string& text, int32_t* values, std::string* spec) {
    for (int i = 0; i < kOptValues; ++i) values[i] = -1;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    XferDate dates[3];
    // "/words=spec": everything before the last '=' is option words, when it
    // reads as nothing else.
    const std::size_t eq = text.find_last_of('=');
    if (eq != std::string::npos) {
        const std::string head = text.substr(0, eq);
        const char* c = head.c_str();
        while (blank(*c)) ++c;
        // Parsing works on a copy, so a list that fails halfway leaves no trace in values. The
        // word loop below does the same.
        int32_t v[kOptValues];
        std::copy(values, values + kOptValues, v);
        // The form counts only if the parser accepts the text before '=' and uses up all of it.
        // Otherwise the '=' may belong to the file name, and the whole text goes to the word loop.
        if (*c == '/' && parse_option_list(&c, kQdtOptions, v, dates, true) == 0 && *c == '\0') {
            std::size_t a = eq + 1;
            while (a < text.size() && blank(text[a])) ++a;
            *spec = text.substr(a);
            while (!spec->empty() && blank(spec->back())) spec->pop_back();
            std::copy(v, v + kOptValues, values);
            return;
        }
    }
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && blank(text[i])) ++i;
        if (i >= text.size() || text[i] != '/') break;
        std::size_t j = i;
        while (j < text.size() && !blank(text[j])) ++j;
        const std::string word = text.substr(i, j - i);
        // "/HASH /tmp/x" stops at the second word and leaves "/tmp/x" as the spec. Options run
        // together as "/A/B" are taken for a path as well.
        if (word.find('/', 1) != std::string::npos) break;  // a path, never an option
        int32_t v[kOptValues];
        std::copy(values, values + kOptValues, v);
        const char* c = word.c_str();
        // The first word that is not wholly an option ends the list, and the spec starts with that
        // word, its slash included.
        if (parse_option_list(&c, kQdtOptions, v, dates, false) != 0 || *c != '\0') break;
        std::copy(v, v + kOptValues, values);
        i = j;
    }
    *spec = text.substr(i);
    while (!spec->empty() && blank(spec->back())) spec->pop_back();
}

}  // namespace ost::qdt
