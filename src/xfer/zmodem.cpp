/*
 * Moves files over a line with ZMODEM, from the CRC and escaping of single bytes up to whole
 * batches. The free functions build headers and subpackets in memory; the engine sends them and
 * reads the peer's through getbyte, zdlread and raw_header. ReadHeader turns a remote cancel, the
 * interrupt key and a lost carrier into abort and errcode in the shared transfer record. Sending
 * runs from send_command through zget_rxinit, zsend_file and send_data_phase to zsay_bibi;
 * receiving runs from receive_command through ztry_file, accept_file and ReceiveSingleFile. The
 * file position (txpos_ or rxpos_) is the state that recovery turns on, and cancel_owed_ helps
 * decide whether a command ends with a cancel sequence or by handing unread input back to the
 * line.
 */
#include "xfer/zmodem.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cctype>
#include <cstring>

#include "runtime/errors.h"
#include "xfer/xymodem.h"

namespace ost {

namespace {

constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t XON = 0x11, XOFF = 0x13;
// The bit lies above a byte's range, so one int from zdlread can be a data byte (0 to 255), an end
// letter (0x100 | letter) or a negative code without overlap.
constexpr int kGotEnd = 0x100;  // zdlread: ZDLE and a subpacket end letter
constexpr long kShort = 1000;   // 0.1 s
constexpr long kHalf = 5000;
constexpr long kSecond = 10000;
// Header positions are four bytes wide, so this is the largest offset or size that the frames can
// express.
constexpr uint32_t kMaxPos = 0xFFFFFFFFu;

// The CRC-32 table eight bytes wide: t[0] is the usual byte table, t[k] advances a byte
// that is followed by k more, so eight bytes take eight lookups and no dependency chain
// between them (a fast line brings tens of megabytes a second through it).
struct Crc32Table {
    uint32_t t[8][256];
    constexpr Crc32Table() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
            t[0][i] = c;
        }
        // This pass needs t[0] complete, because each wider entry is the one before it pushed
        // through the byte table by one more zero byte.
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
constexpr Crc32Table kCrc32;

// What the escaping and the reader must look at, by byte value: ZDLE, DLE, XON, XOFF
// and their bit-7 twins always (kEscape), CR by the byte before it (kCr), the other
// control bytes with ESCCTL (kControl). Every other value passes as it is.
enum : uint8_t { kPlain = 0, kEscape = 1, kCr = 2, kControl = 3 };
struct ByteClasses {
    uint8_t c[256];
    constexpr ByteClasses() : c{} {
        for (int v = 0; v < 256; ++v) {
            // Skips everything but 0x00-0x1F and 0x80-0x9F, the control bytes and their bit-7
            // twins. The switch can then mask bit 7 away and classify both halves at once: 0x91 &
            // 0x7F is 0x11, so it is escaped like XON.
            if ((v & 0x60) != 0) continue;
            switch (v & 0x7F) {
            case 0x18: case 0x10: case 0x11: case 0x13: c[v] = kEscape; break;
            case 0x0D: c[v] = kCr; break;
            default: c[v] = kControl; break;
            }
        }
    }
};
constexpr ByteClasses kClass;

// The bytes a run of plain bytes ends at, without ESCCTL (ZDLE, DLE, XON, XOFF, CR and
// their bit-7 twins) and with it (every control byte).
struct RunStops {
    // Indexed by ESCCTL first, so zm_escape picks one row before its loop and then tests a single
    // flag for each byte. The table is built from kClass and has to be defined after it.
    bool stop[2][256];
    constexpr RunStops() : stop{} {
        for (int v = 0; v < 256; ++v) {
            stop[0][v] = kClass.c[v] == kEscape || kClass.c[v] == kCr;
            stop[1][v] = kClass.c[v] != kPlain;
        }
    }
};
constexpr RunStops kRunStops;

// A sender escapes these four values when they occur in data, so a bare one on the line is flow
// control and can be dropped without losing file contents.
bool is_flow(int c) { return c == XON || c == XOFF || c == (XON | 0x80) || c == (XOFF | 0x80); }

const char kHex[] = "0123456789abcdef";

}  // namespace

// Works on the raw register: callers start with 0xFFFFFFFF and invert the final result themselves.
// This lets a CRC be continued over several pieces, as zm_subpacket does for the data and then the
// end letter.
uint32_t crc32_update(const uint8_t* data, std::size_t length, uint32_t crc) {
    const auto& t = kCrc32.t;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, data + i, 4);
        std::memcpy(&hi, data + i + 4, 4);
        // The lookups below expect the first byte of the data in the low bits of lo, so a
        // big-endian machine has to swap both words.
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        // The running CRC covers four bytes and therefore mixes into the first word alone. The
        // byte with seven others behind it goes through t[7], the last of the eight through t[0].
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    // Takes the last 0 to 7 bytes one at a time; a short input such as a five-byte header goes
    // through here entirely.
    for (; i < length; ++i) crc = t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

const char* zframe_name(int type) {
    static const char* const names[] = {
        "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE", "ZSKIP", "ZNAK", "ZABORT", "ZFIN",
        "ZRPOS", "ZDATA", "ZEOF", "ZFERR", "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT",
        "ZCOMMAND", "ZSTDERR", "Z20", "Z21", "Z22"};
    if (type >= 0 && type < static_cast<int>(std::size(names))) return names[type];
    if (type < 0) return zresult_name(type);
    return "Z?";
}

const char* zresult_name(int result) {
    switch (result) {
    case ZM_TIMEOUT: return "Timed out";
    case ZM_ERROR: return "ERROR";
    case ZM_CARRIER: return "No carrier detect";
    case ZM_ABORT: return "User abort";
    case ZM_GARBAGE: return "No Response to Error Correction Request";
    case ZM_BADFORM: return "Header had bad form";
    case ZM_CANCELLED: return "Sender Canceled";
    default: return zframe_name(result);
    }
}

// Escapes length bytes into out and returns the number written, which can reach twice the input,
// so out must have that room. *last carries the previously sent byte in and out: whether a CR
// needs escaping depends on the byte before it, even when that byte belonged to the previous
// header or subpacket.
std::size_t zm_escape(uint8_t* out, const uint8_t* data, std::size_t length, bool escctl,
                      uint8_t* last) {
    std::size_t n = 0;
    uint8_t prev = *last;
    // Random data is mostly plain: runs of plain bytes are copied as they are.
    const bool* stops = kRunStops.stop[escctl ? 1 : 0];
    for (std::size_t i = 0; i < length;) {
        std::size_t run = i;
        while (run < length && !stops[data[run]]) ++run;
        if (run > i) {
            std::memcpy(out + n, data + i, run - i);
            n += run - i;
            // Only the final byte of the run matters from here on, since it is what a following CR
            // would be checked against.
            prev = data[run - 1];
            i = run;
            if (i == length) break;
        }
        const uint8_t c = data[i++];
        const uint8_t k = kClass.c[c];
        // A CR is escaped without ESCCTL only after "@" (or its bit-7 twin). "@" CR goes out as
        // "@", ZDLE, "M", because 0x0D ^ 0x40 is 0x4D, while "A" CR goes out unchanged.
        const bool esc = k == kEscape || (escctl && k != kPlain) || (k == kCr && (prev & 0x7F) == '@');
        if (esc) {
            out[n++] = ZDLE;
            // Keeps the byte as it appears on the line, not the original: that is what the next CR
            // follows. ZDLE itself becomes 0x18 0x58, and zdlread undoes it with the same XOR.
            prev = static_cast<uint8_t>(c ^ 0x40);
        } else {
            prev = c;
        }
        out[n++] = prev;
    }
    *last = prev;
    return n;
}

// Writes a header as lowercase hex digits, which need no ZDLE escaping. The result is 20 bytes:
// four lead-in bytes, 14 digits for type, four header bytes and CRC-16, then CR and LF with bit 7
// set. An XON makes it 21, so out must hold at least that.
std::size_t zm_hex_header(uint8_t* out, int type, const uint8_t hdr[4]) {
    uint8_t raw[5] = {static_cast<uint8_t>(type), hdr[0], hdr[1], hdr[2], hdr[3]};
    const uint16_t crc = crc16_xmodem(raw, 5);
    std::size_t n = 0;
    out[n++] = '*';
    out[n++] = '*';
    out[n++] = ZDLE;
    out[n++] = 'B';
    auto hex = [&](uint8_t b) {
        out[n++] = static_cast<uint8_t>(kHex[b >> 4]);
        out[n++] = static_cast<uint8_t>(kHex[b & 15]);
    };
    for (uint8_t b : raw) hex(b);
    hex(static_cast<uint8_t>(crc >> 8));
    hex(static_cast<uint8_t>(crc));
    out[n++] = 0x0D;
    out[n++] = 0x8A;
    // The XON restarts a peer that a stray XOFF has stopped. ZACK and ZFIN go without it, which is
    // why ReceiveSingleFile sends an XON of its own after acknowledging a ZCRCW subpacket.
    if (type != ZFIN && type != ZACK) out[n++] = XON;
    return n;
}

// Builds a binary header with a CRC-16 ("A") or CRC-32 ("C"). Type, header bytes and CRC are all
// escaped, so the worst case is 3 + 2 * 9 = 21 bytes.
std::size_t zm_bin_header(uint8_t* out, int type, const uint8_t hdr[4], bool crc32, bool escctl,
                          uint8_t* last) {
    uint8_t raw[9] = {static_cast<uint8_t>(type), hdr[0], hdr[1], hdr[2], hdr[3]};
    std::size_t rn = 5;
    if (crc32) {
        const uint32_t crc = ~crc32_update(raw, 5, 0xFFFFFFFFu);
        // The CRC-32 goes low byte first, the CRC-16 below high byte first; raw_header and
        // read_subpacket rely on exactly these orders when they check.
        for (int i = 0; i < 4; ++i) raw[rn++] = static_cast<uint8_t>(crc >> (8 * i));
    } else {
        const uint16_t crc = crc16_xmodem(raw, 5);
        raw[rn++] = static_cast<uint8_t>(crc >> 8);
        raw[rn++] = static_cast<uint8_t>(crc);
    }
    std::size_t n = 0;
    out[n++] = '*';
    out[n++] = ZDLE;
    out[n++] = crc32 ? 'C' : 'A';
    *last = out[n - 1];
    n += zm_escape(out + n, raw, rn, escctl, last);
    return n;
}

// Encodes one data subpacket: escaped data, ZDLE and the end letter, then the escaped CRC. A
// length of 0 is valid and gives just an end mark with its CRC, which the sender uses to close a
// frame or to ask for an acknowledgement without more data.
std::size_t zm_subpacket(uint8_t* out, const uint8_t* data, std::size_t length, int end, bool crc32,
                         bool escctl, uint8_t* last) {
    std::size_t n = zm_escape(out, data, length, escctl, last);
    out[n++] = ZDLE;
    out[n++] = static_cast<uint8_t>(end);
    *last = static_cast<uint8_t>(end);
    const uint8_t e = static_cast<uint8_t>(end);
    uint8_t tail[4];
    std::size_t tn = 0;
    if (crc32) {
        // The end letter is part of the checksum although it is sent outside the data, so a
        // damaged letter cannot pass as a different kind of subpacket. The CRC-16 branch does the
        // same.
        const uint32_t crc = ~crc32_update(&e, 1, crc32_update(data, length, 0xFFFFFFFFu));
        for (int i = 0; i < 4; ++i) tail[tn++] = static_cast<uint8_t>(crc >> (8 * i));
    } else {
        const uint16_t crc = crc16_xmodem(&e, 1, crc16_xmodem(data, length));
        tail[tn++] = static_cast<uint8_t>(crc >> 8);
        tail[tn++] = static_cast<uint8_t>(crc);
    }
    n += zm_escape(out + n, tail, tn, escctl, last);
    // After ZCRCW the sender stops and waits for an answer, so an XON follows to free a receiver
    // whose own output was held by flow control.
    if (end == ZCRCW) {
        out[n++] = XON;
        *last = XON;
    }
    return n;
}

// Splits a ZFILE subpacket into the name, a decimal size, an octal time and an octal mode. For
// "a.c", NUL, "1234 0 100644" it gives size 1234, mtime 0 and mode 0100644. Fields that are
// missing come out as 0, and has_size tells a missing size from a real zero.
ZFileInfo parse_zfile_info(const uint8_t* data, std::size_t length) {
    ZFileInfo info{};
    std::size_t n = 0;
    // The name is cut to fit its array with the closing zero; the scan for the NUL further down
    // goes on from there, so the numbers are still found after a cut name.
    while (n < length && data[n] && n + 1 < sizeof info.name) {
        info.name[n] = static_cast<char>(data[n]);
        ++n;
    }
    info.name[n] = 0;
    std::size_t i = n;
    while (i < length && data[i]) ++i;
    ++i;
    auto number = [&](int base, bool* seen) {
        while (i < length && data[i] == ' ') ++i;
        uint64_t v = 0;
        *seen = false;
        while (i < length && data[i] >= '0' && data[i] < '0' + base) {
            // Digits past 2^56 are consumed but no longer added. The value cannot wrap round to a
            // small one, and the next field still starts in the right place.
            if (v < (uint64_t{1} << 56)) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(data[i] - '0');
            *seen = true;
            ++i;
        }
        return v;
    };
    bool seen = false;
    info.size = number(10, &seen);
    info.has_size = seen;
    uint64_t t = number(8, &seen);
    info.mtime = t > kMaxPos ? kMaxPos : static_cast<uint32_t>(t);
    uint64_t m = number(8, &seen);
    info.mode = static_cast<uint32_t>(m & 0xFFFFFFu);
    return info;
}

// Uses the garbage limit of a 115200 baud line (335800 bytes) until a command works it out again
// from the line's real rate.
ZmEngine::ZmEngine(Xfer& xfer) : x_(xfer) { garbage_limit_ = 115200 + 19200 + 201400; }

// Closes the file before the members go, because its stdio buffer is file_buf_ and the close still
// writes from it. A leftover temporary is removed as well.
ZmEngine::~ZmEngine() {
    if (file_) std::fclose(file_);
    if (!tmp_.empty()) std::remove(tmp_.c_str());
}

void ZmEngine::unget(int c) {
    uint8_t b = static_cast<uint8_t>(c);
    push_input(&b, 1);
}

// Inserts at the read position, so the bytes pushed last are read first and come before anything
// in the block buffer. unget, autostart and the data phase use this to look at a byte and then let
// raw_header see it again.
void ZmEngine::push_input(const uint8_t* data, std::size_t length) {
    pushed_.insert(pushed_.begin() + static_cast<std::ptrdiff_t>(pushed_at_), data, data + length);
}

// ---------------------------------------------------------------- line

int ZmEngine::getbyte(long limit) {
    // Sources are tried in arrival order: pushed-back bytes, the rest of the last block, a new
    // block that is already waiting, and last a timed wait for one byte. Taking them in any other
    // order would shuffle the stream.
    if (pushed_at_ < pushed_.size()) {
        int c = static_cast<uint8_t>(pushed_[pushed_at_++]);
        // Resetting the store once it is used up keeps it from growing through a session and gives
        // read_subpacket its cheap test for "nothing pushed back".
        if (pushed_at_ == pushed_.size()) {
            pushed_.clear();
            pushed_at_ = 0;
        }
        return c;
    }
    if (inpos_ < inlen_) return inbuf_[inpos_++];
    inpos_ = 0;
    inlen_ = x_.io.line->read_available(inbuf_, sizeof inbuf_);
    if (inlen_ > 0) return inbuf_[inpos_++];
    return x_.io.line->wait_byte(limit, true);
}

int ZmEngine::poll_byte() { return getbyte(0); }

void ZmEngine::discard_input() {
    // The bytes already fetched into inbuf_ are old input too and go together with those still
    // held by the line.
    inpos_ = inlen_ = 0;
    x_.io.line->discard_input();
}

// What was read past the session's last header belongs to whoever reads the line next.
void ZmEngine::give_back_unread() {
    // Joins pushed-back bytes and then the unread part of the block, the order in which getbyte
    // would have delivered them, so the next reader of the line sees the text undisturbed.
    std::vector<uint8_t> rest(pushed_.begin() + static_cast<std::ptrdiff_t>(pushed_at_), pushed_.end());
    rest.insert(rest.end(), inbuf_ + inpos_, inbuf_ + inlen_);
    pushed_.clear();
    pushed_at_ = 0;
    inpos_ = inlen_ = 0;
    if (!rest.empty()) x_.io.line->give_back(rest.data(), rest.size());
}

// The limit applies to each wait, not to the whole call, so a stream of XON and XOFF bytes starts
// it afresh.
int ZmEngine::zgetc(long limit) {
    for (;;) {
        int c = getbyte(limit);
        if (c < 0 || !is_flow(c)) return c;
    }
}

// Reads one unit of escaped data: a plain or decoded byte, an end letter marked with kGotEnd, or a
// negative code. Five ZDLEs in a row, the same value as CAN, are the peer's cancel; fewer are
// treated as a single escape, so ZDLE ZDLE "X" still gives 0x18.
int ZmEngine::zdlread(long limit) {
    int c = zgetc(limit);
    if (c != ZDLE) return c;
    int cans = 1;
    for (;;) {
        c = zgetc(limit);
        if (c < 0) return c;
        if (c == ZDLE) {
            if (++cans >= 5) return ZM_CANCELLED;
            continue;
        }
        if (c >= ZCRCE && c <= ZCRCW) return kGotEnd | c;
        // "l" and "m" stand for 0x7F and 0xFF, which the XOR rule below cannot produce because it
        // yields control bytes.
        if (c == 'l') return 0x7F;
        if (c == 'm') return 0xFF;
        // Accepts 0x40-0x5F and 0xC0-0xDF, the values that an XOR of a control byte with 0x40 can
        // give. Anything else after ZDLE is damage and is reported as such, not passed on as data.
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        x_.debugf("Bad escape sequence %x", c);
        return ZM_BADFORM;
    }
}

// Reads two lowercase hex digits as one byte; any other character, uppercase included, makes the
// header malformed. Line codes below zero are passed up unchanged.
int ZmEngine::hexbyte(long limit) {
    int v = 0;
    for (int i = 0; i < 2; ++i) {
        int c = zgetc(limit);
        if (c < 0) return c;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) {
            x_.debugf(i == 0 ? "readhexbyte fails %hx" : "readhexbyte2 fails %hx", static_cast<short>(c));
            return ZM_BADFORM;
        }
        v = v * 16 + d;
    }
    return v;
}

