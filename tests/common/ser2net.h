// Starts ser2net for a test, fronting one device on a free loopback port, and stops
// it again (header-only).
//
//   Ser2net s2n(line.a());           // rfc2217; Ser2net(line.a(), false) for raw
//   ASSERT_TRUE(s2n.ok());
//   link "rfc2217:127.0.0.1:" + std::to_string(s2n.port())
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ost::testing {

// Runs ser2net as a child process that offers one serial device on a loopback TCP port. The
// constructor picks a port, passes the whole configuration on the command line and polls until
// something listens there, so ok() has to be checked before connecting. Any early failure leaves
// ok() false. stop(), also called by the destructor, ends the child and removes the folder made
// for the pid file; repeated calls do nothing more.
class Ser2net {
public:
    explicit Ser2net(const std::string& device, bool rfc2217 = true) {
        port_ = free_port();
        if (port_ <= 0) return;
        // ser2net removes its pid file when it ends: give it one of its own.
        char tmpl[] = "/tmp/ser2net.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const std::string accepter = std::string(rfc2217 ? "telnet(rfc2217),tcp(nodelay)" : "tcp(nodelay)") + ",127.0.0.1," +
                                     std::to_string(port_);
        // Each -Y adds one line of YAML, so the leading spaces are nesting and must stay. With -n
        // ser2net stays in the foreground, which keeps pid_ the process to signal.
        std::vector<std::string> argv = {"ser2net", "-n", "-u", "-P", dir_ + "/pid",
                                         "-Y", "connection: &net",
                                         "-Y", "  accepter: " + accepter,
                                         "-Y", "  connector: serialdev," + device + ",115200n81,local",
                                         "-Y", "  options:",
                                         "-Y", "    kickolduser: true",
                                         "-Y", "    chardelay: false"};
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) { dup2(null, 1); dup2(null, 2); }
            std::vector<char*> cargv;
            for (auto& s : argv) cargv.push_back(s.data());
            cargv.push_back(nullptr);
            // execvp searches PATH; if ser2net is not installed the child exits with 127 and the
            // loop below ends without setting ready_.
            execvp("ser2net", cargv.data());
            _exit(127);
        }
        if (pid_ < 0) return;
        // Ready once it accepts connections (ser2net opens the device per connection).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // The port is looked at first; only when nobody listens is the child checked for
            // having ended.
            if (listening()) { ready_ = true; break; }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) { pid_ = -1; break; }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Ser2net() { stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool ok() const { return ready_; }
    int port() const { return port_; }
    std::string name(const char* scheme = "rfc2217") const {
        return std::string(scheme) + ":127.0.0.1:" + std::to_string(port_);
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            bool done = false;
            // 300 polls of 10 ms allow about 3 s before SIGKILL.
            for (int i = 0; i < 300 && !done; ++i) {
                if (waitpid(pid_, &st, WNOHANG) == pid_) done = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!done) { kill(pid_, SIGKILL); waitpid(pid_, &st, 0); }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            unlink((dir_ + "/pid").c_str());
            rmdir(dir_.c_str());
            dir_.clear();
        }
        ready_ = false;
    }

private:
    // Binds with port 0 so the kernel picks an unused port, reads the number back and closes the
    // socket so that ser2net can bind it. Returns -1 if the bind fails, and the constructor then
    // starts nothing.
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
        close(fd);
        return port;
    }
    // Whether the port is bound by a listener, without connecting (a connection would
    // open the device and begin a session).
    bool listening() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // On Linux this lets the bind succeed over connections in TIME_WAIT but not over a
        // listening socket, so EADDRINUSE points to a listener.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
        close(fd);
        return bound;
    }

    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace ost::testing
