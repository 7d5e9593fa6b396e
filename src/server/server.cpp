/*
 * Runs the server from option parsing to the final modem reset. tarvsrv_main checks the folder and
 * password file, asks for a missing port, installs the port hooks and then hands control to
 * modem_loop. For each call that loop alternates between the command processor and the QDT engine,
 * which share one line, until the call ends or the stop flag is set. The flag is the one way to
 * stop: signals and kStop set it, and waits, questions and loops look at it.
 */
#include "server/server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "comm/port.h"
#include "comm/telephony.h"
#include "platform/term.h"
#include "runtime/errors.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "server/password.h"
#include "server/status.h"

namespace ost::server {

namespace {

// The stop flag the signal thread sets: SIGINT, SIGTERM and SIGHUP end the
// server as the console's interrupt key does.
std::atomic<bool> g_stop{false};

// The wake ends a wait that watches wake_fd(), such as the one in ask_console, so the flag is
// noticed without waiting out the time limit.
void on_signal(int signo) {
    if (signo == SIGINT || signo == SIGTERM || signo == SIGHUP) {
        g_stop.store(true);
        platform::wake();
    }
}

// The console as the QDT engine sees it: only the stop flag.
class StopKeys : public XferConsole {
public:
    explicit StopKeys(std::atomic<bool>& stop) : stop_(stop) {}
    bool interrupt_pending() override { return stop_.load(); }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }

private:
    std::atomic<bool>& stop_;
};

}  // namespace

// The options are copied here, so the start-up questions must be answered before construction. The
// speed sets the engine's first time-out: 115200 gives 230400 / 115200 = 2 seconds.
TarvoServer::TarvoServer(const ServerOptions& options, ServerConsole& console, std::atomic<bool>& stop)
    : options_(options), console_(console), stop_(stop), commands_(line_, console, [this] { return stopped(); }) {
    engine_.server_retries = 6;
    engine_.packet_size = 256;
    engine_.default_timeout = base_timeout_seconds(options.speed) * qdt::kSecond;
    engine_.wait_forever = true;
    commands_.quote = options.quote;
}

TarvoServer::~TarvoServer() {
    // The line reaches the port through link_, so it is detached before the port is closed and
    // cannot refer to a closed one.
    link_.set_link(nullptr);
    if (port_) portclose(port_);
}

int TarvoServer::open_port() {
    port_ = portopen(options_.port.c_str(), static_cast<unsigned long>(options_.speed), PAR_NONE, 8, 1,
                     kServerRingSize, kServerRingSize, 0);
    // portopen may return a port whose status reports a failure; it is closed here, so that on
    // EXIT_PORT no half-open port stays behind and wait_for_call can simply try again.
    if (port_ && port_->status.load() != 0) port_ = portclose(port_);
    if (!port_) return EXIT_PORT;
    link_.set_link(port_);
    return 0;
}

void TarvoServer::send_text(const char* text) {
    line_.send(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    line_.push_output();
}

void TarvoServer::sleep_ms(long ms, bool interruptible) {
    // Sleeps in slices of at most 50 ms so that a stop is noticed quickly: 120 ms becomes 50, 50
    // and 20. Without interruptible the full time passes even when the flag is set.
    for (; ms > 0 && !(interruptible && stopped()); ms -= 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50L)));
}

// Waits until a caller is on the line: the carrier is up, and a pseudo-terminal
// whose far end went away is opened again under its name (a fresh call).
bool TarvoServer::wait_for_call() {
    while (!stopped()) {
        // A hung-up port is detached, closed and opened anew in the same pass. If opening fails,
        // port_ stays null and the next try comes a second later; an open port without carrier is
        // polled every 200 ms.
        if (port_ && port_->hung_up.load()) {
            link_.set_link(nullptr);
            port_ = portclose(port_);
        }
        if (!port_) {
            if (open_port() != 0) {
                sleep_ms(1000, true);
                continue;
            }
        }
        if (link_.carrier_ok()) return true;
        sleep_ms(200, true);
    }
    return false;
}

void TarvoServer::hang_up() {
    send_text("\r");
    // Dropping DTR for half a second tells the modem to end the call. The sleep ignores the stop
    // flag so that the drop keeps its length, and the purge keeps the old caller's leftover bytes
    // from the next one.
    if (port_) setdtr(port_, 0);
    sleep_ms(500, false);
    if (port_) {
        setdtr(port_, 1);
        purgerx(port_);
    }
}

