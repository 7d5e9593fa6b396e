// XMODEM/YMODEM and ZMODEM commands: the linked port, console and screen adapted
// to the transfer engines' interfaces.
#include <cstring>
#include <memory>
#include <ctime>

#include "interp/program.h"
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
#include "xfer/zmodem.h"
#include "comm/port.h"

namespace ost {

// Runs file transfers over the linked port: each command puts a line, key and screen adapter on
// the stack, wraps them in an Xfer through this function, and hands that to a protocol engine. The
// XferIo keeps bare pointers to the three adapters, so they must outlive the Xfer; callers declare
// them first, which destroys them last. Toggles and settings are copied here, once per transfer,
// so a toggle changed later does not reach an Xfer already built.
XferIo command_io(Ostterm& o, PortLine& line, ConsoleKeys& keys, ScreenSink& screen) {
    XferIo io;
    io.line = &line;
    io.console = &keys;
    io.screen = &screen;
    io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
        return open_file(out, path, mode, dflt, flags);
    };
    io.opened_name = [] { return last_opened_path(); };
    const Toggles& t = o.rt.toggles;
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
    s.retries = o.interp.settings.retries.get();
    s.timeout = o.session.packet_timeout;
    s.show_messages = o.rt.show_messages;
    s.debug = o.rt.debug_on(Debug::Protocol);
    s.packetsize = o.session.packet_size;
    s.packet_freeze = o.session.packet_freeze;
    s.zwindow = o.interp.settings.zmodem_window.get();
    // The port may be null, since run_with_port_xfer makes no link check; baud then keeps its
    // default.
    if (Port* p = o.link.port) s.baud = static_cast<long>(p->baudrate);
    io.debug = [](const char* text) { printmsg(2, "%s", text); };
    io.message = [](int flags, const char* text) { printmsg(flags, "%s", text); };
    return io;
}

namespace {



// The rest of the command line is the argument text.
const char* take_arguments(Ostterm& o) {
    // Moves the interpreter's own cursor to the terminating NUL, so nothing after the command word
    // is parsed as another statement. The result points into the command line and is not a copy.
    Interp& in = o.interp;
    const char* args = in.cmd_cursor;
    in.cmd_cursor = args + std::strlen(args);
    return args;
}

// Both link checks come before take_arguments, so a dead line returns its error with the cursor
// unmoved.
int run(Ostterm& o, uint32_t protoflags, bool sending) {
    if (int rc = o.link.require_link()) return rc;
    if (int rc = o.link.line_check()) return rc;
    const char* args = take_arguments(o);
    PortLine line(o.link);
    ConsoleKeys keys;
    ScreenSink screen(o);
    Xfer xfer(command_io(o, line, keys, screen));
    XyEngine engine(xfer);
    int rc = sending ? engine.send_command(args, protoflags) : engine.receive_command(args, protoflags);
    // err1 is marked only when the transfer failed and the far end reported the error; a local
    // failure leaves it as it was.
    if (rc != 0 && xfer.remote_error()) o.rt.err1 = kRemoteMarker;
    return rc;
}

// Makes no link check itself: run_z does so beforehand, and auto_download has just read from the
// line.
int run_zmodem(Ostterm& o, bool sending, const char* args, uint32_t flags, const uint8_t* pushed,
               std::size_t n) {
    PortLine line(o.link);
    ConsoleKeys keys;
    ScreenSink screen(o);
    Xfer xfer(command_io(o, line, keys, screen));
    ZmEngine engine(xfer);
    // Must precede the command call, which runs the whole transfer and needs these bytes ahead of
    // what the line still holds.
    if (n) engine.push_input(pushed, n);
    int rc = sending ? engine.send_command(args, flags) : engine.receive_command(args, flags);
    if (rc != 0 && xfer.remote_error()) o.rt.err1 = kRemoteMarker;
    return rc;
}

// ZTRANSMIT, ZRECEIVE and the automatic download of talk mode.
class ZmodemCommands final : public ZmodemService {
public:
    int ztransmit(Ostterm& o, Cursor&) override { return run_z(o, true); }
    int zreceive(Ostterm& o, Cursor&) override { return run_z(o, false); }

    // Talk mode saw "*" and ZDLE with ZAUTO on: a request to receive starts a receive
    // with what was read put back in front; anything else goes back to talk mode.
    int auto_download(Ostterm& o) override {
        // Five bytes fit the longest header start, the hex form "*", 0x18, "B", "0", "0"; the
        // binary forms "A" and "C" use four.
        uint8_t got[5] = {'*', 0x18};
        std::size_t n = 2;
        int c = o.link.wait_byte(100000, 1);
        if (c < 0) return 0;
        got[n++] = static_cast<uint8_t>(c);
        if (c == 'A' || c == 'C') {
            // Frame type 0 is ZRQINIT, the sender's request to start. It is one zero byte in a
            // binary header but two "0" digits in a hex one. A negative result from the wait fails
            // the same comparison.
            int d = o.link.wait_byte(20000, 1);
            if (d != 0) return 0;
            got[n++] = 0;
        } else if (c == 'B') {
            for (int i = 0; i < 2; ++i) {
                int d = o.link.wait_byte(20000, 1);
                if (d != '0') return 0;
                got[n++] = '0';
            }
        } else {
            return 0;
        }
        return run_zmodem(o, false, "", ZM_AUTOSTART, got, n);
    }

private:
    static int run_z(Ostterm& o, bool sending) {
        if (int rc = o.link.require_link()) return rc;
        if (int rc = o.link.line_check()) return rc;
        return run_zmodem(o, sending, take_arguments(o), 0, nullptr, 0);
    }
};

}  // namespace

// Lends body an Xfer that is valid only during the call, so body must not keep the reference. A
// nonzero result counts as failure.
int run_with_port_xfer(Ostterm& o, const std::function<int(Xfer&)>& body) {
    PortLine line(o.link);
    ConsoleKeys keys;
    ScreenSink screen(o);
    Xfer xfer(command_io(o, line, keys, screen));
    int rc = body(xfer);
    if (rc != 0 && xfer.remote_error()) o.rt.err1 = kRemoteMarker;
    return rc;
}

// The service holds no state between transfers, so one object serves the typed commands and talk
// mode alike.
std::unique_ptr<ZmodemService> make_zmodem_service() { return std::make_unique<ZmodemCommands>(); }

// The Cursor goes unused in these handlers because run takes its text from the interpreter's
// cursor. The flags combine: none is plain XMODEM, XY_BATCH selects YMODEM, and XY_STREAM adds the
// "g" streaming form to either.
int cmd_xtransmit(Ostterm& o, Cursor&) { return run(o, 0, true); }
int cmd_xgtransmit(Ostterm& o, Cursor&) { return run(o, XY_STREAM, true); }
int cmd_ytransmit(Ostterm& o, Cursor&) { return run(o, XY_BATCH, true); }
int cmd_ygtransmit(Ostterm& o, Cursor&) { return run(o, XY_BATCH | XY_STREAM, true); }
int cmd_xreceive(Ostterm& o, Cursor&) { return run(o, 0, false); }
int cmd_xgreceive(Ostterm& o, Cursor&) { return run(o, XY_STREAM, false); }
// Unlike the XMODEM receives, the batch receives can arrive with empty arguments, as their table
// entries lack CMD_ARG; in YMODEM the sender supplies the file names.
int cmd_yreceive(Ostterm& o, Cursor&) { return run(o, XY_BATCH, false); }
int cmd_ygreceive(Ostterm& o, Cursor&) { return run(o, XY_BATCH | XY_STREAM, false); }

}  // namespace ost
