// A transfer record on the linked port, the console and the screen, for the
// transfer commands outside cmd_xfer.cpp.
#pragma once
#include <functional>

#include "xfer/xfer.h"

namespace ost {

class Ostterm;

// Runs body with a framework record whose XferIo reaches the linked port, keyboard
// and screen; a failure the remote caused gets the remote marker. Returns body's result.
int run_with_port_xfer(Ostterm& o, const std::function<int(Xfer&)>& body);

}  // namespace ost
