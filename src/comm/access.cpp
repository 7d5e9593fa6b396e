// Port access helpers: "not linked", carrier supervision, the interrupt key, time
// limits and the two-minute rule for output that cannot be queued.
#include "comm/access.h"

#include <algorithm>
#include <ctime>

#include "comm/port.h"
#include "platform/tty.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

namespace {

constexpr long kSlice = 200;           // longest single sleep of wait_byte: 20 ms

Port* port() { return link_state().port; }

void sleep_units(long n) { plat::sleep_ms(n / 10); }

bool carrier_lost() {
    Port* p = port();
    return p && rt().toggles.carrier && !(modemstatus(p) & MS_DCD);
}

// Polls the interrupt key; this also lets waiting signal work (FINISH on SIGTERM) run,
// which may close the port.
bool poll_interrupt() {
    auto& h = port_wait_hooks();
    if (h.interrupt_poll) return h.interrupt_poll();
    if (h.interrupt_flag) return h.interrupt_flag();
    return interruptpoll() != 0;
}

// Offers one byte under the stall rule; check_flag: refuse at once when stalled. While
// the line refuses, the interrupt key ends the wait (E_INTERRUPT, byte not queued).
int offer(int ch, bool check_flag) {
    LinkState& s = link_state();
    if (check_flag && s.output_stalled) return -1;
    if (!s.port) return E_NOTLINKED;
    for (int turn = 0;; ++turn) {
        // Read afresh each turn: signal work run from the poll may have closed it.
        Port* p = s.port;
        if (!p) return E_NOTLINKED;
        int r = a_putc(ch, p);
        if (r == 1) {
            s.first_refusal = 0;
            return 0;
        }
        if (r != 0) return r;   // the port's error
        std::time_t now = std::time(nullptr);
        if (s.first_refusal == 0) s.first_refusal = now;
        if (now - s.first_refusal > s.stall_limit) {
            s.output_stalled = true;
            s.first_refusal = 0;
            return -1;
        }
        // The writer needs time to make room; a short sleep keeps the processor free.
        plat::sleep_ms(1);
        if (turn % 20 == 19 && poll_interrupt()) return E_INTERRUPT;
    }
}

}  // namespace

LinkState& link_state() {
    static LinkState s;
    return s;
}

void set_link(Port* p) {
    link_state().port = p;
    clear_output_stall();
}

void clear_output_stall() {
    link_state().output_stalled = false;
    link_state().first_refusal = 0;
}

bool interrupt_pending() {
    auto& h = port_wait_hooks();
    if (h.interrupt_flag) return h.interrupt_flag();
    return interruptflag() != 0;
}

int require_link() { return port() ? 0 : E_NOTLINKED; }

int carrier_ok() { return carrier_lost() ? 0 : 1; }

int line_check() {
    if (!carrier_ok()) {
        if (link_state().on_carrier_lost) link_state().on_carrier_lost();
        return E_CARRIER;
    }
    Port* p = port();
    return p ? portstatus(p) : 0;
}

int read_byte_now() {
    Port* p = port();
    if (!p) return E_NOTLINKED;
    int c = a_getc(p);
    if (c >= 0) return c;
    return carrier_lost() ? E_CARRIER : -1;
}

int read_byte_echo() {
    Port* p = port();
    int c = p ? a_getc(p) : -1;
    if (c >= 0 && rt().debug_on(Debug::Input)) {
        auto& name = keyboard_hooks().char_name;
        const char* s = name ? name(c) : nullptr;
        if (s) printmsg(0, "%s", s);
        else if (c >= 0x20 && c < 0x7F) printmsg(0, "%c", c);
        else printmsg(0, "<%02X>", c);
    }
    return c;
}

int wait_byte_left(long* limit_in_out, int interruptible) {
    long limit = *limit_in_out;
    for (;;) {
        Port* p = port();
        int c = p ? a_getc(p) : -1;
        if (c >= 0) {
            *limit_in_out = limit;
            return c;
        }
        if (carrier_lost()) {
            *limit_in_out = limit;
            return E_RETRIES;   // -3: the carrier went while waiting
        }
        if (interruptible && interrupt_pending()) {
            *limit_in_out = limit;
            return E_CARRIER;   // -4: the interrupt, which stays pending
        }
        if (limit <= 0) {
            *limit_in_out = 0;
            return -1;
        }
        long slice = std::min(limit, kSlice);
        // Sleeps on the port's data wake-up, so an arriving byte ends the slice early.
        if (p) waitrx(p, slice);
        else sleep_units(slice);
        limit -= slice;
    }
}

int wait_byte(long limit, int interruptible) { return wait_byte_left(&limit, interruptible); }

int send_byte(int ch) { return offer(ch, true); }

int queue_byte(int ch) { return offer(ch, false); }

int send_paced(const void* buffer, std::size_t length) {
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        int r = send_byte(b[i]);
        if (r != 0) return r;
        if (rt().toggles.stall) {
            drain_output();
            sleep_units(link_state().send_delay);
        }
    }
    return 0;
}

void discard_input() {
    Port* p = port();
    if (!p) return;
    while (a_getc(p) >= 0) {
    }
}

namespace {
void drain(int max_checks) {
    for (int i = 0; max_checks < 0 || i < max_checks; ++i) {
        Port* p = port();
        if (!p || txpending(p) == 0) return;
        if (interrupt_pending()) {
            purgetx(p);
            return;
        }
        plat::sleep_ms(10);
    }
}
}  // namespace

void drain_output() {
    push_output();
    drain(-1);
}
void drain_output_briefly() {
    push_output();
    drain(50);
}

void push_output() {
    if (Port* p = port()) txpush(p);
}

int bytes_waiting() { return port() ? rxcount(port()) : 0; }
int output_pending() { return port() ? txpending(port()) : 0; }
int output_free() { return port() ? txfree(port()) : 0; }

int unread(int n) {
    Port* p = port();
    if (!p) return E_NOTLINKED;
    return a_unget(p, n) == 0 ? 0 : -1;
}

int drop_dtr() {
    Port* p = port();
    if (!p) return 0;
    if (setdtr(p, 0) != 0) return E_NOTLINKED;
    plat::sleep_ms(400);
    if (setdtr(p, 1) != 0) return E_NOTLINKED;
    plat::sleep_ms(200);
    return 0;
}

int modem_ready() {
    if (!port()) return E_NOTLINKED;
    return link_state().modem_selected ? 0 : E_NOMODEM;
}

}  // namespace ost
