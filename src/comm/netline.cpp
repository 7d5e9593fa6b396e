/*
 * Carries a port's bytes over a TCP socket, either raw or wrapped in telnet with serial-port
 * control. The port's reader thread calls net_read, which decodes into the receive ring, while its
 * writer thread calls net_write, which encodes from the transmit ring. Commands from any thread
 * are only queued in the line's `control` string and the writer is then woken, so one thread alone
 * sends on the socket. net_open must succeed before the threads start, and net_close_line may run
 * only after both have ended.
 */
#include "comm/netline.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <mutex>
#include <vector>

#include "comm/port.h"
#include "comm/telnet.h"
#include "platform/net.h"
#include "platform/tty.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

// The state of one network line. `m` guards everything here: the reader, the writer and
// the program's thread all reach it, and none of them holds it across a wait.
struct NetLine {
    std::mutex m;
    // Set in net_open before the threads exist and not changed later, so it can be read without
    // the lock.
    bool telnet = false;
    Telnet tn;
    std::string control;               // commands and answers to send before more data
    std::vector<unsigned char> pending;   // encoded bytes not yet taken by the socket
    // Index of the first unsent byte in `pending`; it never passes pending.size(), and equal
    // values mean nothing is left.
    std::size_t pending_at = 0;
    std::vector<unsigned char> scratch;   // what one read brought, before decoding
    // The settings to carry to the far port.
    unsigned long rate = 0;
    // Copies of the port's fields, because append_settings can run on the reader thread while the
    // program's thread changes the originals.
    int parity = PAR_NONE, databits = 8, stopbits = 1, in_flow = 0, out_flow = 0;
    int modem = -1;                    // the last modem state the server reported, -1 none
    bool dcd_seen = false;             // the server has reported carrier up at least once
};

namespace {

NetLine* line_of(Port* p) { return p ? static_cast<NetLine*>(p->net) : nullptr; }

char parity_letter(int code) {
    switch (code) {
    case PAR_ODD: return 'O';
    case PAR_EVEN: return 'E';
    case PAR_MARK: return 'M';
    case PAR_SPACE: return 'S';
    default: return 'N';
    }
}

// Under nl->m: every setting as commands for the far port.
void append_settings(NetLine* nl) {
    // Rate 0 sends no speed command, which leaves the far port at the speed it has.
    if (nl->rate) nl->control += Telnet::set_baudrate(static_cast<uint32_t>(nl->rate));
    nl->control += Telnet::set_datasize(nl->databits);
    nl->control += Telnet::set_parity(parity_letter(nl->parity));
    nl->control += Telnet::set_stopsize(nl->stopbits);
    using namespace telnet;
    // Our output held by CTS, or by XON/XOFF from the far end.
    unsigned char out = (nl->in_flow & IN_CTS) || (nl->out_flow & OUT_RTS) ? CTL_FLOW_HARDWARE
                        : (nl->in_flow & IN_XONXOFF)                       ? CTL_FLOW_XONXOFF
                                                                           : CTL_FLOW_NONE;
    // In the telnet port-control standard this value can stand for both directions, so the inbound
    // choice follows it and has the last word.
    nl->control += Telnet::set_control(out);
    unsigned char in = (nl->out_flow & OUT_RTS)       ? CTL_INFLOW_HARDWARE
                       : (nl->out_flow & OUT_XONXOFF) ? CTL_INFLOW_XONXOFF
                                                      : CTL_INFLOW_NONE;
    nl->control += Telnet::set_control(in);
}

// Wakes the writer for commands waiting in nl->control.
void kick_writer(Port* p) {
    // Call this with nl->m released: the writer holds tx_lock when net_tx_waiting takes nl->m, so
    // taking them in the opposite order here could deadlock. Before the threads start there is no
    // descriptor, and queued commands simply stay in `control`.
    if (p->kick_fd < 0) return;
    {
        std::lock_guard<std::mutex> g(p->tx_lock);
        p->writer_busy = true;
        // `push` makes the writer skip its 25 ms gathering pause, and `writer_busy` tells callers
        // storing bytes that it is already awake.
        p->push = true;
        p->gathering = false;
    }
    plat::event_signal(p->kick_fd);
}

// Under nl->m: the modem state as the driver reports it. A far port that never showed
// carrier (no carrier wire, a pseudo-terminal) counts as carrier up: only a carrier
// seen and then lost is a lost call.
int modem_bits_locked(Port* p, NetLine* nl) {
    // A raw line, or a telnet line with no report yet, shows all three signals up, like a cable
    // that is always connected.
    int state = MS_CTS | MS_DSR | MS_DCD;
    if (nl->telnet && nl->modem >= 0) {
        state = nl->modem & (MS_CTS | MS_DSR | MS_RING | MS_DCD);
        if (!nl->dcd_seen) state |= MS_DCD;
    }
    if (p->hung_up) state &= ~MS_DCD;
    return state;
}

// Receives what the telnet decoder finds during one net_read. Its methods run with nl->m held, so
// they only record and queue; net_read does the waking afterwards from wake() and from what is in
// `control`.
class PortSink : public TelnetSink {
public:
    PortSink(Port* p, NetLine* nl, unsigned char* b1, std::size_t n1, unsigned char* b2, std::size_t n2)
        : p_(p), nl_(nl), b1_(b1), n1_(n1), b2_(b2), n2_(n2) {}
    std::size_t placed() const { return placed_; }

