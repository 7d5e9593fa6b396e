// Two links over the simulated line, and one link fed scripted frames: the
// window and its wrap, cumulative and out-of-window acknowledgements,
// duplicates, resends up to the retry limit, the idle limit.
#include <gtest/gtest.h>

#include "qdt_pair.h"
#include "runtime/errors.h"

using namespace qdttest;
using namespace ost;
using namespace ost::qdt;

namespace {

struct LinkEnd {
    LinkEnd(simlink::Wire& w, int side) : s(w, side) {
        s.xfer.ftx.retrylimit = 12;
        link.attach(&s.xfer);
        link.alloc();
        link.peer_attr = 0xFF;
        link.largest = 4096;
        link.base_timeout = kSecond;
    }
    simlink::Side s;
    Link link;
};

Bytes message(int i) {
    Bytes b = random_bytes(1 + (i * 37) % 700, static_cast<unsigned>(i));
    if (i % 5 == 0) b.assign(b.size(), 0x7B);
    return b;
}

// Frames as a scripted peer sends them.
Bytes frame(int type, int seq, const Bytes& data = {}) {
    Bytes out(frame_capacity(data.size()));
    out.resize(frame_packet(out.data(), type, static_cast<uint8_t>(seq), data.data(), data.size(), true, false));
    return out;
}

// The packets in what a side sent (type, seq).
std::vector<std::pair<int, int>> packets_in(const Bytes& line) {
    Receiver rx;
    rx.init(8192);
    std::vector<std::pair<int, int>> v;
    for (uint8_t b : line)
        if (rx.feed(b)) {
            const FrameInfo f = check_frame(rx.packet(), rx.stored(), 8192);
            if (f.good) v.emplace_back(f.type, f.seq);
            rx.restart();
        }
    return v;
}

}  // namespace

TEST(QdtLink, WindowWrapsAndDataSurviveNoise) {
    struct Case {
        const char* name;
        double ber;
        uint8_t attr;
    };
    const Case cases[] = {{"clean", 0, 0xFF}, {"noisy with NAKs", 5e-5, 0xFF}, {"noisy, timer only", 5e-5, 0x04}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simlink::Wire w;
        w.ber = c.ber;
        w.byte_time = 1;
        LinkEnd a(w, 0), b(w, 1);
        a.link.peer_attr = b.link.peer_attr = c.attr;
        a.link.cur_size = 256;
        const int n = 600;
        std::vector<Bytes> got;
        int arc = -99;
        simlink::run_pair(
            w,
            [&] {
                for (int i = 0; i < n && arc == -99; ++i) {
                    const Bytes m = message(i);
                    if (int rc = a.link.queue(DAT, m.data(), m.size()) ? -1000 : a.link.pump(WAIT_WINDOW)) arc = rc;
                }
                if (arc == -99) arc = a.link.pump(WAIT_FLUSH | WAIT_ACKED);
                w.engine_done = true;
            },
            [&] {
                while (static_cast<int>(got.size()) < n) {
                    if (b.link.pump(WAIT_PACKET) != 0) return;
                    const uint8_t* d = nullptr;
                    const long len = b.link.expand(&d);
                    if (len < 0) return;
                    got.emplace_back(d, d + len);
                }
                // Answer resends until the sender is satisfied.
                while (!w.engine_done) b.link.pump(0), b.link.poll(1000, false);
            });
        EXPECT_EQ(arc, 0);
        ASSERT_EQ(static_cast<int>(got.size()), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], message(i)) << i;
        EXPECT_EQ(a.link.send_seq(), n % 256);
        EXPECT_EQ(a.link.unacked(), 0);
        // Every packet acknowledged at the first try grows the size up to the largest.
        if (c.ber == 0) {
            EXPECT_EQ(a.link.cur_size, 4096u);
        }
        if (c.ber > 0) {
            EXPECT_GT(a.link.resends, 0u);
            if (c.attr & AT_NAK) {
                EXPECT_GT(b.link.naks_sent, 0u);
            } else {
                EXPECT_EQ(b.link.naks_sent, 0u);
            }
        }
    }
}

