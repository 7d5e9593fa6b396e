// Pure key decoders: xterm key sequences to the package's key codes (console mode), and
// the BEL-introduced function-key sequences of pipe and bridge mode. No I/O here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost {

// Planes: 0 plain, 1 Shift, 2 Alt, 3 Alt+Shift. Ctrl chooses no plane.
enum class NavKey { Up, Down, Left, Right, Home, End, Insert, Delete, PageUp, PageDown };
int nav_key_code(NavKey k, int plane);
// Function key n (1..12) in a plane; 0 when the plane has no code (a dropped keystroke).
int function_key_code(int n, int plane);
// Shift+Tab in a plane (157 in the Shift plane only).
int backtab_code(int plane);
// PC extended key code (the byte after 0 or 0xE0) to a key code; -1 when undefined.
int extended_key_code(int ext);

class KeyDecoder {
public:
    static constexpr int kQuietMs = 50;  // a lone ESC is ESC after this much silence

    // Feeds one byte from the terminal; finished keys are queued.
    void feed(uint8_t b);
    // The quiet time passed with a sequence unfinished: its bytes become plain keys.
    void timeout();
    bool pending() const { return state_ != State::Ground; }
    bool has_key() const { return count_ > 0; }
    int pop();  // 0 when empty
    // The key pop() gave last was a plain byte above 0x7F from the terminal (a piece of
    // typed text), not a code from a key sequence.
    bool last_was_text() const { return last_text_; }
    // How many more bytes may be fed without a key being lost (each byte makes at most
    // two keys, and a later time-out at most one per byte of the unfinished sequence).
    // Bytes beyond it are left where they are until keys have been taken.
    std::size_t room() const;
    // Whether timeout() has room for the unfinished sequence's keys.
    bool can_time_out() const { return kQueue - count_ >= sizeof seq_ + 1; }
    // Drops the queued keys up to and including the first code; false when none is queued.
    bool take_through(int code);

private:
    enum class State { Ground, Esc, EscEsc, Csi, CsiBracket, Ss3 };
    void emit(int code);
    void emit_char(uint8_t b);
    void dispatch_csi(uint8_t final);
    void dispatch_ss3(uint8_t final);
    void abort_to_plain();
    int modifier_plane() const;

    static constexpr int kTextByte = 0x10000;  // queued with a plain byte above 0x7F
    bool last_text_ = false;
    State state_ = State::Ground;
    bool alt_ = false;         // ESC-prefixed sequence: the Alt plane
    uint8_t seq_[32];          // bytes after the first ESC, for a timeout
    std::size_t seq_len_ = 0;
    int params_[4] = {0, 0, 0, 0};
    int nparams_ = 0;
    bool param_seen_ = false;
    bool private_ = false;     // '<', '=', '>' or '?' parameter marker: not a key
    bool overflow_ = false;
    static constexpr std::size_t kQueue = 256;
    int queue_[kQueue];
    std::size_t head_ = 0, count_ = 0;
};

// Source of standard-input bytes for the pipe-mode reader.
class ByteSource {
public:
    static constexpr int kEnd = -1;    // broken pipe / end of input
    static constexpr int kError = -2;  // any other failure (already reported)
    virtual ~ByteSource() = default;
    virtual int read_byte() = 0;       // 0..255, kEnd or kError
    virtual bool ready() = 0;          // another byte can be read without waiting
};

// Offset of a pipe-mode key character ('1'..'9', ':', ';', '"', '\'', '`', '~'), or -1.
int pipe_key_offset(int ch);

// Reads one key in pipe/bridge mode. Sets *ended on a broken pipe and returns 3.
int pipe_readkey(ByteSource& src, bool* ended);

// Type-ahead: keys read while a command runs, 80 at most; a full buffer takes no more
// (the keys wait in the decoder and the terminal instead).
struct TypeAhead {
    static constexpr int kSlots = 81;
    int slot[kSlots] = {};
    int count = 0;
    int pos = 0;
    bool empty() const { return pos >= count; }
    bool full() const { return count >= kSlots - 1; }
    void clear() { count = pos = 0; }
    // False when full: the key is not taken.
    bool append(int key);
    int take();  // next stored key; the buffer resets when it runs out
    int peek() const { return empty() ? 0 : slot[pos]; }  // next stored key, left in place
};

}  // namespace ost
