// ZMODEM: framed headers (hex and binary), escaped data subpackets with CRC-16
// or CRC-32, streaming with optional windowing, position-based error recovery,
// crash recovery and the file management options. Like the XMODEM/YMODEM engine
// it reaches the line, keyboard, clock and files only through the framework.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "xfer/xfer.h"

namespace ost {

// Frame types.
enum : int {
    ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7,
    ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14,
    ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18, ZSTDERR = 19,
};
// Subpacket ends.
enum : int { ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k' };
// Results of the header and subpacket readers besides a frame type or an end.
enum : int {
    ZM_TIMEOUT = -1, ZM_ERROR = -2, ZM_CARRIER = -3, ZM_ABORT = -4, ZM_GARBAGE = -5,
    ZM_BADFORM = -6, ZM_CANCELLED = -16,  // five CANs
};
// ZRINIT flags (ZF0).
enum : uint8_t { CANFDX = 0x01, CANOVIO = 0x02, CANBRK = 0x04, CANFC32 = 0x20, ESCCTL = 0x40 };
// File management (ZF1 of ZFILE).
enum : uint8_t {
    ZMNEWL = 1, ZMCRC = 2, ZMAPND = 3, ZMCLOB = 4, ZMNEW = 5, ZMDIFF = 6, ZMPROT = 7, ZMCHNG = 8,
    ZMSKNOLOC = 0x80,
};
// Conversion (ZF0 of ZFILE).
enum : uint8_t { ZCBIN = 1, ZCNL = 2, ZCRESUM = 3 };

// receive_command flags: started by the remote from talk mode (input kept, the
// pushed-back request read first, existing files never replaced).
enum : uint32_t { ZM_AUTOSTART = 0x200 };

// ZMODEM value indexes in the option array.
enum : int {
    ZO_APPEND = 1, ZO_AFTER = 2, ZO_BEFORE = 3, ZO_BDATE = 4, ZO_CDATE = 5, ZO_CRC16 = 6,
    ZO_DELETE = 7, ZO_DIFFERENT = 8, ZO_ENCODE = 9, ZO_EXISTING = 10, ZO_HASH = 11,
    ZO_LONGERNEWER = 12, ZO_NEWER = 13, ZO_QUERY = 14, ZO_STAMP = 15, ZO_RECOVERY = 16,
    ZO_UDATE = 17, ZO_TEXT = 18, ZO_WINDOW = 21, ZO_PATH = 22, ZO_THROTTLE = 24,
};

// The name of a frame type ("ZRQINIT" ... "ZSTDERR", "Z20" beyond).
const char* zframe_name(int type);
// The name of a reader result (-1 .. -6).
const char* zresult_name(int result);

// CRC-32 as ZMODEM uses it (reflected 0xEDB88320): update from crc (start 0xFFFFFFFF);
// the value sent is the complement.
uint32_t crc32_update(const uint8_t* data, std::size_t length, uint32_t crc);

// Encoders (byte-exact; `last` is the last byte put on the wire, for the "@" CR
// rule, updated). `out` must hold the worst case: 2 bytes per escaped byte.
std::size_t zm_escape(uint8_t* out, const uint8_t* data, std::size_t length, bool escctl, uint8_t* last);
std::size_t zm_hex_header(uint8_t* out, int type, const uint8_t hdr[4]);
std::size_t zm_bin_header(uint8_t* out, int type, const uint8_t hdr[4], bool crc32, bool escctl,
                          uint8_t* last);
std::size_t zm_subpacket(uint8_t* out, const uint8_t* data, std::size_t length, int end, bool crc32,
                         bool escctl, uint8_t* last);

// The text of a ZFILE subpacket after the name: "size mtime-octal mode-octal".
struct ZFileInfo {
    char name[256];
    bool has_size;
    uint64_t size;  // may exceed 32 bits
    uint32_t mtime;
    uint32_t mode;
};
ZFileInfo parse_zfile_info(const uint8_t* data, std::size_t length);

class ZmEngine {
public:
    explicit ZmEngine(Xfer& xfer);
    ~ZmEngine();
    ZmEngine(const ZmEngine&) = delete;
    ZmEngine& operator=(const ZmEngine&) = delete;

    // ZTRANSMIT: option words, then the files.
    int send_command(const char* args, uint32_t flags = 0);
    // ZRECEIVE: option words and a destination pattern.
    int receive_command(const char* args, uint32_t flags = 0);
    // Bytes already taken from the line, read again before anything else.
    void push_input(const uint8_t* data, std::size_t length);

