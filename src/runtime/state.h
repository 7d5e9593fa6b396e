// Session-wide switches that every subsystem consults: message display, the
// remote marker, DEBUG flags and the option toggles. One record per program; the
// runtime's free functions reach the running program's record through rt().
#pragma once
#include <cstdint>
#include <functional>

namespace ost {

// DEBUG words and their flag numbers.
enum class Debug : int {
    Output = 0, Input = 1, Uart = 2, Protocol = 4, Port = 5, Libsrch = 6, Setuid = 7,
    Malloc = 8, Crt = 9, Script = 10, Nolock = 11, Threads = 12, Tarvo = 13, Xcall = 14,
};

// Option toggles, as set by their commands (ALARM, BARGRAPH, ...).
struct Toggles {
    bool alarm = false, bargraph = false, carrier = false, control = false, fold = false;
    bool guard = false, hexget = false, image = false, lower = false, nocompress = false;
    bool noerase = false, rename = false, stall = false, strip = false, terse = false;
    bool x1k = false, xcrc = false, xnet = false, zauto = false;
};

inline constexpr uint32_t kRemoteMarker = 8;  // err1 value: the error came from the remote side

struct RuntimeState {
    bool show_messages = true;      // informational messages shown
    uint32_t err1 = 0;              // interpreter's err1; kRemoteMarker prefixes "REMOTE "
    uint32_t debug = 0;             // bit n = DEBUG flag n
    Toggles toggles;
    bool cmd_missing_ok = false;    // latch: current command tolerates "file not found"
    // Called by error_message after -4 so the port re-arms its carrier watch.
    std::function<void()> rearm_carrier_watch;
    // Restores the console before a fatal stop (set by the console layer).
    std::function<void()> restore_console;

    bool debug_on(Debug d) const { return (debug >> static_cast<int>(d)) & 1u; }
    void set_debug(Debug d, bool on) {
        uint32_t bit = 1u << static_cast<int>(d);
        debug = on ? (debug | bit) : (debug & ~bit);
    }
};

// The record of the program that runs now: the one bound by bind_runtime, else the
// process's own.
RuntimeState& rt();
// Makes state the record rt() returns (nullptr: the process's own); returns the one before.
RuntimeState* bind_runtime(RuntimeState* state);

// The one way a program stops on a fatal condition (allocator misuse, bridge failure).
[[noreturn]] void fatal_stop(int status);

}  // namespace ost
