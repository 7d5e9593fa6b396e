// Kermit: packets, block checks, prefix encoding, the send-init exchange and the
// state-table engine behind KERMIT, KTRANSMIT and KRECEIVE (also the client side
// of a remote Kermit server). The engine reaches the line, keyboard and files only
// through the framework's XferIo.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "xfer/xfer.h"

namespace ost {

inline constexpr int kKermitMaxData = 1024;   // longest data field we take or send
inline constexpr int kKermitDecodeMax = 1024 * 94 / 3 + 16;  // repeat counts expand 94x

inline uint8_t ktochar(int x) { return static_cast<uint8_t>(x + 32); }
inline int kunchar(uint8_t c) { return static_cast<int>(c) - 32; }
inline uint8_t kctl(uint8_t c) { return static_cast<uint8_t>(c ^ 0x40); }

// The three block checks over data, as the characters sent (1, 2 or 3 of them).
uint16_t crc16_kermit(const uint8_t* data, std::size_t length);
std::size_t kermit_check(int type, const uint8_t* data, std::size_t length, uint8_t* out);

// Prefixing state of one direction.
struct KermitCodec {
    uint8_t qctl = '#';     // control prefix
    uint8_t qbin = 0;       // eighth-bit prefix, 0 when off
    uint8_t rept = 0;       // repeat prefix, 0 when off
    bool minimal = false;   // prefix only the bytes a line or the packet reader needs
    uint8_t start = 0x01;   // the packet start character (kept out of the data)
    uint8_t eol = 0x0D;     // the end-of-line character (kept out of the data)
};

// Encodes whole units of src into out (at most room bytes); returns the number of source
// bytes taken and the encoded length in *outlen. A unit that does not fit stays for the
// next packet.
std::size_t kermit_encode(const KermitCodec& codec, const uint8_t* src, std::size_t n,
                          uint8_t* out, std::size_t room, std::size_t* outlen);
// Decodes a data field; returns the decoded length, or -1 for a field that ends inside
// a prefix sequence or would not fit into cap bytes.
long kermit_decode(const KermitCodec& codec, const uint8_t* in, std::size_t n, uint8_t* out,
                   std::size_t cap);

// Builds a whole packet (start character to block check) into out, which must hold
// kKermitMaxData + 16 bytes; the long form is used when the data do not fit a normal
// packet. Returns the length.
std::size_t kermit_build(uint8_t start, char type, int seq, const uint8_t* data, std::size_t n,
                         int check, uint8_t* out);

// The packet reader: bytes in, whole packets out.
class KermitReader {
public:
    enum Result { More, Packet, Bad };
    uint8_t start = 0x01;
    bool seven = false;      // mask every byte to seven bits
    int check = 1;           // the agreed check type (S, I and R always use type 1)
    int maxlen = kKermitMaxData;  // longest extended length taken
    bool fallback1 = false;  // a packet that fails the agreed check may pass with type 1

    Result feed(uint8_t c);
    void reset() { state_ = 0; }

    // The last packet (valid after Packet).
    char type = 0;
    int seq = 0;
    const uint8_t* data() const { return buf_ + data_at_; }
    int length = 0;
    // For the debug line of a packet that came in.
    unsigned got_check = 0, calc_check = 0;
    int used_check = 1;

private:
    Result finish();
    Result verify(int head, int body);
    int state_ = 0;          // 0 idle, 1 LEN, 2 long header, 3 body
    int need_ = 0, have_ = 0, data_at_ = 0;
    bool long_ = false;
    uint8_t buf_[kKermitMaxData + 32] = {};
};

// The send-init fields of either side.
struct KermitParams {
    int maxl = 80;         // longest normal packet (LEN value)
    int time = 5;          // seconds
    int npad = 0;
    uint8_t padc = 0;
    uint8_t eol = 0x0D;
    uint8_t qctl = '#';
    uint8_t qbin = 'N';
    int chkt = 1;
    uint8_t rept = ' ';
    int capas = 0;
    int window = 0;
    int maxlx = 0;         // long maximum; 0 without long packets
};
KermitParams kermit_parse_params(const uint8_t* data, std::size_t n);

// KERMIT SET values; they persist for the program's life.
struct KermitSettings {
    uint8_t start = 0x01;
    uint8_t endline = 0x0D;
    int blockcheck = 3;
    int packetsize = 94;
    int timeout = 15;
    int retries = 12;
    std::string apc_receive = std::string("KERMIT\r\xFF", 8) + "SEND ";
    std::string apc_send = std::string("KERMIT\r\xFF", 8) + "RECEIVE\r";
    bool autoreceive = false, autosend = false;
    bool debug = false;
    bool minimal = false;  // PREFIXING MINIMAL
    int window = 1;        // WINDOW: packets in flight (1: stop and wait)
};

// What the last transfer agreed, for KERMIT SHOW.
struct KermitLast {
    int check = 1;
    uint8_t qctl = '#';
    uint8_t qbin = '&';
    bool qbin_on = false;
    uint8_t rept = '~';
    bool rept_on = true;
    int packetsize = 94;
    uint8_t padc = 0;
    int npad = 0;
    uint8_t eol = 0x0D;
    int window = 1;
};

// The text side of KERMIT SET, SHOW and ? (the interpreter supplies the notations).
struct KermitText {
    std::function<void(const char*)> line;                      // one line of output
    std::function<std::string(int)> readable;                   // a character, readably
    std::function<int(const char**, unsigned char*)> read_char; // a character; 0 or -8
    std::function<int(char*, const char**, int)> read_quoted;   // length, or < 0
};

// The Kermit settings and the state they show, one per program.
class KermitConfig {
public:
    KermitSettings set;
    KermitLast last;

