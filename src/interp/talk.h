// Talk mode: the console as a terminal on the linked port. Keys go through the current
// emulation's key handler to the port, received bytes through the emulation to the screen,
// and the special keys act on the session. PEEK is the receive-only form with a quiet limit.
#pragma once
#include <cstddef>
#include <string>

namespace ost {

class Ostterm;

// Session values talk mode reads (DUPLEX, IDLE, the receive mask, the special keys).
struct TalkSettings {
    int duplex = 0;        // 0 full, 1 half (local echo), -1 special (echo with local erase)
    long idle_units = 0;   // IDLE in units of 100 us; 0 = no limit
    int rx_mask = 255;     // 127 or 255
    int break_key = 0, change_key = 0, copy_key = 0, put_key = 0;
};
TalkSettings talk_settings(Ostterm& o);
// Forgets a pending full redraw of the status panel (a failure message stays visible).
void drop_full_redraw(Ostterm& o);


// Runs talk mode until the Change key (0), the idle limit (-20), a line failure (-4, the
// port's pending error), the end of input (-4) or the end of the emulation session (-56).
int talk_mode(Ostterm& o);

// Shows one received character (UNTIL, IF, the local echo and the pump).
void show_received(Ostterm& o, int ch);
// Takes up to 100 waiting bytes to the emulation: the count, 0, or -4 / -10 / -56.
int receive_pump(Ostterm& o);
// Acts on a special key; 1 when the key was one of them.
int special_key_action(Ostterm& o, int key);
// Reports line events (overflow, with DEBUG UART the errors and signals); line_check().
int line_status_report(Ostterm& o);

}  // namespace ost
