/*
 * Turns file data into escaped, checked packets and turns received bytes back into data.
 * frame_packet writes through a Writer that updates the check while it escapes, and Quoter can
 * then recode those bytes for a link that cannot carry them all. In the other direction the stages
 * are Quoter::decode, Receiver::feed, check_frame and expand_runs, in that order. Receiver notes
 * where run markers stood, because data and markers look alike once the escapes are undone, and
 * expand_runs relies on those notes. Both kinds of check cover the unescaped bytes.
 */
#include "qdt/qdt_packet.h"

#include <array>
#include <cstring>

namespace ost::qdt {

// Any value outside the table gives "?", including the -1 that FrameInfo starts with. The names
// must stay in the order of PacketType.
const char* type_name(int type) {
    static const char* const names[] = {"BID",  "NLB", "BIDACK", "DEFX",   "DFXACK", "DAT",   "FILDON",
                                        "FILACK", "NAK", "ACK",    "DABORT", "SKPFIL", "FINFO", "FREPLY"};
    return type >= 0 && type <= kLastType ? names[type] : "?";
}

namespace {

// Each entry is the CRC of one byte, found by eight shifts to the right. The low bit is handled
// first, so the polynomial 0x8005 appears bit-reversed as 0xA001. Index 1 ends as 0xC0C1.
std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : static_cast<uint16_t>(r >> 1);
        t[i] = r;
    }
    return t;
}
const std::array<uint16_t, 256> kCrcTable = make_crc_table();

// Builds a packet forwards, doubling 0x7B in escaped fields and keeping the
// check over the unescaped bytes.
struct Writer {
    uint8_t* out;
    std::size_t n = 0;
    std::size_t raw = 0;
    bool crc;
    uint16_t check = 0;
    // Adds one byte to the check as the receiver will see it, after doubled escapes are merged
    // into one.
    void unescaped(uint8_t c) {
        check = crc ? static_cast<uint16_t>((check >> 8) ^ kCrcTable[(check ^ c) & 0xFF])
                    : static_cast<uint16_t>(check + c);
        ++raw;
    }
    // A field byte: doubled on the line when it is the escape.
    void field(uint8_t c) {
        out[n++] = c;
        if (c == kEsc) out[n++] = c;
        unescaped(c);
    }
    // A framing pair or run marker: 0x7B then the byte, each sent once.
    void pair(uint8_t c) {
        out[n++] = kEsc;
        out[n++] = c;
        unescaped(kEsc);
        unescaped(c);
    }
    void plain(uint8_t c) {
        out[n++] = c;
        unescaped(c);
    }
};

}  // namespace

