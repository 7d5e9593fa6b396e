// Kermit packets: block checks, prefix encoding and decoding, packet building, the
// packet reader and the send-init fields.
#include <algorithm>
#include <cstring>

#include "xfer/kermit.h"

namespace ost {

// Handles both directions of a Kermit packet: data is encoded and framed on the way out, then
// collected byte by byte, checked and decoded on the way in. kermit_build copies its data as
// given, so prefixes must already be in place, and KermitReader leaves them in its buffer for
// kermit_decode to undo. Both sides run kermit_check over the bytes from LEN onward, without the
// start byte. kermit_parse_params reads the send-init fields that carry the prefix characters,
// lengths and check type.
uint16_t crc16_kermit(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return crc;
}

std::size_t kermit_check(int type, const uint8_t* data, std::size_t length, uint8_t* out) {
    if (type == 3) {
        uint16_t crc = crc16_kermit(data, length);
        // The CRC is split into 4, 6 and 6 bits: 0x1189, the CRC of the single byte 0x01, gives 1,
        // 6 and 9, sent as "!", "&" and ")".
        out[0] = ktochar((crc >> 12) & 0x0F);
        out[1] = ktochar((crc >> 6) & 0x3F);
        out[2] = ktochar(crc & 0x3F);
        return 3;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += data[i];
    if (type == 2) {
        sum &= 0xFFF;
        out[0] = ktochar((sum >> 6) & 0x3F);
        out[1] = ktochar(sum & 0x3F);
        return 2;
    }
    // Bits 6 and 7 of the sum are folded into the low six: 0xC5 (197) plus 3 is 200, whose low six
    // bits are 8.
    out[0] = ktochar((sum + ((sum & 0xC0) >> 6)) & 0x3F);
    return 1;
}

namespace {

bool needs_control_prefix(const KermitCodec& c, uint8_t b) {
    uint8_t a = b & 0x7F;
    if (!c.minimal) return a < 32 || a == 127;
    // Only what a line or a packet reader may act on.
    return a == 0 || a == (c.start & 0x7F) || a == 0x0D || a == (c.eol & 0x7F) || a == 0x11 ||
           a == 0x13;
}

// One byte with its prefixes; returns the length (at most 3).
std::size_t encode_byte(const KermitCodec& c, uint8_t b, uint8_t* out) {
    std::size_t n = 0;
    // The eighth-bit prefix must come before the control prefix, the order kermit_decode expects:
    // with "&" and "#" as prefixes and full prefixing, 0x81 becomes "&#A".
    if (c.qbin && (b & 0x80)) {
        out[n++] = c.qbin;
        b &= 0x7F;
    }
    uint8_t a = b & 0x7F;
    if (needs_control_prefix(c, b)) {
        out[n++] = c.qctl;
        // A control byte goes as a printable one; in the minimal form the
        // printable twins of its prefixed bytes are not controls.
        b = (a < 32 || a == 127) ? kctl(b) : b;
    } else if (a == c.qctl || (c.rept && a == c.rept) || (c.qbin && a == c.qbin)) {
        out[n++] = c.qctl;
    }
    out[n++] = b;
    return n;
}

}  // namespace

// Returns how many source bytes were taken, so the caller can go on from there. A byte is never
// split from its prefixes: encoding stops before a group that does not fit, and returns 0 if that
// is the first.
std::size_t kermit_encode(const KermitCodec& c, const uint8_t* src, std::size_t n, uint8_t* out,
                          std::size_t room, std::size_t* outlen) {
    std::size_t i = 0, o = 0;
    while (i < n) {
        uint8_t unit[8];
        std::size_t ul = encode_byte(c, src[i], unit);
        std::size_t run = 1;
        if (c.rept) {
            while (i + run < n && run < 94 && src[i + run] == src[i]) ++run;
        }
        std::size_t take = 1;
        std::size_t len = ul;
        uint8_t group[12];
        // A repeat group costs two extra bytes and is used only when shorter: "aaa" stays as it is
        // (3 against 3), "aaaa" takes 3 bytes instead of 4. Runs end at 94 because the count
        // travels as one printable character.
        if (run >= 2 && 2 + ul < run * ul) {
            group[0] = c.rept;
            group[1] = ktochar(static_cast<int>(run));
            std::memcpy(group + 2, unit, ul);
            len = ul + 2;
            take = run;
        } else {
            std::memcpy(group, unit, ul);
        }
        if (o + len > room) break;
        std::memcpy(out + o, group, len);
        o += len;
        i += take;
    }
    *outlen = o;
    return i;
}

// Returns the decoded length, or -1 for a prefix cut off by the end of the data, a bad repeat
// count or output beyond cap; out may then hold part of the data.
long kermit_decode(const KermitCodec& c, const uint8_t* in, std::size_t n, uint8_t* out, std::size_t cap) {
    std::size_t i = 0, o = 0;
    while (i < n) {
        uint8_t b = in[i++];
        int count = 1;
        if (c.rept && b == c.rept) {
            if (i + 1 >= n) return -1;
            count = kunchar(in[i++]);
            if (count < 0 || count > 94) return -1;
            b = in[i++];
        }
        uint8_t high = 0;
        if (c.qbin && b == c.qbin) {
            if (i >= n) return -1;
            high = 0x80;
            b = in[i++];
        }
        if (b == c.qctl) {
            if (i >= n) return -1;
            b = in[i++];
            uint8_t a = b & 0x7F;
            // Only this range is flipped: "M" becomes 0x0D and "?" becomes 0x7F, while a quoted
            // "#" stays a "#".
            if ((a >= 0x3F && a <= 0x5F)) b = kctl(b);
        }
        if (c.qbin) b = static_cast<uint8_t>((b & 0x7F) | high);
        if (o + static_cast<std::size_t>(count) > cap) return -1;
        std::memset(out + o, b, static_cast<std::size_t>(count));
        o += static_cast<std::size_t>(count);
    }
    return static_cast<long>(o);
}

// Returns the packet's length; no end-of-line byte is added. Data beyond kKermitMaxData is cut
// off, and out needs up to 7 bytes more than data and check.
std::size_t kermit_build(uint8_t start, char type, int seq, const uint8_t* data, std::size_t n, int check,
                         uint8_t* out) {
    if (n > kKermitMaxData) n = kKermitMaxData;
    std::size_t chk = check == 3 ? 3 : check == 2 ? 2 : 1;
    std::size_t o = 0;
    out[o++] = start;
    if (n + 2 + chk <= 94) {
        out[o++] = ktochar(static_cast<int>(n + 2 + chk));
        out[o++] = ktochar(seq & 63);
        out[o++] = static_cast<uint8_t>(type);
    } else {
        // In the long form LEN is sent as 0 and the length of data and check follows in base 95:
        // 500 bytes with a three-character check make 503, sent as 5 and 28.
        std::size_t lenx = n + chk;
        out[o++] = ktochar(0);
        out[o++] = ktochar(seq & 63);
        out[o++] = static_cast<uint8_t>(type);
        out[o++] = ktochar(static_cast<int>(lenx / 95));
        out[o++] = ktochar(static_cast<int>(lenx % 95));
        kermit_check(1, out + 1, 5, out + o);
        ++o;
    }
    if (n) std::memcpy(out + o, data, n);
    o += n;
    o += kermit_check(static_cast<int>(chk), out + 1, o - 1, out + o);
    return o;
}

// A start byte begins a new packet even in the middle of another, which is why the encoder
// prefixes it even in the minimal form.
KermitReader::Result KermitReader::feed(uint8_t c) {
    if (seven) c &= 0x7F;
    if (c == start) {
        state_ = 1;
        have_ = 0;
        return More;
    }
    switch (state_) {
    case 0:
        return More;
    case 1:
        // Some senders count one more than the largest length asked for (LEN 95).
        if (c < 32 || c > 127) {
            state_ = 0;
            return More;
        }
        buf_[0] = c;
        have_ = 1;
        long_ = c == 32;
        if (long_) {
            need_ = 6;  // LEN SEQ TYPE LENX1 LENX2 HCHECK
            state_ = 2;
        } else {
            // need_ counts the bytes in buf_ with LEN itself, so a LEN of 13 means 14 bytes.
            need_ = 1 + kunchar(c);
            // SEQ, TYPE and at least a one-character check.
            if (need_ < 4) {
                state_ = 0;
                return Bad;
            }
            state_ = 3;
        }
        return More;
    case 2: {
        buf_[have_++] = c;
        if (have_ < need_) return More;
        uint8_t h;
        kermit_check(1, buf_, 5, &h);
        int lenx = 95 * kunchar(buf_[3]) + kunchar(buf_[4]);
        // The header has its own check so that a damaged length is caught here and does not leave
        // the reader waiting for bytes that never come.
        if (h != buf_[5] || buf_[3] < 32 || buf_[4] < 32 || lenx < 1 || lenx > maxlen + 3) {
            state_ = 0;
            return Bad;
        }
        need_ = 6 + lenx;
        state_ = 3;
        return More;
    }
    case 3:
        buf_[have_++] = c;
        if (have_ < need_) return More;
        state_ = 0;
        return finish();
    }
    state_ = 0;
    return More;
}

KermitReader::Result KermitReader::finish() {
    int sq = kunchar(buf_[1]);
    type = static_cast<char>(buf_[2]);
    if (sq < 0 || sq > 63 || type < 'A' || type > 'Z') return Bad;
    seq = sq;
    // These packets use the one-character check whatever type has been agreed on.
    used_check = (type == 'S' || type == 'I' || type == 'R') ? 1 : check;
    int head = long_ ? 6 : 3;
    int body = have_ - head;
    if (body < used_check && fallback1) used_check = 1;
    if (body < used_check) return Bad;
    Result r = verify(head, body);
    // With fallback1 a packet that fails the longer check is tried once more with the short one;
    // verify then works out length again.
    if (r == Bad && fallback1 && used_check != 1) {
        used_check = 1;
        r = verify(head, body);
    }
    return r;
}

KermitReader::Result KermitReader::verify(int head, int body) {
    length = body - used_check;
    data_at_ = head;
    uint8_t calc[3];
    kermit_check(used_check, buf_, static_cast<std::size_t>(head + length), calc);
    const uint8_t* got = buf_ + head + length;
    got_check = calc_check = 0;
    for (int i = 0; i < used_check; ++i) {
        got_check = (got_check << 6) | static_cast<unsigned>(kunchar(got[i]) & 0x3F);
        calc_check = (calc_check << 6) | static_cast<unsigned>(kunchar(calc[i]) & 0x3F);
    }
    return std::memcmp(calc, got, static_cast<std::size_t>(used_check)) == 0 ? Packet : Bad;
}

KermitParams kermit_parse_params(const uint8_t* d, std::size_t n) {
    KermitParams p;
    auto valid_prefix = [](uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); };
    if (n > 0) {
        int v = kunchar(d[0]);
        p.maxl = (v < 10 || v > 94) ? 80 : v;
    }
    if (n > 1) {
        int v = kunchar(d[1]);
        p.time = v <= 0 ? 5 : v;
    }
    if (n > 2) p.npad = std::max(0, std::min(kunchar(d[2]), 94));
    if (n > 3) p.padc = kctl(d[3]);
    if (n > 4) {
        int v = kunchar(d[4]);
        p.eol = static_cast<uint8_t>(v > 0 && v < 32 ? v : (v == 0 ? 0 : 0x0D));
    }
    if (n > 5 && valid_prefix(d[5])) p.qctl = d[5];
    if (n > 6) p.qbin = d[6];
    if (n > 7) p.chkt = (d[7] >= '1' && d[7] <= '3') ? d[7] - '0' : 1;
    if (n > 8) p.rept = d[8];
    std::size_t i = 9;
    if (n > i) {
        p.capas = kunchar(d[i]);
        // Further capability bytes follow while bit 0 is set.
        while (i < n && (kunchar(d[i]) & 1)) ++i;
        // i stood on the last capability byte. With a single one at index 9, the window is at 10
        // and the long length at 11 and 12.
        ++i;
        if (n > i) p.window = std::max(0, kunchar(d[i]));
        if (n > i + 2 && (p.capas & 0x02)) {
            int lx = 95 * kunchar(d[i + 1]) + kunchar(d[i + 2]);
            p.maxlx = lx >= 10 ? lx : 0;
        }
    }
    if (!(p.capas & 0x02)) p.maxlx = 0;
    return p;
}

}  // namespace ost
