// Test helpers for driving programs on a real terminal: a shell command's output, and a
// private tmux server that is killed (and its socket file removed) when the test ends.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace ost_test {

// Runs cmd with /bin/sh and returns what it wrote on standard output.
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Polls done() every 40 ms until it holds (true) or the seconds run out (false).
template <class Pred>
bool poll_until(Pred done, double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    do {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

inline bool tmux_available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// One tmux server per test, on a socket named after the prefix, the process and a serial.
class TmuxServer {
public:
    TmuxServer() = default;
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;
    ~TmuxServer() { stop(); }

    void start(const std::string& prefix) {
        static int serial = 0;
        socket_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    }
    // A tmux command on this server; returns its output and error text.
    std::string operator()(const std::string& args) const {
        return run_command("tmux -L " + socket_ + " " + args + " 2>&1");
    }
    // What the pane shows now.
    std::string screen(const std::string& target) const { return (*this)("capture-pane -p -t " + target); }
    // Waits until the pane shows text.
    bool wait_for(const std::string& target, const std::string& text, double seconds) const {
        return poll_until([&] { return screen(target).find(text) != std::string::npos; }, seconds);
    }
    void stop() {
        if (socket_.empty()) return;
        run_command("tmux -L " + socket_ + " kill-server 2>/dev/null");
        const char* tmp = std::getenv("TMUX_TMPDIR");
        std::error_code ec;  // the server leaves its socket file behind
        std::filesystem::remove(std::string(tmp && *tmp ? tmp : "/tmp") + "/tmux-" +
                                    std::to_string(::getuid()) + "/" + socket_, ec);
        socket_.clear();
    }

private:
    std::string socket_;
};

}  // namespace ost_test
