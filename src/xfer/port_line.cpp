#include "xfer/port_line.h"

#include <chrono>

#include "comm/access.h"
#include "comm/port.h"
#include "platform/tty.h"

namespace ost {

int PortLine::wait_byte(long limit, bool interruptible) {
    // A caller that waits for an answer has finished its message: it leaves now
    // rather than after the port writer's gathering pause, which would otherwise
    // add that pause to every block's round trip.
    if (limit > 0) push_output();
    return ost::wait_byte(limit, interruptible ? 1 : 0);
}

int PortLine::send(const uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        int rc = send_byte(data[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

void PortLine::discard_input() { ost::discard_input(); }

bool PortLine::output_stuck() { return link_state().output_stalled; }

int64_t PortLine::clock() {
    auto t = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(t).count() / 100;
}

// The last ACK or cancel sequence must reach the far end before the command
// returns, so the output is drained, for at most half a second. Unlike the port
// helpers' drain, a pending interrupt key does not purge it: the key is what made
// the engine send the cancel sequence, and a purged one leaves the far end
// waiting out its own time limits.
void PortLine::drain_output() {
    push_output();
    for (int i = 0; i < 50 && output_pending() > 0; ++i) plat::sleep_ms(10);
}

void PortLine::send_break() {
    if (Port* p = link_state().port) sendbreak(p, 9);
}

void PortLine::pause(long limit) { plat::sleep_ms(static_cast<int>(limit / 10)); }

// What is still queued is stale once the far end asked for other data.
void PortLine::purge_output() {
    if (Port* p = link_state().port) purgetx(p);
}

std::size_t PortLine::read_available(uint8_t* buffer, std::size_t max) {
    Port* p = link_state().port;
    if (!p) return 0;
    std::size_t n = 0;
    for (int c; n < max && (c = a_getc(p)) >= 0;) buffer[n++] = static_cast<uint8_t>(c);
    return n;
}

// A streaming sender keeps little queued ahead of a slow line without letting it
// run dry: it goes on as soon as the queue is down to about one subpacket.
void PortLine::wait_output_below(std::size_t bytes, long limit) {
    push_output();
    const int64_t until = clock() + limit;
    while (output_pending() > static_cast<int>(bytes) && clock() < until) plat::sleep_ms(1);
}

}  // namespace ost