uint16_t crc16_arc(const uint8_t* data, std::size_t length, uint16_t crc) {
    for (std::size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t byte_sum(const uint8_t* data, std::size_t length, uint16_t sum) {
    for (std::size_t i = 0; i < length; ++i) sum = static_cast<uint16_t>(sum + data[i]);
    return sum;
}

// Works in two passes: the first measures the body because the length field stands ahead of the
// data, the second writes it. Both must pick the same runs, or the header would disagree with what
// is sent and check_frame would reject the packet.
std::size_t frame_packet(uint8_t* out, int type, uint8_t seq, const uint8_t* data, std::size_t length,
                         bool crc, bool compress, std::size_t* rawcnt_out) {
    compress = compress && type == DAT;  // only file data is compressed
    // The unescaped length must be known before the header is written: count it first.
    std::size_t body = length;
    if (compress) {
        body = 0;
        std::size_t i = 0;
        while (i < length) {
            std::size_t run = 1;
            // A run stops at 255 repeats and leaves the last five bytes of the data as literals.
            // For ten equal bytes the limit is 10 - 5 - 0 = 5, so one run counts 4 and the other
            // five bytes count 1 each: body 9, rawcnt 22.
            if (length - i > 5) {
                const std::size_t limit = std::min<std::size_t>(255, length - 5 - i);
                while (run < limit && data[i + run] == data[i]) ++run;
            }
            // An encoded run takes four unescaped bytes (0x7B, 0x04, count, value), so five
            // repeats are the fewest that save anything.
            if (run >= 5) {
                body += 4;
                i += run;
            } else {
                body += 1;
                i += 1;
            }
        }
    }
    const std::size_t rawcnt = body + kOverhead;
    Writer w{out, 0, 0, crc};
    w.out[w.n++] = kEsc;
    w.unescaped(kEsc);
    w.plain(0x01);
    w.field(static_cast<uint8_t>(type));
    w.field(static_cast<uint8_t>(rawcnt & 0xFF));
    w.field(static_cast<uint8_t>((rawcnt >> 8) & 0xFF));
    w.field(seq);
    w.plain(0x02);
    std::size_t i = 0;
    while (i < length) {
        std::size_t run = 1;
        if (compress && length - i > 5) {
            const std::size_t limit = std::min<std::size_t>(255, length - 5 - i);
            while (run < limit && data[i + run] == data[i]) ++run;
        }
        if (compress && run >= 5) {
            w.pair(0x04);
            // The count follows the marker undoubled, so 123, which is 0x7B, would be read as an
            // escape. It goes out as 1, which is free because no run is shorter than five;
            // expand_runs turns it back.
            w.plain(run == 123 ? 1 : static_cast<uint8_t>(run));
            w.field(data[i]);
            i += run;
        } else {
            w.field(data[i]);
            ++i;
        }
    }
    w.pair(0x03);
    // Copied before the check bytes are written, because field() adds those bytes to w.check as
    // well.
    const uint16_t check = w.check;
    w.field(static_cast<uint8_t>(check & 0xFF));
    w.field(static_cast<uint8_t>(check >> 8));
    w.out[w.n++] = kEsc;
    w.out[w.n++] = crc ? 0x18 : 0x17;
    if (rawcnt_out) *rawcnt_out = rawcnt;
    return w.n;
}

// An 0x7B that finds a single place left is still taken. With size 16 the room is 3, and 'A', 'B',
// 0x7B gives 3 although the escaped form needs 4.
std::size_t data_that_fits(const uint8_t* data, std::size_t available, std::size_t size) {
    if (size <= kOverhead) return 0;
    const std::size_t room = size - kOverhead;
    std::size_t used = 0, i = 0;
    for (; i < available; ++i) {
        const std::size_t cost = data[i] == kEsc ? 2 : 1;
        if (used + cost <= room) {
            used += cost;
        } else {
            if (cost == 2 && used + 1 == room) ++i;
            break;
        }
    }
    return i;
}

void Quoter::put(uint8_t c, std::vector<uint8_t>& out) {
    out.push_back(c);
    after_cr_ = c == '\r';
}

void Quoter::encode(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out) {
    for (std::size_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        if (mode_ == Quote::None) {
            out.push_back(c);
        } else if (mode_ == Quote::Xnet) {
            // A carriage return inside a packet is quoted too: a 0x40 after a bare
            // one would have to go out as '#' NUL, and NUL is what such links eat.
            const bool special = c == 0 || c == '#' || c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93 ||
                                 c == '\r' || (after_cr_ && (c == 0x40 || c == 0xC0));
            // Flipping 0x40 turns 0x11 into '#' 'Q' and '#' itself into '#' 'c'; decode flips the
            // same bit back.
            if (special) {
                put('#', out);
                put(static_cast<uint8_t>(c ^ 0x40), out);
            } else {
                put(c, out);
            }
        } else {
            // The high bit travels as a '#' and blank ahead of the low seven bits, so one byte can
            // grow to four: 0x91 goes out as '#', ' ', '#', 'Q'. No quoted low byte turns into a
            // blank, which keeps the prefix unambiguous.
            if (c & 0x80) {
                put('#', out);
                put(' ', out);
            }
            const uint8_t low = c & 0x7F;
            const bool special = low == 0 || low == '#' || low == 0x7F || low == 0x11 || low == 0x12 ||
                                 low == 0x13 || low == 0x14 || low == 0x18 || low == '\r' || low == '\n';
            if (special) {
                put('#', out);
                put(static_cast<uint8_t>((low + 64) & 0x7F), out);
            } else {
                put(low, out);
            }
        }
    }
}

void Quoter::end_packet(std::vector<uint8_t>& out) {
    if (mode_ != Quote::None) put('\r', out);
}

// Keeps its place between calls, so a quoted sequence may be split between reads. In Strip mode,
// for '#', ' ', '#', 'Q', the blank sets pending_ to 0x80, the second '#' leaves it alone, and 'Q'
// gives 0x11 | 0x80 = 0x91.
int Quoter::decode(uint8_t b) {
    switch (mode_) {
    case Quote::None:
        return b;
    case Quote::Xnet:
        if (state_ == 1) {
            state_ = 0;
            return b ^ 0x40;
        }
        if (b == '#') {
            state_ = 1;
            return -1;
        }
        return b;
    case Quote::Strip:
        b &= 0x7F;
        if (state_ == 1) {
            state_ = 0;
            if (b == ' ') {
                pending_ = 0x80;
                return -1;
            }
            const int v = ((b - 64) & 0x7F) | pending_;
            pending_ = 0;
            return v;
        }
        if (b == '#') {
            state_ = 1;
            return -1;
        }
        {
            const int v = b | pending_;
            pending_ = 0;
            return v;
        }
    }
    return b;
}

void Receiver::init(std::size_t capacity) {
    buf_.assign(capacity, 0);
    markers_.clear();
    // A run takes at least four stored bytes, so this is room enough for a well-formed packet.
    // feed() uses the reserved room as its limit, and clear() keeps it.
    markers_.reserve(capacity / 4 + 1);
    restart();
}

// Slot 0 holds the opening 0x7B in advance, since feed() begins storing with the 0x01 after it.
// That is why the length starts at 1.
void Receiver::restart() {
    len_ = 1;
    if (!buf_.empty()) buf_[0] = kEsc;
    markers_.clear();
    state_ = Hunt;
}

void Receiver::store(uint8_t c) {
    if (len_ >= buf_.size()) {
        // Longer than any packet we accept: drop it and hunt for the next one.
        restart();
        return;
    }
    buf_[len_++] = c;
}

// Returns true at the byte that ends a packet; packet(), stored() and markers() then describe it
// until the next one starts. After a store that may overflow, state_ is compared again, because
// store() goes back to Hunt when it drops the packet.
bool Receiver::feed(uint8_t c) {
    switch (state_) {
    case Hunt:
        if (c == kEsc) state_ = HuntEsc;
        return false;
    case HuntEsc:
        if (c == 0x01) {
            len_ = 1;
            markers_.clear();
            store(c);
            state_ = In;
        } else if (c != kEsc) {
            state_ = Hunt;
        }
        return false;
    case In:
        store(c);
        if (c == kEsc && state_ == In) state_ = InEsc;
        return false;
    case InEsc:
        if (c == kEsc) {
            state_ = In;  // a doubled escape: the first one is the data byte
        } else if (c == 0x17 || c == 0x18) {
            store(c);
            if (state_ != InEsc) return false;
            state_ = Hunt;
            return true;
        } else if (c >= 0x04 && c <= 0x0B) {
            store(c);
            if (state_ != InEsc) return false;
            if (markers_.size() >= markers_.capacity()) {
                restart();
                return false;
            }
            // Position of the marker byte, one past its 0x7B. Data holding 0x7B 0x04 is stored as
            // the same two bytes, so this record is what tells them apart.
            markers_.push_back(static_cast<uint16_t>(len_ - 1));
            state_ = In;
        } else if (c == 0x0C) {
            state_ = Esc2;
        } else if (c == 0x01) {
            // A new packet starts inside this one: the rest of this one was lost.
            // Start over with the new one rather than swallow it too.
            len_ = 1;
            markers_.clear();
            store(c);
            state_ = In;
        } else {
            store(c);
            if (state_ == InEsc) state_ = In;
        }
        return false;
    case Esc2:
        // 0x7B 0x0C x stands for the single byte x ^ 0x40.
        if (len_ > 1) --len_;
        store(static_cast<uint8_t>(c ^ 0x40));
        if (state_ == Esc2) state_ = In;
        return false;
    }
    ++faults_;
    return false;
}

// A frame of the wrong shape returns with counted set; one that is well formed but fails its check
// returns with both counted and good false.
FrameInfo check_frame(const uint8_t* p, std::size_t stored, std::size_t limit) {
    FrameInfo f;
    if (stored < 5) {
        f.counted = true;
        return f;
    }
    f.rawcnt = static_cast<std::size_t>(p[3]) | (static_cast<std::size_t>(p[4]) << 8);
    f.type = p[2];
    f.seq = stored > 5 ? p[5] : -1;
    // The order of the tests matters: once rawcnt is at least 13 and equals stored, the offsets
    // read after that lie inside the packet.
    if (f.rawcnt < kOverhead || f.rawcnt > limit || f.rawcnt != stored || p[6] != 0x02 ||
        p[f.rawcnt - 6] != kEsc || p[f.rawcnt - 5] != 0x03 || p[f.rawcnt - 2] != kEsc) {
        f.counted = true;
        return f;
    }
    f.data_len = f.rawcnt - kOverhead;
    const uint8_t kind = p[f.rawcnt - 1];
    f.crc = kind == 0x18;
    const uint16_t want = static_cast<uint16_t>(p[f.rawcnt - 4] | (p[f.rawcnt - 3] << 8));
    const uint16_t got = f.crc ? crc16_arc(p, f.rawcnt - 4) : byte_sum(p, f.rawcnt - 4);
    f.good = want == got;
    return f;
}

long expand_runs(const uint8_t* packet, std::size_t data_len, const std::vector<uint16_t>& markers,
                 uint8_t* out, std::size_t out_max) {
    const std::size_t start = 7, end = 7 + data_len;
    std::size_t i = start, o = 0, m = 0;
    // Markers outside the data (the trailer's) are not runs.
    while (m < markers.size() && markers[m] < start) ++m;
    while (i < end) {
        if (m < markers.size() && markers[m] == i + 1 && packet[i] == kEsc) {
            // The marker code carries the length of the repeated unit: 0x04 repeats one byte, 0x0B
            // eight. So 0x7B 0x04 0x05 0x41 expands to five bytes of 0x41.
            const std::size_t k = static_cast<std::size_t>(packet[i + 1]) - 3;
            if (i + 3 + k > end) return -1;
            std::size_t count = packet[i + 2];
            if (count == 1) count = 123;
            else if (count == 0) count = 256;
            // Compared with the room left, so o stays within out_max and the subtraction cannot
            // wrap.
            if (count * k > out_max - o) return -1;
            for (std::size_t r = 0; r < count; ++r) {
                std::memcpy(out + o, packet + i + 3, k);
                o += k;
            }
            i += 3 + k;
            ++m;
            continue;
        }
        if (m < markers.size() && markers[m] <= i) return -1;  // a run cut by another
        if (o >= out_max) return -1;
        out[o++] = packet[i++];
    }
    if (m < markers.size() && markers[m] < end) return -1;
    return static_cast<long>(o);
}

}  // namespace ost::qdt