// Whatever is sent goes after the streamed subpackets gathered so far.
void ZmEngine::put(const uint8_t* data, std::size_t length) {
    // Flushing here keeps the wire order equal to the encoding order. The CRs were escaped against
    // last_ in that order, and a header must not overtake subpackets that still sit in gathered_.
    flush_gathered();
    if (length) x_.io.line->send(data, length);
}

// Low byte first, the order that rx_pos puts together again: 0x12345678 becomes 78 56 34 12.
static void pos_bytes(uint32_t pos, uint8_t hdr[4]) {
    for (int i = 0; i < 4; ++i) hdr[i] = static_cast<uint8_t>(pos >> (8 * i));
}

void ZmEngine::send_hex_flags(int type, const uint8_t hdr[4]) {
    x_.debugf("SendHexHeader: %s %lx", zframe_name(type),
              static_cast<unsigned long>(hdr[0] | hdr[1] << 8 | hdr[2] << 16 | uint32_t{hdr[3]} << 24));
    std::size_t n = zm_hex_header(out_, type, hdr);
    // A binary header or subpacket may come next, and its first CR is judged by what was really
    // sent before it.
    last_ = out_[n - 1];
    put(out_, n);
}

void ZmEngine::send_hex(int type, uint32_t pos) {
    uint8_t hdr[4];
    pos_bytes(pos, hdr);
    send_hex_flags(type, hdr);
}

void ZmEngine::send_bin_flags(int type, const uint8_t hdr[4]) {
    x_.debugf("SendBinaryHeader: %s %lx", zframe_name(type),
              static_cast<unsigned long>(hdr[0] | hdr[1] << 8 | hdr[2] << 16 | uint32_t{hdr[3]} << 24));
    put(out_, zm_bin_header(out_, type, hdr, use_crc32_, peer_escctl_, &last_));
}

void ZmEngine::send_bin(int type, uint32_t pos) {
    uint8_t hdr[4];
    pos_bytes(pos, hdr);
    send_bin_flags(type, hdr);
}

void ZmEngine::send_data(const uint8_t* data, std::size_t length, int end) {
    // The subpacket is encoded into out_ before put flushes the gathered ones. That does no harm,
    // since those live in a buffer of their own and were encoded earlier.
    put(out_, zm_subpacket(out_, data, length, end, use_crc32_, peer_escctl_, &last_));
}

// Streamed subpackets go out in blocks of a few: every write to the line costs a system
// call and, on a pseudo-terminal, a kernel work item, whatever its size. Anything else
// sent (put) and every wait sends the gathered block first.
void ZmEngine::gather_data(const uint8_t* data, std::size_t length) {
    // Encoded in place: the block holds a whole subpacket's worst case past the limit.
    if (gathered_.size() < kGatherBytes + sizeof out_) gathered_.resize(kGatherBytes + sizeof out_);
    // Each call starts with less than kGatherBytes stored, because a fuller buffer was flushed at
    // the end of the previous one. That leaves the whole of the reserved tail for one encoded
    // subpacket.
    gathered_len_ +=
        zm_subpacket(gathered_.data() + gathered_len_, data, length, ZCRCG, use_crc32_, peer_escctl_, &last_);
    if (gathered_len_ >= kGatherBytes) flush_gathered();
}

void ZmEngine::flush_gathered() {
    if (gathered_len_ == 0) return;
    x_.io.line->send(gathered_.data(), gathered_len_);
    gathered_len_ = 0;
}

uint32_t ZmEngine::rx_pos() const {
    return rxhdr_[0] | rxhdr_[1] << 8 | rxhdr_[2] << 16 | uint32_t{rxhdr_[3]} << 24;
}

// The attention string: 0xDD sends a break, 0xDE waits a second.
void ZmEngine::send_attention() {
    XferLine& line = *x_.io.line;
    // Lets queued output leave first, so that a break or pause falls after it and not in the
    // middle of an earlier header.
    line.drain_output();
    for (const uint8_t* p = attn_; *p; ++p) {
        if (*p == 0xDD) line.send_break();
        else if (*p == 0xDE) line.pause(kSecond);
        else line.send(p, 1);
    }
    // ReceiveSingleFile uses this time to hold back further attention strings for 20 seconds. It
    // is set even when the string is empty.
    last_attn_ = line.clock();
}

