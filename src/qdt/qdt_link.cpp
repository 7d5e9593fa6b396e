#include "qdt/qdt_link.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "runtime/errors.h"

namespace ost::qdt {

void Link::debugf(const char* format, ...) {
    if (!x_ || !x_->debug_on()) return;
    char buf[300];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    x_->debugf("%s", buf);
}

int64_t Link::now() const { return x_ && x_->io.line ? x_->io.line->clock() : 0; }

int Link::alloc() {
    if (allocated_) {
        reset();
        return 0;
    }
    for (int size = locbsz > 0 ? locbsz : kDefaultLocbsz; size >= kSmallestLocbsz; --size) {
        try {
            const std::size_t bytes = static_cast<std::size_t>(size) * 64;
            nodes_.assign(kDataNodes + kControlNodes, Node{});
            for (int i = 0; i < kDataNodes; ++i) nodes_[i].buf.assign(frame_capacity(bytes), 0);
            for (int i = kDataNodes; i < kDataNodes + kControlNodes; ++i) nodes_[i].buf.assign(frame_capacity(8), 0);
            rx_.init(bytes);
            for (auto& h : held_) h.assign(bytes, 0);
            for (auto& h : ahead_) h.assign(bytes, 0);
            expanded_.assign(bytes, 0);
            out_.reserve(2 * frame_capacity(bytes));
            locbsz = size;
            allocated_ = true;
            reset();
            return 0;
        } catch (const std::bad_alloc&) {
            nodes_.clear();
        }
    }
    return E_NOMEMORY;
}

int Link::free_buffers(int code) {
    nodes_.clear();
    nodes_.shrink_to_fit();
    for (auto& h : held_) h.assign(16, 0);
    for (auto& h : ahead_) h.assign(16, 0);
    clear_ahead();
    expanded_.clear();
    allocated_ = false;
    count_ = 0;
    return code;
}

void Link::reset() {
    free_data_ = List{};
    free_control_ = List{};
    repacket_ = List{};
    txq_ = List{};
    for (int i = 0; i < kDataNodes; ++i) free_data_.push(i);
    for (int i = kDataNodes; i < kDataNodes + kControlNodes; ++i) free_control_.push(i);
    flags_ = 0;
    count_ = 0;
    rx_.restart();
    quoter_.set_mode(quote);
    quoter_.reset();
    idle_since_ = now();
    nak_gap_ = -1;
    go_back_ = false;
    clear_ahead();
}

void Link::reset_sequences() {
    send_seq_ = oldest_ = expected_ = 0;
    nak_gap_ = -1;
    clear_ahead();
}

void Link::clear_ahead() {
    for (int& s : ahead_seq_) s = -1;
}

void Link::promote_reset() {
    promote_threshold = 50;
    success_ = 0;
    history_ = 0;
    good_bytes_ = failures_ = 0;
    for (auto& r : rtt_) r = 0;
    for (auto& r : rtt_len_) r = 0;
}

int Link::fail(int code) {
    count_ = 0;
    if (x_) {
        if (x_->ftx.errcode == 0) x_->ftx.errcode = code;
    }
    return code;
}

void Link::frame(Node& node, const uint8_t* data, std::size_t length) {
    const bool crc = (peer_attr & AT_CRC) != 0;
    const bool compress = node.type == DAT && (peer_attr & AT_COMPRESS) && (local_attr & AT_COMPRESS);
    node.len = frame_packet(node.buf.data(), node.type, node.seq, data, length, crc, compress);
    node.pos = 0;
    node.data_len = length;
    node.sent_at = -1;
    flags_ |= OUTPUT_PENDING;
    if (x_ && x_->debug_on()) {
        const std::size_t n = node.len;
        const unsigned check = node.buf[n - 4] | (node.buf[n - 3] << 8);
        debugf("Outgoing check=%o for %d bytes", check, static_cast<int>(n));
    }
}

int Link::queue(int type, const uint8_t* data, std::size_t length) {
    if (!allocated_) return fail(E_NOMEMORY);
    if (length + kOverhead > static_cast<std::size_t>(locbsz) * 64) return fail(E_INVALID);
    while (free_data_.empty()) {
        // A failed wait is reported: the packet was not queued.
        const int rc = pump((last_wait_ & NO_INTERRUPT) | WAIT_WINDOW);
        if (rc != 0) return rc;
    }
    const int idx = free_data_.pop_front();
    Node& n = nodes_[idx];
    n.type = type;
    n.retries = 0;
    n.early = 0;
    n.is_control = false;
    n.ever_sent = false;
    n.seq = send_seq_++;
    frame(n, data, length);
    repacket_.push(idx);
    txq_.push(idx);
    debugf("Out-queuing %s sequence # %d", type_name(type), n.seq);
    return 0;
}

void Link::control(int type, int seq) {
    if (!allocated_ || free_control_.empty()) return;
    const int idx = free_control_.pop_front();
    Node& n = nodes_[idx];
    n.type = type;
    n.retries = 0;
    n.is_control = true;
    n.seq = static_cast<uint8_t>(seq);
    frame(n, nullptr, 0);
    txq_.push(idx);
    debugf(type == ACK ? "Queing ACK #%d" : "Queing NAK #%d", seq & 0xFF);
    if (type == NAK) ++naks_sent;
}

void Link::clrreq() {
    for (int i = 0; i < kDataNodes && !repacket_.empty(); ++i) {
        const int idx = repacket_.front();
        Node& n = nodes_[idx];
        if (txq_.contains(idx)) {
            if (n.pos > 0 && n.pos < n.len) break;  // partly on the line: let it finish
            txq_.remove(idx);
        }
        repacket_.pop_front();
        debugf("clrreq Dequeuing %s #%d", type_name(n.type), n.seq);
        free_data_.push(idx);
        ++oldest_;
    }
    if (txq_.empty()) flags_ &= ~(OUTPUT_PENDING | WAIT_FLUSH);
}

bool Link::release_oldest() {
    const int idx = repacket_.front();
    Node& n = nodes_[idx];
    if (txq_.contains(idx)) {
        // Never release what the port has not finished, nor a packet the peer
        // cannot have seen yet.
        if (!n.ever_sent || n.pos > 0) return false;
        txq_.remove(idx);
        if (txq_.empty()) flags_ &= ~OUTPUT_PENDING;
    }
    repacket_.pop_front();
    // A packet acknowledged together with one handed over after it (it was
    // kept by the peer while a gap before it was repaired) says nothing about
    // the round trip.
    if (n.sent_at >= 0 && n.serial >= acked_serial_) {
        rtt_[rtt_next_] = now() - n.sent_at;
        rtt_len_[rtt_next_] = n.len;
        rtt_next_ = (rtt_next_ + 1) % 4;
    }
    progress_at_ = now();
    acked_serial_ = std::max(acked_serial_, n.serial);
    debugf("Dequeuing block %s #%d from repacket", type_name(n.type), n.seq);
    free_data_.push(idx);
    ++oldest_;
    promote(n.len);
    return true;
}

void Link::handle_ack(const uint8_t* data, std::size_t len, int type, int seq) {
    if (len > 0 && data[0] != 0) {
        const uint8_t e = data[0];
        if (e & 0x04) {
            ++remote_errors.framing;
            debugf("remote framing error ");
        }
        if (e & 0x01) {
            ++remote_errors.overrun;
            debugf("remote overrun error ");
        }
        if (e & 0x02) {
            ++remote_errors.parity;
            debugf("remote parity error ");
        }
    }
    const int span = static_cast<uint8_t>(send_seq_ - oldest_);
    const int off = static_cast<uint8_t>(seq - oldest_);
    if (type == ACK) {
        if (off >= span) return;  // outside the window: changes nothing
        for (int k = 0; k <= off && !repacket_.empty(); ++k)
            if (!release_oldest()) break;
        return;
    }
    // A NAK for k acknowledges everything before k.
    if (off > span) return;
    while (oldest_ != static_cast<uint8_t>(seq) && !repacket_.empty())
        if (!release_oldest()) return;
    if (oldest_ == static_cast<uint8_t>(seq) && !repacket_.empty()) {
        // A NAK for a packet already queued again asks for nothing new.
        const Node& o = nodes_[repacket_.front()];
        if (o.sent_at < 0) return;
        down_size();
        if (peer_attr & AT_NAK) {
            // Only the packet asked for goes again: a peer that kept the ones
            // after it acknowledges them all at once; for one that did not, the
            // next packets go again once their answer is overdue (ack_timer).
            if (x_) ++x_->ftx.retrycount;
            flags_ |= RETRANSMIT;
            ++nak_resends;
        }
    }
}

void Link::keep_ahead(const FrameInfo& f) {
    int slot = -1;
    for (int i = 0; i < kAhead; ++i) {
        if (ahead_seq_[i] == f.seq) return;  // kept already
        const uint8_t d = static_cast<uint8_t>(ahead_seq_[i] - expected_);
        if (slot < 0 && (ahead_seq_[i] < 0 || d < 1 || d > kAhead)) slot = i;
    }
    if (slot < 0) return;
    std::copy(rx_.packet(), rx_.packet() + f.rawcnt, ahead_[slot].begin());
    ahead_markers_[slot] = rx_.markers();
    ahead_len_[slot] = f.data_len;
    ahead_seq_[slot] = f.seq;
    ++kept_ahead;
}

void Link::drain_ahead() {
    bool moved = false;
    while (count_ < kDataNodes) {
        int i = 0;
        while (i < kAhead && ahead_seq_[i] != expected_) ++i;
        if (i == kAhead) break;
        int slot = (head_ + count_) % kHeld;
        if (slot == cur_) slot = (slot + 1) % kHeld;
        std::swap(held_[slot], ahead_[i]);
        std::swap(held_markers_[slot], ahead_markers_[i]);
        held_len_[slot] = ahead_len_[i];
        ahead_seq_[i] = -1;
        if (count_ == 0) head_ = slot;
        ++count_;
        ++expected_;
        moved = true;
    }
    if (!moved) return;
    flags_ &= ~WAIT_PACKET;
    nak_gap_ = -1;
    // One acknowledgement covers the gap and everything kept after it.
    control(ACK, static_cast<uint8_t>(expected_ - 1));
}

int Link::newest_kept() const {
    int most = 0;
    for (int s : ahead_seq_) {
        const int d = static_cast<uint8_t>(s - expected_);
        if (s >= 0 && d >= 1 && d <= kAhead) most = std::max(most, d);
    }
    return most;
}

void Link::nak_expected() {
    if (!(peer_attr & AT_NAK)) return;
    const int64_t t = now();
    // One NAK per gap. The frames after the gap that the peer sent before our
    // NAK reached it may still come; a damaged or early frame after them means
    // the resend went wrong too, and the gap is asked for again.
    if (nak_gap_ == expected_ && frames_since_nak_ <= nak_budget_ && t - nak_at_ < base_timeout) return;
    nak_gap_ = expected_;
    nak_at_ = t;
    frames_since_nak_ = 0;
    // Frames arrive in the order they were sent: of the window's first copies
    // only those after the newest one kept can still come, and only as many as
    // the window has frames we have not seen yet.
    const int seen = gap_at_ == expected_ ? gap_frames_ : 0;
    nak_budget_ = std::max(0, std::min(kAhead - newest_kept(), kDataNodes - seen));
    control(NAK, expected_);
}

void Link::process() {
    const FrameInfo f = check_frame(rx_.packet(), rx_.stored(), static_cast<std::size_t>(locbsz) * 64);
    // Frames that may be data (not ACKs or NAKs) while the gap stays open.
    if (f.good ? f.type != ACK && f.type != NAK : f.rawcnt != kOverhead) {
        ++frames_since_nak_;
        if (gap_at_ != expected_) {
            gap_at_ = expected_;
            gap_frames_ = 0;
        }
        ++gap_frames_;
    }
    flags_ &= ~static_cast<uint32_t>(ACK_SEEN | PACKET_SEEN | ABORT_SEEN | BID_SEEN | NLB_SEEN | NAK_SEEN);
    if (!f.good) {
        ++bad_frames;
        if (f.counted) {
            debugf("packet STX ,size or ETX problem.");
            if (f.rawcnt > static_cast<std::size_t>(locbsz) * 64) debugf("(locbsz*64) < rawcnt");
            if (x_) ++x_->ftx.crcerrs;
        } else if (x_) {
            ++x_->ftx.crcerrs;
        }
        // A damaged copy of a packet we have, or a damaged ACK or NAK (their
        // headers are most likely intact), is no sign of a gap.
        const uint8_t behind = static_cast<uint8_t>(expected_ - f.seq);
        if (f.seq >= 0 && behind >= 1 && behind <= kDataNodes) return;
        if ((f.type == ACK || f.type == NAK) && f.rawcnt == kOverhead) return;
        nak_expected();
        return;
    }
    const int type = f.type, seq = f.seq;
    debugf("!Recv'd packet type: %s, size: %d, Seq:%d", type_name(type), static_cast<int>(f.rawcnt), seq);
    if (type > kLastType) return;
    idle_since_ = now();
    last_type_ = type;
    last_seq_ = seq;
    const uint8_t* data = rx_.packet() + 7;
    switch (type) {
    case BID: flags_ |= BID_SEEN | PACKET_SEEN; break;
    case NLB: flags_ |= NLB_SEEN | PACKET_SEEN; break;
    case NAK: flags_ |= NAK_SEEN; break;
    case ACK: flags_ |= ACK_SEEN; break;
    case DABORT:
        flags_ |= ABORT_SEEN | PACKET_SEEN;
        // The error byte is a signed code: -2 travels as 0xFE.
        peer_error = f.data_len > 0 ? static_cast<int8_t>(data[0]) : 0;
        debugf("DABORT error byte is %u", f.data_len > 0 ? data[0] : 0u);
        peer_attr &= static_cast<uint8_t>(~AT_CRC);
        break;
    default: flags_ |= PACKET_SEEN; break;
    }
    if (type == DABORT || type == NLB) {
        control(ACK, seq);
        return;
    }
    if (type == ACK || type == NAK) {
        handle_ack(data, f.data_len, type, seq);
        return;
    }
    auto hand_up = [&] {
        int slot = (head_ + count_) % kHeld;
        if (slot == cur_) slot = (slot + 1) % kHeld;  // never the one the caller reads
        std::copy(rx_.packet(), rx_.packet() + f.rawcnt, held_[slot].begin());
        held_markers_[slot] = rx_.markers();
        held_len_[slot] = f.data_len;
        if (count_ == 0) head_ = slot;
        ++count_;
        flags_ &= ~WAIT_PACKET;
    };
    // A frame kept from before the peer's BID or BIDACK belongs to the old
    // session (frames arrive in order: nothing older can follow these).
    if (type == BID || type == BIDACK) clear_ahead();
    if (type == BID) {
        // A new session: packets of the old one are of no use.
        count_ = 0;
        expected_ = static_cast<uint8_t>(seq + 1);
        // A new session: whatever was outstanding is dropped.
        while (!repacket_.empty()) {
            const int idx = repacket_.front();
            Node& n = nodes_[idx];
            if (txq_.contains(idx)) {
                if (n.pos > 0 && n.pos < n.len) break;
                txq_.remove(idx);
            }
            repacket_.pop_front();
            free_data_.push(idx);
        }
        send_seq_ = oldest_ = 0;
        nak_gap_ = -1;
        clear_ahead();
        hand_up();
        flags_ &= ~WAIT_ACKED;
        control(ACK, seq);
        return;
    }
    const uint8_t ahead = static_cast<uint8_t>(seq - expected_);
    const uint8_t behind = static_cast<uint8_t>(expected_ - seq);
    if (ahead == 0) {
        if (count_ >= kDataNodes) return;  // no room to hand it up: it comes again
        ++expected_;
        nak_gap_ = -1;
        hand_up();
        const uint8_t before = expected_;
        drain_ahead();
        if (expected_ == before) control(ACK, seq);
        // A frame kept beyond the next one means that one is missing too.
        if (newest_kept() > 0) nak_expected();
    } else if (behind >= 1 && behind <= kDataNodes) {
        // A duplicate: our ACK was lost. The ACK for the newest packet we have
        // covers it and everything the peer may still be waiting for (a
        // whole window may be behind when the last ACK was lost).
        control(ACK, static_cast<uint8_t>(expected_ - 1));
    } else if (ahead >= 1 && ahead <= kAhead) {
        // The expected one was lost or damaged: this one is kept for when the
        // gap is filled.
        keep_ahead(f);
        nak_expected();
    }
}

void Link::feed_byte(int byte) {
    const int v = quoter_.decode(static_cast<uint8_t>(byte));
    if (v < 0) return;
    if (!rx_.feed(static_cast<uint8_t>(v))) return;
    if (discard_) {
        rx_.restart();
        return;
    }
    process();
    rx_.restart();
}

int Link::read_input() {
    if (!x_ || !x_->io.line) return 0;
    // Take what has arrived; a bounded amount per pass keeps the sending going.
    for (int i = 0; i < 16384; ++i) {
        const int c = x_->io.line->wait_byte(0, false);
        if (c == kWaitCarrier) return E_CARRIER;
        if (c < 0) break;
        feed_byte(c);
    }
    return 0;
}

int Link::poll(long limit, bool interruptible) {
    if (!x_ || !x_->io.line) return kWaitTimeout;
    const int c = x_->io.line->wait_byte(limit, interruptible);
    if (c < 0) return c;
    feed_byte(c);
    return 0;
}

int Link::send_quoted(const uint8_t* data, std::size_t length) {
    if (!x_ || !x_->io.line) return E_NOTLINKED;
    quoter_.set_mode(quote);
    out_.clear();
    quoter_.encode(data, length, out_);
    return x_->io.line->send(out_.data(), out_.size()) == 0 ? 0 : E_CARRIER;
}

int Link::send_step() {
    XferLine* line = x_ ? x_->io.line : nullptr;
    bool sent_any = false;
    while (!txq_.empty() && line) {
        if (line->output_stuck()) return E_OUTPUTSTUCK;
        const int idx = txq_.front();
        Node& n = nodes_[idx];
        std::size_t chunk = n.len - n.pos;
        // A packet that keeps failing goes out in small pieces.
        if (n.retries > 3) chunk = std::min<std::size_t>(chunk, 100);
        out_.clear();
        quoter_.encode(n.buf.data() + n.pos, chunk, out_);
        n.pos += chunk;
        if (n.pos == n.len) quoter_.end_packet(out_);
        const int rc = line->send(out_.data(), out_.size());
        if (rc != 0) return rc == -1 ? E_OUTPUTSTUCK : E_CARRIER;
        sent_any = true;
        if (n.pos < n.len) break;  // the rest on the next pass
        txq_.pop_front();
        debugf("Packet %s #%d sent", type_name(n.type), n.seq);
        if (n.is_control) {
            free_control_.push(idx);
        } else {
            n.sent_at = now();
            n.ever_sent = true;
            n.serial = ++serial_next_;
        }
    }
    if (sent_any) line->push_output();
    if (txq_.empty()) flags_ &= ~(OUTPUT_PENDING | WAIT_FLUSH);
    return 0;
}

void Link::requeue_front(int idx) {
    Node& n = nodes_[idx];
    n.pos = 0;
    n.sent_at = -1;
    debugf("Requeuing block %s #%d", type_name(n.type), n.seq);
    // Ahead of new packets, but behind one the port has partly taken.
    int at = 0;
    if (!txq_.empty()) {
        const Node& h = nodes_[txq_.front()];
        if (h.pos > 0 && h.pos < h.len) at = 1;
    }
    txq_.insert(at, idx);
    ++resends;
    flags_ |= OUTPUT_PENDING;
}

int Link::resend() {
    const bool all = go_back_ || (flags_ & CLEAR_UNACKED);
    if (all) {
        // A packet partly handed to the port is finished first.
        if (!txq_.empty()) {
            const Node& h = nodes_[txq_.front()];
            if (h.pos > 0 && h.pos < h.len) return 0;
        }
        List keep;
        while (!txq_.empty()) {
            const int idx = txq_.pop_front();
            if (nodes_[idx].is_control) {
                keep.push(idx);
            } else {
                debugf("Dequeuing block %s #%d", type_name(nodes_[idx].type), nodes_[idx].seq);
            }
        }
        txq_ = keep;
    }
    go_back_ = false;
    if (flags_ & CLEAR_UNACKED) {
        clrreq();
        flags_ &= ~(RETRANSMIT | CLEAR_UNACKED);
        return 0;
    }
    flags_ &= ~(RETRANSMIT | CLEAR_UNACKED);
    if (repacket_.empty()) return 0;
    const int front = repacket_.front();
    Node& oldest = nodes_[front];
    // Asked for one packet that is on its way again already: nothing to do.
    if (!all && txq_.contains(front)) return 0;
    if (x_ && oldest.retries > x_->ftx.retrylimit) {
        clrreq();
        return E_RETRIES;
    }
    ++oldest.retries;
    if (!all) {
        requeue_front(front);
        return 0;
    }
    // After a time-out the whole window goes again: we cannot tell what got through.
    for (int i = 0; i < repacket_.n; ++i) {
        Node& n = nodes_[repacket_.items[i]];
        n.pos = 0;
        n.sent_at = -1;
        debugf("Requeuing block %s #%d", type_name(n.type), n.seq);
        txq_.push(repacket_.items[i]);
        ++resends;
    }
    flags_ |= OUTPUT_PENDING;
    return 0;
}

int64_t Link::early_wait() const {
    // The answer may take the longest recent round trip, or as long as the
    // bytes outstanding take at the slowest rate per byte a recent round trip
    // showed (a short packet's round trip says little about a long one's).
    const int64_t rtt = *std::max_element(rtt_, rtt_ + 4);
    if (rtt <= 0) return 0;
    double per_byte = 0;
    for (int i = 0; i < 4; ++i)
        if (rtt_[i] > 0 && rtt_len_[i] > 0)
            per_byte = std::max(per_byte, static_cast<double>(rtt_[i]) / static_cast<double>(rtt_len_[i]));
    std::size_t bytes = 0;
    for (int i = 0; i < repacket_.n; ++i) bytes += nodes_[repacket_.items[i]].len;
    const int64_t w = 2 * std::max(rtt, static_cast<int64_t>(per_byte * static_cast<double>(bytes))) + kSecond / 5;
    return w < base_timeout + rtt ? w : 0;
}

void Link::ack_timer() {
    if (repacket_.empty()) {
        flags_ &= ~WAIT_ACKED;
        return;
    }
    const int front = repacket_.front();
    Node& o = nodes_[front];
    if (o.sent_at < 0) return;
    const int64_t rtt = *std::max_element(rtt_, rtt_ + 4);
    const int64_t waited = now() - o.sent_at;
    if (waited >= base_timeout + rtt) {
        if (x_) ++x_->ftx.retrycount;
        flags_ |= RETRANSMIT;
        go_back_ = true;
        ++timeouts;
        down_size();
        return;
    }
    // The answer is overdue by twice the longest recent round trip: our packet,
    // the peer's NAK or its acknowledgement was damaged. The oldest packet goes
    // once more without waiting for the time-out (three times at most, each
    // wait twice the one before; not counted against the retry limit, which
    // stays with the time-out).
    // Counted from the packet's send or the last acknowledgement, whichever
    // came later: a packet behind one that was repaired is answered after it.
    const int64_t early = early_wait();
    const int64_t quiet = now() - std::max(o.sent_at, progress_at_);
    if (early > 0 && o.early < 3 && quiet >= (early << o.early) && !txq_.contains(front)) {
        ++o.early;
        ++early_resends;
        if (x_) ++x_->ftx.retrycount;
        requeue_front(front);
    }
}

void Link::down_size() {
    if (frozen) return;
    success_ = 0;
    if (promote_threshold < 0x3FFFFFFFul) {
        promote_threshold += promote_threshold / 2;
        debugf("promote size increased to %lu by down_size", promote_threshold);
    }
    history_ = static_cast<uint16_t>((history_ << 1) | 1);
    failures_ += 1;
    cur_size = std::max<std::size_t>(64, std::min(cur_size / 2, best_size()));
}

std::size_t Link::best_size() const {
    // A packet of s bytes gets through with probability about 1 - s * errors
    // per byte and carries s - 13 bytes of data; the product is largest at
    // s = sqrt(13 / errors per byte).
    if (failures_ <= 0) return largest;
    const double s = std::sqrt(static_cast<double>(kOverhead) * good_bytes_ / failures_);
    if (s >= static_cast<double>(largest)) return largest;
    return std::max<std::size_t>(64, static_cast<std::size_t>(s));
}

void Link::promote(std::size_t bytes) {
    if (frozen) return;
    good_bytes_ += static_cast<double>(bytes);
    if (good_bytes_ > kSizeMemory) {
        good_bytes_ /= 2;
        failures_ /= 2;
    }
    if (++success_ > promote_threshold) success_ = 0;
    history_ = static_cast<uint16_t>(history_ << 1);
    if (history_ == 0) {
        // Grows by half, but not beyond the size that suits the errors seen.
        const std::size_t best = std::min(largest, best_size());
        if (cur_size < best) cur_size = std::min(best, cur_size + cur_size / 2);
        history_ = 0xF000;
    }
}

long Link::expand(const uint8_t** out) {
    const long n = expand_runs(held_[cur_].data(), held_len_[cur_], held_markers_[cur_], expanded_.data(),
                               expanded_.size());
    *out = expanded_.data();
    return n;
}

int Link::pump(uint32_t wait) {
    if (!allocated_) return fail(E_NOMEMORY);
    const uint32_t asked = wait;
    uint32_t w = wait;
    stall_since_ = -1;
    idle_since_ = now();
    if (count_ > 0) w &= ~WAIT_PACKET;
    flags_ = (w & 0xFF00) | (flags_ & (ACK_SEEN | PACKET_SEEN | OUTPUT_PENDING | RETRANSMIT | NAK_SEEN));
    last_wait_ = w;
    discard_ = (w & DISCARD) != 0;
    const bool interruptible = !(w & NO_INTERRUPT);
    for (;;) {
        flags_ |= w & WAIT_FLUSH;
        const int64_t t = now();
        if (t - idle_since_ > kIdleLimit) return fail(E_RETRIES);
        if (deadline != 0 && t >= deadline) return fail(E_RETRIES);
        if (interruptible && x_ && x_->io.console && x_->io.console->interrupt_pending()) return fail(E_INTERRUPT);
        if (discard_) {
            count_ = 0;
            clear_ahead();
        } else {
            drain_ahead();  // kept frames the caller had no room for yet
        }
        if (int rc = read_input()) return fail(rc);
        if (int rc = send_step()) return fail(rc);
        if (flags_ & (RETRANSMIT | CLEAR_UNACKED))
            if (int rc = resend()) return fail(rc);
        if (!free_data_.empty()) flags_ &= ~WAIT_WINDOW;
        if (!(flags_ & RETRANSMIT)) ack_timer();
        if ((flags_ & (ABORT_SEEN | NLB_SEEN)) || ((flags_ & BID_SEEN) && (w & WAIT_WINDOW))) {
            const int code = (flags_ & ABORT_SEEN) && peer_error ? peer_error : E_XFERFAILED;
            // The acknowledgement of the abort or release goes out first.
            send_step();
            return fail(code);
        }
        if (!(flags_ & kWaitBits)) {
            if ((asked & WAIT_PACKET) && count_ > 0) {
                cur_ = head_;
                head_ = (head_ + 1) % kHeld;
                --count_;
            }
            discard_ = false;
            return 0;
        }
        if (flags_ & OUTPUT_PENDING) continue;  // pieces still to hand over
        const int rc = poll(1000, interruptible);
        if (rc == kWaitCarrier) return fail(E_CARRIER);
        if (rc == kWaitInterrupt) return fail(E_INTERRUPT);
    }
}

}  // namespace ost::qdt
