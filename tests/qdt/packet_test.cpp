// Packets on the wire: exact bytes out, and every frame decoded back whole and
// fed split at every offset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qdt/qdt_packet.h"

using namespace ost::qdt;
using Bytes = std::vector<uint8_t>;

namespace {

// The parentheses matter: Bytes(n, c) is n copies of c, where braces would make a two-byte vector
// holding n and c.
Bytes repeat(uint8_t c, std::size_t n) { return Bytes(n, c); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The escaped frame around an already encoded body (runs written as 7B m count
// pattern with the pattern's 7B doubled; plain 0x7B doubled).
struct Golden {
    const char* name;
    int type;
    uint8_t seq;
    Bytes data;
    // With crc set the frame closes with a CRC-16 and code 0x18, otherwise with a byte sum and
    // code 0x17. The compress flag is only a request: the FINFO entry sets it and still expects
    // plain data.
    bool crc, compress;
    Bytes expected;
};

// Taking ints lets hex values, decimal counts and character literals mix in one list without
// narrowing errors. Each value is cut to its low 8 bits.
Bytes F(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Builds the expected escaped frame from its unescaped body: the check is
// taken over the unescaped bytes and every escaped field is doubled.
Bytes expect_frame(int type, uint8_t seq, const Bytes& unescaped_body, const Bytes& escaped_body, bool crc) {
    // The count covers the whole frame before doubling: 7 bytes up to and including 0x02, the
    // body, 2 for 7B 03, 2 for the check and 2 for the closing pair. An empty body therefore gives
    // 13, the 0x0D seen in the "nlb" frame.
    const std::size_t rawcnt = unescaped_body.size() + 13;
    Bytes raw = {0x7B, 0x01, static_cast<uint8_t>(type), static_cast<uint8_t>(rawcnt & 0xFF),
                 static_cast<uint8_t>(rawcnt >> 8), seq, 0x02};
    raw = cat(raw, unescaped_body);
    raw.push_back(0x7B);
    raw.push_back(0x03);
    // The check runs from the opening 7B through 7B 03, so it can only be taken once the body and
    // that pair are in raw. For "nlb" the bytes add up to 266 = 0x010A, sent low byte first as 0A
    // 01.
    const uint16_t check = crc ? crc16_arc(raw.data(), raw.size()) : byte_sum(raw.data(), raw.size());
    Bytes out = {0x7B, 0x01};
    // Used for values that may happen to equal 0x7B: type, count, sequence and check. The marker
    // pairs 7B 01, 7B 03 and 7B 17 or 18 are pushed directly, because a doubled 7B would read as
    // data and not as a marker.
    auto field = [&](uint8_t c) {
        out.push_back(c);
        if (c == 0x7B) out.push_back(c);
    };
    field(static_cast<uint8_t>(type));
    field(static_cast<uint8_t>(rawcnt & 0xFF));
    field(static_cast<uint8_t>(rawcnt >> 8));
    field(seq);
    out.push_back(0x02);
    out = cat(out, escaped_body);
    out.push_back(0x7B);
    out.push_back(0x03);
    field(static_cast<uint8_t>(check & 0xFF));
    field(static_cast<uint8_t>(check >> 8));
    out.push_back(0x7B);
    out.push_back(crc ? 0x18 : 0x17);
    return out;
}

std::vector<Golden> goldens() {
    std::vector<Golden> g;
    // The release packet, byte for byte.
    g.push_back({"nlb", NLB, 0, {}, false, false, F({0x7B, 0x01, 0x01, 0x0D, 0x00, 0x00, 0x02, 0x7B, 0x03, 0x0A, 0x01, 0x7B, 0x17})});
    g.push_back({"ack", ACK, 5, {}, false, false, F({0x7B, 0x01, 0x09, 0x0D, 0x00, 0x05, 0x02, 0x7B, 0x03, 0x17, 0x01, 0x7B, 0x17})});
    // Sequence 0x7B and a data byte 0x7B, both doubled.
    g.push_back({"esc", DAT, 0x7B, F({0x7B}), false, false,
                 F({0x7B, 0x01, 0x05, 0x0E, 0x00, 0x7B, 0x7B, 0x02, 0x7B, 0x7B, 0x7B, 0x03, 0x05, 0x02, 0x7B, 0x17})});
    // The data looks like the start of a run (7B 04). Doubling its 7B is what keeps the receiver
    // from expanding it.
    g.push_back({"7b04", DAT, 1, F({0x7B, 0x04, 0x41}), true, true,
                 expect_frame(DAT, 1, F({0x7B, 0x04, 0x41}), F({0x7B, 0x7B, 0x04, 0x41}), true)});
    // A 123-byte run: count byte 1.
    {
        Bytes d = cat(repeat('A', 123), F({'v', 'w', 'x', 'y', 'z'}));
        // 123 is 0x7B, the escape byte itself, so the count cannot go out as its own value and 1
        // takes its place. The five different bytes after the run keep it clear of the
        // uncompressed tail.
        Bytes body = F({0x7B, 0x04, 0x01, 'A', 'v', 'w', 'x', 'y', 'z'});
        g.push_back({"run123", DAT, 2, d, true, true, expect_frame(DAT, 2, body, body, true)});
    }
    // A run of 0x7B: the pattern byte is doubled.
    {
        Bytes d = cat(repeat(0x7B, 10), F({1, 2, 3, 4, 5}));
        g.push_back({"run7b", DAT, 3, d, true, true,
                     expect_frame(DAT, 3, F({0x7B, 0x04, 10, 0x7B, 1, 2, 3, 4, 5}),
                                  F({0x7B, 0x04, 10, 0x7B, 0x7B, 1, 2, 3, 4, 5}), true)});
    }
    // Four equal bytes stay plain; five become a run; the last five never do.
    {
        Bytes d = cat(repeat('B', 4), F({'1', '2', '3', '4', '5'}));
        g.push_back({"run4", DAT, 4, d, true, true, expect_frame(DAT, 4, d, d, true)});
        Bytes e = cat(repeat('C', 5), F({'1', '2', '3', '4', '5'}));
        Bytes body = F({0x7B, 0x04, 5, 'C', '1', '2', '3', '4', '5'});
        g.push_back({"run5", DAT, 5, e, true, true, expect_frame(DAT, 5, body, body, true)});
        // The same five equal bytes that make a run in "run5" are here also the last five of the
        // packet, so they go out plain.
        Bytes t = repeat('D', 5);
        g.push_back({"tail5", DAT, 6, t, true, true, expect_frame(DAT, 6, t, t, true)});
    }
    // Compression applies to DAT only.
    {
        Bytes d = repeat('E', 40);
        g.push_back({"finfo-plain", FINFO, 7, d, false, true, expect_frame(FINFO, 7, d, d, false)});
    }
    return g;
}

struct Decoded {
    int type = -1, seq = -1;
    Bytes data;
    bool good = false;
};

// Feeds bytes through the receive machine; returns the packets it completed.
std::vector<Decoded> decode_all(const std::vector<Bytes>& pieces, Quote q = Quote::None) {
    // The receiver and the quoter are created once and keep their state from piece to piece, so a
    // frame cut between two pieces goes on where it stopped.
    Receiver rx;
    rx.init(4096);
    Quoter quoter(q);
    std::vector<Decoded> out;
    for (const Bytes& piece : pieces)
        for (uint8_t b : piece) {
            const int v = quoter.decode(b);
            // A negative value means that the byte only changed the quoter's state, such as a
            // quote prefix, and there is nothing to pass on yet.
            if (v < 0) continue;
            // feed returns true on the byte that completes a packet. The packet then has to be
            // checked and expanded before restart prepares the receiver for the next one.
            if (!rx.feed(static_cast<uint8_t>(v))) continue;
            const FrameInfo f = check_frame(rx.packet(), rx.stored(), 4096);
            Decoded d;
            d.good = f.good;
            d.type = f.type;
            d.seq = f.seq;
            if (f.good) {
                Bytes buf(8192);
                // The markers recorded by the receiver tell real runs from data that merely
                // contains 7B, since the doubling is already gone from the stored packet. A
                // negative result is a refused run and turns a frame with a good check into a bad
                // one.
                const long n = expand_runs(rx.packet(), f.data_len, rx.markers(), buf.data(), buf.size());
                if (n < 0) {
                    d.good = false;
                } else {
                    d.data.assign(buf.begin(), buf.begin() + n);
                }
            }
            out.push_back(d);
            rx.restart();
        }
    return out;
}

}  // namespace

TEST(QdtPacket, CrcAndSum) {
    const char* s = "123456789";
    // 0xBB3D is the published check value of CRC-16/ARC for these nine digits.
    EXPECT_EQ(crc16_arc(reinterpret_cast<const uint8_t*>(s), 9), 0xBB3D);
    const uint8_t one[] = {1};
    EXPECT_EQ(crc16_arc(one, 1), 0xC0C1);
    const uint8_t ff[] = {0xFF, 0xFF, 0x02};
    // 255 + 255 + 2 = 512: the sum keeps 16 bits and does not fold the carry back into the low
    // byte.
    EXPECT_EQ(byte_sum(ff, 3), 0x0200);
}

TEST(QdtPacket, GoldenFramesOutAndBackAtEverySplit) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        // The buffer is sized for the worst case first, then cut to the length that frame_packet
        // reports, so that the comparison covers exactly the bytes written.
        Bytes out(frame_capacity(g.data.size()));
        const std::size_t n = frame_packet(out.data(), g.type, g.seq, g.data.data(), g.data.size(), g.crc, g.compress);
        out.resize(n);
        EXPECT_EQ(out, g.expected);
        // Both ends are included, so the first or the second piece may hold none of the frame. The
        // garbage ends in 7B 00, which is no start marker, and must not swallow the 7B 01 that
        // follows.
        for (std::size_t cut = 0; cut <= out.size(); ++cut) {
            // Garbage before, the frame in two pieces, the frame again.
            Bytes a = cat(F({0x55, 0x7B, 0x00}), Bytes(out.begin(), out.begin() + cut));
            Bytes b = cat(Bytes(out.begin() + cut, out.end()), out);
            auto got = decode_all({a, b});
            ASSERT_EQ(got.size(), 2u) << "cut " << cut;
            for (const auto& d : got) {
                EXPECT_TRUE(d.good);
                EXPECT_EQ(d.type, g.type);
                EXPECT_EQ(d.seq, g.seq);
                EXPECT_EQ(d.data, g.data);
            }
        }
    }
}

TEST(QdtPacket, QuotingGoldenAndRoundTrip) {
    struct Case {
        const char* name;
        Quote mode;
        Bytes in, line;
    };
    // A quoted byte is sent as '#' and the byte with bit 0x40 flipped: 0x0D becomes 'M' (0x4D),
    // 0x7F becomes '?' (0x3F) and '#' (0x23) becomes 'c' (0x63). In Strip mode "# " first marks a
    // high bit, so 0x8D is sent as "# " and then "#M".
    const Case cases[] = {
        {"strip 8d", Quote::Strip, F({0x8D}), F({'#', ' ', '#', 'M'})},
        {"strip del", Quote::Strip, F({0x7F}), F({'#', '?'})},
        {"strip high a", Quote::Strip, F({0xC1}), F({'#', ' ', 'A'})},
        {"strip hash", Quote::Strip, F({'#', 'x'}), F({'#', 'c', 'x'})},
        {"xnet plain 40", Quote::Xnet, F({'a', 0x40}), F({'a', 0x40})},
        {"xnet 40 after end cr", Quote::Xnet, F({0x40}), F({'#', 0x00})},
        {"xnet cr quoted", Quote::Xnet, F({0x0D, 0x40}), F({'#', 'M', 0x40})},
        {"xnet xon xoff nul", Quote::Xnet, F({0x11, 0x13, 0x00, 0x91, 0x93}),
         F({'#', 0x51, '#', 0x53, '#', 0x40, '#', 0xD1, '#', 0xD3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quoter q(c.mode);
        Bytes out;
        // end_packet is called only for what it leaves in the quoter; its output is thrown away. A
        // 0x40 that comes first after it must be quoted as '#' 00, while elsewhere it travels
        // plain.
        if (std::string(c.name) == "xnet 40 after end cr") q.end_packet(out), out.clear();
        q.encode(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.line);
        Quoter d(c.mode);
        Bytes back;
        for (uint8_t b : out) {
            // The mask plays the part of a 7-bit line, which drops the top bit before the receiver
            // sees the byte.
            const int v = d.decode(c.mode == Quote::Strip ? static_cast<uint8_t>(b & 0x7F) : b);
            if (v >= 0) back.push_back(static_cast<uint8_t>(v));
        }
        EXPECT_EQ(back, c.in);
    }
    // Every byte value survives each mode; the 7-bit line never sees the high bit,
    // and the network line never sees NUL, XON or XOFF.
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    // Puts 0x40 directly behind a carriage return, a pair that the ascending values do not
    // contain.
    all.push_back(0x0D);
    all.push_back(0x40);
    for (Quote mode : {Quote::Strip, Quote::Xnet}) {
        Quoter q(mode), d(mode);
        Bytes line;
        q.encode(all.data(), all.size(), line);
        Bytes back;
        for (uint8_t b : line) {
            if (mode == Quote::Strip) {
                EXPECT_EQ(b & 0x80, 0);
            } else {
                EXPECT_NE(b, 0x00);
                EXPECT_NE(b, 0x11);
                EXPECT_NE(b, 0x13);
            }
            const int v = d.decode(b);
            if (v >= 0) back.push_back(static_cast<uint8_t>(v));
        }
        EXPECT_EQ(back, all);
    }
}

TEST(QdtPacket, QuotedFramesDecodeAtEverySplit) {
    for (Quote mode : {Quote::Strip, Quote::Xnet}) {
        Bytes data;
        // 7 is odd, so the first 256 steps of i * 7 pass through each byte value once, 0x7B and
        // the control characters included.
        for (int i = 0; i < 300; ++i) data.push_back(static_cast<uint8_t>(i * 7));
        Bytes frame(frame_capacity(data.size()));
        frame.resize(frame_packet(frame.data(), DAT, 9, data.data(), data.size(), true, true));
        Quoter q(mode);
        Bytes line;
        q.encode(frame.data(), frame.size(), line);
        q.end_packet(line);
        for (std::size_t cut = 0; cut <= line.size(); cut += 7) {
            auto got = decode_all({Bytes(line.begin(), line.begin() + cut), Bytes(line.begin() + cut, line.end())}, mode);
            // Exactly one packet: what end_packet adds behind the frame must not be taken for the
            // start of another.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(got[0].good);
            EXPECT_EQ(got[0].data, data);
        }
    }
}

TEST(QdtPacket, BadFramesAreRefused) {
    Bytes good(frame_capacity(3));
    const Bytes d = F({1, 2, 3});
    good.resize(frame_packet(good.data(), DAT, 1, d.data(), d.size(), true, false));
    struct Case {
        const char* name;
        // The damage is done by fixed offset: 3 is the low count byte, 6 the 0x02 and 8 the second
        // data byte. The offsets hold because none of the fields before them is 0x7B and so none
        // is doubled.
        std::function<void(Bytes&)> damage;
        // Expected value of FrameInfo::counted: clear when only the check fails, set when the
        // count or the layout is wrong. The true count here is 16, so 0x20 is too large and 5 is
        // less than the framing alone.
        bool counted;
    };
    const Case cases[] = {
        {"check", [](Bytes& b) { b[8] ^= 1; }, false},
        {"rawcnt too big", [](Bytes& b) { b[3] = 0x20; }, true},
        {"rawcnt too small", [](Bytes& b) { b[3] = 5; }, true},
        {"no stx", [](Bytes& b) { b[6] = 0x05; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        Receiver rx;
        rx.init(4096);
        bool done = false;
        // feed stands on the left so that it runs for each byte; with the operands swapped, the
        // short circuit would stop feeding after the first completed packet.
        for (uint8_t x : b) done = rx.feed(x) || done;
        ASSERT_TRUE(done);
        const FrameInfo f = check_frame(rx.packet(), rx.stored(), 4096);
        EXPECT_FALSE(f.good);
        EXPECT_EQ(f.counted, c.counted);
    }
    // Longer than the receive buffer: dropped, and the next packet still comes through.
    Receiver rx;
    rx.init(64);
    Bytes big(frame_capacity(100));
    Bytes hundred(100, 'x');
    // 100 data bytes make a frame of 113 bytes before doubling, well over the 64 given to init.
    big.resize(frame_packet(big.data(), DAT, 1, hundred.data(), hundred.size(), true, false));
    int packets = 0;
    for (uint8_t x : cat(big, good)) packets += rx.feed(x);
    EXPECT_EQ(packets, 1);
    EXPECT_TRUE(check_frame(rx.packet(), rx.stored(), 64).good);
    // A packet cut short is dropped at the start of the next one, which survives.
    Bytes cut(good.begin(), good.begin() + 9);
    packets = 0;
    Receiver rx2;
    rx2.init(4096);
    for (uint8_t x : cat(cut, good)) packets += rx2.feed(x);
    EXPECT_EQ(packets, 1);
    EXPECT_TRUE(check_frame(rx2.packet(), rx2.stored(), 4096).good);
}

TEST(QdtPacket, RunsAreBounded) {
    // Hand-made packets with runs of each marker, bombs and runs that leave the data.
    auto packet = [](const Bytes& body) {
        // Nothing is doubled here, so a body may hold 0x7B only as part of a marker, and the check
        // must not contain it either. The high count byte is fixed at 0, which limits a body to
        // 242 bytes.
        Bytes raw = {0x7B, 0x01, DAT, static_cast<uint8_t>(body.size() + 13), 0, 1, 0x02};
        raw = cat(raw, body);
        raw.push_back(0x7B);
        raw.push_back(0x03);
        const uint16_t c = crc16_arc(raw.data(), raw.size());
        raw.push_back(static_cast<uint8_t>(c & 0xFF));
        raw.push_back(static_cast<uint8_t>(c >> 8));
        raw.push_back(0x7B);
        raw.push_back(0x18);
        return raw;
    };
    struct Case {
        const char* name;
        Bytes body;
        long expect;  // expanded length, -1 refused
    };
    // The pattern length is the marker less 3: 04 repeats one byte, 05 two and 0B eight. A count
    // of 0 stands for 256, so the first case gives 256 * 8 = 2048. The third announces eight
    // pattern bytes but has only two left.
    const Case cases[] = {
        {"marker 0b 8-byte pattern 256 times", F({0x7B, 0x0B, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 2048},
        {"marker 5 two bytes 3 times", F({0x7B, 0x05, 3, 'a', 'b'}), 6},
        {"run past the data", F({0x7B, 0x0B, 2, 1, 2}), -1},
        {"bomb beyond the limit", F({0x7B, 0x0B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x7B, 0x0B, 0, 1, 2, 3, 4, 5, 6, 7, 8}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes raw = packet(c.body);
        Receiver rx;
        rx.init(4096);
        bool done = false;
        for (uint8_t x : raw) done = rx.feed(x) || done;
        ASSERT_TRUE(done);
        const FrameInfo f = check_frame(rx.packet(), rx.stored(), 4096);
        // The frames themselves are valid, so it is left to expand_runs to refuse a bad run.
        ASSERT_TRUE(f.good);
        // Room for one run of 2048 bytes but not for the two of the last case, which need 4096.
        Bytes out(3000);
        EXPECT_EQ(expand_runs(rx.packet(), f.data_len, rx.markers(), out.data(), out.size()), c.expect);
    }
}

TEST(QdtPacket, DataPerPacketCountsEscapesTwice) {
    const Bytes plain(100, 'a');
    // 64 less the 13 framing bytes leaves 51 places.
    EXPECT_EQ(data_that_fits(plain.data(), plain.size(), 64), 51u);
    Bytes esc(100, 0x7B);
    EXPECT_EQ(data_that_fits(esc.data(), esc.size(), 64), 26u);  // 25 doubled, the last in the last place
    Bytes mixed = cat(Bytes(50, 'a'), Bytes(10, 0x7B));
    // The 50 plain bytes leave one place, and the first 0x7B may start there although it takes two
    // on the wire.
    EXPECT_EQ(data_that_fits(mixed.data(), mixed.size(), 64), 51u);
    EXPECT_EQ(data_that_fits(plain.data(), 10, 64), 10u);
}