    // KERMIT SET's argument text; 0 or a code.
    int set_command(const char* args, const KermitText& text);
    void show(const KermitText& text) const;
    static void help(const KermitText& text);
    static void set_help(const KermitText& text);
};

// How the line treats bytes, read when a command starts.
struct KermitLine {
    bool seven_bit = false;   // XNET on or seven-bit parity: eighth-bit prefixing is asked for
    bool nocompress = false;  // no repeat compression
};

// A received name as a plain name of the current folder (no folder part, no control
// bytes); nothing usable left gives the framework's made-up name.
void kermit_local_name(const uint8_t* name, std::size_t n, char* out, std::size_t size);

class KermitEngine {
public:
    KermitEngine(Xfer& xfer, KermitConfig& config, KermitLine line = {});
    ~KermitEngine();

    int send_command(const char* args);           // KTRANSMIT, KERMIT SEND
    int receive_command(const char* args);        // KRECEIVE, KERMIT RECEIVE
    int get_command(const char* args);            // KERMIT GET
    // KERMIT FINISH ('F'), BYE ('L'), CWD ('C'), DELETE ('E'), DIR ('D').
    int server_command(char letter, const char* args);

    // Our send-init data; answering an S, the fields agreed are echoed.
    std::size_t our_params(uint8_t* out, bool answering = false) const;

private:
    using Action = char (KermitEngine::*)();
    struct Entry {
        char state;
        Action action;
    };
    int run_table(const Entry* table);
    void reset_link();
    void debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Line.
    void send_packet(char type, const uint8_t* data, std::size_t n, int seq);
    void resend();
    void transmit(const uint8_t* packet, std::size_t n);
    void ack(const uint8_t* data = nullptr, std::size_t n = 0);
    void nak();
    void send_error(const char* text);
    void send_error_code(int code);
    void drop_input();  // what came in so far, buffered or not  // the code's message in an E packet
    void ack_next(const uint8_t* data = nullptr, std::size_t n = 0);  // ACK, kept for repeats, next
    char await_or(char again);
    char other_answer();
    // 1 a packet, 0 time-out or bad (timed_out_ tells which), < 0 port failure (errcode
    // set); limit < 0: the negotiated time limit. With `quiet`, the limit counts from the
    // last byte received.
    int read_packet(long limit = -1, bool quiet = false);
    bool timed_out_ = false;
    int await_answer();
    int receive_packet();
    int receive_window();
    bool windowed() const { return window_ > 1; }
    void remember_ack();
    char answer_init();
    int server_init();
    void send_startup(const std::string& text);
    int data_room() const;
    void take_params(const uint8_t* data, std::size_t n, bool answering);
    void next_seq();
    char on_error_packet();
    char unexpected();
    char port_failed();
    bool is_repeat() const;

    // Files.
    int open_send_file();
    void fill_source();
    bool next_data();
    int open_received(const uint8_t* data, std::size_t n);
    bool write_data(const uint8_t* data, std::size_t n);
    int commit_received();
    void rollback_received();
    void show_remote_text(const uint8_t* data, std::size_t n, bool flush);

