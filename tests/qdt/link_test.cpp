// Two links over the simulated line, and one link fed scripted frames: the
// window and its wrap, cumulative and out-of-window acknowledgements,
// duplicates, resends up to the retry limit, the idle limit.
#include <gtest/gtest.h>

#include <functional>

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

// Our link on end 0 and a scripted peer on end 1, every byte sent recorded.
struct ScriptedPeer {
    ScriptedPeer() : a(w, 0), peer(w, 1) {
        w.record = true;
        w.join();
    }
    simlink::Wire w;
    LinkEnd a;
    simlink::End peer;
};

Bytes message(int i) {
    Bytes b = random_bytes(1 + (i * 37) % 700, static_cast<unsigned>(i));
    if (i % 5 == 0) b.assign(b.size(), 0x7B);
    return b;
}

// The sending side of a link test: message(i) for i below n, each queued and pumped,
// then the rest flushed until acknowledged. *arc keeps -99, or gets the first failure.
std::function<void()> send_all(LinkEnd& a, simlink::Wire& w, int n, int* arc,
                               const std::function<Bytes(int)>& make = message) {
    return [&a, &w, n, arc, make] {
        for (int i = 0; i < n && *arc == -99; ++i) {
            const Bytes m = make(i);
            if (int rc = a.link.queue(DAT, m.data(), m.size()) ? -1000 : a.link.pump(WAIT_WINDOW)) *arc = rc;
        }
        if (*arc == -99) *arc = a.link.pump(WAIT_FLUSH | WAIT_ACKED);
        w.engine_done = true;
    };
}

// Frames as a scripted peer sends them.
Bytes frame(int type, int seq, const Bytes& data = {}) {
    Bytes out(frame_capacity(data.size()));
    out.resize(frame_packet(out.data(), type, static_cast<uint8_t>(seq), data.data(), data.size(), true, false));
    return out;
}

// A frame with one byte of its data damaged.
Bytes damaged(Bytes f) {
    f[8] ^= 0x10;
    return f;
}

