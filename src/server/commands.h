// tarvsrv's command level: the line the caller types at the "." prompt (read
// with echo and editing keys), the line commands (LOGIN, tarvo, LOGOFF, CD,
// KILTRV, TYPE, DIRECT) and the caller's Ctrl-C/S/Q while text is sent. It
// reaches the line only through XferLine, so tests drive it over a pty or
// from bytes.
//
// Every name the caller gives stays beneath the root folder: absolute names
// count from the root, ".." stops there and symlinks cannot leave it.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "qdt/qdt_packet.h"
#include "xfer/xfer_io.h"

namespace ost::server {

// What the server's own console shows: the status screen, or log lines when
// nobody sits at it.
class ServerConsole {
public:
    virtual ~ServerConsole() = default;
    // The port and speed, once the port is open.
    virtual void start(const std::string& port, long speed) {
        (void)port;
        (void)speed;
    }
    // The caller's last command, control characters already made visible.
    virtual void show_command(const std::string& line) = 0;
    virtual void show_counters(unsigned long received, unsigned long sent) = 0;
    virtual void message(const std::string& text) = 0;
    virtual void beep() {}
};

// A name from the caller as a path beneath the root ("" is the root itself):
// an absolute name starts at the root, a relative one at cwd, "." is dropped
// and ".." never climbs above the root.
std::string within_root(const std::string& cwd, const std::string& name);

class CommandProcessor {
public:
    // Results of run() and execute() besides 0 (go on reading commands).
    enum : int { kStop = -1, kServe = 1, kHangUp = 2, kCarrier = 3 };
    static constexpr std::size_t kLineMax = 132;
    static constexpr int kTypeWidth = 79;
    static constexpr int kFailuresPerCall = 5;
    static constexpr long kLongestDelayMs = 30000;

    CommandProcessor(XferLine& line, ServerConsole& console, std::function<bool()> stop)
        : line_(line), console_(console), stop_(std::move(stop)) {}

    std::string root;            // the real path of the root folder
    std::string cwd;             // the current folder beneath it ("" is the root)
    bool need_login = false;     // -u: tarvo, CD, TYPE, DIRECT and KILTRV need a LOGIN
    std::string password_hash;   // -w: what LOGIN checks (empty: no password)
    long first_delay_ms = 1000;  // after a wrong password; doubles up to 30 s
    bool logged_in = false;
    int failures = 0;            // wrong passwords in this call
    qdt::Quote quote = qdt::Quote::None;  // chosen by the tarvo command
    // The files and folders CD, TYPE and DIRECT reach; never null.
    std::shared_ptr<XferFiles> files = std::make_shared<XferFiles>();

    // Prompts and runs commands until one needs the server loop (kServe), the
    // console's interrupt or KILTRV (kStop), the call must end (kHangUp: too many
    // wrong passwords) or has ended (kCarrier).
    int run();
    // A new call: nobody logged in, the root as current folder.
    void new_call();

    // Reads one line from the caller: 0 (Ctrl-C leaves it empty), kStop or kCarrier.
    int read_line(std::string* out, bool echo);
    // Runs one command line (leading blanks already skipped).
    int execute(const std::string& line);

private:
    void send(const std::string& bytes);
    void say(const std::string& text);  // an answer: text, CR, LF
    void error_answer(int code);
    bool pause_ms(long ms);             // false when the console's interrupt came
    bool caller_stops_output();         // Ctrl-C (or Ctrl-S ... Ctrl-C) from the caller
    bool allowed();                     // logged in when the root needs it
    std::string shown_cwd() const;
    int login();
    int tarvo(const std::string& arg);
    void cd(const std::string& arg);
    void type(const std::string& arg);
    void direct(const std::string& arg);
    int ask_caller(const std::string& name);  // 1 yes, 0 no, -1 stop

    XferLine& line_;
    ServerConsole& console_;
    std::function<bool()> stop_;
    bool after_cr_ = false;  // a line feed right after a carriage return ends no line
    bool halted_ = false;    // the caller stopped the text being sent
};

}  // namespace ost::server