    void data(const unsigned char* bytes, std::size_t n) override {
        // The read was no larger than the room, and decoding only shrinks it.
        while (n > 0 && placed_ < n1_ + n2_) {
            // Fills the ring's first piece, then continues in the second. With n1 = 10, n2 = 6, 8
            // bytes placed and 5 arriving, the first turn copies 2 to b1 + 8 and the next copies 3
            // to the start of b2.
            unsigned char* to = placed_ < n1_ ? b1_ + placed_ : b2_ + (placed_ - n1_);
            std::size_t room = placed_ < n1_ ? n1_ - placed_ : n1_ + n2_ - placed_;
            std::size_t k = n < room ? n : room;
            std::memcpy(to, bytes, k);
            placed_ += k;
            bytes += k;
            n -= k;
        }
    }
    void reply(const unsigned char* bytes, std::size_t n) override {
        // A server that floods requests and never reads gets no more than this.
        if (nl_->control.size() < 4096) nl_->control.append(reinterpret_cast<const char*>(bytes), n);
    }
    void comport(bool agreed) override {
        if (agreed) {
            // Settings recorded before the server agreed go out now; net_settings_changed sends
            // later changes itself.
            append_settings(nl_);
            if (rt().debug_on(Debug::Port)) printmsg(2, "%s: the server controls the far port", p_->name);
        } else if (rt().debug_on(Debug::Port)) {
            printmsg(2, "%s: the server refused the port-control option: a plain telnet line", p_->name);
        }
    }
    void modem_state(int bits) override {
        nl_->modem = bits & 0xFF;
        if (bits & MS_DCD) nl_->dcd_seen = true;
        int now = modem_bits_locked(p_, nl_);
        int before = p_->modem_bits.exchange(now);
        // The server's own change bits catch a signal that flipped and returned between two
        // reports. Its carrier change bit is left out, since carrier counts as changed only when
        // the adjusted state differs: a port that never showed carrier must not look like a lost
        // call.
        int changed = bits & (MS_CTS_CHANGED | MS_DSR_CHANGED | MS_RING_SEEN);
        if ((now ^ before) & MS_CTS) changed |= MS_CTS_CHANGED;
        if ((now ^ before) & MS_DSR) changed |= MS_DSR_CHANGED;
        if ((now & MS_RING) && !(before & MS_RING)) changed |= MS_RING_SEEN;
        if ((now ^ before) & MS_DCD) changed |= MS_DCD_CHANGED;
        if (changed) {
            p_->modem_change_flags |= changed;
            // A change of carrier alone wakes the program only if it asked to watch carrier; the
            // flag is recorded either way.
            if ((changed & ~MS_DCD_CHANGED) || p_->carrier_watch) wake_ = true;
        }
    }
    void line_state(int bits) override {
        using namespace telnet;
        int flags = 0;
        // Each report adds one per error kind, in the same luerr order that check_line uses for
        // local devices.
        if (bits & LS_OVERRUN) { flags |= LE_OVERRUN; ++p_->luerr[0]; }
        if (bits & LS_PARITY) { flags |= LE_PARITY; ++p_->luerr[1]; }
        if (bits & LS_FRAMING) { flags |= LE_FRAMING; ++p_->luerr[2]; }
        if (bits & LS_BREAK) { flags |= LE_BREAK; ++p_->luerr[3]; }
        if (flags) {
            p_->line_error_flags |= flags;
            wake_ = true;
        }
    }
    bool wake() const { return wake_; }

private:
    Port* p_;
    NetLine* nl_;
    unsigned char* b1_;
    std::size_t n1_;
    unsigned char* b2_;
    std::size_t n2_;
    std::size_t placed_ = 0;
    bool wake_ = false;
};

// Under nl->m: sends what is pending. 0 when all went, -EAGAIN when some is left,
// -errno on failure.
long flush_pending(Port* p, NetLine* nl) {
    // A partial send only moves pending_at. If 60 of 100 bytes go and the socket then fills,
    // -EAGAIN is returned and the next call starts at byte 60.
    while (nl->pending_at < nl->pending.size()) {
        long n = plat::net_send2(p->fd, nl->pending.data() + nl->pending_at, nl->pending.size() - nl->pending_at,
                                 nullptr, 0);
        if (n == -EINTR) continue;
        if (n < 0) return n;
        nl->pending_at += static_cast<std::size_t>(n);
    }
    nl->pending.clear();
    nl->pending_at = 0;
    return 0;
}

}  // namespace