Bytes payload(int seq) { return {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq + 100), 0x7B}; }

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
        int64_t latency;
    };
    const Case cases[] = {{"clean", 0, 0xFF, 5},
                          {"noisy with NAKs", 5e-5, 0xFF, 5},
                          {"noisy, timer only", 5e-5, 0x04, 5},
                          {"noisy with NAKs, 50 ms away", 5e-5, 0xFF, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simlink::Wire w;
        w.ber = c.ber;
        w.latency = c.latency;
        w.byte_time = 1;
        LinkEnd a(w, 0), b(w, 1);
        a.link.peer_attr = b.link.peer_attr = c.attr;
        a.link.cur_size = 256;
        const int n = 600;
        std::vector<Bytes> got;
        int arc = -99;
        simlink::run_pair(
            w, send_all(a, w, n, &arc),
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
    ScriptedPeer scripted;
    auto& [w, a, peer] = scripted;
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

// The receiver keeps frames that come after a gap and acknowledges them all at
// once when the gap is filled; it NAKs a gap again only once the frames sent
// before its NAK reached the peer have come, and answers a damaged old copy or
// a duplicate with no NAK.
TEST(QdtLink, FramesAfterAGapAreKeptUntilItIsFilled) {
    struct Arrival {
        int seq;
        bool bad;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<std::pair<int, int>> answers;
    };
    const Case cases[] = {
        {"1 lost, 2 and 3 kept", {{0, false}, {2, false}, {3, false}, {1, false}},
         {{ACK, 0}, {NAK, 1}, {ACK, 3}}},
        {"1 damaged, then its resend", {{0, false}, {1, true}, {2, false}, {3, false}, {1, false}},
         {{ACK, 0}, {NAK, 1}, {ACK, 3}}},
        {"1 and 2 lost: 2 is asked for once 1 came", {{0, false}, {3, false}, {1, false}, {2, false}},
         {{ACK, 0}, {NAK, 1}, {ACK, 1}, {NAK, 2}, {ACK, 3}}},
        {"the resend of 1 damaged too",
         {{0, false}, {1, true}, {2, false}, {3, false}, {4, false}, {1, true}, {1, false}},
         {{ACK, 0}, {NAK, 1}, {NAK, 1}, {ACK, 4}}},
        {"a damaged frame that may be the window's last is no reason to ask again",
         {{0, false}, {1, true}, {2, false}, {3, false}, {1, true}, {1, false}},
         {{ACK, 0}, {NAK, 1}, {ACK, 3}}},
        {"frames still coming from before the NAK",
         {{0, false}, {1, true}, {2, true}, {3, false}, {1, false}, {2, false}},
         {{ACK, 0}, {NAK, 1}, {ACK, 1}, {NAK, 2}, {ACK, 3}}},
        {"a damaged old copy asks for nothing", {{0, false}, {1, false}, {0, true}, {2, false}, {3, false}},
         {{ACK, 0}, {ACK, 1}, {ACK, 2}, {ACK, 3}}},
        {"a copy a whole window behind is acknowledged", {{0, false}, {1, false}, {2, false}, {3, false}, {0, false}},
         {{ACK, 0}, {ACK, 1}, {ACK, 2}, {ACK, 3}, {ACK, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer scripted;
        auto& [w, a, peer] = scripted;
        int taken = 0, highest = 0;
        for (const Arrival& r : c.arrivals) {
            const Bytes f = frame(DAT, r.seq, payload(r.seq));
            const Bytes g = r.bad ? damaged(f) : f;
            peer.send(g.data(), g.size());
            a.link.poll(100, false);
            for (int i = 0; i < 3; ++i) a.link.pump(0);
            // Everything up to the expected sequence is handed up, in order.
            for (; taken < a.link.expected(); ++taken) {
                a.link.deadline = w.now + kSecond;
                ASSERT_EQ(a.link.pump(WAIT_PACKET), 0) << taken;
                EXPECT_EQ(a.link.rx_seq(), taken);
                EXPECT_EQ(Bytes(a.link.rx_data(), a.link.rx_data() + a.link.rx_length()), payload(taken));
            }
            highest = std::max(highest, r.seq);
        }
        EXPECT_EQ(taken, highest + 1);
        a.link.deadline = w.now + kSecond;
        EXPECT_EQ(a.link.pump(WAIT_PACKET), E_RETRIES);  // nothing is handed up twice
        w.leave();
        EXPECT_EQ(packets_in(w.sent[0]), c.answers);
    }
}

// A NAK brings the packet asked for again, not the window behind it; an ACK
// for a later packet (the peer kept it) releases the rest with nothing resent.
TEST(QdtLink, ANakResendsOnlyThePacketAskedFor) {
    struct Case {
        int nak;
        int unacked_after_nak;
    };
    for (const Case c : {Case{0, 4}, Case{1, 3}, Case{2, 2}}) {
        SCOPED_TRACE(c.nak);
        ScriptedPeer scripted;
        auto& [w, a, peer] = scripted;
        for (int i = 0; i < 4; ++i) {
            const Bytes m = payload(i);
            ASSERT_EQ(a.link.queue(DAT, m.data(), m.size()), 0);
        }
        ASSERT_EQ(a.link.pump(WAIT_FLUSH), 0);
        const std::size_t first = w.sent[0].size();
        const Bytes nak = frame(NAK, c.nak);
        peer.send(nak.data(), nak.size());
        a.link.poll(100, false);
        for (int i = 0; i < 3; ++i) a.link.pump(0);
        EXPECT_EQ(a.link.unacked(), c.unacked_after_nak);
        const Bytes ack = frame(ACK, 3);
        peer.send(ack.data(), ack.size());
        a.link.deadline = w.now + kSecond / 2;
        EXPECT_EQ(a.link.pump(WAIT_ACKED), 0);
        w.leave();
        EXPECT_EQ(a.link.unacked(), 0);
        EXPECT_EQ(a.link.resends, 1u);
        const Bytes again(w.sent[0].begin() + static_cast<long>(first), w.sent[0].end());
        const std::vector<std::pair<int, int>> expect = {{DAT, c.nak}};
        EXPECT_EQ(packets_in(again), expect);
    }
}

// When the answer to the oldest packet is long overdue (the NAK or the resend
// was lost), the packet goes again before the time-out; with no answer at all,
// the time-out still sends the whole window.
TEST(QdtLink, AnOverdueAnswerBringsTheOldestPacketAgainEarly) {
    ScriptedPeer scripted;
    auto& [w, a, peer] = scripted;
    a.link.base_timeout = 10 * kSecond;
    const Bytes m = payload(0);
    // A first packet answered at once gives the round trip.
    ASSERT_EQ(a.link.queue(DAT, m.data(), m.size()), 0);
    ASSERT_EQ(a.link.pump(WAIT_FLUSH), 0);
    const Bytes ack = frame(ACK, 0);
    peer.send(ack.data(), ack.size());
    a.link.deadline = w.now + kSecond;
    ASSERT_EQ(a.link.pump(WAIT_ACKED), 0);
    for (int i = 1; i < 3; ++i) {
        const Bytes d = payload(i);
        ASSERT_EQ(a.link.queue(DAT, d.data(), d.size()), 0);
    }
    const std::size_t first = w.sent[0].size();
    a.link.deadline = w.now + 5 * kSecond;
    EXPECT_EQ(a.link.pump(WAIT_ACKED), E_RETRIES);  // the deadline, well before the time-out
    EXPECT_EQ(a.link.timeouts, 0u);
    EXPECT_EQ(a.link.early_resends, 3u);
    const Bytes early(w.sent[0].begin() + static_cast<long>(first), w.sent[0].end());
    const std::vector<std::pair<int, int>> expect = {{DAT, 1}, {DAT, 2}, {DAT, 1}, {DAT, 1}, {DAT, 1}};
    EXPECT_EQ(packets_in(early), expect);
    a.link.deadline = w.now + 10 * kSecond;
    EXPECT_EQ(a.link.pump(WAIT_ACKED), E_RETRIES);
    EXPECT_EQ(a.link.timeouts, 1u);
    w.leave();
    const Bytes late(w.sent[0].begin() + static_cast<long>(first + early.size()), w.sent[0].end());
    const std::vector<std::pair<int, int>> window = {{DAT, 1}, {DAT, 2}};
    EXPECT_EQ(packets_in(late), window);
}

// A peer that follows the protocol's letter drops every frame after a gap and
// NAKs a damaged expected frame: what it dropped still reaches it.
TEST(QdtLink, APeerThatDropsFramesAfterAGapGetsEverything) {
    simlink::Wire w;
    w.ber = 5e-5;
    w.byte_time = 1;
    LinkEnd a(w, 0);
    a.link.peer_attr = 0xFF & ~AT_COMPRESS;
    simlink::End peer(w, 1);
    const int n = 150;
    std::vector<Bytes> got;
    int arc = -99;
    simlink::run_pair(
        w, send_all(a, w, n, &arc),
        [&] {
            Receiver rx;
            rx.init(4096);
            uint8_t expected = 0;
            int naked = -1;
            auto answer = [&](int type, int seq) {
                const Bytes f = frame(type, seq);
                peer.send(f.data(), f.size());
            };
            while (!w.engine_done) {
                const int c = peer.wait_byte(1000, false);
                if (c < 0 || !rx.feed(static_cast<uint8_t>(c))) continue;
                const FrameInfo f = check_frame(rx.packet(), rx.stored(), 4096);
                if (!f.good) {
                    if (f.seq == expected && naked != expected) answer(NAK, naked = expected);
                } else if (f.seq == expected) {
                    got.emplace_back(rx.packet() + 7, rx.packet() + 7 + f.data_len);
                    answer(ACK, expected++);
                } else if (static_cast<uint8_t>(expected - f.seq) <= 3) {
                    answer(ACK, f.seq);
                }
                rx.restart();
            }
        });
    EXPECT_EQ(arc, 0);
    ASSERT_EQ(static_cast<int>(got.size()), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], message(i)) << i;
    EXPECT_GT(a.link.nak_resends, 0u);
}

// The packet size settles where the errors seen waste least: the largest on a
// clean line, a few hundred bytes with errors (about 400 is best at 1 error
// in 100 000 bits, 230 at 3), never again the large sizes that mostly fail.
TEST(QdtLink, PacketSizeFollowsTheErrorRate) {
    struct Case {
        double ber;
        std::size_t least, most;  // of the sizes used in the second half
    };
    for (const Case c : {Case{0, 4096, 4096}, Case{3e-5, 64, 512}, Case{1e-5, 64, 1024}}) {
        SCOPED_TRACE(c.ber);
        simlink::Wire w;
        w.ber = c.ber;
        w.byte_time = 1;
        LinkEnd a(w, 0), b(w, 1);
        a.link.peer_attr = b.link.peer_attr = 0xFF & ~AT_COMPRESS;
        a.link.cur_size = 256;
        const int n = 400;
        std::vector<std::size_t> sizes;
        std::vector<Bytes> sent, got;
        int arc = -99;
        // As the file sender does: each packet of the current size.
        const auto current_size = [&](int i) {
            sizes.push_back(a.link.cur_size);
            sent.push_back(random_bytes(a.link.cur_size - kOverhead, static_cast<unsigned>(i)));
            return sent.back();
        };
        simlink::run_pair(
            w, send_all(a, w, n, &arc, current_size),
            [&] {
                while (static_cast<int>(got.size()) < n) {
                    if (b.link.pump(WAIT_PACKET) != 0) return;
                    got.emplace_back(b.link.rx_data(), b.link.rx_data() + b.link.rx_length());
                }
                while (!w.engine_done) b.link.pump(0), b.link.poll(1000, false);
            });
        EXPECT_EQ(arc, 0);
        EXPECT_EQ(got, sent);
        const auto half = sizes.begin() + n / 2;
        EXPECT_GE(*std::min_element(half, sizes.end()), c.least);
        EXPECT_LE(*std::max_element(half, sizes.end()), c.most);
    }
}

// A frame kept after a gap belongs to its session: one that came before the
// peer's BIDACK (a late copy from the last exchange) is never handed up in the
// new session, where its sequence number means another packet.
TEST(QdtLink, AFrameKeptBeforeABidackIsDropped) {
    simlink::Wire w;
    LinkEnd a(w, 0);
    simlink::End peer(w, 1);
    w.join();
    a.link.reset_sequences();  // as when our BID went out
    const Bytes stale = frame(FILACK, 2), bidack = frame(BIDACK, 0, {0xFF}), d1 = frame(DAT, 1, payload(1)),
                d2 = frame(DAT, 2, payload(2));
    for (const Bytes* f : {&stale, &bidack, &d1}) {
        peer.send(f->data(), f->size());
        a.link.poll(100, false);
        for (int i = 0; i < 3; ++i) a.link.pump(0);
    }
    for (const int type : {BIDACK, DAT}) {
        a.link.deadline = w.now + kSecond;
        ASSERT_EQ(a.link.pump(WAIT_PACKET), 0);
        EXPECT_EQ(a.link.rx_type(), type);
    }
    a.link.deadline = w.now + kSecond;
    EXPECT_EQ(a.link.pump(WAIT_PACKET), E_RETRIES);  // the stale FILACK is not packet 2
    peer.send(d2.data(), d2.size());
    a.link.deadline = w.now + kSecond;
    ASSERT_EQ(a.link.pump(WAIT_PACKET), 0);
    EXPECT_EQ(a.link.rx_type(), DAT);
    EXPECT_EQ(a.link.rx_seq(), 2);
    w.leave();
}