// One header search: a frame type, or ZM_* (ZM_CANCELLED for five CANs).
int ZmEngine::raw_header() {
    // Scans the input for "*", ZDLE and a format letter, checks the CRC, and stores the result in
    // rxhdr_, rxtype_ and rxform_. These change only for a header that passed its CRC, so a failed
    // read leaves the previous ones in place.
    const long limit = x_.io.settings.timeout;
    long garbage = 0;
    for (;;) {
        int c = zgetc(limit);
        if (c < 0) return c;
        if (c == ZDLE) {
            // A ZDLE outside a header may begin a cancel, so a run of them is counted with the
            // short limit. Fewer than five are dropped and the byte after them is looked at as an
            // ordinary one.
            int cans = 1;
            for (;;) {
                c = zgetc(kShort);
                if (c == ZDLE) {
                    if (++cans >= 5) return ZM_CANCELLED;
                    continue;
                }
                break;
            }
            if (c == kWaitTimeout) continue;
            if (c < 0) return c;
            // ZDLE with this letter is the tail of a subpacket whose beginning was lost. The byte
            // after it is taken next; if none comes within 0.1 s the sender is waiting, and an
            // early ZM_BADFORM gets the caller to answer sooner than the full time-out would.
            if (c == ZCRCW) {
                c = zgetc(kShort);
                if (c == kWaitTimeout) return ZM_BADFORM;
                if (c < 0) return c;
            }
        }
        if ((c & 0x7F) != '*') {
            // Counts bytes that belong to no header. Without the limit, a peer that has dropped to
            // a shell and keeps printing could hold this loop for good, since each byte restarts
            // the time limit.
            if (++garbage > garbage_limit_) return ZM_GARBAGE;
            continue;
        }
        // Hex headers start with two stars and noise may add more, so all of them are taken. The
        // check for c >= 0 is needed because a negative code masked with 0x7F could look like a
        // star.
        do c = zgetc(limit);
        while ((c & 0x7F) == '*' && c >= 0);
        if (c < 0) return c;
        if (c != ZDLE) {
            if (++garbage > garbage_limit_) return ZM_GARBAGE;
            continue;
        }
        c = zgetc(limit);
        if (c < 0) return c;
        uint8_t raw[5];
        if (c == 'A' || c == 'C') {
            const bool c32 = c == 'C';
            uint8_t tail[4];
            for (int i = 0; i < 5 + (c32 ? 4 : 2); ++i) {
                int b = zdlread(limit);
                // Line conditions and a cancel go up as they are, since the callers act on them
                // differently; any decoding trouble becomes ZM_BADFORM.
                if (b < 0) return b == ZM_CANCELLED || b == kWaitTimeout || b == kWaitCarrier || b == kWaitInterrupt ? b : ZM_BADFORM;
                if (b & kGotEnd) return ZM_BADFORM;
                if (i < 5) raw[i] = static_cast<uint8_t>(b);
                else tail[i - 5] = static_cast<uint8_t>(b);
            }
            if (c32) {
                uint32_t got = tail[0] | tail[1] << 8 | tail[2] << 16 | uint32_t{tail[3]} << 24;
                if (got != ~crc32_update(raw, 5, 0xFFFFFFFFu)) {
                    x_.debugf("Bad CRC on binary header");
                    return ZM_BADFORM;
                }
            } else if (crc16_xmodem(tail, 2, crc16_xmodem(raw, 5)) != 0) {
                x_.debugf("Bad CRC on binary header");
                return ZM_BADFORM;
            }
            rxform_ = c;
        } else if (c == 'B') {
            uint8_t tail[2];
            for (int i = 0; i < 7; ++i) {
                int b = hexbyte(limit);
                if (b < 0) return b == kWaitTimeout || b == kWaitCarrier || b == kWaitInterrupt ? b : ZM_BADFORM;
                if (i < 5) raw[i] = static_cast<uint8_t>(b);
                else tail[i - 5] = static_cast<uint8_t>(b);
            }
            if (crc16_xmodem(tail, 2, crc16_xmodem(raw, 5)) != 0) {
                x_.debugf("Bad CRC on hex header");
                return ZM_BADFORM;
            }
            // CR and LF end the line; anything else belongs to what follows.
            int e = getbyte(kShort);
            // Reads the line end so that it is not counted as garbage later. The XON that may
            // follow stays in the input, where zgetc skips it; code that reads with getbyte, such
            // as AckZFIN, has to skip it itself.
            if (e >= 0 && (e & 0x7F) == 0x0D) {
                e = getbyte(kShort);
                if (e >= 0 && (e & 0x7F) != 0x0A) unget(e);
            } else if (e >= 0) {
                unget(e);
            }
            // Callers look at rxform_ to pick the CRC width of the subpacket after the header: "C"
            // means 32 bits, "A" and "B" mean 16.
            rxform_ = 'B';
        } else {
            if (++garbage > garbage_limit_) return ZM_GARBAGE;
            continue;
        }
        std::memcpy(rxhdr_, raw + 1, 4);
        rxtype_ = raw[0];
        return raw[0];
    }
}

// Wraps raw_header for the protocol code. Cancel, interrupt and lost carrier are recorded in abort
// and errcode and collapse into ZM_ERROR, so a caller that gets ZM_ERROR can stop without choosing
// a code. Time-outs, garbage and malformed headers are returned for the caller to retry.
int ZmEngine::ReadHeader() {
    Ftx& f = x_.ftx;
    int r = raw_header();
    x_.debugf("Got %s", zresult_name(r));
    if (r >= 0) x_.debugf("ReadHeader: %s %lx", zframe_name(r), static_cast<unsigned long>(rx_pos()));
    if (r == ZCAN || r == ZM_CANCELLED || r == ZFERR) {
        remote_cancel();
        return ZM_ERROR;
    }
    if (r == kWaitInterrupt) {
        f.abort = 1;
        f.errcode = E_INTERRUPT;
        return ZM_ERROR;
    }
    if (r == kWaitCarrier) {
        f.abort = 1;
        f.errcode = E_CARRIER;
        // With the carrier gone there is nobody left to receive a cancel sequence.
        cancel_owed_ = false;
        return ZM_ERROR;
    }
    // Any valid header proves that a ZMODEM peer is there; send_command closes the session with
    // ZFIN only when this is set.
    if (r >= 0) session_alive_ = true;
    return r;
}

// The far end has already ended the session, so neither a closing ZFIN nor a cancel of our own is
// due, and both flags are cleared.
void ZmEngine::remote_cancel() {
    Ftx& f = x_.ftx;
    f.abort = 1;
    f.errcode = E_BATCHCANCEL;
    x_.set_remote_error();
    session_alive_ = false;
    cancel_owed_ = false;
}

// Reads one subpacket of up to 1024 bytes into buf and returns its end letter, or a negative code.
// *length is filled in after the CRC has matched and stays 0 on every failure, although buf may by
// then hold part of the bad data.
int ZmEngine::read_subpacket(uint8_t* buf, int* length, bool crc32) {
    Ftx& f = x_.ftx;
    const long limit = x_.io.settings.timeout;
    int n = 0;
    *length = 0;
    for (;;) {
        // Bytes that need no decoding come straight from the block read; ZDLE and the
        // flow-control bytes (among the always-escaped values) take the full path.
        if (pushed_at_ == pushed_.size()) {
            // The block may be used directly only while nothing is pushed back, since pushed bytes
            // come first in the stream. The copy is also limited to the room left in buf, so it
            // cannot pass 1024 bytes.
            std::size_t at = inpos_;
            const std::size_t stop = std::min(inlen_, inpos_ + static_cast<std::size_t>(1024 - n));
            while (at < stop && kClass.c[inbuf_[at]] != kEscape) ++at;
            std::memcpy(buf + n, inbuf_ + inpos_, at - inpos_);
            n += static_cast<int>(at - inpos_);
            inpos_ = at;
        }
        int c = zdlread(limit);
        if (c == ZM_CANCELLED) {
            x_.debugf("Sender Canceled");
            return c;
        }
        if (c == kWaitTimeout) {
            x_.debugf("TIMEOUT");
            return c;
        }
        if (c < 0) {
            if (c == ZM_BADFORM) x_.debugf("Garbled data subpacket");
            return c;
        }
        if (c & kGotEnd) {
            // The cast drops the kGotEnd bit and leaves the letter itself, which is what the
            // sender included in the CRC.
            const uint8_t end = static_cast<uint8_t>(c);
            uint8_t tail[4];
            for (int i = 0; i < (crc32 ? 4 : 2); ++i) {
                int b = zdlread(limit);
                if (b == ZM_CANCELLED || b == kWaitTimeout || b == kWaitCarrier || b == kWaitInterrupt) return b;
                if (b < 0 || (b & kGotEnd)) {
                    x_.debugf("Garbled data subpacket");
                    return ZM_BADFORM;
                }
                tail[i] = static_cast<uint8_t>(b);
            }
            bool good;
            if (crc32) {
                uint32_t got = tail[0] | tail[1] << 8 | tail[2] << 16 | uint32_t{tail[3]} << 24;
                good = got == ~crc32_update(&end, 1, crc32_update(buf, static_cast<std::size_t>(n), 0xFFFFFFFFu));
            } else {
                good = crc16_xmodem(tail, 2, crc16_xmodem(&end, 1, crc16_xmodem(buf, static_cast<std::size_t>(n)))) == 0;
            }
            if (!good) {
                x_.debugf("Bad CRC");
                f.crcerrs += 1;
                x_.xfer_tick();
                return ZM_BADFORM;
            }
            *length = n;
            return end;
        }
        // Checked after the end letter, so a subpacket of exactly 1024 bytes is accepted and the
        // 1025th data byte is refused before it is stored.
        if (n >= 1024) {
            x_.debugf(crc32 ? "Data subpacket too long" : "Data subpacket16 too long");
            return ZM_BADFORM;
        }
        buf[n++] = static_cast<uint8_t>(c);
    }
}

// The file's stdio buffer: 64 KB a system call instead of 4 KB (a fast line moves
// tens of megabytes a second).
constexpr std::size_t kFileBuffer = 64 * 1024;

// ---------------------------------------------------------------- sender

void ZmEngine::setup_lengths(int32_t window_value) {
    // Chooses the starting subpacket length and the window. It runs again for each file, so the
    // shrinking and growing done for one file does not carry over to the next.
    const XferSettings& s = x_.io.settings;
    freeze_ = s.packet_freeze;
    int len = s.packetsize;
    bool chosen = len != 0;
    if (len == 0) {
        long baud = s.baud;
        // With no length configured the line rate decides: 300 baud gives 128 bytes, 1200 gives
        // 256, 2400 gives 512, and a faster or unknown rate gives 1024. On a slow line a short
        // subpacket loses less time when it is hit.
        len = baud == 0 || baud > 2400 ? 1024 : baud > 1200 ? 512 : baud <= 300 ? 128 : 256;
    }
    blklen_ = std::clamp(len, 32, 1024);
    txwindow_ = s.zwindow;
    txwspac_ = txwindow_ / 4;
    if (window_value > 0) {
        // An option value of 1 stands for a 4096-byte window and others are raised to at least
        // 256. The next step rounds down to a multiple of 64: 1000 becomes a window of 960 with an
        // acknowledgement due about every 240 bytes.
        uint32_t n = window_value == 1 ? 4096u : std::max<uint32_t>(256u, static_cast<uint32_t>(window_value));
        advertised_ = n;
        txwindow_ = n / 64 * 64;
        txwspac_ = txwindow_ / 4;
        // A subpacket longer than a quarter of the window would defeat the evenly spaced ZCRCQ
        // requests, so the length is cut to that quarter. When the length came from the baud rate
        // it may also be raised to it.
        if (static_cast<uint32_t>(blklen_) > txwspac_) blklen_ = static_cast<int>(txwspac_);
        else if (!chosen && txwspac_ < 1024) blklen_ = static_cast<int>(txwspac_);
    }
    // Covers a window that came from the settings and not from the option. Quarters under 32 bytes
    // are left alone, because that is the shortest subpacket used here.
    if (txwindow_ && static_cast<uint32_t>(blklen_) > txwspac_ && txwspac_ >= 32) blklen_ = static_cast<int>(txwspac_);
    x_.ftx.window = txwindow_;
}

