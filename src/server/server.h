// tarvsrv: answers calls on one serial line and serves QDT requests from a
// root folder. The program object owns the port, the command processor and the
// QDT engine; main() only hands it the command line.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "comm/access.h"
#include "qdt/qdt_session.h"
#include "server/commands.h"
#include "server/options.h"
#include "xfer/port_line.h"

namespace ost {
struct Port;
}

namespace ost::server {

class TarvoServer {
public:
    TarvoServer(const ServerOptions& options, ServerConsole& console, std::atomic<bool>& stop);
    ~TarvoServer();

    // Opens the port: 0, or EXIT_PORT.
    int open_port();
    // Sets the modem up, answers calls until KILTRV or the stop flag, then hangs up
    // and resets the modem.
    void modem_loop();

    CommandProcessor& commands() { return commands_; }
    qdt::Engine& engine() { return engine_; }
    const std::string& port_name() const { return options_.port; }

private:
    bool stopped() const { return stop_.load(); }
    void send_text(const char* text);
    void sleep_ms(long ms, bool interruptible);
    bool wait_for_call();
    void hang_up();
    int serve();

    ServerOptions options_;
    ServerConsole& console_;
    std::atomic<bool>& stop_;
    Port* port_ = nullptr;
    LinkState link_;
    PortLine line_{link_};
    CommandProcessor commands_;
    qdt::Engine engine_;
};

// The whole program: options, questions, port, status screen, modem loop.
int tarvsrv_main(int argc, char** argv);

}  // namespace ost::server
