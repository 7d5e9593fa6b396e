#include "xfer/port_line.h"

#include <chrono>

#include "comm/access.h"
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

void PortLine::push_output() { ost::push_output(); }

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

}  // namespace ost