    // Pieces, public for the tests.
    int ReadHeader();
    int read_subpacket(uint8_t* buf, int* length, bool crc32);
    uint32_t rx_pos() const;
    const uint8_t* rx_header() const { return rxhdr_; }
    int rx_form() const { return rxform_; }
    int blklen() const { return blklen_; }
    long lost() const { return lost_; }
    uint32_t txwindow() const { return txwindow_; }
    uint32_t txwspac() const { return txwspac_; }
    // Applies the starting subpacket length and the WINDOW value (send side).
    void setup_lengths(int32_t window_value);
    // The adaptation rules, public for the tests.
    void shrink(uint32_t from, uint32_t to);
    void grow(uint32_t pos);

private:
    // Line.
    int getbyte(long limit);
    void unget(int c);
    int poll_byte();
    void discard_input();
    void give_back_unread();
    int zgetc(long limit);
    int zdlread(long limit);
    int hexbyte(long limit);
    void put(const uint8_t* data, std::size_t length);
    void send_hex(int type, uint32_t pos);
    void send_hex_flags(int type, const uint8_t hdr[4]);
    void send_bin(int type, uint32_t pos);
    void send_bin_flags(int type, const uint8_t hdr[4]);
    void send_data(const uint8_t* data, std::size_t length, int end);
    void gather_data(const uint8_t* data, std::size_t length);
    void flush_gathered();
    void send_attention();
    int raw_header();
    int header_or_timeouts();
    // Sender.
    int zget_rxinit();
    int zsend_file();
    int send_data_phase(uint32_t start);
    int zsay_bibi();
    int handle_data_header(int type);
    int reposition(uint32_t pos, bool asked);
    void autostart();
    // Receiver.
    int ztry_file();
    int accept_file();
    int zfile_policy(uint64_t size, uint32_t mtime);
    int crc_compare(uint64_t local_size, bool* equal);
    int ReceiveSingleFile();
    int AckZFIN();
    int write_data(uint32_t pos, const uint8_t* data, int length);
    int finish_file();
    void drop_file();
    int open_local(const char* mode_kind);
    int open_local_file(const char* mode_kind);
    void big_buffer();
    void file_error(int fallback);
    void remote_cancel();

    Xfer& x_;
    uint8_t rxhdr_[4] = {};
    int rxform_ = 0;
    int rxtype_ = 0;
    int info_len_ = 0;
    std::string pushed_;  // bytes read again first
    std::size_t pushed_at_ = 0;
    uint8_t inbuf_[4096];  // bytes taken from the line in a block
    std::size_t inpos_ = 0, inlen_ = 0;
    uint8_t last_ = 0;
    bool use_crc32_ = false, crc32_allowed_ = true, escctl_ = false, peer_escctl_ = false;
    uint32_t rxbuflen_ = 16384, txwindow_ = 0, txwspac_ = 0, advertised_ = 0;
    int blklen_ = 256;
    bool freeze_ = false;
    long lost_ = 0;
    uint32_t txpos_ = 0, lastack_ = 0, lastsync_ = 0, rxpos_ = 0;
    uint32_t stretch_ = 0;   // where the current error-free stretch of streamed data began
    int noise_ = 0;
    uint32_t last_rpos_ = 0, same_spot_ = 0;
    bool session_alive_ = false;
    int next_header_ = ZRINIT;
    uint8_t attn_[33] = {};
    uint8_t management_ = 0, conversion_ = 0, local_mgmt_ = 0;
    long garbage_limit_ = 0;
    uint32_t flags_ = 0;
    bool cancel_owed_ = false;
    // Sender's file.
    std::FILE* file_ = nullptr;
    std::vector<char> file_buf_;   // the file's stdio buffer; outlives file_
    uint64_t file_size_ = 0;
    bool crc_kept_ = false;
    uint32_t crc_pos_ = 0, crc_value_ = 0;
    // Receiver's file: written to tmp_ when a file of the final name exists.
    std::string final_, tmp_;
    bool resumed_ = false, text_ = false, apply_time_ = true;
    uint32_t rx_mode_ = 0;
    bool has_mode_ = false;
    int64_t last_attn_ = -1;
    uint8_t buf_[1024 + 8];
    uint8_t out_[2 * 1024 + 64];
    static constexpr std::size_t kGatherBytes = 2048;
    std::vector<uint8_t> gathered_;   // streamed subpackets not yet handed to the line
    std::size_t gathered_len_ = 0;    // the bytes of gathered_ that hold them
};

}  // namespace ost
