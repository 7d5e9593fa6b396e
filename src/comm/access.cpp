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

void sleep_units(long n) { plat::sleep_ms(n / 10); }


}  // namespace

bool LinkState::carrier_lost() {
    Port* p = port;
    return p && rt().toggles.carrier && !(modemstatus(p) & MS_DCD);
}

// Polls the interrupt key; this also lets waiting signal work (FINISH on SIGTERM) run,
// which may close the port.
static bool poll_interrupt() {
    auto& h = port_wait_hooks();
    if (h.interrupt_poll) return h.interrupt_poll();
    if (h.interrupt_flag) return h.interrupt_flag();
    return interruptpoll() != 0;
}

// Offers one byte under the stall rule; check_flag: refuse at once when stalled. While
// the line refuses, the interrupt key ends the wait (E_INTERRUPT, byte not queued).
int LinkState::offer(int ch, bool check_flag) {
    LinkState& s = *this;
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

void LinkState::set_link(Port* p) {
    port = p;
    clear_output_stall();
}

void LinkState::clear_output_stall() {
    output_stalled = false;
    first_refusal = 0;
}

bool interrupt_pending() {
    auto& h = port_wait_hooks();
    if (h.interrupt_flag) return h.interrupt_flag();
    return interruptflag() != 0;
}

int LinkState::require_link() { return port ? 0 : E_NOTLINKED; }

int LinkState::carrier_ok() { return carrier_lost() ? 0 : 1; }

int LinkState::line_check() {
    if (!carrier_ok()) {
        if (on_carrier_lost) on_carrier_lost();
        return E_CARRIER;
    }
    Port* p = port;
    return p ? portstatus(p) : 0;
}

int LinkState::read_byte_now() {
    Port* p = port;
    if (!p) return E_NOTLINKED;
    int c = a_getc(p);
    if (c >= 0) return c;
    return carrier_lost() ? E_CARRIER : -1;
}

int LinkState::read_block(void* buffer, int max) {
    Port* p = port;
    if (!p) return E_NOTLINKED;
    int n = a_read(p, buffer, max);
    if (n > 0 || max <= 0) return n;
    return carrier_lost() ? E_CARRIER : 0;
}

int LinkState::read_block_through(void* buffer, int max, int stop, int mask) {
    Port* p = port;
    if (!p) return E_NOTLINKED;
    int n = a_read_through(p, buffer, max, stop, mask);
    if (n > 0 || max <= 0) return n;
    return carrier_lost() ? E_CARRIER : 0;
}

int LinkState::read_byte_echo() {
    Port* p = port;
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

int LinkState::wait_byte_left(long* limit_in_out, int interruptible) {
    long limit = *limit_in_out;
    for (;;) {
        Port* p = port;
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

int LinkState::wait_byte(long limit, int interruptible) { return wait_byte_left(&limit, interruptible); }

int LinkState::send_byte(int ch) { return offer(ch, true); }

int LinkState::queue_byte(int ch) { return offer(ch, false); }

int LinkState::send_paced(const void* buffer, std::size_t length) {
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        int r = send_byte(b[i]);
        if (r != 0) return r;
        if (rt().toggles.stall) {
            drain_output();
            sleep_units(send_delay);
        }
    }
    return 0;
}

int LinkState::send_block(const void* buffer, std::size_t length, long wait) {
    LinkState& s = *this;
    if (s.output_stalled) return -1;
    Port* p = s.port;
    if (!p) return E_NOTLINKED;
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        if (int st = portstatus(p)) return st;
        int chunk = static_cast<int>(std::min<std::size_t>(length, 1u << 30));
        int k = a_writeblock_wait(p, b, chunk, wait);
        if (k > 0) {
            s.first_refusal = 0;
            b += k;
            length -= static_cast<std::size_t>(k);
            continue;
        }
        std::time_t now = std::time(nullptr);
        if (s.first_refusal == 0) s.first_refusal = now;
        if (now - s.first_refusal > s.stall_limit) {
            s.output_stalled = true;
            s.first_refusal = 0;
            return -1;
        }
        // Sleeps until the writer makes room (at most 0.1 s, so the stall rule is checked).
        waittx(p, 1000);
    }
    return 0;
}

int LinkState::line_wait_fd() { return port ? port_wait_fd(port) : -1; }
int LinkState::line_wait_arm() { return port ? port_wait_arm(port) : 1; }

// What has arrived so far, bounded: a consumer that reads the device itself would
// otherwise go on discarding a fast far end's stream for as long as it lasts.
void LinkState::discard_input() {
    Port* p = port;
    if (!p) return;
    unsigned char scratch[4096];
    for (int i = 0; i < 64 && a_read(p, scratch, sizeof scratch) > 0; ++i) {
    }
}

void LinkState::drain(int max_checks) {
    for (int i = 0; max_checks < 0 || i < max_checks; ++i) {
        Port* p = port;
        if (!p || txpending(p) == 0) return;
        if (interrupt_pending()) {
            purgetx(p);
            return;
        }
        plat::sleep_ms(10);
    }
}

void LinkState::drain_output() {
    push_output();
    drain(-1);
}
void LinkState::drain_output_briefly() {
    push_output();
    drain(50);
}

void LinkState::push_output() {
    if (Port* p = port) txpush(p);
}

int LinkState::bytes_waiting() { return port ? rxcount(port) : 0; }
int LinkState::output_pending() { return port ? txpending(port) : 0; }
int LinkState::output_free() { return port ? txfree(port) : 0; }

int LinkState::give_back(const void* data, int n) {
    Port* p = port;
    if (!p) return E_NOTLINKED;
    return a_give_back(p, data, n);
}

int LinkState::drop_dtr() {
    Port* p = port;
    if (!p) return 0;
    if (setdtr(p, 0) != 0) return E_NOTLINKED;
    plat::sleep_ms(400);
    if (setdtr(p, 1) != 0) return E_NOTLINKED;
    plat::sleep_ms(200);
    return 0;
}

int LinkState::modem_ready() {
    if (!port) return E_NOTLINKED;
    return modem_selected ? 0 : E_NOMODEM;
}

}  // namespace ost
