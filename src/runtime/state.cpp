#include "runtime/state.h"

#include <cstdio>
#include <cstdlib>

namespace ost {

namespace {
RuntimeState g_default;          // ostconf and tarvsrv, and code run outside any program
RuntimeState* g_bound = nullptr;
}  // namespace

RuntimeState& rt() { return g_bound != nullptr ? *g_bound : g_default; }

RuntimeState* bind_runtime(RuntimeState* state) {
    RuntimeState* before = g_bound;
    g_bound = state;
    return before;
}

void fatal_stop(int status) {
    std::fflush(stdout);
    if (rt().restore_console) rt().restore_console();
    std::_Exit(status);
}

}  // namespace ost
