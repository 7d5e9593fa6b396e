#include "xfer/port_line.h"

#include <chrono>

#include "comm/access.h"
#include "platform/tty.h"

namespace ost {

int PortLine::wait_byte(long limit, bool interruptible) {
    // A caller that waits for an answer has finished its message: it leaves now
    // rather than after the port writer's gathering pause, which would otherwise
    // add that pause to every block's round trip.
    if (limit > 0) link_.push_output();
    return link_.wait_byte(limit, interruptible ? 1 : 0);
}

// One block write per packet: one lock, and no gathering pause before it leaves.
int PortLine::send(const uint8_t* data, std::size_t length) {
    if (length == 1) return link_.send_byte(data[0]);
    return link_.send_block(data, length);
}

void PortLine::discard_input() { link_.discard_input(); }

bool PortLine::output_stuck() { return link_.output_stalled; }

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
    link_.push_output();
    for (int i = 0; i < 50 && link_.output_pending() > 0; ++i) plat::sleep_ms(10);
}

}  // namespace ost
