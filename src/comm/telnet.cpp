// Negotiation follows the rule that keeps two ends from looping: an answer is sent only
// when an option's state changes, and a request we made is never answered again.
#include "comm/telnet.h"

namespace ost {

using namespace telnet;

namespace {
// Appends byte by byte because a zero is a valid value here, the binary option being one, and a
// C-string append would stop at it.
void put3(std::string& s, unsigned char a, unsigned char b, unsigned char c) {
    s += static_cast<char>(a);
    s += static_cast<char>(b);
    s += static_cast<char>(c);
}
}  // namespace

// The COM port option is accepted for our side only; a peer offering to perform it itself is
// refused.
bool Telnet::supported(unsigned char opt, bool local) {
    if (opt == OPT_BINARY || opt == OPT_SGA) return true;
    return local && opt == OPT_COMPORT;
}

// Returns the opening requests for the caller to send: 12 bytes, or 15 with the COM port option.
// Each option asked for is marked WantYes, which is how negotiate later recognises the peer's
// answer and stays silent.
std::string Telnet::start(bool want_comport) {
    std::string out;
    want_comport_ = want_comport;
    if (want_comport) {
        put3(out, IAC, WILL, OPT_COMPORT);
        us_[OPT_COMPORT] = WantYes;
    }
    for (unsigned char opt : {OPT_BINARY, OPT_SGA}) {
        put3(out, IAC, WILL, opt);
        us_[opt] = WantYes;
        put3(out, IAC, DO, opt);
        him_[opt] = WantYes;
    }
    return out;
}

// DO and DONT concern our side of an option, WILL and WONT the peer's, and each side has its own
// state. A DO for an option in WantYes just makes it Yes; a DO for an unsupported one gets WONT
// and leaves the state alone.
void Telnet::negotiate(unsigned char verb, unsigned char opt, TelnetSink& sink) {
    unsigned char answer[3] = {IAC, 0, opt};
    const bool local = verb == DO || verb == DONT;
    Q& q = local ? us_[opt] : him_[opt];
    const bool asks = verb == DO || verb == WILL;
    auto send = [&](unsigned char v) {
        answer[1] = v;
        sink.reply(answer, 3);
    };
    if (asks) {
        if (q == Yes) return;
        if (q == WantYes) {
            q = Yes;   // the answer to our request
        } else if (supported(opt, local) && (opt != OPT_COMPORT || want_comport_)) {
            q = Yes;
            send(local ? WILL : DO);
        } else {
            send(local ? WONT : DONT);
            return;
        }
        // Reached only on a change to Yes, so a repeated DO does not announce the option again.
        if (local && opt == OPT_COMPORT) sink.comport(true);
    } else {
        if (q == No) return;
        // Remembered before the state is overwritten: a refusal of our request needs no answer,
        // while the withdrawal of an active option must be acknowledged.
        const bool was_request = q == WantYes;
        q = No;
        if (!was_request) send(local ? WONT : DONT);
        if (local && opt == OPT_COMPORT && !comport_refused_) {
            comport_refused_ = true;
            sink.comport(false);
        }
    }
}

// Expects the option in byte 0, the code raised by CP_SERVER in byte 1 and the value in byte 2.
// Blocks that overflowed, are too short or arrive before the option is agreed are dropped, as are
// other codes.
void Telnet::subnegotiation(TelnetSink& sink) {
    if (sub_overflow_ || sub_len_ < 2 || sub_[0] != OPT_COMPORT) return;
    if (us_[OPT_COMPORT] != Yes) return;
    const int code = sub_[1] - CP_SERVER;
    if (sub_len_ < 3) return;
    if (code == CP_NOTIFY_MODEMSTATE) sink.modem_state(sub_[2]);
    else if (code == CP_NOTIFY_LINESTATE) sink.line_state(sub_[2]);
}

// The parser state lives in members, so a command split between two reads resumes where it
// stopped. Plain data is not copied: the sink gets slices of the input buffer, cut wherever bytes
// have to be left out.
void Telnet::receive(const unsigned char* in, std::size_t n, TelnetSink& sink) {
    std::size_t run = 0;   // start of the data run not yet handed on
    auto flush = [&](std::size_t end) {
        if (end > run) sink.data(in + run, end - run);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = in[i];
    again:
        switch (state_) {
        case Data:
            if (c == IAC) {
                flush(i);
                // Because cr_ outlives the call, a NUL at the start of a buffer is still dropped
                // when the CR ended the previous one. In binary mode the NUL is data and stays.
                state_ = Iac;
            } else if (cr_ && c == 0 && !binary_in()) {
                flush(i);   // CR NUL is a bare CR
                run = i + 1;
                cr_ = false;
            } else {
                cr_ = c == '\r';
            }
            break;
        case Iac:
            if (c == IAC) {
                // The new run starts at the second IAC, so the bytes 41 FF FF 42 reach the sink as
                // 41 and then FF 42.
                run = i;   // a doubled IAC is one data byte
                cr_ = false;
                state_ = Data;
                break;
            }
            if (c == WILL || c == WONT || c == DO || c == DONT) {
                verb_ = c;
                state_ = Opt;
            } else if (c == SB) {
                sub_len_ = 0;
                sub_overflow_ = false;
                state_ = Sub;
            } else {
                state_ = Data;   // NOP, GA, DM, AYT and the rest: nothing to do
            }
            run = i + 1;
            break;
        case Opt:
            negotiate(verb_, c, sink);
            state_ = Data;
            run = i + 1;
            break;
        case Sub:
            if (c == IAC) {
                state_ = SubIac;
            } else if (sub_len_ < kSubMax) {
                sub_[sub_len_++] = c;
            } else {
                // Excess bytes are discarded but parsing goes on to the closing IAC SE, otherwise
                // the rest of the block would be taken for data.
                sub_overflow_ = true;
            }
            run = i + 1;
            break;
        case SubIac:
            if (c == IAC) {
                if (sub_len_ < kSubMax) sub_[sub_len_++] = c;
                else sub_overflow_ = true;
                state_ = Sub;
            } else if (c == SE) {
                subnegotiation(sink);
                state_ = Data;
            } else {
                // IAC and a command inside a subnegotiation: the subnegotiation was cut
                // short; the command is taken as it stands.
                state_ = Iac;
                goto again;
            }
            run = i + 1;
            break;
        }
    }
    // In the other states the buffer ended inside a command, and its bytes must not be handed on
    // as data.
    if (state_ == Data) flush(n);
}

// Doubles IAC and, outside binary mode, puts a NUL after CR. A pair is never split: with room for
// 3, the input 41 FF 42 gives 41 FF FF with *used at 2, and the caller continues from there.
std::size_t Telnet::encode(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room,
                           std::size_t* used) const {
    const bool binary = binary_out();
    std::size_t i = 0, o = 0;
    for (; i < n; ++i) {
        const unsigned char c = in[i];
        const bool two = c == IAC || (c == '\r' && !binary);
        if (o + (two ? 2 : 1) > room) break;
        out[o++] = c;
        if (c == IAC) out[o++] = IAC;
        else if (two) out[o++] = 0;
    }
    *used = i;
    return o;
}

// The result is already escaped and ready to send; passing it through encode would double its
// framing bytes too.
std::string Telnet::command(unsigned char code, const unsigned char* value, std::size_t n) {
    std::string s;
    put3(s, IAC, SB, OPT_COMPORT);
    s += static_cast<char>(code);
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<char>(value[i]);
        if (value[i] == IAC) s += static_cast<char>(IAC);
    }
    s += static_cast<char>(IAC);
    s += static_cast<char>(SE);
    return s;
}

