#include "runtime/state.h"

#include <cstdio>
#include <cstdlib>

namespace ost {

RuntimeState& rt() {
    static RuntimeState state;
    return state;
}

void fatal_stop(int status) {
    std::fflush(stdout);
    if (rt().restore_console) rt().restore_console();
    std::_Exit(status);
}

}  // namespace ost