void ZmEngine::shrink(uint32_t from, uint32_t to) {
    // `from` is how far the data had gone, `to` where the receiver wants them: the
    // bytes between are sent again, counted once. Of those, a shorter subpacket saves
    // at most one subpacket's worth: the rest were queued on the way (a device's or a
    // network's buffers) and are lost at any length. Counting them drove a deep queue's
    // subpackets down to 32 bytes, a fifth of the line spent on their trailers.
    const uint32_t again = std::min(from > to ? from - to : 0, static_cast<uint32_t>(blklen_));
    // Counted even when the length is frozen. grow compares this total with the position, so
    // losses delay later growth, and send_command clears it once per command, not per file.
    lost_ += static_cast<long>(again);
    if (freeze_) return;
    // Halves the length when the loss is at least a sixteenth of the data before it. With
    // 1024-byte subpackets and a restart at 8000, 16 * 1024 = 16384 exceeds 8000 and the length
    // drops to 512; at 20000 it would stay.
    if (again > 0 && blklen_ > 32 && uint64_t{16} * again >= to) {
        blklen_ = std::max(32, blklen_ / 2);
        x_.debugf("packetsize reduced to %d", blklen_);
    }
}

void ZmEngine::grow(uint32_t pos) {
    // With a window the length is tied to the acknowledgement spacing from setup_lengths, so it is
    // not raised here.
    if (freeze_ || txwindow_ || blklen_ >= 1024) return;
    // Waits until sixteen times the lost bytes have gone through: after 1024 lost bytes, nothing
    // grows before position 16384.
    if (uint64_t{pos} < uint64_t{16} * static_cast<uint64_t>(lost_)) return;
    int cap = rxbuflen_ == 0 || rxbuflen_ > 1024 ? 1024 : static_cast<int>(rxbuflen_);
    // Grows by half, keeps the length even and stops at the receiver's buffer or 1024. From 256
    // the steps are 384, 576, 864 and then 1024.
    int n = std::min((blklen_ * 3 / 2) & ~1, cap);
    if (n > blklen_) {
        blklen_ = n;
        x_.debugf("packetsize promoted to %d", blklen_);
    }
}

void ZmEngine::autostart() {
    XferLine& line = *x_.io.line;
    static const uint8_t rz[] = {'r', 'z', '\r'};
    // Types the receive command at the far end and looks for the star that opens its first header,
    // up to four times. If none shows up it simply returns, and send_command goes on with ZRQINIT,
    // since the receiver may have been started by hand.
    for (int round = 0; round < 4; ++round) {
        line.drain_output();
        put(rz, sizeof rz);
        // Looks through at most 80 bytes, enough to get past an echo or a short prompt, and gives
        // up the round after half a second of silence.
        for (int i = 0; i < 80; ++i) {
            int c = getbyte(kHalf);
            if (c < 0) break;
            if ((c & 0x7F) == '*') {
                x_.debugf("got our asterisk!");
                uint8_t b = static_cast<uint8_t>(c);
                // The star is part of the receiver's header, so raw_header must be able to read it
                // again.
                push_input(&b, 1);
                return;
            }
        }
    }
}

// Waits for the receiver's ZRINIT and takes over its abilities: CRC width, control-byte escaping
// and buffer size. Returns 0, or -1 with errcode set once the retries run out or the session
// breaks off.
int ZmEngine::zget_rxinit() {
    Ftx& f = x_.ftx;
    for (uint32_t n = 0; n < f.retrylimit; ++n) {
        int t = ReadHeader();
        switch (t) {
        case ZRINIT: {
            const uint8_t flags = rxhdr_[3];
            // CRC-32 needs both the receiver's offer and no CRC16 option on our side.
            use_crc32_ = (flags & CANFC32) && crc32_allowed_;
            peer_escctl_ = flags & ESCCTL;
            // A size of 0 means that the receiver has no limit; any other value makes the data
            // phase stop for a ZACK before that many bytes follow one ZDATA header.
            rxbuflen_ = rxhdr_[0] | rxhdr_[1] << 8;
            x_.debugf("Remote ZMODEM preferences: crc: %s  buffer size: %d", use_crc32_ ? "32" : "16",
                      static_cast<int>(rxbuflen_));
            auto yn = [&](int bit) { return (flags & bit) ? "y" : "n"; };
            x_.debugf("duplex: %s i/o overlap: %s break: %s RLE: %s lzw: %s", yn(1), yn(2), yn(4), yn(8), yn(16));
            return 0;
        }
        case ZRQINIT:
            if (rxhdr_[3] == ZCOMMAND) break;  // our own request echoed
            send_hex(ZNAK, 0);
            break;
        // The peer checks that it hears its own number again, which shows that a real ZMODEM
        // program is answering and not an echo.
        case ZCHALLENGE: send_hex(ZACK, rx_pos()); break;
        case ZCOMMAND: send_hex(ZRQINIT, 0); break;
        case ZM_ERROR: return -1;
        default: send_hex(ZNAK, 0); break;
        }
    }
    f.errcode = E_RETRIES;
    f.abort = 1;
    return -1;
}

