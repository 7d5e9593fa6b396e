// XMODEM/YMODEM commands: the linked port, console and screen adapted to the
// transfer engine's interfaces.
#include <cstring>
#include <ctime>

#include "comm/access.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "interp/xfer_command.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "xfer/port_line.h"
#include "xfer/xymodem.h"

namespace ost {

namespace {

class ConsoleKeys : public XferConsole {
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

class ScreenSink : public XferScreen {
public:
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
    bool talk_mode() override { return interp().talk_request; }
};

XferIo command_io(PortLine& line, ConsoleKeys& keys, ScreenSink& screen) {
    XferIo io;
    io.line = &line;
    io.console = &keys;
    io.screen = &screen;
    io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
        return open_file(out, path, mode, dflt, flags);
    };
    io.opened_name = [] { return last_opened_path(); };
    const Toggles& t = rt().toggles;
    XferSettings& s = io.settings;
    s.x1k = t.x1k;
    s.xcrc = t.xcrc;
    s.image = t.image;
    s.bargraph = t.bargraph;
    s.terse = t.terse;
    s.noerase = t.noerase;
    s.rename = t.rename;
    s.alarm = t.alarm;
    s.lower = t.lower;
    // The retry limit comes from the settings file, the time limit from TIMEOUT
    // (the settings file's packet timeout until TIMEOUT changes it).
    s.retries = interp().settings.retries.get();
    s.timeout = session().packet_timeout;
    s.show_messages = rt().show_messages;
    s.debug = rt().debug_on(Debug::Protocol);
    io.debug = [](const char* text) { printmsg(2, "%s", text); };
    io.message = [](int flags, const char* text) { printmsg(flags, "%s", text); };
    return io;
}

// The rest of the command line is the argument text.
const char* take_arguments() {
    Interp& in = interp();
    const char* args = in.cmd_cursor;
    in.cmd_cursor = args + std::strlen(args);
    return args;
}

int run(uint32_t protoflags, bool sending) {
    if (int rc = require_link()) return rc;
    if (int rc = line_check()) return rc;
    const char* args = take_arguments();
    PortLine line;
    ConsoleKeys keys;
    ScreenSink screen;
    Xfer xfer(command_io(line, keys, screen));
    XyEngine engine(xfer);
    int rc = sending ? engine.send_command(args, protoflags) : engine.receive_command(args, protoflags);
    if (rc != 0 && xfer.remote_error()) rt().err1 = kRemoteMarker;
    return rc;
}

}  // namespace

int run_with_port_xfer(const std::function<int(Xfer&)>& body) {
    PortLine line;
    ConsoleKeys keys;
    ScreenSink screen;
    Xfer xfer(command_io(line, keys, screen));
    int rc = body(xfer);
    if (rc != 0 && xfer.remote_error()) rt().err1 = kRemoteMarker;
    return rc;
}

int cmd_xtransmit() { return run(0, true); }
int cmd_xgtransmit() { return run(XY_STREAM, true); }
int cmd_ytransmit() { return run(XY_BATCH, true); }
int cmd_ygtransmit() { return run(XY_BATCH | XY_STREAM, true); }
int cmd_xreceive() { return run(0, false); }
int cmd_xgreceive() { return run(XY_STREAM, false); }
int cmd_yreceive() { return run(XY_BATCH, false); }
int cmd_ygreceive() { return run(XY_BATCH | XY_STREAM, false); }

}  // namespace ost
