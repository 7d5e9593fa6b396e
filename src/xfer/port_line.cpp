#include "xfer/port_line.h"

#include <algorithm>
#include <chrono>

#include "comm/access.h"
#include "comm/port.h"
#include "platform/term.h"
#include "platform/tty.h"

namespace ost {

// The claim ends with the line, unless the port was closed meanwhile.
PortLine::~PortLine() {
    if (claimed_ && claimed_ == link_.port) port_release_reads(claimed_);
}

void PortLine::take_line() {
    if (!claimed_ && link_.port && port_claim_reads(link_.port)) claimed_ = link_.port;
    direct_ = true;
}

int PortLine::wait_byte(long limit, bool interruptible) {
    // A caller that waits for an answer has finished its message: it leaves now
    // rather than after the port writer's gathering pause, which would otherwise
    // add that pause to every block's round trip.
    if (limit > 0) link_.push_output();
    return link_.wait_byte(limit, interruptible ? 1 : 0);
}

// One block write per packet: one lock, and no gathering pause before it leaves. A line
// the engine holds is written from its thread, waiting up to 50 ms for a full device
// (the interrupt key is looked at between blocks).
int PortLine::send(const uint8_t* data, std::size_t length) {
    const int rc = length == 1 && !direct_ ? link_.send_byte(data[0])
                                           : link_.send_block(data, length, direct_ ? 500 : 0);
    if (rc == 0) sent_ += length;
    return rc;
}

void PortLine::discard_input() { link_.discard_input(); }

bool PortLine::output_stuck() { return link_.output_stalled; }

void PortLine::push_output() { link_.push_output(); }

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

void PortLine::send_break() {
    if (Port* p = link_.port) sendbreak(p, 9);
}

void PortLine::pause(long limit) { plat::sleep_ms(static_cast<int>(limit / 10)); }

// What is still queued is stale once the far end asked for other data.
void PortLine::purge_output() {
    if (Port* p = link_.port) purgetx(p);
    // What was purged never went out: the line's speed is measured afresh.
    sent_ = static_cast<uint64_t>(std::max(link_.output_pending(), 0));
    sample_at_ = -1;
}

// The line's speed: how many of the bytes handed over have left, over at least 50 ms.
// A shorter look would take the buffers on the way (the device's queue, a simulator's,
// a network's) filling up for the line's own speed.
void PortLine::measure_line(int pending) {
    const uint64_t gone = sent_ > static_cast<uint64_t>(pending) ? sent_ - static_cast<uint64_t>(pending) : 0;
    const int64_t now = clock();
    if (sample_at_ < 0 || gone < sample_gone_) {
        sample_at_ = now;
        sample_gone_ = gone;
        return;
    }
    if (now - sample_at_ < 500) return;
    drain_per_unit_ = static_cast<double>(gone - sample_gone_) / static_cast<double>(now - sample_at_);
    sample_at_ = now;
    sample_gone_ = gone;
}

std::size_t PortLine::read_available(uint8_t* buffer, std::size_t max) {
    if (link_.port == nullptr || max == 0) return 0;
    const int n = link_.read_block(buffer, static_cast<int>(std::min<std::size_t>(max, 1u << 30)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PortLine::give_back(const uint8_t* data, std::size_t length) {
    if (link_.port == nullptr || length == 0) return;
    link_.give_back(data, static_cast<int>(std::min<std::size_t>(length, 1u << 30)));
}

// A streaming sender keeps little queued ahead of a slow line without letting it run
// dry: it goes on once no more than one subpacket, or what the line sends in 20 ms, is
// still queued. A slow line thus keeps one subpacket ahead; a fast one (a
// pseudo-terminal, a network) is not held back. While the port's ring holds more than
// that, the port's writer wakes the wait as soon as it has handed enough to the device;
// what the device itself still holds leaves at the line's pace and is looked at, 50 us
// apart at first and slowing to once a millisecond.
void PortLine::wait_output_below(std::size_t bytes, long limit) {
    link_.push_output();
    int pending = link_.output_pending();
    measure_line(pending);
    const double allowed = std::max(static_cast<double>(bytes), drain_per_unit_ * 200);
    const int64_t until = clock() + limit;
    long pause_us = 50;
    while (pending > allowed && clock() < until) {
        Port* p = link_.port;
        const int ring = p ? p->txsize - txfree(p) : 0;
        const int device = std::max(pending - ring, 0);
        if (ring > 0 && ring + device > allowed) {
            const int mark = static_cast<int>(std::max(allowed - device, 0.0));
            waittx_below(p, mark, std::min<int64_t>(until - clock(), 1000));
        } else {
            platform::sleep_us(pause_us);
            pause_us = std::min(pause_us * 2, 1000L);
        }
        pending = link_.output_pending();
        measure_line(pending);
    }
}

}  // namespace ost