int TarvoServer::serve() {
    // keys and io are declared before x, so they outlive the transfer object that uses them.
    StopKeys keys(stop_);
    XferIo io;
    io.line = &line_;
    io.console = &keys;
    io.settings.show_messages = true;
    io.settings.retries = 6;
    io.settings.debug = options_.debug;
    io.message = [this](int, const char* text) { console_.message(text); };
    if (options_.debug)
        io.debug = [](const char* text) {
            std::fprintf(stderr, "%s\n", text);
            std::fflush(stderr);
        };
    Xfer x(io);
    // Folder and quoting are copied at each entry, because they may have changed since the last
    // QDT session. engine_ itself lives as long as the server, so one engine keeps the counters
    // shown below.
    engine_.root = commands_.root;
    engine_.cwd = commands_.cwd;
    engine_.link.quote = commands_.quote;
    const int rc = engine_.serve(x);
    line_.drain_output();
    console_.show_counters(engine_.files_received, engine_.files_sent);
    return rc;
}

void TarvoServer::modem_loop() {
    if (!port_ || portstatus(port_) < 0) return;
    setdtr(port_, 1);
    sleep_ms(250, true);
    send_text("\r");
    sleep_ms(250, true);
    for (int i = 0; i < 2; ++i) {
        send_text("ATS0=1E0Q1\r");  // answer on the first ring, no echo, no result codes
        sleep_ms(1500, true);
    }
    // Whatever the modem echoed or answered during set-up is dropped, or it would be read as the
    // first caller's typing.
    purgerx(port_);
    purgetx(port_);
    while (!stopped() && wait_for_call()) {
        commands_.new_call();
        console_.message("call");
        bool call = true;
        while (call && !stopped()) {
            const int rc = commands_.run();
            if (rc == CommandProcessor::kStop) {
                // A kStop that came from a command has not set the flag yet; setting it ends the
                // outer loop too.
                stop_.store(true);
                break;
            }
            if (rc == CommandProcessor::kCarrier) {
                console_.message("carrier lost");
                call = false;
            } else if (rc == CommandProcessor::kHangUp) {
                hang_up();
                call = false;
            } else {
                const int s = serve();
                // A failed QDT session is reported but does not end the call: control returns to
                // run(), which answers kCarrier if the line is gone.
                if (s != 0 && s != E_INTERRUPT) {
                    char text[200];
                    error_text(text, sizeof text, s);
                    console_.message(std::string("QDT mode ended: ") + text);
                }
            }
        }
    }
    // Hang up and put the modem back as it was.
    if (port_ && !port_->hung_up.load()) {
        // The stop flag is normally set by now and would cut interruptible sleeps to nothing, so
        // these run in full. ATZ is sent after DTR has been up again for 1.6 seconds.
        send_text("\r");
        setdtr(port_, 0);
        sleep_ms(250, false);
        setdtr(port_, 1);
        sleep_ms(1600, false);
        send_text("ATZ\r");
        line_.drain_output();
    }
}

