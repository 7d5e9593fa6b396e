// TRANSMIT, RECEIVE and RELEASE: the QDT client on the linked port, and what
// the status displays read from it (the attribute lines, the remote's line
// error counts, whether a server is held).
#include <cstring>
#include <memory>
#include <ctime>
#include <string>

#include "comm/access.h"
#include "interp/xfer_command.h"
#include "interp/program.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/session.h"
#include "qdt/qdt_session.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "xfer/port_line.h"

namespace ost {

namespace {

// The command transfer I/O, with DEBUG tarvo showing the protocol as well.
XferIo qdt_io(Ostterm& o, PortLine& line, ConsoleKeys& keys, ScreenSink& screen) {
    XferIo io = command_io(o, line, keys, screen);
    // DEBUG tarvo can only add debug output; with it off, whatever command_io already chose stays
    // in force.
    io.settings.debug = io.settings.debug || o.rt.debug_on(Debug::Tarvo);
    return io;
}

// The session settings as the engine reads them when a command starts.
void configure(Ostterm& o, qdt::Engine& e) {
    const Toggles& t = o.rt.toggles;
    const Session& s = o.session;
    // With both toggles on, xnet wins over strip; with neither, the link uses Quote::None.
    e.link.quote = t.xnet ? qdt::Quote::Xnet : t.strip ? qdt::Quote::Strip : qdt::Quote::None;
    e.nocompress = t.nocompress;
    // A negative size would become huge in the cast to size_t, so anything not above 0 is replaced
    // by 256; a stored 1024 passes unchanged.
    e.packet_size = static_cast<std::size_t>(s.packet_size > 0 ? s.packet_size : 256);
    e.packet_frozen = s.packet_freeze;
    e.abort_mode = o.interp.abort_mode;
}

// Takes all text up to the terminating null and leaves the cursor there, so nothing of the line
// remains to be parsed. The result points into the caller's line and is no copy, so that line must
// stay intact while the engine reads it.
const char* take_arguments(Cursor& cur) {
    const char* args = cur;
    cur = args + std::strlen(args);
    return args;
}

// Each word ends in a blank. AT_CRC is the one bit that also shows when clear: a value of 0 gives
// "BCC ", one with only AT_CRC gives "CRC ".
std::string attribute_text(uint8_t a) {
    std::string s;
    if (a & qdt::AT_WILDCARDS) s += "wildcards ";
    if (a & qdt::AT_COMPRESS) s += "RL compression ";
    s += (a & qdt::AT_CRC) ? "CRC " : "BCC ";
    if (a & qdt::AT_EXTDIR) s += "AM extended dir ";
    if (a & qdt::AT_HASH) s += "/H,/V ";
    if (a & qdt::AT_COMPRESS) s += "big packets ";
    if (a & qdt::AT_PORTABLE) s += "portable ";
    return s;
}

// The QDT client of the program: TRANSMIT, RECEIVE, RELEASE and the session that
// holds the remote server.
class QdtClient final : public QdtService {
public:
    int transmit(Ostterm& o, Cursor& cur) override { return run(o, cur, true); }
    int receive(Ostterm& o, Cursor& cur) override { return run(o, cur, false); }
    int release(Ostterm& o, Cursor&) override {
        if (int rc = o.link.require_link()) return rc;
        if (int rc = o.link.line_check()) return rc;
        PortLine line(o.link);
        ConsoleKeys keys;
        ScreenSink screen(o);
        Xfer xfer(qdt_io(o, line, keys, screen));
        configure(o, engine_);
        return engine_.release(xfer);
    }
    bool active() override { return engine_.qdt_mode; }
    void release_session(Ostterm& o) override {
        // The mode is tested first, so the link is not checked at all when no server is held.
        // Failures here are silent, and the result of release is dropped.
        if (!engine_.qdt_mode || o.link.require_link() != 0 || o.link.line_check() != 0) return;
        Cursor none = "";
        release(o, none);
    }
    void show_attributes(std::FILE* also_to) override {
        if (engine_.link.peer_attr == 0) return;
        const std::string lines[3] = {"                == QDT Protocol Attributes ==",
                                      "local:  " + attribute_text(engine_.link.local_attr),
                                      "remote: " + attribute_text(engine_.link.peer_attr)};
        for (const auto& l : lines) {
            printmsg(2, "%s", l.c_str());
            if (also_to) std::fprintf(also_to, "%s\n", l.c_str());
        }
    }
    // The order framing, overrun, parity is a contract with show_uart, which prints these by
    // position.
    void remote_errors(unsigned long counts[3]) override {
        const qdt::RemoteErrors& r = engine_.link.remote_errors;
        counts[0] = r.framing;
        counts[1] = r.overrun;
        counts[2] = r.parity;
    }

private:
    int run(Ostterm& o, Cursor& cur, bool sending) {
        // Both checks come before the arguments are taken, so a refused command leaves the cursor
        // where it was.
        if (int rc = o.link.require_link()) return rc;
        if (int rc = o.link.line_check()) return rc;
        const char* args = take_arguments(cur);
        PortLine line(o.link);
        ConsoleKeys keys;
        ScreenSink screen(o);
        // Declared last and so destroyed first, before the line, keys and screen its I/O was built
        // from.
        Xfer xfer(qdt_io(o, line, keys, screen));
        // The engine outlives the command, so the settings are copied in each time; a toggle
        // changed between two transfers takes effect in the second.
        configure(o, engine_);
        const int rc = sending ? engine_.transmit(xfer, args) : engine_.receive(xfer, args);
        // A success, or a failure not flagged as remote, leaves the earlier err1 in place.
        if (rc != 0 && xfer.remote_error()) o.rt.err1 = kRemoteMarker;
        return rc;
    }

    // Kept across commands: the held-server mode, the attributes and the remote's error counts are
    // read from it after a transfer has returned.
    qdt::Engine engine_;
};

}  // namespace

std::unique_ptr<QdtService> make_qdt_service() { return std::make_unique<QdtClient>(); }

}  // namespace ost