// The prefix matches in either case. `out` may be null to test a name only, and it is written only
// when the result is 1.
int parse_net_name(const char* name, NetName* out) {
    if (!name) return 0;
    bool telnet;
    if (has_prefix_nocase("tcp:", name)) {
        telnet = false;
        name += 4;
    } else if (has_prefix_nocase("rfc2217:", name)) {
        telnet = true;
        name += 8;
    } else {
        return 0;
    }
    std::string rest(name);
    std::string host, service;
    if (!rest.empty() && rest[0] == '[') {
        // For "[::1]:23" the bracket closes at index 4, so the host is "::1" and the service, from
        // index 6, is "23".
        std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return -1;
        host = rest.substr(1, close - 1);
        service = rest.substr(close + 2);
    } else {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return -1;
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) return -1;   // an IPv6 address needs brackets
    }
    if (host.empty() || service.empty()) return -1;
    // Rejects blanks and control characters; the unsigned cast keeps bytes above 127 from
    // comparing as negative and being refused.
    for (char c : host + service)
        if (static_cast<unsigned char>(c) <= ' ') return -1;
    if (out) {
        out->telnet = telnet;
        out->host = host;
        out->service = service;
    }
    return 1;
}

int net_open(Port* p, const NetName& name) {
    auto* nl = new (std::nothrow) NetLine;
    if (!nl) return E_NOMEMORY;
    nl->telnet = name.telnet;
    nl->scratch.resize(16384);
    auto& hooks = port_wait_hooks();
    auto interrupted = [&hooks] { return hooks.interrupt_poll ? hooks.interrupt_poll() : interruptpoll() != 0; };
    char why[200];
    int fd = -1;
    int err = plat::net_connect(name.host.c_str(), name.service.c_str(), kNetConnectMs, interrupted, &fd, why,
                                sizeof why);
    if (err != 0) {
        printmsg(2, "%s: %s", p->name, why);
        delete nl;
        // An interrupt by the user keeps its own code; every other connection failure is reported
        // as no carrier.
        return err == EINTR ? E_INTERRUPT : E_CARRIER;
    }
    // The port record is touched only once the connection stands, so a failed open leaves no
    // descriptor or line state to release.
    p->fd = fd;
    p->net = nl;
    p->is_pty = false;
    // The opening negotiation is only queued here; net_write sends it ahead of the first data.
    if (nl->telnet) nl->control = nl->tn.start(true);
    return 0;
}

void net_close_line(Port* p) {
    NetLine* nl = line_of(p);
    // Both threads use the descriptor and the line state, so shutdown joins them before it calls
    // this.
    if (p->fd >= 0) plat::net_close(p->fd);
    p->fd = -1;
    delete nl;
    p->net = nullptr;
}

long net_read(Port* p, unsigned char* b1, std::size_t n1, unsigned char* b2, std::size_t n2) {
    NetLine* nl = line_of(p);
    if (!nl->telnet) {
        long n = plat::fd_read2(p->fd, b1, n1, b2, n2);
        if (n > 0) plat::net_quick_ack(p->fd);
        return n;
    }
    // Never reads more than the ring can hold, because decoded bytes have nowhere else to wait.
    // `scratch` is used by the reader alone, so the read itself needs no lock and does not hold up
    // the writer.
    std::size_t want = std::min(n1 + n2, nl->scratch.size());
    long n = plat::fd_read(p->fd, nl->scratch.data(), want);
    if (n <= 0) return n;
    plat::net_quick_ack(p->fd);
    bool kick, wake;
    std::size_t placed;
    {
        std::lock_guard<std::mutex> g(nl->m);
        PortSink sink(p, nl, b1, n1, b2, n2);
        nl->tn.receive(nl->scratch.data(), static_cast<std::size_t>(n), sink);
        placed = sink.placed();
        wake = sink.wake();
        kick = !nl->control.empty();
    }
    if (kick) kick_writer(p);
    if (wake) plat::event_signal(p->data_fd);
    // A read that held only commands must not answer 0, which reader_main takes as the end of the
    // connection.
    return placed ? static_cast<long>(placed) : -EAGAIN;
}

