// QDT packets on the wire: framing with the 0x7B escape, the two frame checks,
// run-length compression of file data, the quoting used on 7-bit and network
// links, and the byte-driven receive machine. Nothing here does I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ost::qdt {

inline constexpr uint8_t kEsc = 0x7B;

enum PacketType : int {
    BID = 0, NLB = 1, BIDACK = 2, DEFX = 3, DFXACK = 4, DAT = 5, FILDON = 6, FILACK = 7,
    NAK = 8, ACK = 9, DABORT = 10, SKPFIL = 11, FINFO = 12, FREPLY = 13,
};
inline constexpr int kLastType = FREPLY;

// Name of a packet type for diagnostics ("?" above the last type).
const char* type_name(int type);

// CRC-16/ARC (reflected 0x8005, initial 0, no final complement).
uint16_t crc16_arc(const uint8_t* data, std::size_t length, uint16_t crc = 0);
// The 16-bit sum of the bytes.
uint16_t byte_sum(const uint8_t* data, std::size_t length, uint16_t sum = 0);

// Size of the fixed part of a packet (header, trailer and check).
inline constexpr std::size_t kOverhead = 13;

// Writes one complete escaped packet into out (which must hold
// frame_capacity(length) bytes); returns the escaped length and stores the
// unescaped length (rawcnt) in *rawcnt. compress: run-length encode the data.
std::size_t frame_packet(uint8_t* out, int type, uint8_t seq, const uint8_t* data,
                         std::size_t length, bool crc, bool compress, std::size_t* rawcnt = nullptr);
inline constexpr std::size_t frame_capacity(std::size_t length) { return 2 * length + 2 * kOverhead; }

// How many bytes from data (at most available) fit a packet of size bytes
// when each 0x7B counts twice, except one in the very last place.
std::size_t data_that_fits(const uint8_t* data, std::size_t available, std::size_t size);

// Quoting for links that lose the high bit (STRIP) or treat some characters
// specially (XNET). The encoder keeps the last byte sent across calls.
enum class Quote { None, Strip, Xnet };

class Quoter {
public:
    explicit Quoter(Quote mode = Quote::None) : mode_(mode) {}
    void set_mode(Quote mode) { mode_ = mode; }
    Quote mode() const { return mode_; }
    // Appends the quoted form of data to out.
    void encode(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out);
    // The carriage return that follows a complete packet in quoting modes.
    void end_packet(std::vector<uint8_t>& out);
    // Feeds one line byte; returns the unquoted byte, or -1 when it was a quote prefix.
    int decode(uint8_t byte);
    void reset() { after_cr_ = false; pending_ = 0; state_ = 0; }

private:
    void put(uint8_t c, std::vector<uint8_t>& out);
    Quote mode_;
    bool after_cr_ = false;  // encoder: last byte sent was a carriage return
    uint8_t pending_ = 0;    // decoder: high bit for the next byte (STRIP)
    int state_ = 0;          // decoder: 1 after '#', 2 after "# " (STRIP)
};

// The receive machine: bytes in (already unquoted), complete unescaped packets
// out. A packet is stored with its header, data and trailer; a doubled 0x7B is
// stored once, and the positions of real run markers are remembered so that
// only they are expanded later.
class Receiver {
public:
    // capacity: the largest packet accepted (locbsz * 64).
    void init(std::size_t capacity);
    void restart();
    // Feeds one byte; true when a complete packet is ready.
    bool feed(uint8_t byte);
    const uint8_t* packet() const { return buf_.data(); }
    std::size_t stored() const { return len_; }
    const std::vector<uint16_t>& markers() const { return markers_; }
    // State faults seen (a class and state that fit no rule).
    unsigned faults() const { return faults_; }

private:
    enum State { Hunt, HuntEsc, In, InEsc, Esc2 };
    void store(uint8_t c);
    std::vector<uint8_t> buf_;
    std::vector<uint16_t> markers_;
    std::size_t len_ = 0;
    State state_ = Hunt;
    unsigned faults_ = 0;
};

// Result of checking a complete packet.
struct FrameInfo {
    bool good = false;
    bool counted = false;  // a bad start, size or end (counted as an error)
    bool crc = false;      // the sender used CRC-16
    int type = -1;
    int seq = -1;
    std::size_t rawcnt = 0;
    std::size_t data_len = 0;  // rawcnt - 13
};

// Checks a packet held by the receive machine; limit is the largest rawcnt accepted.
FrameInfo check_frame(const uint8_t* packet, std::size_t stored, std::size_t limit);

// Expands the run-length encoded data of a packet (data at packet + 7) into out,
// at most out_max bytes. markers are the receive machine's marker positions.
// Returns the expanded length, or -1 when a run is malformed, ends outside the
// data, or the result would exceed out_max.
long expand_runs(const uint8_t* packet, std::size_t data_len, const std::vector<uint16_t>& markers,
                 uint8_t* out, std::size_t out_max);

}  // namespace ost::qdt
