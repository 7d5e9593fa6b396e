// The QDT link: four outstanding data packets, cumulative acknowledgements,
// go-back-N resends with an adaptive time-out and packet size, and the one
// waiting loop (pump) through which the sessions send, receive and wait.
// It reaches the line and the keyboard only through the transfer framework's
// interfaces, so two links run against each other in one process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qdt/qdt_packet.h"
#include "xfer/xfer.h"

namespace ost::qdt {

// Event bits (low byte) and wait bits (high byte) of the pump's flag word.
enum : uint32_t {
    ACK_SEEN = 0x0001, PACKET_SEEN = 0x0002, ABORT_SEEN = 0x0004, BID_SEEN = 0x0008,
    NLB_SEEN = 0x0010, OUTPUT_PENDING = 0x0020, RETRANSMIT = 0x0040, NAK_SEEN = 0x0080,
    WAIT_WINDOW = 0x0100, WAIT_FLUSH = 0x0200, CLEAR_UNACKED = 0x0400, WAIT_ACKED = 0x0800,
    NO_INTERRUPT = 0x1000, WAIT_PACKET = 0x2000, DISCARD = 0x4000,
};
inline constexpr uint32_t kWaitBits = WAIT_WINDOW | WAIT_FLUSH | WAIT_ACKED | WAIT_PACKET;

// Attribute bits each end announces.
enum : uint8_t {
    AT_WILDCARDS = 0x01, AT_COMPRESS = 0x02, AT_CRC = 0x04, AT_NAK = 0x08, AT_HASH = 0x10,
    AT_EXTDIR = 0x20, AT_PORTABLE = 0x40,
};

inline constexpr int kDataNodes = 4;
inline constexpr int kControlNodes = 4;
inline constexpr int kDefaultLocbsz = 64;  // 4096-byte packets
inline constexpr int kSmallestLocbsz = 5;
inline constexpr std::size_t kInitialLargest = 269;
inline constexpr int64_t kSecond = 10000;  // clock units per second
inline constexpr int64_t kIdleLimit = 120 * kSecond;

// Line error counts the peer reported in its acknowledgements.
struct RemoteErrors {
    unsigned long overrun = 0, parity = 0, framing = 0;
};

class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The command's framework record and interfaces; set before each use.
    void attach(Xfer* xfer) { x_ = xfer; }
    Xfer* xfer() const { return x_; }

    // Buffers for a session: 0 or "out of memory" (-46).
    int alloc();
    int free_buffers(int code);
    bool allocated() const { return allocated_; }
    // Empties every list; all nodes become free.
    void reset();
    // Sequence numbers back to 0 (the BID exchange).
    void reset_sequences();
    // Queues a data packet; 0 or the code of the failed wait for a window slot.
    int queue(int type, const uint8_t* data, std::size_t length);
    // Queues an ACK or NAK for seq (no free control node: nothing is sent).
    void control(int type, int seq);
    // Waits for the conditions in wait; 0 when met, else the failure's code.
    int pump(uint32_t wait);
    // Drops up to four unacknowledged packets.
    void clrreq();
    // Waits up to limit units for one byte and feeds it to the receive machine.
    // Returns a kWait* value when none came, else 0.
    int poll(long limit, bool interruptible);
    // Sends bytes as they are, quoted as the link's mode requires.
    int send_quoted(const uint8_t* data, std::size_t length);

    // The packet handed up by the last pump with WAIT_PACKET.
    int rx_type() const { return held_[cur_][2]; }
    int rx_seq() const { return held_[cur_][5]; }
    const uint8_t* rx_data() const { return held_[cur_].data() + 7; }
    std::size_t rx_length() const { return held_len_[cur_]; }
    // The last packet of any type processed (type, sequence).
    int last_type() const { return last_type_; }
    int last_seq() const { return last_seq_; }
    void forget_last() { last_type_ = last_seq_ = -1; }

    // Expands the current DAT packet's runs into the decompression buffer.
    // Returns the data and its length, or -1 when the runs are malformed.
    long expand(const uint8_t** out);

    // Settings and negotiated values.
    Quote quote = Quote::None;
    uint8_t local_attr = 0xFF;
    uint8_t peer_attr = 0;
    int locbsz = kDefaultLocbsz;
    std::size_t largest = kInitialLargest;
    std::size_t cur_size = 256;
    bool frozen = false;
    int64_t base_timeout = 10 * kSecond;
    unsigned long promote_threshold = 50;
    int peer_error = 0;          // the error byte of the last DABORT
    RemoteErrors remote_errors;  // totals, kept across sessions
    // Extra limit for bounded waits: the pump fails with E_RETRIES at this
    // clock value (0: none).
    int64_t deadline = 0;
    // Counters for tests and statistics: NAKs sent, packets queued again (any
    // reason), damaged frames, acknowledgement time-outs, resends asked for by
    // a NAK, early resends of a packet whose answer is overdue, and frames
    // received after a gap and kept until it was filled.
    unsigned long naks_sent = 0, resends = 0, bad_frames = 0, timeouts = 0, nak_resends = 0;
    unsigned long early_resends = 0, kept_ahead = 0;

