// ostterm's side of the XCALL bridge: attaches to the objects a client made, waits for
// its requests, carries out the ones that are not command lines, and replies.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "interp/services.h"

namespace ost {

class Ostterm;

std::unique_ptr<Bridge> make_bridge_service(Ostterm& o);

namespace xcall {

// Receive flags.
enum : int { RECV_NUL = 1, RECV_INTERRUPTIBLE = 2 };

// Receives from the linked port into dst until the match text ends what was received
// (0), max bytes are stored (12), the limit in 100 us units runs out (6), the interrupt
// key (-1, with RECV_INTERRUPTIBLE) or the line fails (-10 not linked, or the line
// check's code). *count holds the bytes stored; *limit is counted down and reported to
// on_limit after each step; a match with the limit used up leaves it at 1.
int bridge_receive(Ostterm& o, int* count, int max, uint8_t* dst, int32_t* limit, int flags,
                   const std::string& pattern, const std::function<void(int32_t)>& on_limit);

// Names a client may give: [A-Za-z0-9._-]{1,200}, not "." or "..".
bool valid_name(const char* name);

}  // namespace xcall
}  // namespace ost
