// A TCP server on the loopback for network-line tests (header-only): listens on a
// free port; serve() runs a function on the first connection in a thread of its own.
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ost::testing {

class NetServer {
public:
    NetServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~NetServer() {
        stop = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    std::string name(const char* scheme) const { return std::string(scheme) + ":127.0.0.1:" + std::to_string(port_); }

    // fn gets the connected socket (closed after fn returns) and the stop flag.
    void serve(std::function<void(int, std::atomic<bool>&)> fn) {
        thread_ = std::thread([this, fn] {
            pollfd p{fd_, POLLIN, 0};
            while (!stop && poll(&p, 1, 50) == 0) {}
            if (stop) return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fn(c, stop);
            close(c);
        });
    }

    // Reads what is there within ms milliseconds (appended to out); false at the end.
    static bool read_some(int fd, std::string& out, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    static void write_all(int fd, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    std::atomic<bool> stop{false};

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace ost::testing