    uint8_t send_seq() const { return send_seq_; }
    uint8_t oldest() const { return oldest_; }
    uint8_t expected() const { return expected_; }
    int unacked() const { return static_cast<int>(repacket_.size()); }
    uint32_t flags() const { return flags_; }
    void promote_reset();

private:
    struct Node {
        int64_t sent_at = -1;
        int type = 0;
        unsigned retries = 0;
        bool is_control = false;
        bool ever_sent = false;
        unsigned early = 0;   // early resends of this packet
        uint64_t serial = 0;  // order in which its last copy was handed over (0: never)
        uint8_t seq = 0;
        std::size_t len = 0;  // escaped length
        std::size_t pos = 0;  // bytes handed to the port so far
        std::size_t data_len = 0;
        std::vector<uint8_t> buf;
    };
    // A small fixed-capacity list of node indexes (no allocation per packet).
    struct List {
        int items[kDataNodes + kControlNodes];
        int n = 0;
        std::size_t size() const { return static_cast<std::size_t>(n); }
        bool empty() const { return n == 0; }
        int front() const { return items[0]; }
        void push(int v) { items[n++] = v; }
        void insert(int at, int v) {
            for (int i = n; i > at; --i) items[i] = items[i - 1];
            items[at] = v;
            ++n;
        }
        int pop_front() {
            int v = items[0];
            for (int i = 1; i < n; ++i) items[i - 1] = items[i];
            --n;
            return v;
        }
        bool contains(int v) const {
            for (int i = 0; i < n; ++i)
                if (items[i] == v) return true;
            return false;
        }
        void remove(int v) {
            int j = 0;
            for (int i = 0; i < n; ++i)
                if (items[i] != v) items[j++] = items[i];
            n = j;
        }
    };

    int fail(int code);
    int64_t now() const;
    void debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int read_input();
    void process();
    void nak_expected();
    void handle_ack(const uint8_t* data, std::size_t len, int type, int seq);
    int send_step();
    int resend();
    void requeue_front(int idx);
    int64_t early_wait() const;
    void keep_ahead(const FrameInfo& f);
    void drain_ahead();
    int newest_kept() const;
    void clear_ahead();
    void ack_timer();
    void down_size();
    void promote(std::size_t bytes);
    std::size_t best_size() const;
    bool release_oldest();
    void frame(Node& node, const uint8_t* data, std::size_t length);
    void feed_byte(int byte);

    Xfer* x_ = nullptr;
    bool allocated_ = false;
    std::vector<Node> nodes_;  // data nodes first, then control nodes
    List free_data_, free_control_, repacket_, txq_;
    Receiver rx_;
    // Packets received in sequence and not yet taken by the caller (a queue of
    // up to a window), plus the one the caller is reading (cur_).
    static constexpr int kHeld = kDataNodes + 1;
    std::vector<uint8_t> held_[kHeld];
    std::vector<uint16_t> held_markers_[kHeld];
    std::size_t held_len_[kHeld] = {};
    int head_ = 0, count_ = 0, cur_ = 0;
    // Frames that arrived after a gap (1 to 3 ahead of the expected one), kept
    // until the gap is filled; then they are handed up and acknowledged at once.
    static constexpr int kAhead = kDataNodes - 1;
    std::vector<uint8_t> ahead_[kAhead];
    std::vector<uint16_t> ahead_markers_[kAhead];
    std::size_t ahead_len_[kAhead] = {};
    int ahead_seq_[kAhead] = {-1, -1, -1};
    bool discard_ = false;
    int64_t nak_at_ = 0;
    int frames_since_nak_ = 0;
    int nak_budget_ = 0;  // frames that may still come from before the NAK's resend
    int gap_at_ = -1;     // the expected sequence gap_frames_ counts for
    int gap_frames_ = 0;  // frames seen while that sequence was expected
    Quoter quoter_;
    std::vector<uint8_t> expanded_;
    std::vector<uint8_t> out_;  // quoted bytes on their way to the port
    uint8_t send_seq_ = 0, oldest_ = 0, expected_ = 0;

    // Serial of the last packet handed over, and the highest serial of a
    // packet acknowledged (a packet acknowledged with a later one gives no
    // round-trip time).
    uint64_t serial_next_ = 0, acked_serial_ = 0;
    bool go_back_ = false;  // the next resend sends the whole window again

    uint32_t flags_ = 0;
    uint32_t last_wait_ = 0;
    int64_t idle_since_ = 0;
    int64_t stall_since_ = -1;
    int64_t rtt_[4] = {};
    std::size_t rtt_len_[4] = {};  // the bytes of the packet each round trip was measured on
    int64_t progress_at_ = 0;      // when an acknowledgement last released a packet
    int rtt_next_ = 0;
    unsigned long success_ = 0;
    uint16_t history_ = 0;
    // Bytes of packets that got through and failures, halved every 256 KB: the
    // packet size that wastes least on this line is sqrt(overhead * bytes /
    // failures).
    static constexpr double kSizeMemory = 256 * 1024;
    double good_bytes_ = 0, failures_ = 0;
    int last_type_ = -1, last_seq_ = -1;
    int nak_gap_ = -1;  // expected sequence already NAKed
};

}  // namespace ost::qdt
