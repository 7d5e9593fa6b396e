// Hayes modem dialing: the AT strings sent, their pace, the result texts recognised and
// what they mean. The engine reaches the line, the keyboard, the clock and the screen
// only through ModemIo, so it drives a real port in ostterm and a script in tests.
#pragma once
#include <cstddef>
#include <string>

namespace ost {

class ModemIo {
public:
    virtual ~ModemIo() = default;
    virtual int send_byte(int ch) = 0;           // queues one byte: 0 or a failure code
    virtual int read_byte() = 0;                 // a waiting byte, or -1 when none waits
    virtual void sleep_ms(int ms) = 0;
    // Sleeps up to ms; may return early when a byte arrives.
    virtual void wait_input(int ms) { sleep_ms(ms); }
    virtual long long now_ms() = 0;              // a monotonic clock
    virtual bool interrupted() = 0;              // the interrupt key is pending
    virtual int wait_key() = 0;                  // a key, or -1 when the interrupt came first
    // An informational message; flags as printmsg's (1 new line before, 2 after).
    virtual void message(int flags, const char* text) = 0;
    virtual void flow_off(bool off) = 0;         // flow control off for a hang-up, then back
};

// Codes of the result tables besides the package's error codes.
enum ModemCode : int {
    MC_OK = 1, MC_CONNECT = 2, MC_CARRIER = 4, MC_RELIABLE = 4, MC_REL = 5, MC_BUFF = 6,
    MC_CARRIER_CONNECT = 7, MC_EOL = 8,
};

enum ModemTable : int { TAB_MAIN, TAB_CONNECT, TAB_CARRIER, TAB_REL, TAB_BUFF, TAB_RELIABLE };

inline constexpr std::size_t kModemBufMax = 100;   // response characters kept per wait
inline constexpr int kModemPaceMs = 30;            // between bytes sent to the modem

class ModemDialer {
public:
    explicit ModemDialer(ModemIo& io) : io_(&io) {}
    void set_io(ModemIo& io) { io_ = &io; }

    // Operation table: 0 initialise, 2/6/8 nothing (1), 4 dial text, 10 hang up, 12 reset.
    int operation(int op, const char* text);

    int initialise();                  // 0, or -19 after printing "modem does not respond"
    bool probe();                      // "ATE0Q0V1": true when the modem answered OK
    int dial(const std::string& dial_string);
    int hangup();                      // operation 10: 0 on hook, -19 still off hook
    void reset_modem();                // operation 12's line work (Ctrl-X, CR, ATZ)
    void cancel_call();
    bool hangup_by_commands();         // one attempt: true when on hook

    // The first nonzero code of the table found in the response, -1 for the interrupt key
    // (when it counts), -19 when the budget runs out. Texts of code 0 are consumed.
    int read_response(ModemTable table, bool interruptible);
    void reset_buffer() {
        buf_.clear();
        match_ = 0;
    }
    void drain();
    void send(const char* text);

    long budget = 0;                   // response time budget, units of 0.1 ms
    long connect_speed = 0;            // from CONNECT, 0 when none
    bool reliable = false;             // a reliable link was reported
    bool on_hook = false;              // set by a successful hang-up, cleared by dialing
    const std::string& buffer() const { return buf_; }

private:
    int search(ModemTable table);
    void add_byte(int b);
    void speed_and_reliability(ModemTable suffixes);
    int dial_pause();
    void sleep_units(long units) { io_->sleep_ms(static_cast<int>(units / 10)); }

    ModemIo* io_;
    std::string buf_;
    std::size_t match_ = 0;
};

}  // namespace ost
