// Screen output cost: bytes sent to the terminal and time per operation, for scrolling
// text, full-screen forms and single-cell updates, against a plain copy of the text.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/screen.h"
#include "runtime/screenbuf.h"

using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {

// The sink lambda keeps a pointer to this object, so a Run must stay at the address where it was
// built; a copy's sink would still add to the original's counters.
struct Run {
    Screen s;
    std::size_t bytes = 0, writes = 0;
    Run() {
        s.sink = [this](const char*, std::size_t n) {
            bytes += n;
            ++writes;
        };
        s.configure(SCR_CONSOLE, Screen::Render::Terminal, true, 25, 80);
        set_current_screen(&s);
        s.console_start(true);
        s.init_defaults(false, false);
        // The calls above may already have sent output through the sink, so the counters restart
        // here and cover the measured body only.
        bytes = writes = 0;
    }
    ~Run() { set_current_screen(nullptr); }
};

template <class F>
void report(const char* name, std::size_t text_bytes, F body) {
    // Built before the clock starts, and current for the whole body, which reaches the screen
    // through the global calls.
    Run r;
    auto t0 = Clock::now();
    body();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::printf("%-28s text %8zu B  sent %8zu B  ratio %5.2f  writes %6zu  %9.1f us\n", name, text_bytes,
                r.bytes, text_bytes ? double(r.bytes) / double(text_bytes) : 0.0, r.writes, us);
}

}  // namespace

int main() {
    const std::string line(79, 'x');
    report("10000 scrolled lines", 10000 * 80, [&] {
        for (int i = 0; i < 10000; ++i) printmsg(2, "%s", line.c_str());
    });
    report("100 boxed forms", 100 * 400, [] {
        for (int i = 0; i < 100; ++i) {
            // The literals are split after \xA4 and \xA0 because a hex escape would otherwise take
            // in the digits that follow it.
            drawscreen("\xA0-1!0\xA4" "2!2!20!70\xA0" "3!4Name:\xA0" "4!4Address:\xA0" "5!4Phone:");
            showcommandmode();
        }
    });
    report("10000 single cells", 10000, [] {
        for (int i = 0; i < 10000; ++i) {
            // Row and column advance together: i = 0 gives (1,1), i = 24 gives (1,25). Rows stay
            // within 1 to 24.
            screenctl(1 + i % 24, 1 + i % 80);
            putscreen('a' + i % 26);
        }
    });
    report("deferred block of 80000 chars", 80000, [] {
        set_deferred_flush(true);
        for (int i = 0; i < 80000; ++i) putscreen(i % 80 == 79 ? '\n' : 'y');
        set_deferred_flush(false);
    });
    return 0;
}