int ZmEngine::zsend_file() {
    Ftx& f = x_.ftx;
    const int32_t* v = x_.values;
    // The name goes without its folder part: the receiver stores files where it chooses.
    char name[256];
    // Keeps what follows the last "/", "\" or ":", and falls back to the full name if nothing
    // follows it.
    const char* base = f.dstname;
    for (const char* p = f.dstname; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    std::snprintf(name, sizeof name, "%s", *base ? base : f.dstname);
    for (char* p = name; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // Management and conversion.
    uint8_t mgmt = ZMCLOB;
    // These options say what the receiver should do with an existing file. The first that applies
    // wins, and file protection comes before all the others.
    if (!v[ZO_DELETE] || x_.io.settings.noerase) mgmt = ZMPROT;
    else if (v[ZO_APPEND]) mgmt = ZMAPND;
    else if (v[ZO_HASH]) mgmt = ZMCRC;
    else if (v[ZO_NEWER]) mgmt = ZMNEW;
    else if (v[ZO_LONGERNEWER]) mgmt = ZMNEWL;
    const uint8_t conv = v[ZO_RECOVERY] ? ZCRESUM : v[ZO_TEXT] ? ZCNL : ZCBIN;
    int rc = x_.io.open ? x_.io.open(&file_, f.srcname, "rb", S_NOTFOUND, 0) : S_NOTFOUND;
    if (rc != 0) {
        x_.debugf("couldn't open %s: errno=%d", f.srcname, errno);
        file_ = nullptr;
        f.errcode = rc;
        return ZSKIP;
    }
    big_buffer();
    uint64_t size = 0;
    std::time_t mtime = 0;
    if (!x_.io.files->status(f.srcname, &size, &mtime)) mtime = 0;
    // Caught before anything is sent, so the receiver never hears of the file and the batch can go
    // on with the next one.
    if (size > kMaxPos) {
        // Positions are 32 bits wide: a larger file cannot be sent whole.
        x_.debugf("%s is too large for 32-bit positions", f.srcname);
        f.errcode = E_XFERMISC;
        return ZSKIP;
    }
    file_size_ = size;
    f.filsiz = static_cast<uint32_t>(size);
    crc_kept_ = false;
    uint8_t info[1024];
    // Writes the name, a NUL, the decimal size, the octal time and a closing NUL. snprintf counts
    // the embedded NUL, so il covers everything: "a.txt" with size 1234 and no time gives 5 + 1 +
    // 4 + 1 + 1 + 1 = 13 bytes.
    int il = std::snprintf(reinterpret_cast<char*>(info), sizeof info, "%.200s%c%lu %lo%c", name, 0,
                           static_cast<unsigned long>(size), static_cast<unsigned long>(v[ZO_STAMP] ? mtime : 0), 0);
    x_.debugf("header is %s", name);
    // Management goes into the third byte and conversion into the fourth, where ztry_file reads
    // them from rxhdr_[2] and rxhdr_[3].
    uint8_t zf[4] = {0, 0, static_cast<uint8_t>(mgmt | (v[ZO_EXISTING] ? ZMSKNOLOC : 0)), conv};
    // Written as attempt + 1 < limit so that a limit of 0 gives no rounds instead of wrapping
    // round. The inner loop reads further headers without sending ZFILE again.
    for (uint32_t attempt = 0; attempt + 1 < f.retrylimit; ++attempt) {
        send_bin_flags(ZFILE, zf);
        send_data(info, static_cast<std::size_t>(il), ZCRCW);
        for (bool again = true; again;) {
            again = false;
            int t = ReadHeader();
            switch (t) {
            case ZRINIT: {
                // The receiver missed our ZFILE: its next header is read after skipping to "*".
                int c;
                do c = getbyte(5 * kSecond);
                while (c > 0 && (c & 0x7F) != '*');
                if (c > 0) {
                    uint8_t b = static_cast<uint8_t>(c);
                    push_input(&b, 1);
                    // This ZRINIT may be a leftover from before our ZFILE arrived. If another
                    // header follows it is read first, since it may already answer the ZFILE; only
                    // silence leads to sending it again.
                    again = true;
                }
                break;
            }
            case ZSKIP:
                f.errcode = E_XFERCANCEL;
                // A ZSKIP carries no reason, so the code is derived from the condition we asked
                // for: under ZMNEW, for example, the receiver skips because its own file is not
                // older.
                switch (mgmt) {
                case ZMNEWL: f.errcode = E_SHORTEROLDER; break;
                case ZMCRC: case ZMDIFF: f.errcode = E_SAMEHASH; break;
                case ZMNEW: f.errcode = E_OLDER; break;
                case ZMPROT: f.errcode = S_EXISTS; break;
                default: break;
                }
                return ZSKIP;
            case ZCRC: {
                const uint32_t p = rx_pos();
                // The receiver repeats its request when our answer is lost or late. Keeping the
                // result for the same length saves reading a large file again each time.
                if (!crc_kept_ || crc_pos_ != p) {
                    uint32_t crc = 0xFFFFFFFFu;
                    std::fseek(file_, 0, SEEK_SET);
                    uint64_t left = p;
                    while (left > 0) {
                        // Reading here moves the file position, which does no harm because the
                        // data phase begins with a seek.
                        std::size_t n = std::fread(buf_, 1, static_cast<std::size_t>(std::min<uint64_t>(left, 1024)), file_);
                        if (n == 0) break;
                        crc = crc32_update(buf_, n, crc);
                        left -= n;
                    }
                    crc_kept_ = true;
                    crc_pos_ = p;
                    crc_value_ = ~crc;
                }
                send_bin(ZCRC, crc_value_);
                again = true;
                break;
            }
            case ZRPOS: return send_data_phase(rx_pos());
            case ZM_ERROR: return ZM_ERROR;
            default: break;
            }
        }
        f.retrycount += 1;
    }
    f.errcode = E_RETRIES;
    f.abort = 1;
    return ZM_ERROR;
}

// Moves the file to pos after a ZRPOS; 0, or -1 with the file failed.
int ZmEngine::reposition(uint32_t pos, bool asked) {
    Ftx& f = x_.ftx;
    // Refused before any state changes: a seek past the end would succeed, and the transfer would
    // then look finished without the data that was asked for.
    if (pos > file_size_) {
        // A receiver asking for data beyond the end cannot be served honestly.
        x_.debugf("ZRPOS %lu beyond the end of the file (%lu)", static_cast<unsigned long>(pos),
                  static_cast<unsigned long>(file_size_));
        f.errcode = E_XFERMISC;
        f.abort = 1;
        return -1;
    }
    if (asked) {
        f.retrycount += 1;
        // A receiver that asks for the same spot again and again gets nowhere.
        same_spot_ = pos == last_rpos_ ? same_spot_ + 1 : 0;
        last_rpos_ = pos;
        // The count restarts whenever the requested position changes, so slow progress through
        // many errors is allowed while a receiver stuck at one offset ends the transfer.
        if (same_spot_ >= f.retrylimit) {
            f.errcode = E_RETRIES;
            f.abort = 1;
            return -1;
        }
    }
    if (std::fseek(file_, static_cast<long>(pos), SEEK_SET) != 0) {
        f.errcode = code_from_errno(errno, S_NOTFOUND);
        f.abort = 1;
        return -1;
    }
    if (asked) {
        // Has to run before txpos_ is overwritten, since the distance between the old and the new
        // position is the loss being counted.
        shrink(txpos_, pos);
        // Whatever is still queued lies beyond the point the receiver wants and would be thrown
        // away there, so it is dropped to let the new data through sooner.
        x_.io.line->purge_output();
    }
    // Setting lastsync_ equal to txpos_ makes the next subpacket end with ZCRCW, unless it is the
    // last of the file. The receiver must confirm the new position before streaming starts again.
    txpos_ = lastack_ = lastsync_ = stretch_ = pos;
    f.filepos = pos;
    return 0;
}

// A header during the data phase: 1 go on at txpos (a new ZDATA), 0 the file is
// over (errcode tells), -1 stop.
int ZmEngine::handle_data_header(int t) {
    Ftx& f = x_.ftx;
    switch (t) {
    case ZACK:
        lastack_ = rx_pos();
        grow(txpos_);
        return 1;
    case ZRPOS: return reposition(rx_pos(), true) == 0 ? 1 : -1;
    case ZSKIP:
        x_.set_remote_error();
        f.errcode = E_XFERCANCEL;
        return 0;
    case ZRINIT:
        // Not an answer to a ZEOF: the file did not arrive whole.
        f.errcode = E_XFERCANCEL;
        return 0;
    case ZABORT:
        // The receiver gave up (its cancel sequence follows).
        remote_cancel();
        return -1;
    case ZM_BADFORM:
    case ZM_GARBAGE:
        // A header hit by noise: the receiver asks again.
    case ZM_TIMEOUT:
        // Counts what went out since the last acknowledgement as doubtful, which may shorten the
        // subpackets, and prompts the receiver with a ZNAK.
        shrink(txpos_, lastack_);
        send_bin(ZNAK, txpos_);
        // Tells the caller to read another header and come back with it; send_data_phase limits
        // how often that happens.
        return 2;
    default:
        if (!f.errcode) f.errcode = E_XFERMISC;
        f.abort = 1;
        return -1;
    }
}

// Sends the file from start and returns ZEOF when the receiver has taken it all, ZSKIP when it
// gave the file up, or ZM_ERROR. Each pass of the outer loop opens a ZDATA frame at txpos_,
// streams until something ends the frame, and then finishes the file, repositions or stops.
int ZmEngine::send_data_phase(uint32_t start) {
    Ftx& f = x_.ftx;
    XferLine& line = *x_.io.line;
    x_.xfer_show_start(0x2E);
    x_.xfer_file_start_time();
    f.startpos = static_cast<int32_t>(start);
    txpos_ = lastack_ = lastsync_ = stretch_ = start;
    last_rpos_ = start;
    same_spot_ = 0;
    // Called with asked false, because the first position is no error: it counts no retry and does
    // not shorten the subpackets.
    if (reposition(start, false) != 0) return ZM_ERROR;
    gathered_len_ = 0;
    f.retrycount = 0;
    const int throttle = x_.values[ZO_THROTTLE];
    for (;;) {
        // Data: one ZDATA header, then subpackets until one waits for an answer.
        send_bin(ZDATA, txpos_);
        uint32_t since_hdr = 0, since_q = 0;
        int count = 0;
        int lastend = 0;
        uint32_t window_waits = 0;
        // -100 means that no header is pending. The value is tested after the inner loops to tell
        // a frame that ended normally from one that the receiver interrupted.
        int pending = -100;  // a header that interrupted the data
        bool at_eof = false;
        for (;;) {
            f.pktsize = static_cast<uint32_t>(blklen_);
            std::size_t want = static_cast<std::size_t>(blklen_);
            // Keeps to the size announced in ZFILE, so bytes added to the file during the transfer
            // are not sent.
            if (uint64_t{txpos_} + want > file_size_) want = static_cast<std::size_t>(file_size_ - txpos_);
            std::size_t n = want ? std::fread(buf_, 1, want, file_) : 0;
            if (n < want && std::ferror(file_)) {
                f.errcode = code_from_errno(errno, S_NOTFOUND);
                f.abort = 1;
                return ZM_ERROR;
            }
            // A short read also counts as the end, for a file that has shrunk. txpos_ then stays
            // below file_size_, and the ZEOF stage does not take a ZRINIT as success.
            at_eof = uint64_t{txpos_} + n >= file_size_ || n < want;
            int end;
            // The end letter decides who waits. ZCRCW stops for an answer at a sync point, after
            // line noise or when the receiver's buffer is full; ZCRCQ asks for a ZACK while the
            // data go on; ZCRCG streams without one. With a 4096-byte window and 256-byte
            // subpackets, every fourth one is a ZCRCQ.
            if (at_eof) end = ZCRCE;
            else if (noise_ >= 4 || txpos_ == lastsync_ || (rxbuflen_ && since_hdr + n >= rxbuflen_)) end = ZCRCW;
            else if (txwindow_ && since_q + n >= txwspac_) end = ZCRCQ;
            else end = ZCRCG;
            if (end == ZCRCG) gather_data(buf_, n);
            else send_data(buf_, n, end);
            lastend = end;
            txpos_ += static_cast<uint32_t>(n);
            since_hdr += static_cast<uint32_t>(n);
            since_q = end == ZCRCQ ? 0 : since_q + static_cast<uint32_t>(n);
            f.filepos = txpos_;
            x_.xfer_tick();
            if (f.abort || (x_.io.console && x_.io.console->interrupt_pending())) {
                f.abort = 1;
                if (!f.errcode || f.skipfile) f.errcode = E_INTERRUPT;
                return ZM_ERROR;
            }
            if (x_.xfer_output_stuck()) return ZM_ERROR;
            if (at_eof) break;
            if (end == ZCRCW) {
                line.drain_output();
                noise_ = 0;
                // ZCRCW closes the frame, so the receiver's verdict is needed before more data. On
                // a ZACK the inner loop ends with nothing pending, and the outer loop opens a new
                // ZDATA frame.
                pending = header_or_timeouts();
                if (pending == ZM_TIMEOUT) {
                    f.errcode = E_RETRIES;
                    f.abort = 1;
                    return ZM_ERROR;
                }
                if (pending == ZACK) {
                    lastack_ = rx_pos();
                    grow(txpos_);
                    pending = -100;
                    break;  // a new ZDATA
                }
                break;
            }
            // Streaming to a receiver with no buffer limit brings no ZACK to grow on: every
            // 4 KB without a ZRPOS counts as an error-free stretch instead, so the default
            // 256-byte subpackets reach 1024 after 16 KB, not never.
            if (end == ZCRCG && txpos_ - stretch_ >= 4096) {
                grow(txpos_);
                stretch_ = txpos_;
            }
            // What is gathered here is not queued yet: the wait is for the line's queue.
            if (throttle > 0 && ++count % throttle == 0) line.wait_output_below(static_cast<std::size_t>(blklen_) + 64, kHalf);
            // The reverse channel.
            for (int c; (c = poll_byte()) != kWaitTimeout;) {
                if (c == kWaitInterrupt) {
                    f.abort = 1;
                    f.errcode = E_INTERRUPT;
                    return ZM_ERROR;
                }
                if (c == kWaitCarrier) {
                    f.abort = 1;
                    f.errcode = E_CARRIER;
                    cancel_owed_ = false;
                    return ZM_ERROR;
                }
                if (c < 0) break;
                if (c == XOFF || c == (XOFF | 0x80)) {
                    flush_gathered();
                    x_.debugf("recv'd XOFF");
                    // Holds the output until the receiver allows more or the time limit passes. A
                    // byte other than XON may begin a header, so it is pushed back for the next
                    // turn of this loop.
                    int d = getbyte(x_.io.settings.timeout);
                    x_.debugf("recv'd %x", d);
                    if (d > 0 && d != XON && d != (XON | 0x80)) {
                        uint8_t b = static_cast<uint8_t>(d);
                        push_input(&b, 1);
                    }
                    continue;
                }
                // A ZDLE may begin a cancel and a star a header, so the byte goes back and
                // ReadHeader judges the whole sequence.
                if (c == ZDLE || (c & 0x7F) == '*') {
                    flush_gathered();
                    uint8_t b = static_cast<uint8_t>(c);
                    push_input(&b, 1);
                    int t = ReadHeader();
                    if (t == ZACK) {
                        lastack_ = rx_pos();
                        continue;
                    }
                    // The receiver is still inside the ZDATA frame. An empty ZCRCE subpacket
                    // closes it properly before the header is acted on.
                    send_data(nullptr, 0, ZCRCE);
                    pending = t;
                    break;
                }
                // Stray bytes hint at a noisy line or a header with a damaged start; after four of
                // them the next subpacket ends with ZCRCW to force a clear answer.
                ++noise_;
            }
            if (pending != -100) break;
            // The window.
            while (txwindow_ && txpos_ - lastack_ >= txwindow_) {
                flush_gathered();
                x_.debugf("%ld window >= %u", static_cast<long>(txpos_ - lastack_), txwindow_);
                if (lastend != ZCRCQ) {
                    send_data(nullptr, 0, ZCRCQ);
                    lastend = ZCRCQ;
                }
                line.drain_output();
                int t = ReadHeader();
                if (t == ZACK) {
                    lastack_ = rx_pos();
                    window_waits = 0;
                    continue;
                }
                if (t == ZM_TIMEOUT) {
                    f.retrycount += 1;
                    if (++window_waits > f.retrylimit) {
                        f.errcode = E_RETRIES;
                        f.abort = 1;
                        return ZM_ERROR;
                    }
                    // Forgetting the last end letter makes the loop send another empty ZCRCQ, in
                    // case the earlier request or its answer was lost.
                    lastend = 0;  // ask again
                    continue;
                }
                send_data(nullptr, 0, ZCRCE);
                pending = t;
                break;
            }
            if (pending != -100) break;
        }
        flush_gathered();
        if (at_eof) {
            // End of file: ZEOF until the receiver says it has everything.
            line.drain_output();
            bool back = false;
            for (uint32_t n = 0; n < f.retrylimit && !back; ++n) {
                send_hex(ZEOF, txpos_);
                int t = ReadHeader();
                switch (t) {
                case ZRINIT:
                    // A ZRINIT here means that the receiver has closed the file, but it counts as
                    // success only if the whole announced size was sent.
                    if (txpos_ != file_size_) break;
                    grow(txpos_);
                    f.tend = x_.io.console ? x_.io.console->now() : 0;
                    f.filepos = txpos_;
                    x_.xfer_tick();
                    f.errcode = 0;
                    return ZEOF;
                case ZACK: grow(txpos_); break;
                case ZSKIP:
                    f.errcode = E_XFERCANCEL;
                    return ZSKIP;
                case ZRPOS:
                    if (reposition(rx_pos(), true) != 0) return ZM_ERROR;
                    back = true;
                    break;
                case ZM_ERROR: return ZM_ERROR;
                case ZM_TIMEOUT: f.retrycount += 1; break;
                default: break;
                }
            }
            // A ZRPOS in answer to ZEOF means that data are missing; reposition has already moved
            // back, and the outer loop sends again from there.
            if (back) continue;
            f.errcode = E_RETRIES;
            f.abort = 1;
            return ZM_ERROR;
        }
        if (pending == -100) continue;
        // A header ended the stream.
        for (uint32_t tries = 0;;) {
            int r = handle_data_header(pending);
            if (r == 1) break;
            if (r == 0) return ZSKIP;
            if (r == -1) return ZM_ERROR;
            // A time-out or a garbled header: wait for the receiver again.
            f.retrycount += 1;
            if (++tries > f.retrylimit) {
                f.errcode = E_RETRIES;
                f.abort = 1;
                return ZM_ERROR;
            }
            pending = ReadHeader();
        }
    }
}

// A header after a ZCRCW: time-outs are counted against the retry limit.
int ZmEngine::header_or_timeouts() {
    Ftx& f = x_.ftx;
    for (uint32_t n = 0; n < f.retrylimit; ++n) {
        int t = ReadHeader();
        if (t != ZM_TIMEOUT) return t;
        f.retrycount += 1;
    }
    return ZM_TIMEOUT;
}

// Closes the session: ZFIN out, ZFIN back, then "OO" as the last word. Returns 0 when the receiver
// answered, and -1 otherwise, which leaves cancel_owed_ to its caller.
int ZmEngine::zsay_bibi() {
    Ftx& f = x_.ftx;
    XferLine& line = *x_.io.line;
    for (uint32_t n = 0; n < f.retrylimit; ++n) {
        send_hex(ZFIN, 0);
        line.drain_output();
        // At most a second for the answer.
        const long saved = x_.io.settings.timeout;
        // ReadHeader takes its limit from the settings, so the value is lowered around this one
        // call and put back at once, before any of the returns.
        x_.io.settings.timeout = kSecond;
        int t = ReadHeader();
        x_.io.settings.timeout = saved;
        if (t == ZFIN) {
            static const uint8_t oo[] = {'O', 'O'};
            put(oo, 2);
            line.drain_output();
            session_alive_ = false;
            return 0;
        }
        if (t == ZM_ERROR) return -1;
    }
    return -1;
}

int ZmEngine::send_command(const char* args, uint32_t flags) {
    Ftx& f = x_.ftx;
    flags_ = flags;
    x_.io.line->take_line();
    // The default has to be in place before the options are parsed: a pause check after every
    // fourth subpacket.
    x_.values[ZO_THROTTLE] = 4;
    int rc = x_.xfer_begin(args, 0xCA, kZmOptions, nullptr, 0);
    if (rc != 0) return rc;
    const int32_t* v = x_.values;
    crc32_allowed_ = !v[ZO_CRC16];
    use_crc32_ = false;
    // Assumed until the receiver's ZRINIT states its real buffer size.
    rxbuflen_ = 16384;
    lost_ = 0;
    session_alive_ = false;
    const long baud = x_.io.settings.baud ? x_.io.settings.baud : 115200;
    // About one to two seconds' worth of traffic at the line's rate plus a fixed allowance. At
    // 9600 baud that is 9600 + 9600 + 201400 = 220600 bytes.
    garbage_limit_ = baud + std::min(baud, 19200L) + 201400;
    setup_lengths(v[ZO_WINDOW]);
    // From here on something may be running at the far end, so every way out has to cancel it
    // unless the session closes normally, the peer cancels or the carrier drops.
    cancel_owed_ = true;
    discard_input();
    autostart();
    send_hex(ZRQINIT, 0);
    bool ok = zget_rxinit() == 0;
    auto bit = [](int32_t value, uint32_t b) { return value ? b : 0u; };
    const uint32_t walk = bit(v[ZO_BEFORE], WK_BEFORE) | bit(v[ZO_AFTER], WK_AFTER) |
                          bit(v[ZO_UDATE], WK_UDATE) | bit(v[ZO_CDATE], WK_CDATE) |
                          bit(v[ZO_BDATE], 0x40u) | bit(v[ZO_PATH], 0x02u) | bit(v[ZO_QUERY], WK_QUERY);
    int result = 0;
    int files = 0;
    while (ok && !f.abort && x_.xfer_next_send(walk)) {
        if (x_.io.console && x_.io.console->interrupt_pending()) {
            f.abort = 1;
            f.errcode = E_INTERRUPT;
            result = E_INTERRUPT;
            break;
        }
        ++files;
        setup_lengths(v[ZO_WINDOW]);
        // The return value is not needed: errcode in the transfer record holds the outcome, and
        // abort ends the loop.
        zsend_file();
        if (file_) std::fclose(file_);
        file_ = nullptr;
        x_.xfer_file_end();
        result = f.errcode;
    }
    if (files == 0 && ok) result = f.errcode;
    if (!ok) result = f.errcode;
    if (ok && !f.abort && session_alive_) {
        if (zsay_bibi() == 0) cancel_owed_ = false;
    } else if (f.abort && !f.errcode) {
        f.errcode = E_XFERMISC;
    }
    if (f.abort) result = f.errcode;
    if (cancel_owed_) {
        x_.debugf("Sending cancel sequence to remote.");
        x_.xfer_cancel();
    } else {
        // After a proper end, bytes read past the last header belong to the far end's next program
        // and go back to the line. After a cancel they are left where they are.
        give_back_unread();
    }
    x_.io.line->drain_output();
    x_.xfer_totals();
    return result;
}

// ---------------------------------------------------------------- receiver

int ZmEngine::AckZFIN() {
    XferLine& line = *x_.io.line;
    // The sender's "OO" ends it; a repeated ZFIN (ours was lost) is answered again.
    // Anything else means the far end has moved on (a shell prompt after an automatic
    // start): no more ZFINs go its way.
    const long limit = std::min(x_.io.settings.timeout, 2 * kSecond);
    // Answers the sender's ZFIN, up to four times if nothing comes back. The result is ZCOMPL in
    // every case, since all files are already complete; a lost carrier is the one event that sets
    // an error code.
    for (int i = 0; i < 4; ++i) {
        send_hex(ZFIN, 0);
        line.drain_output();
        for (bool again = true; again;) {
            again = false;
            int c = getbyte(limit);
            if (c == kWaitCarrier) {
                x_.ftx.errcode = E_CARRIER;
                return ZCOMPL;
            }
            if (c == kWaitTimeout) break;
            if (c < 0) return ZCOMPL;
            // Skips the remains of the ZFIN header's line end and flow-control bytes, which
            // getbyte does not filter.
            if ((c & 0x7F) == 0x0D || (c & 0x7F) == 0x0A || is_flow(c)) {
                again = true;
            } else if (c == 'O') {
                // The second "O"; anything else is already the far end's next output.
                const int d = getbyte(1200);
                if (d >= 0 && d != 'O') unget(d);
                x_.debugf("AckZFIN complete");
                return ZCOMPL;
            } else if ((c & 0x7F) == '*') {
                unget(c);
                // A repeated ZFIN leaves the inner loop and is answered by the next turn of the
                // outer one.
                if (raw_header() != ZFIN) return ZCOMPL;
            } else {
                // The far end's own output (a sender that never sends "OO", then the
                // shell's prompt): it is handed back with the rest.
                unget(c);
                return ZCOMPL;
            }
        }
    }
    return ZCOMPL;
}

int ZmEngine::ztry_file() {
    Ftx& f = x_.ftx;
    // Announces readiness, or the outcome of the previous file, and waits for the next ZFILE.
    // Returns ZFILE with the information subpacket in buf_, ZCOMPL at the end of the session, or
    // ZM_ERROR with abort set.
    for (uint32_t round = 0; round + 1 < f.retrylimit; ++round) {
        if (next_header_ == ZRINIT) {
            uint8_t hdr[4] = {static_cast<uint8_t>(advertised_), static_cast<uint8_t>(advertised_ >> 8),
                              static_cast<uint8_t>(advertised_ >> 16),
                              static_cast<uint8_t>(CANFDX | CANOVIO | CANBRK | (crc32_allowed_ ? CANFC32 : 0) |
                                                   (escctl_ ? ESCCTL : 0))};
            send_hex_flags(ZRINIT, hdr);
        } else if (next_header_ >= 0) {
            send_hex(next_header_, next_header_ == ZSKIP ? 0 : rxpos_);
        }
        // Later rounds repeat the invitation, whatever the first one sent. After a complete file
        // the same ZRINIT tells the sender that its ZEOF was accepted.
        next_header_ = ZRINIT;
        for (bool again = true; again;) {
            again = false;
            int t = ReadHeader();
            switch (t) {
            case ZSINIT: {
                int len = 0;
                int end = read_subpacket(buf_, &len, rxform_ == 'C');
                if (end == ZCRCW) {
                    // Clearing the array first leaves a zero after a shorter string, which is
                    // where send_attention stops.
                    std::memset(attn_, 0, sizeof attn_);
                    std::memcpy(attn_, buf_, static_cast<std::size_t>(std::min(len, 32)));
                    escctl_ = escctl_ || (rxhdr_[3] & ESCCTL);
                    send_hex(ZACK, 1);
                    again = true;
                } else {
                    f.crcerrs += 1;
                    send_hex(ZNAK, 0);
                    again = true;
                }
                break;
            }
            case ZFILE: {
                conversion_ = rxhdr_[3];
                management_ = rxhdr_[2];
                int len = 0;
                int end = read_subpacket(buf_, &len, rxform_ == 'C');
                if (end == ZCRCW) {
                    // The length can be 1024, so buf_ must have room for one more byte.
                    buf_[len] = 0;
                    info_len_ = len;
                    return ZFILE;
                }
                f.crcerrs += 1;
                send_hex(ZNAK, 0);
                again = true;
                break;
            }
            case ZFIN: return AckZFIN();
            case ZCOMPL: again = true; break;
            // Reports the largest value the field can carry as free space, so the sender does not
            // hold files back on that account.
            case ZFREECNT: send_hex(ZACK, 0xFFFFFFFFu); again = true; break;
            case ZCOMMAND:
                // Commands from the remote are never run.
                x_.set_remote_error();
                f.errcode = E_XFERMISC;
                f.abort = 1;
                send_hex(ZABORT, 0);
                return ZM_ERROR;
            case ZM_TIMEOUT:
            case ZM_GARBAGE: f.retrycount += 1; break;
            case ZM_ERROR:
                if (!f.errcode) f.errcode = E_XFERMISC;
                f.abort = 1;
                return ZM_ERROR;
            default: break;
            }
        }
    }
    f.errcode = E_RETRIES;
    f.abort = 1;
    return ZM_ERROR;
}

void ZmEngine::file_error(int fallback) {
    Ftx& f = x_.ftx;
    f.errcode = code_from_errno(errno, fallback);
}

// Opens the receiving file: "new" in place (nothing of that name exists), "temp"
// beside the existing file (renamed over it at the end), "append" to it, or
// "rename" under a new name. 0 or a code.
// Before the file's first read or write. The C library takes a size only with a buffer.
void ZmEngine::big_buffer() {
    // The stream uses this memory until it is closed, so file_buf_ must not be freed or resized to
    // another size while file_ is open.
    file_buf_.resize(kFileBuffer);
    std::setvbuf(file_, file_buf_.data(), _IOFBF, file_buf_.size());
}

int ZmEngine::open_local(const char* kind) {
    const int rc = open_local_file(kind);
    if (rc == 0 && file_) big_buffer();
    return rc;
}

int ZmEngine::open_local_file(const char* kind) {
    Ftx& f = x_.ftx;
    // On entry file_ must be null, since the loop for the temporary tries names only while it is.
    // tmp_ stays empty unless a temporary is made, and finish_file and drop_file use that to tell
    // the two cases apart.
    final_ = f.dstname;
    tmp_.clear();
    if (!std::strcmp(kind, "append")) {
        file_ = std::fopen(final_.c_str(), "ab");
        if (!file_) return code_from_errno(errno, S_NOTFOUND);
        return 0;
    }
    if (!std::strcmp(kind, "new")) {
        // Exclusive creation fails if the name has appeared since it was checked, so another
        // program's file is not overwritten.
        file_ = std::fopen(final_.c_str(), "wbx");
        if (!file_) return code_from_errno(errno, S_EXISTS);
        return 0;
    }
    // The folder part, kept for the new or temporary name.
    std::string dir, base = final_;
    if (auto slash = final_.find_last_of('/'); slash != std::string::npos) {
        dir = final_.substr(0, slash + 1);
        base = final_.substr(slash + 1);
    }
    if (!std::strcmp(kind, "temp")) {
        uint64_t size = 0;
        std::time_t mtime = 0;
        if (x_.io.files->status(final_.c_str(), &size, &mtime) && !x_.io.files->is_regular(final_.c_str())) {
            // A device (/dev/null, a terminal) is written into; only regular files are
            // replaced through a temporary.
            file_ = std::fopen(final_.c_str(), "wb");
            if (!file_) return code_from_errno(errno, S_PROTECTION);
            return 0;
        }
        for (int i = 0; i < 100 && !file_; ++i) {
            // The temporary lies in the target's own folder, which keeps the final rename within
            // one file system. "in/a.txt" gets "in/.zm0.a.txt", then ".zm1." and so on while those
            // names exist.
            tmp_ = dir + ".zm" + std::to_string(i) + "." + base;
            file_ = std::fopen(tmp_.c_str(), "wbx");
            // Any other failure, such as a folder without write permission, would repeat for all
            // hundred names.
            if (!file_ && errno != EEXIST) break;
        }
        if (!file_) {
            int rc = code_from_errno(errno, S_EXISTS);
            tmp_.clear();
            return rc;
        }
        return 0;
    }
    // A new name: the stem shortened to six, a two-digit counter, the extension.
    std::string stem = base, ext;
    if (auto dot = base.find_last_of('.'); dot != std::string::npos) {
        stem = base.substr(0, dot);
        ext = base.substr(dot);
    }
    if (stem.size() > 6) stem.resize(6);
    // "longname.txt" becomes "longna01.txt", then "longna02.txt" up to 99. The first name that can
    // be created exclusively is taken and put into dstname, so that messages and the final steps
    // use it.
    for (int i = 1; i < 100; ++i) {
        char num[4];
        std::snprintf(num, sizeof num, "%02d", i);
        std::string name = dir + stem + num + ext;
        file_ = std::fopen(name.c_str(), "wbx");
        if (file_) {
            final_ = name;
            std::snprintf(f.dstname, sizeof f.dstname, "%s", name.c_str());
            x_.msgf(2, " file already exists: renaming to %s ", name.c_str());
            return 0;
        }
        if (errno != EEXIST) return code_from_errno(errno, S_EXISTS);
    }
    return S_EXISTS;
}

// Asks the sender for the CRC of its first local_size bytes and compares it with the local file.
// Returns -1 only when the session has failed; any other doubt, such as an unreadable file or no
// answer, returns 0 with *equal false. It reads through buf_ and overwrites what was there.
int ZmEngine::crc_compare(uint64_t local_size, bool* equal) {
    Ftx& f = x_.ftx;
    *equal = false;
    std::FILE* in = std::fopen(f.dstname, "rb");
    if (!in) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t left = local_size;
    while (left > 0) {
        std::size_t n = std::fread(buf_, 1, static_cast<std::size_t>(std::min<uint64_t>(left, 1024)), in);
        if (n == 0) break;
        crc = crc32_update(buf_, n, crc);
        left -= n;
    }
    std::fclose(in);
    crc = ~crc;
    send_bin(ZCRC, static_cast<uint32_t>(local_size));
    for (uint32_t n = 0; n < f.retrylimit; ++n) {
        int t = ReadHeader();
        if (t == ZM_ERROR) {
            f.abort = 1;
            return -1;
        }
        if (t == ZM_TIMEOUT || t == ZM_BADFORM) {
            // The request may have been swallowed while the sender skipped to a header.
            send_bin(ZCRC, static_cast<uint32_t>(local_size));
            continue;
        }
        // The sender has started again and is offering the file anew. Its information subpacket is
        // read here so that it is not taken for garbage.
        if (t == ZFILE) {
            // Its subpacket follows; the file is received anew.
            int len = 0;
            read_subpacket(buf_, &len, rxform_ == 'C');
            return 0;
        }
        if (t == ZCRC) {
            x_.debugf(" ZCRC recv'd:%lx local:%lx", static_cast<unsigned long>(rx_pos()),
                      static_cast<unsigned long>(crc));
            *equal = rx_pos() == crc;
            return 0;
        }
    }
    // Unanswered: the local file cannot be trusted as a prefix; the file comes anew.
    return 0;
}

// Decides about the incoming file against a local one of its name and opens the
// file to write; 0 accepted, else the code of a skip (or abort set).
int ZmEngine::zfile_policy(uint64_t size, uint32_t mtime) {
    Ftx& f = x_.ftx;
    uint64_t lsize = 0;
    std::time_t ltime = 0;
    const bool exists = x_.io.files->status(f.dstname, &lsize, &ltime);
    const bool autostarted = flags_ & ZM_AUTOSTART;
    // A choice made on the receiving side overrides the sender's; otherwise the low five bits of
    // the sender's management byte count, without its flag bits.
    uint8_t mgmt = local_mgmt_ ? local_mgmt_ : static_cast<uint8_t>(management_ & 0x1F);
    rxpos_ = 0;
    resumed_ = false;
    apply_time_ = true;
    if (!exists) {
        if (management_ & ZMSKNOLOC) return S_NOTFOUND;
        return open_local("new");
    }
    if (x_.io.settings.rename || mgmt == ZMCHNG) return open_local("rename");
    // A transfer started by the remote never replaces or extends a local file,
    // but an interrupted one may go on once its prefix is confirmed.
    if (autostarted && !(conversion_ == ZCRESUM)) return S_EXISTS;
    // Recovery is left out when a folder part was dropped or the name shortened (cvtresult bit 4),
    // because the local file of that name may then be a different one.
    if (conversion_ == ZCRESUM && mgmt != ZMPROT && !(f.cvtresult & 4)) {
        x_.msgf(2, " ZMODEM Crash recovery ");
        if (lsize == 0) return open_local(autostarted ? "append" : "temp");
        // A local file longer than the incoming one cannot be its beginning. A size of 0 may just
        // mean that the sender gave none, so the CRC decides there too.
        if ((size >= lsize || size == 0) && lsize <= kMaxPos) {
            bool equal = false;
            if (crc_compare(lsize, &equal) != 0) return f.errcode ? f.errcode : E_XFERMISC;
            if (equal) {
                // Setting the position to the local length makes the first ZRPOS ask for the rest
                // alone: with 5000 bytes present, sending starts at 5000 and the file is opened
                // for appending.
                rxpos_ = static_cast<uint32_t>(lsize);
                resumed_ = true;
                x_.msgf(2, " resuming at %lu", static_cast<unsigned long>(lsize));
                return open_local("append");
            }
        }
        if (autostarted) return S_EXISTS;
        return open_local("temp");
    }
    switch (mgmt) {
    case ZMNEWL:
        // Equal times count as new enough here, while ZMNEW below wants a strictly later time. A
        // longer incoming file is taken whatever its date.
        if (mtime >= ltime || lsize < size) return open_local("temp");
        return E_SHORTEROLDER;
    case ZMCRC:
        // Files of different sizes cannot be equal, so the CRC exchange is needed only when the
        // sizes match.
        if (size == lsize) {
            bool equal = false;
            if (crc_compare(lsize, &equal) != 0) return f.errcode ? f.errcode : E_XFERMISC;
            if (equal) return E_SAMEHASH;
        }
        return open_local("temp");
    case ZMAPND:
        // The result mixes old and new contents, so the sender's time would not describe it and is
        // not applied.
        apply_time_ = false;
        return open_local("append");
    case ZMNEW:
        if (mtime > ltime) return open_local("temp");
        return E_OLDER;
    case ZMDIFF:
        if (size != lsize || mtime != ltime) return open_local("temp");
        return E_SHORTEROLDER;
    case ZMPROT: return S_EXISTS;
    default: return open_local("temp");
    }
}

int ZmEngine::accept_file() {
    Ftx& f = x_.ftx;
    const int len = info_len_;
    x_.per_file_reset();
    const int32_t* v = x_.values;
    // The conversion: a local RECOVERY replaces the sender's.
    if (v[ZO_RECOVERY]) conversion_ = ZCRESUM;
    text_ = conversion_ == ZCNL;
    // The fields are copied out of buf_ before the policy check, whose CRC comparison reads file
    // data into the same buffer.
    ZFileInfo info = parse_zfile_info(buf_, static_cast<std::size_t>(len));
    x_.build_received_dstname(info.name);
    f.filsiz = info.size > kMaxPos ? kMaxPos : static_cast<uint32_t>(info.size);
    f.sizeunknown = info.has_size ? 0 : 1;
    f.moddate = static_cast<int32_t>(info.mtime);
    f.filemode = static_cast<int32_t>(info.mode);
    rx_mode_ = info.mode;
    // The mode is applied only if its type bits say "regular file": 0100644 qualifies, while a
    // mode that is missing and reads as 0 leaves the local permissions alone.
    has_mode_ = (info.mode & 0170000) == 0100000;
    x_.debugf("File info: %s %lu %lo %o", f.srcname, static_cast<unsigned long>(info.size),
              static_cast<unsigned long>(info.mtime), info.mode);
    x_.msgf(2, "Receiving %s as %s", f.srcname, f.dstname);
    int rc = zfile_policy(info.size, info.mtime);
    // Checked before rc, since the CRC exchange inside the policy can end the whole session and
    // not just this file.
    if (f.abort) return f.errcode ? f.errcode : E_XFERMISC;
    if (rc == 0 && v[ZO_QUERY] && x_.io.console) {
        int a = x_.io.console->ask_yes_no();
        if (a != 'Y') {
            drop_file();
            if (a == -1) {
                f.abort = 1;
                return E_INTERRUPT;
            }
            return E_XFERCANCEL;
        }
    }
    if (rc != 0) return rc;
    f.startpos = static_cast<int32_t>(rxpos_);
    f.filepos = rxpos_;
    if (x_.io.screen && x_.shown()) x_.io.screen->newline();
    x_.xfer_show_start(0x0Eu | (f.sizeunknown ? 0u : uint32_t{SS_BARALLOWED}));
    x_.xfer_file_start_time();
    return 0;
}

// Closes and removes what was written of a file that did not arrive.
void ZmEngine::drop_file() {
    // Removes only a temporary. With tmp_ empty, a file opened under its own name or for appending
    // is closed and stays as far as it was written. Calling it with nothing open does nothing, so
    // error paths may repeat it.
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!tmp_.empty()) std::remove(tmp_.c_str());
    tmp_.clear();
}

int ZmEngine::write_data(uint32_t pos, const uint8_t* data, int length) {
    Ftx& f = x_.ftx;
    // Only what lies past rxpos is new: a subpacket straddling it is written once.
    uint64_t end = uint64_t{pos} + static_cast<uint64_t>(length);
    // Covers pure duplicates and also empty subpackets. The latter matter because a write of
    // length 0 would reset the writer's held CR in the middle of a file.
    if (end <= rxpos_) return 0;
    if (end > kMaxPos) {
        x_.debugf("file position would pass 4 GiB");
        f.errcode = E_XFERMISC;
        return -1;
    }
    // Needs pos <= rxpos_, which holds because ReceiveSingleFile turns away data that start later.
    // With rxpos_ 1000, pos 800 and 512 bytes, 200 are skipped and 312 written, and rxpos_ becomes
    // 1312.
    const uint32_t skip = rxpos_ - pos;
    const std::size_t n = static_cast<std::size_t>(length) - skip;
    if (x_.writer.write(data + skip, n, file_, text_) != n) {
        file_error(S_FULL);
        return -1;
    }
    rxpos_ = static_cast<uint32_t>(end);
    f.filepos = rxpos_;
    return 0;
}

int ZmEngine::finish_file() {
    Ftx& f = x_.ftx;
    // A CR at the very end may still be held back and has to be written before the close.
    bool ok = x_.writer.finish(file_);
    // The close comes first in the expression so that it happens even after a failed write. Its
    // own result counts too, as buffered data may reach the disk only now.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
        x_.msgf(3, "file close ERROR");
        file_error(S_FULL);
        if (!tmp_.empty()) std::remove(tmp_.c_str());
        tmp_.clear();
        return -1;
    }
    if (!tmp_.empty()) {
        // Only now, with all data written and the file closed, does the temporary take the place
        // of the existing file; until this point the old one is untouched.
        if (std::rename(tmp_.c_str(), final_.c_str()) != 0) {
            file_error(S_EXISTS);
            std::remove(tmp_.c_str());
            tmp_.clear();
            return -1;
        }
        tmp_.clear();
    }
    // Done after the close, because a later write would set the time again.
    if (x_.values[ZO_STAMP] && apply_time_ && f.moddate > 0)
        x_.io.files->set_mtime(final_.c_str(), static_cast<std::time_t>(static_cast<uint32_t>(f.moddate)));
    if (has_mode_) x_.io.files->set_mode(final_.c_str(), rx_mode_);
    return 0;
}