// Sends the rate as four bytes, highest first: 115200 becomes 00 01 C2 00. A rate of 65280
// contains FF, which command doubles.
std::string Telnet::set_baudrate(uint32_t rate) {
    const unsigned char v[4] = {static_cast<unsigned char>(rate >> 24), static_cast<unsigned char>(rate >> 16),
                                static_cast<unsigned char>(rate >> 8), static_cast<unsigned char>(rate)};
    return command(CP_SET_BAUDRATE, v, 4);
}

std::string Telnet::set_datasize(int bits) {
    const unsigned char v = static_cast<unsigned char>(bits);
    return command(CP_SET_DATASIZE, &v, 1);
}

// Letters are matched in upper case only; anything else, a lower-case 'e' included, gives 1.
std::string Telnet::set_parity(char letter) {
    unsigned char v = 1;
    switch (letter) {
    case 'O': v = 2; break;
    case 'E': v = 3; break;
    case 'M': v = 4; break;
    case 'S': v = 5; break;
    default: v = 1; break;
    }
    return command(CP_SET_PARITY, &v, 1);
}

// Codes 2 and 3 pass unchanged and other values become 1.
std::string Telnet::set_stopsize(int code) {
    const unsigned char v = static_cast<unsigned char>(code == 2 ? 2 : code == 3 ? 3 : 1);
    return command(CP_SET_STOPSIZE, &v, 1);
}

std::string Telnet::set_control(unsigned char value) { return command(CP_SET_CONTROL, &value, 1); }

// Both flags give 3 and rx by itself 1; the remaining cases give 2.
std::string Telnet::purge(bool rx, bool tx) {
    const unsigned char v = static_cast<unsigned char>(rx && tx ? 3 : rx ? 1 : 2);
    return command(CP_PURGE_DATA, &v, 1);
}

}  // namespace ost
