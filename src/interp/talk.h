// Talk mode: the console as a terminal on the linked port. Keys go through the current
// emulation's key handler to the port, received bytes through the emulation to the screen,
// and the special keys act on the session. PEEK is the receive-only form with a quiet limit.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace ost {

// Session values talk mode reads (DUPLEX, IDLE, the receive mask, the special keys).
struct TalkSettings {
    int duplex = 0;        // 0 full, 1 half (local echo), -1 special (echo with local erase)
    long idle_units = 0;   // IDLE in units of 100 us; 0 = no limit
    int rx_mask = 255;     // 127 or 255
    int break_key = 0, change_key = 0, copy_key = 0, put_key = 0;
};
TalkSettings talk_settings();
// Forgets a pending full redraw of the status panel (a failure message stays visible).
void drop_full_redraw();

// Services of other subsystems; an unset member means the service is not there (no
// translation, no GET or SEND file, no phone log, no ZMODEM start).
struct TalkServices {
    std::function<bool(int key, std::string* text)> translation;  // key translation store
    std::function<bool()> get_open;
    std::function<bool()> get_copying;
    std::function<void(bool)> set_get_copying;
    std::function<bool()> send_open;
    std::function<bool()> send_on;
    std::function<void(bool)> set_send_on;
    std::function<int()> send_step;          // sends the next piece of the SEND file
    std::function<void()> phone_log;         // writes the phone-log entry of the call
    std::function<bool()> emulation_ended;   // the emulation saw the remote end the session
    // ZMODEM automatic download after "*" CAN: returns when talk mode may go on.
    std::function<int()> zmodem_auto;
};
TalkServices& talk_services();

// Runs talk mode until the Change key (0), the idle limit (-20), a line failure (-4, the
// port's pending error), the end of input (-4) or the end of the emulation session (-56).
int talk_mode();

// Shows one received character (UNTIL, IF, the local echo and the pump).
void show_received(int ch);
// Takes up to 100 waiting bytes to the emulation: the count, 0, or -4 / -10 / -56.
int receive_pump();
// Acts on a special key; 1 when the key was one of them.
int special_key_action(int key);
// Reports line events (overflow, with DEBUG UART the errors and signals); line_check().
int line_status_report();

}  // namespace ost