// Receives the data of one accepted file, starting at rxpos_. Returns ZEOF once the file is closed
// under its final name, ZSKIP when the sender drops it, or ZM_ERROR; on a write or close failure
// next_header_ is ZFERR so that receive_command tells the sender.
int ZmEngine::ReceiveSingleFile() {
    Ftx& f = x_.ftx;
    XferLine& line = *x_.io.line;
    // A zero-length write clears a CR that a previous, broken-off file may have left held.
    x_.writer.write(nullptr, 0, nullptr, false);
    uint32_t budget = f.retrylimit;
    // Asks for the data again from rxpos_, or gives up when the budget is spent. The attention
    // string goes first, because the sender may be streaming and must be made to listen before the
    // ZRPOS arrives.
    auto retry = [&](bool attention) {
        f.retrycount += 1;
        if (budget == 0) {
            f.errcode = E_RETRIES;
            return false;
        }
        if (attention) send_attention();
        budget -= 1;
        send_hex(ZRPOS, rxpos_);
        return true;
    };
    send_hex(ZRPOS, rxpos_);
    for (;;) {
        int t = ReadHeader();
        switch (t) {
        case ZDATA: {
            uint32_t pos = rx_pos();
            if (pos > rxpos_) {
                // Data were lost on the way.
                if (last_attn_ >= 0 && line.clock() - last_attn_ < 20 * kSecond) {
                    send_hex(ZRPOS, rxpos_);
                    break;
                }
                f.crcerrs += 1;
                if (!retry(true)) return ZM_ERROR;
                break;
            }
            if (pos < rxpos_) x_.debugf("Ignoring duplicate block :%lu", static_cast<unsigned long>(pos));
            const bool c32 = rxform_ == 'C';
            for (bool more = true; more;) {
                x_.xfer_tick();
                if (f.abort || (x_.io.console && x_.io.console->interrupt_pending())) {
                    x_.debugf("ReceiveSingleFile: user abort");
                    f.errcode = E_INTERRUPT;
                    f.abort = 1;
                    return ZM_ERROR;
                }
                int len = 0;
                int end = read_subpacket(buf_, &len, c32);
                if (end == ZM_CANCELLED) {
                    remote_cancel();
                    return ZM_ERROR;
                }
                if (end == kWaitInterrupt) {
                    f.errcode = E_INTERRUPT;
                    f.abort = 1;
                    return ZM_ERROR;
                }
                if (end == kWaitCarrier) {
                    f.errcode = E_CARRIER;
                    f.abort = 1;
                    cancel_owed_ = false;
                    return ZM_ERROR;
                }
                if (end < 0) {
                    if (end == kWaitTimeout) f.crcerrs += 1;
                    if (!retry(true)) return ZM_ERROR;
                    // Back to looking for headers; the rest of the damaged frame is passed over
                    // there as garbage until the ZDATA that answers our ZRPOS.
                    break;
                }
                // A good subpacket restores the full budget, so the limit counts failures in a row
                // and not over the whole file.
                budget = f.retrylimit;
                f.pktsize = static_cast<uint32_t>(len);
                if (write_data(pos, buf_, len) != 0) {
                    next_header_ = ZFERR;
                    return ZM_ERROR;
                }
                pos += static_cast<uint32_t>(len);
                switch (end) {
                case ZCRCE: more = false; break;
                case ZCRCG: break;
                // Reports the position after the data are handed to the writer, so an acknowledged
                // byte is not one that still has to be processed.
                case ZCRCQ: send_hex(ZACK, rxpos_); break;
                case ZCRCW: {
                    send_hex(ZACK, rxpos_);
                    static const uint8_t xon = XON;
                    put(&xon, 1);
                    more = false;
                    break;
                }
                }
            }
            break;
        }
        case ZEOF:
            // A ZEOF for another position means that data went missing before it. It is left
            // unanswered, and the time-out or the next header brings the ZRPOS.
            if (rx_pos() != rxpos_) break;
            if (finish_file() != 0) {
                next_header_ = ZFERR;
                return ZM_ERROR;
            }
            f.tend = x_.io.console ? x_.io.console->now() : 0;
            x_.xfer_tick();
            return ZEOF;
        case ZSKIP:
            drop_file();
            f.errcode = E_XFERCANCEL;
            x_.debugf("ReceiveSingleFile: Sender SKIPPED file");
            return ZSKIP;
        case ZM_GARBAGE:
            send_attention();
            f.crcerrs += 1;
            [[fallthrough]];
        case ZNAK:
        case ZM_BADFORM:
        case ZM_TIMEOUT:
            if (!retry(false)) {
                x_.debugf("ReceiveSingleFile: ReadHeader returned %d", t);
                return ZM_ERROR;
            }
            break;
        case ZFILE: {
            int len = 0;
            read_subpacket(buf_, &len, rxform_ == 'C');
            // The sender repeats its ZFILE when our first ZRPOS was lost, so the subpacket is read
            // off and the position sent again.
            send_hex(ZRPOS, rxpos_);
            break;
        }
        case ZCRC: break;  // a late answer to a repeated CRC request
        default:
            if (!f.errcode) f.errcode = E_XFERMISC;
            return ZM_ERROR;
        }
    }
}

