// TRANSMIT, RECEIVE and RELEASE: the QDT client on the linked port, and what
// the status displays read from it (the attribute lines, the remote's line
// error counts, whether a server is held).
#include <cstring>
#include <memory>
#include <ctime>
#include <string>

#include "comm/access.h"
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

class QdtKeys : public XferConsole {
public:
    bool interrupt_pending() override { return interruptpoll() != 0; }
    void clear_interrupt() override { clearinterrupt(); }
    int read_key() override { return keyavailable() ? readkey() : -1; }
    int ask_yes_no() override {
        const int a = askyesno();  // 1 yes, 0 no, 2 interrupted
        return a == 1 ? 'Y' : a == 0 ? 'N' : -1;
    }
    std::time_t now() override { return std::time(nullptr); }
    void beep() override { ost::beep(); }
};

class QdtScreen : public XferScreen {
public:
    explicit QdtScreen(Ostterm& program) : o(program) {}
    void screenctl(int row, int col) override { ost::screenctl(row, col); }
    void write(const char* text) override { screenwrite(text, 0x20); }
    void colour(int accent) override { drawscreen(accent == 1 ? "\xA5" : accent == 2 ? "\xA6" : "\xA7"); }
    void newline() override { screennextline(); }
    int columns() override {
        const int c = screenquery(0);
        return c > 0 ? c : 80;
    }
    int cursor_row() override {
        const int r = screenquery(2);
        return r > 0 ? r : 1;
    }
    bool talk_mode() override { return o.interp.talk_request; }

    Ostterm& o;
};

XferIo qdt_io(Ostterm& o, PortLine& line, QdtKeys& keys, QdtScreen& screen) {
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
    s.image = t.image;
    s.bargraph = t.bargraph;
    s.terse = t.terse;
    s.noerase = t.noerase;
    s.rename = t.rename;
    s.alarm = t.alarm;
    s.lower = t.lower;
    s.retries = o.interp.settings.retries.get();
    s.timeout = o.session.packet_timeout;
    s.show_messages = o.rt.show_messages;
    s.debug = o.rt.debug_on(Debug::Protocol) || o.rt.debug_on(Debug::Tarvo);
    io.debug = [](const char* text) { printmsg(2, "%s", text); };
    io.message = [](int flags, const char* text) { printmsg(flags, "%s", text); };
    return io;
}

// The session settings as the engine reads them when a command starts.
void configure(Ostterm& o, qdt::Engine& e) {
    const Toggles& t = o.rt.toggles;
    const Session& s = o.session;
    e.link.quote = t.xnet ? qdt::Quote::Xnet : t.strip ? qdt::Quote::Strip : qdt::Quote::None;
    e.nocompress = t.nocompress;
    e.packet_size = static_cast<std::size_t>(s.packet_size > 0 ? s.packet_size : 256);
    e.packet_frozen = s.packet_freeze;
    e.abort_mode = o.interp.abort_mode;
}

const char* take_arguments(Cursor& cur) {
    const char* args = cur;
    cur = args + std::strlen(args);
    return args;
}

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
        QdtKeys keys;
        QdtScreen screen(o);
        Xfer xfer(qdt_io(o, line, keys, screen));
        configure(o, engine_);
        return engine_.release(xfer);
    }
    bool active() override { return engine_.qdt_mode; }
    void release_session(Ostterm& o) override {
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
    void remote_errors(unsigned long counts[3]) override {
        const qdt::RemoteErrors& r = engine_.link.remote_errors;
        counts[0] = r.framing;
        counts[1] = r.overrun;
        counts[2] = r.parity;
    }

private:
    int run(Ostterm& o, Cursor& cur, bool sending) {
        if (int rc = o.link.require_link()) return rc;
        if (int rc = o.link.line_check()) return rc;
        const char* args = take_arguments(cur);
        PortLine line(o.link);
        QdtKeys keys;
        QdtScreen screen(o);
        Xfer xfer(qdt_io(o, line, keys, screen));
        configure(o, engine_);
        const int rc = sending ? engine_.transmit(xfer, args) : engine_.receive(xfer, args);
        if (rc != 0 && xfer.remote_error()) o.rt.err1 = kRemoteMarker;
        return rc;
    }

    qdt::Engine engine_;
};

}  // namespace

std::unique_ptr<QdtService> make_qdt_service() { return std::make_unique<QdtClient>(); }

}  // namespace ost