    // Send-init table.
    char s_init();
    char s_send_init();
    char s_complete();
    char s_abort();
    // File table.
    char s_file();
    char s_data();
    char s_window();
    char fail_received(int code);
    bool fresh_or_resend();
    void take_skip_request();
    bool resend_slot(int seq);
    char s_eof();
    // Break table.
    char s_break();
    // Receive tables.
    char r_init();
    char r_wait_init();
    char r_file();
    char r_data();
    // GET and server commands.
    char g_seq0();
    char g_request();
    char g_command();

    Xfer& x_;
    KermitConfig& cfg_;
    KermitLine line_;
    KermitReader reader_;
    KermitCodec out_codec_, in_codec_;
    KermitParams partner_;
    int seq_ = 0;
    int send_max_ = 80;       // longest packet we may send (LEN, or extended length)
    bool long_ok_ = false;
    int agreed_check_ = 1;
    bool agreed_ = false;
    long limit_ = 150000;     // read time limit, 100 us units
    int tries_ = 0;
    bool initialised_ = false;
    bool got_error_ = false;
    bool discard_ = false;
    bool text_mode_ = false;  // received data go to the screen
    bool server_init_ = false;  // the init table sends I
    bool append_ = false;
    bool send_text_ = false;  // TEXT: LF read from the file goes as CR LF
    char init_type_ = 'S';
    char file_state_ = 'F';   // where a receive table goes after a file or a text
    char request_state_ = 'R';
    int table_result_ = 0;
    int read_error_ = 0;
    bool seven_bit_refused_ = false;
    std::string request_;     // R or G data

    // Sliding windows (WINDOW above 1 on both sides): packets in flight by sequence.
    struct Slot {
        bool used = false;    // sending: in flight; receiving: arrived ahead of its turn
        bool acked = false;
        bool naked = false;   // receiving: a NAK went out for this missing packet
        unsigned nak_order = 0;  // receiving: which NAK that was (they are numbered)
        char type = 0;
        int tries = 0;
        int timeouts = 0;     // sending: its timer ran out this many times in a row
        int64_t sent = 0;     // sending: when it last went out
        std::size_t len = 0, src = 0;
        std::vector<uint8_t> buf;
    };
    int window_ = 1;
    std::vector<Slot> slots_;
    // The round trip of a window's packets (send to acknowledgement, clock units; -1 not
    // measured yet) and when a packet last went again: packets sent before that are not
    // measured, as their acknowledgements may have waited for the one sent again.
    int64_t srtt_ = -1, rttvar_ = 0;
    int64_t last_resend_ = INT64_MIN;
    void measure_round_trip(const Slot& sl);
    long window_timer(const Slot& sl) const;
    // Receiving: NAKs sent so far, the smoothed time between packets (-1 not known), when
    // the last packet came, and silent time-outs in a row.
    unsigned naks_ = 0;
    int64_t packet_gap_ = -1, last_arrival_ = -1;
    int silences_ = 0;
    void nak_slot(int seq);
    void nak_again_before(unsigned order);
    long silence_timer() const;

    // Bytes taken from the line in one block, not yet given to the reader.
    uint8_t inbuf_[4096];
    std::size_t inpos_ = 0, inlen_ = 0;

    // The packet in hand.
    uint8_t out_[kKermitMaxData + 32];
    std::size_t out_len_ = 0;
    int out_seq_ = -1;
    char in_type_ = 0;
    int in_seq_ = 0;
    uint8_t last_ack_[kKermitMaxData + 32];
    std::size_t last_ack_len_ = 0;
    uint8_t in_data_[kKermitMaxData + 32];
    std::size_t in_len_ = 0;

    // Sending.
    std::FILE* src_file_ = nullptr;
    uint8_t src_[40000];
    std::size_t src_len_ = 0, src_pos_ = 0;
    bool src_eof_ = false, prev_cr_ = false;
    uint8_t data_[kKermitMaxData + 16];
    std::size_t data_len_ = 0, data_src_ = 0;
    bool eof_sent_ = false;

    // Receiving.
    std::FILE* dst_file_ = nullptr;
    std::string final_name_, temp_name_;
    bool created_ = false, replacing_ = false;
    long old_length_ = -1;
    uint8_t decoded_[kKermitDecodeMax];
    std::string text_line_;
};

}  // namespace ost