int ZmEngine::receive_command(const char* args, uint32_t flags) {
    Ftx& f = x_.ftx;
    flags_ = flags;
    x_.io.line->take_line();
    // In an automatic start the waiting input already holds the sender's first header, so it must
    // not be thrown away.
    if (!(flags & ZM_AUTOSTART)) discard_input();
    next_header_ = (flags & ZM_AUTOSTART) ? -1 : ZRINIT;
    rxbuflen_ = 16384;
    crc32_allowed_ = true;
    std::memset(attn_, 0, sizeof attn_);
    last_attn_ = -1;
    x_.values[ZO_THROTTLE] = 4;
    int rc = x_.xfer_begin(args, 0xCA, kZmOptions, nullptr, 1);
    if (rc != 0) return rc;
    x_.use_spec_as_destination();
    const int32_t* v = x_.values;
    const long baud = x_.io.settings.baud ? x_.io.settings.baud : 115200;
    garbage_limit_ = baud + std::min(baud, 19200L) + 201400;
    crc32_allowed_ = !v[ZO_CRC16];
    escctl_ = v[ZO_ENCODE] != 0;
    txwindow_ = x_.io.settings.zwindow;
    advertised_ = txwindow_;
    // Zero leaves the choice about existing files to the sender. A local option sets it and then
    // wins in zfile_policy.
    local_mgmt_ = 0;
    if (!v[ZO_DELETE] || x_.io.settings.noerase) local_mgmt_ = ZMPROT;
    else if (v[ZO_APPEND]) local_mgmt_ = ZMAPND;
    else if (v[ZO_HASH]) local_mgmt_ = ZMCRC;
    else if (v[ZO_NEWER]) local_mgmt_ = ZMNEW;
    else if (v[ZO_LONGERNEWER]) local_mgmt_ = ZMNEWL;
    if (!local_mgmt_ && v[ZO_WINDOW] > 0) advertised_ = static_cast<uint32_t>(v[ZO_WINDOW]);
    cancel_owed_ = false;
    session_alive_ = false;
    int result = 0;
    while (!f.abort) {
        int t = ztry_file();
        if (t == ZCOMPL || t == ZM_ERROR) break;
        if (t != ZFILE) break;
        // From the ZFILE on the sender is in the middle of a file, so a failure has to be followed
        // by a cancel. The flag is dropped again once the file is finished or skipped.
        cancel_owed_ = true;
        int ac = accept_file();
        if (f.abort) {
            drop_file();
            result = f.errcode = ac;
            x_.xfer_file_end();
            break;
        }
        if (ac != 0) {
            f.errcode = ac;
            // The next ztry_file sends ZSKIP in place of ZRINIT, which makes the sender go on to
            // its next file.
            next_header_ = ZSKIP;
            x_.xfer_file_end();
            result = ac;
            cancel_owed_ = false;
            continue;
        }
        int r = ReceiveSingleFile();
        if (r != ZEOF) drop_file();
        x_.xfer_file_end();
        result = f.errcode;
        if (r == ZEOF || r == ZSKIP) {
            cancel_owed_ = false;
            if (r == ZSKIP) next_header_ = ZRINIT;
            continue;
        }
        f.abort = 1;
        if (next_header_ == ZFERR) {
            // The sender stops at once rather than after its retries.
            send_hex(ZFERR, rxpos_);
            cancel_owed_ = true;
        }
    }
    // Covers the ways out of the loop that left a file open; otherwise it finds nothing to do.
    drop_file();
    if (f.abort && f.errcode) result = f.errcode;
    // A cancel needs a failure in mid-file and a line that still works. The remote's own cancel
    // has already cleared cancel_owed_.
    if (f.abort && cancel_owed_ && f.errcode != E_CARRIER) {
        if (f.errcode == E_INTERRUPT) send_hex(ZABORT, 0);
        x_.debugf("Sending cancel sequence to remote.");
        x_.xfer_cancel();
        x_.io.line->drain_output();
        // The sender may go on for a while before it notices the cancel, so what still arrives is
        // cleared away instead of landing on the user's screen.
        x_.xfer_purge(16384);
    } else {
        give_back_unread();
    }
    x_.io.line->drain_output();
    x_.xfer_totals();
    return result;
}

}  // namespace ost