TEST(QdtLink, RetryLimitCountsResendsAndShrinksThePacket) {
    struct Case {
        uint32_t limit;
        unsigned long resends;
    };
    for (const Case c : {Case{12, 13}, Case{0, 1}, Case{3, 4}}) {
        simlink::Wire w;
        LinkEnd a(w, 0);
        a.s.xfer.ftx.retrylimit = c.limit;
        a.link.cur_size = 4096;
        w.join();
        const Bytes m(100, 'x');
        ASSERT_EQ(a.link.queue(DAT, m.data(), m.size()), 0);
        EXPECT_EQ(a.link.pump(WAIT_ACKED), E_RETRIES);
        w.leave();
        EXPECT_EQ(a.link.resends, c.resends) << c.limit;
        EXPECT_EQ(a.s.xfer.ftx.retrycount, c.resends + 1);
        EXPECT_LT(a.link.cur_size, 4096u);
        EXPECT_GE(a.link.cur_size, 64u);
    }
}

TEST(QdtLink, AcknowledgementsOnlyReleaseTheWindow) {
    simlink::Wire w;
    LinkEnd a(w, 0);
    simlink::End peer(w, 1);
    w.join();
    const Bytes m(10, 'm');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a.link.queue(DAT, m.data(), m.size()), 0);
    ASSERT_EQ(a.link.pump(WAIT_FLUSH), 0);
    struct Step {
        const char* name;
        int type, seq;
        int unacked, oldest;
    };
    const Step steps[] = {
        {"ack outside the window", ACK, 7, 3, 0},
        {"ack for the next unsent", ACK, 3, 3, 0},
        {"ack 0", ACK, 0, 2, 1},
        {"stale ack 0", ACK, 0, 2, 1},
        {"nak 2 acknowledges 1", NAK, 2, 1, 2},
        {"ack 2", ACK, 2, 0, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const Bytes f = frame(s.type, s.seq);
        peer.send(f.data(), f.size());
        a.link.poll(100, false);
        for (int i = 0; i < 3; ++i) a.link.pump(0);
        EXPECT_EQ(a.link.unacked(), s.unacked);
        EXPECT_EQ(a.link.oldest(), s.oldest);
    }
    w.leave();
}

TEST(QdtLink, DuplicatesAreAcknowledgedAgainButHandedUpOnce) {
    simlink::Wire w;
    w.record = true;
    LinkEnd a(w, 0);
    simlink::End peer(w, 1);
    w.join();
    const Bytes d0 = frame(DAT, 0, {1, 2, 3}), d1 = frame(DAT, 1, {4}), early = frame(DAT, 3, {9});
    peer.send(d0.data(), d0.size());
    ASSERT_EQ(a.link.pump(WAIT_PACKET), 0);
    EXPECT_EQ(a.link.rx_length(), 3u);
    peer.send(d0.data(), d0.size());  // our ACK was lost: it comes again
    peer.send(early.data(), early.size());
    peer.send(d1.data(), d1.size());
    ASSERT_EQ(a.link.pump(WAIT_PACKET), 0);
    EXPECT_EQ(a.link.rx_length(), 1u);
    EXPECT_EQ(a.link.rx_data()[0], 4);
    a.link.deadline = w.now + 5 * kSecond;
    EXPECT_EQ(a.link.pump(WAIT_PACKET), E_RETRIES);  // nothing more is handed up
    w.leave();
    const auto sent = packets_in(w.sent[0]);
    // The early frame 3 is kept: once 1 has come, 2 is known to be missing.
    const std::vector<std::pair<int, int>> expect = {{ACK, 0}, {ACK, 0}, {NAK, 1}, {ACK, 1}, {NAK, 2}};
    EXPECT_EQ(sent, expect);
}

TEST(QdtLink, QuietLineEndsTheWaitAfter120Seconds) {
    simlink::Wire w;
    LinkEnd a(w, 0);
    w.join();
    EXPECT_EQ(a.link.pump(WAIT_PACKET), E_RETRIES);
    w.leave();
    EXPECT_GE(w.now, 120 * kSecond);
    EXPECT_LT(w.now, 122 * kSecond);
}

TEST(QdtLink, AbortFromThePeerCarriesItsSignedCode) {
    simlink::Wire w;
    LinkEnd a(w, 0);
    simlink::End peer(w, 1);
    w.join();
    const Bytes f = frame(DABORT, 0, {0xFE});
    peer.send(f.data(), f.size());
    EXPECT_EQ(a.link.pump(WAIT_PACKET), E_CHECKCOUNT);
    EXPECT_EQ(a.link.peer_error, -2);
    w.leave();
}
