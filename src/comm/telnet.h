// The telnet side of a network line: option negotiation (BINARY, SUPPRESS-GO-AHEAD and
// the serial-port control option, COM-PORT-OPTION), IAC doubling both ways, and the
// port-control commands that carry line settings to the far port and bring its modem
// and line state back. No I/O: bytes from the server go in through receive(), and
// what they mean comes out through a TelnetSink; commands to send are returned as bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ost {

namespace telnet {
inline constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                               GA = 249, NOP = 241, SE = 240;
inline constexpr unsigned char OPT_BINARY = 0, OPT_SGA = 3, OPT_COMPORT = 44;
// Port-control commands as the client sends them; the server answers with code + 100.
enum : unsigned char {
    CP_SIGNATURE = 0, CP_SET_BAUDRATE = 1, CP_SET_DATASIZE = 2, CP_SET_PARITY = 3,
    CP_SET_STOPSIZE = 4, CP_SET_CONTROL = 5, CP_NOTIFY_LINESTATE = 6, CP_NOTIFY_MODEMSTATE = 7,
    CP_FLOW_SUSPEND = 8, CP_FLOW_RESUME = 9, CP_SET_LINESTATE_MASK = 10,
    CP_SET_MODEMSTATE_MASK = 11, CP_PURGE_DATA = 12, CP_SERVER = 100,
};
// SET-CONTROL values.
enum : unsigned char {
    CTL_FLOW_NONE = 1, CTL_FLOW_XONXOFF = 2, CTL_FLOW_HARDWARE = 3,
    CTL_BREAK_ON = 5, CTL_BREAK_OFF = 6, CTL_DTR_ON = 8, CTL_DTR_OFF = 9,
    CTL_RTS_ON = 11, CTL_RTS_OFF = 12,
    CTL_INFLOW_NONE = 14, CTL_INFLOW_XONXOFF = 15, CTL_INFLOW_HARDWARE = 16,
};
// Line-state bits the server reports.
enum : unsigned char { LS_OVERRUN = 0x02, LS_PARITY = 0x04, LS_FRAMING = 0x08, LS_BREAK = 0x10 };
}  // namespace telnet

// What received bytes mean. Data arrives in runs, in order.
class TelnetSink {
public:
    virtual ~TelnetSink() = default;
    virtual void data(const unsigned char* bytes, std::size_t n) = 0;
    // Answers the negotiation needs (already encoded, to be sent as they are).
    virtual void reply(const unsigned char* bytes, std::size_t n) = 0;
    // The server agreed to the port-control option (true) or refused it (false).
    virtual void comport(bool agreed) { (void)agreed; }
    // NOTIFY-MODEMSTATE: CD 0x80, RI 0x40, DSR 0x20, CTS 0x10 and their change bits.
    virtual void modem_state(int bits) { (void)bits; }
    // NOTIFY-LINESTATE: telnet::LS_* bits.
    virtual void line_state(int bits) { (void)bits; }
};

class Telnet {
public:
    // What to send first: offers of the port-control option (when wanted), BINARY and
    // SUPPRESS-GO-AHEAD in both directions.
    std::string start(bool want_comport);

    // Bytes from the server.
    void receive(const unsigned char* in, std::size_t n, TelnetSink& sink);

    // Data for the server: IAC doubled, and CR sent as CR NUL once the server has
    // refused binary mode. Encodes from `in` until `out` could not hold the next byte's form;
    // returns the bytes written to out and sets *used to the input bytes taken.
    std::size_t encode(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room,
                       std::size_t* used) const;

    // A port-control command with its value (IAC in the value doubled).
    static std::string command(unsigned char code, const unsigned char* value, std::size_t n);
    static std::string set_baudrate(uint32_t rate);
    static std::string set_datasize(int bits);
    static std::string set_parity(char letter);          // N O E M S
    static std::string set_stopsize(int code);           // 1, 2, or 3 for one and a half
    static std::string set_control(unsigned char value);
    static std::string purge(bool rx, bool tx);

    bool comport_agreed() const { return us_[telnet::OPT_COMPORT] == Yes; }
    bool comport_refused() const { return comport_refused_; }
    // A serial line is binary: until the server refuses binary mode, bytes go and come
    // as they are (servers that never answer are common, and a CR NUL they do not
    // expect would reach the far port).
    bool binary_in() const { return him_[telnet::OPT_BINARY] != No; }
    bool binary_out() const { return us_[telnet::OPT_BINARY] != No; }

private:
    enum Q : unsigned char { No, Yes, WantYes };
    enum State : unsigned char { Data, Iac, Opt, Sub, SubIac };
    static bool supported(unsigned char opt, bool local);
    void negotiate(unsigned char verb, unsigned char opt, TelnetSink& sink);
    void subnegotiation(TelnetSink& sink);

    Q us_[256] = {};    // options we perform
    Q him_[256] = {};   // options the server performs
    bool want_comport_ = false;
    bool comport_refused_ = false;
    State state_ = Data;
    unsigned char verb_ = 0;
    bool cr_ = false;                 // the last data byte was CR (NUL after it is dropped)
    static constexpr std::size_t kSubMax = 64;
    unsigned char sub_[kSubMax] = {};
    std::size_t sub_len_ = 0;
    bool sub_overflow_ = false;
};

}  // namespace ost
