// A transfer record on the linked port, the console and the screen, for the
// transfer commands outside cmd_xfer.cpp.
#pragma once
#include <ctime>
#include <functional>

#include "interp/program.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "xfer/port_line.h"
#include "xfer/xfer.h"

namespace ost {

// The console's keys and the screen as a transfer engine sees them.
class ConsoleKeys final : public XferConsole {
public:
    bool interrupt_pending() override { return interruptpoll() != 0; }
    void clear_interrupt() override { clearinterrupt(); }
    int read_key() override { return keyavailable() ? readkey() : -1; }
    int ask_yes_no() override {
        int a = askyesno();  // 1 yes, 0 no, 2 interrupted
        return a == 1 ? 'Y' : a == 0 ? 'N' : -1;
    }
    std::time_t now() override { return std::time(nullptr); }
    void beep() override { ost::beep(); }
};

class ScreenSink final : public XferScreen {
public:
    explicit ScreenSink(Ostterm& program) : o(program) {}
    void screenctl(int row, int col) override { ost::screenctl(row, col); }
    void write(const char* text) override { screenwrite(text, 0x20); }
    void colour(int accent) override {
        drawscreen(accent == 1 ? "\xA5" : accent == 2 ? "\xA6" : "\xA7");
    }
    void newline() override { screennextline(); }
    int columns() override {
        int c = screenquery(0);
        return c > 0 ? c : 80;
    }
    int cursor_row() override {
        int r = screenquery(2);
        return r > 0 ? r : 1;
    }
    bool talk_mode() override { return o.interp.talk_request; }

    Ostterm& o;
};

// The transfer I/O of a command: the linked port, keys and screen, and the session's
// transfer settings.
XferIo command_io(Ostterm& o, PortLine& line, ConsoleKeys& keys, ScreenSink& screen);

// Runs body with a framework record whose XferIo reaches the linked port, keyboard
// and screen; a failure the remote caused gets the remote marker. Returns body's result.
int run_with_port_xfer(Ostterm& o, const std::function<int(Xfer&)>& body);

}  // namespace ost