long net_write(Port* p, const unsigned char* b1, std::size_t n1, const unsigned char* b2, std::size_t n2) {
    NetLine* nl = line_of(p);
    std::lock_guard<std::mutex> g(nl->m);
    long r = flush_pending(p, nl);
    if (r < 0) return r;
    // Commands are moved over only once `pending` is empty, and go out as they are: encoding them
    // would double their escape bytes. If the socket fills here, no ring bytes have been taken.
    if (!nl->control.empty()) {
        nl->pending.assign(nl->control.begin(), nl->control.end());
        nl->control.clear();
        r = flush_pending(p, nl);
        if (r < 0) return r;
    }
    if (n1 + n2 == 0) return 0;
    if (!nl->telnet) return plat::net_send2(p->fd, b1, n1, b2, n2);
    // Encode a piece (a doubled byte at most doubles it) and send what the socket takes;
    // the rest stays pending, whole, so commands never land inside an escape.
    constexpr std::size_t kChunk = 8192;
    nl->pending.resize(2 * kChunk);
    std::size_t used1 = 0, used2 = 0;
    std::size_t o = nl->tn.encode(b1, std::min(n1, kChunk), nl->pending.data(), 2 * kChunk, &used1);
    // The second piece joins only if the first was used up and the chunk has room: with n1 = 3000
    // and n2 = 10000, it gives 5192 bytes to reach 8192.
    if (used1 == n1 && n2 > 0 && used1 < kChunk)
        o += nl->tn.encode(b2, std::min(n2, kChunk - used1), nl->pending.data() + o, 2 * kChunk - o, &used2);
    nl->pending.resize(o);
    nl->pending_at = 0;
    r = flush_pending(p, nl);
    // A full socket is no failure here: the encoded bytes are kept in `pending`, so they must be
    // reported as taken or the writer would send them again from the ring.
    if (r < 0 && r != -EAGAIN) return r;
    return static_cast<long>(used1 + used2);
}

// Keeps the writer's loop going when the ring is empty but commands or encoded bytes remain.
bool net_tx_waiting(Port* p) {
    NetLine* nl = line_of(p);
    if (!nl) return false;
    std::lock_guard<std::mutex> g(nl->m);
    return nl->pending_at < nl->pending.size() || !nl->control.empty();
}

int net_tx_count(Port* p) {
    NetLine* nl = line_of(p);
    if (!nl) return 0;
    int n;
    {
        std::lock_guard<std::mutex> g(nl->m);
        // Counts encoded bytes, so doubled ones count twice; drain_for_close needs only zero or a
        // changing number.
        n = static_cast<int>(nl->pending.size() - nl->pending_at + nl->control.size());
    }
    return n + (p->fd >= 0 ? plat::net_outq(p->fd) : 0);
}

void net_settings_changed(Port* p) {
    NetLine* nl = line_of(p);
    if (!nl) return;
    bool kick = false;
    {
        std::lock_guard<std::mutex> g(nl->m);
        nl->rate = p->baudrate;
        nl->parity = p->parity;
        nl->databits = p->databits;
        nl->stopbits = p->stopbits;
        nl->in_flow = p->in_flow;
        nl->out_flow = p->out_flow;
        // Without agreement the values are just stored, and the sink's comport() sends them if the
        // server agrees later.
        if (nl->telnet && nl->tn.comport_agreed()) {
            append_settings(nl);
            kick = true;
        }
    }
    if (kick) kick_writer(p);
}

namespace {
void send_control(Port* p, unsigned char value) {
    NetLine* nl = line_of(p);
    if (!nl || !nl->telnet) return;
    {
        std::lock_guard<std::mutex> g(nl->m);
        // Unlike the settings, a DTR or break change made before the agreement is dropped, not
        // kept for later.
        if (!nl->tn.comport_agreed()) return;
        nl->control += Telnet::set_control(value);
    }
    kick_writer(p);
}
}  // namespace

void net_set_dtr(Port* p, bool on) { send_control(p, on ? telnet::CTL_DTR_ON : telnet::CTL_DTR_OFF); }
void net_set_break(Port* p, bool on) { send_control(p, on ? telnet::CTL_BREAK_ON : telnet::CTL_BREAK_OFF); }

void net_purge(Port* p, bool rx, bool tx) {
    NetLine* nl = line_of(p);
    if (!nl || !nl->telnet) return;
    {
        std::lock_guard<std::mutex> g(nl->m);
        if (!nl->tn.comport_agreed()) return;
        // Asks only the far port to discard its buffers; purgerx and purgetx empty the local rings
        // themselves.
        nl->control += Telnet::purge(rx, tx);
    }
    kick_writer(p);
}

int net_modem_bits(Port* p) {
    NetLine* nl = line_of(p);
    if (!nl) return 0;
    // The reader may be storing a new report, so the state and dcd_seen are read together under
    // the lock.
    std::lock_guard<std::mutex> g(nl->m);
    return modem_bits_locked(p, nl);
}

}  // namespace ost