namespace {

// Reads a line typed at the console; false when the interrupt key ended it.
bool ask_console(const char* question, std::string* answer) {
    std::fputs(question, stdout);
    std::fflush(stdout);
    answer->clear();
    for (;;) {
        // The flag is tested before and after the wait, which lasts at most 200 ms. End of input
        // or a read error also returns false, so callers treat it like an interrupt.
        if (g_stop.load()) return false;
        const int r = platform::wait_readable(0, platform::wake_fd(), 200);
        if (g_stop.load()) return false;
        if (r != 1) continue;
        char c;
        const long n = platform::read_some(0, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        if (c != '\r') answer->push_back(c);
    }
}

// The start-up questions: the port and the speed. Returns 0, or EXIT_INTERRUPTED.
int ask_port_and_speed(ServerOptions* o) {
    std::printf("\033[H\033[2JTARVO/W32 version %-4.3f\n", 2.0);
    static const char* const kPorts[] = {"com1", "com2", "com3", "com4", "com5", "com6", "com7", "com8"};
    for (;;) {
        std::string a;
        if (!ask_console("Please enter the communications or modem port (e.g. COM2) : ", &a)) return EXIT_INTERRUPTED;
        // The answer is matched whole and without regard to case, so "Com3" is stored as "COM3"
        // while "com9" or a trailing blank is asked again.
        for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool known = false;
        for (const char* p : kPorts) known = known || a == p;
        if (known) {
            o->port = a;
            o->port[0] = 'C', o->port[1] = 'O', o->port[2] = 'M';
            break;
        }
        std::printf("Not a defined port. Please press ^C to abort or try again.\n");
    }
    for (;;) {
        std::string a;
        if (!ask_console("Enter the baud rate (50-115200): ", &a)) return EXIT_INTERRUPTED;
        if (parse_speed(a, &o->speed) == 0) break;
    }
    return 0;
}

}  // namespace

int tarvsrv_main(int argc, char** argv) {
    ServerOptions o;
    std::string error;
    if (parse_options(argc, argv, &o, &error) != 0) {
        std::fprintf(stderr, "tarvsrv: %s\n", error.c_str());
        return EXIT_REFUSED;
    }
    const bool headless = !platform::is_tty(0);
    std::error_code ec;
    // canonical resolves symlinks and fails for a missing folder, which gives the command
    // processor the real path it expects as root. Without -u the current folder is served.
    const std::filesystem::path root =
        std::filesystem::canonical(o.login_dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(o.login_dir), ec);
    if (ec || !std::filesystem::is_directory(root)) {
        std::fprintf(stderr, "tarvsrv: %s is not a folder\n", o.login_dir.c_str());
        return EXIT_REFUSED;
    }
    std::string hash;
    if (!o.password_file.empty() && load_password(o.password_file, &hash, &error) != 0) {
        std::fprintf(stderr, "tarvsrv: %s\n", error.c_str());
        return EXIT_REFUSED;
    }
    if (o.port.empty() && headless) {
        std::fprintf(stderr, "tarvsrv: no port given (-p) and no terminal to ask on\n");
        return EXIT_REFUSED;
    }
    // Signals are caught before the questions, so that an interrupt there ends in
    // EXIT_INTERRUPTED.
    platform::signals_start(on_signal);
    if (o.port.empty()) {
        if (ask_port_and_speed(&o) != 0) {
            std::printf("\n");
            platform::signals_stop();
            return EXIT_INTERRUPTED;
        }
    }
    // The port's waits see the stop flag; there are no keys to read.
    auto& hooks = port_wait_hooks();
    hooks.console_mode = 0;
    hooks.console_ready = [](int) { return 0; };
    hooks.interrupt_poll = [] { return g_stop.load(); };
    hooks.interrupt_flag = [] { return g_stop.load(); };
    rt().toggles.carrier = true;  // a hang-up ends the caller's session
    // "TAPI:" ports: the telephony lines of tapi.dat in the library folder.
    TelephonyLines telephony(library_telephony_provider, [] { return g_stop.load(); });
    // These hooks hold a reference to the local telephony object, so they are cleared before it
    // goes out of scope.
    hooks.telephony_open = [&telephony](Port* p, const char* line, bool list) { return telephony.open(p, list, line); };
    hooks.telephony_close = [&telephony](Port* p) { telephony.close(p); };

    std::unique_ptr<ServerConsole> console;
    if (headless) console = std::make_unique<StatusLog>(stdout);
    else console = std::make_unique<StatusScreen>();
    int status = EXIT_OK;
    {
        // The inner block destroys the server, and so closes its port, while the telephony hooks
        // are still set and the signal handling still runs.
        TarvoServer server(o, *console, g_stop);
        if (server.open_port() != 0) {
            // Destroying the console first restores the terminal, so the message is printed on the
            // normal screen.
            console.reset();
            std::printf("Could not open serial port!\n");
            if (!headless) {
                std::string line;
                ask_console("Press return:", &line);
            }
            status = EXIT_PORT;
        } else {
            auto& cp = server.commands();
            cp.root = root.string();
            cp.need_login = !o.login_dir.empty();
            cp.password_hash = hash;
            console->start(o.port, o.speed);
            server.modem_loop();
        }
    }
    console.reset();
    hooks.telephony_open = nullptr;
    hooks.telephony_close = nullptr;
    platform::signals_stop();
    return status;
}

}  // namespace ost::server
