/*
 * Opens TCP connections and does the small socket operations a line needs on them. net_connect
 * resolves the name, tries each address in turn through try_connect and hands over a non-blocking
 * descriptor, which the other functions take and net_close ends. Since the socket never waits,
 * callers must be ready for short or refused sends.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ost::plat {

namespace {

// The steady clock keeps a timeout correct when the system time is changed.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One connection attempt to one address: 0, or an errno value.
int try_connect(const addrinfo* ai, int timeout_ms, const std::function<bool()>& interrupted, int* fd_out) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return errno;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final for
        // this address.
        if (errno != EINPROGRESS) {
            int err = errno;
            close(fd);
            return err;
        }
        long long until = now_ms() + timeout_ms;
        for (;;) {
            long long left = until - now_ms();
            if (left <= 0) {
                close(fd);
                return ETIMEDOUT;
            }
            pollfd pfd{fd, POLLOUT, 0};
            // Waiting in slices of at most 100 ms lets interrupted be polled: a 250 ms limit is
            // waited out as about 100, 100 and 50.
            int r = poll(&pfd, 1, static_cast<int>(left < 100 ? left : 100));
            if (r < 0 && errno != EINTR) {
                int err = errno;
                close(fd);
                return err;
            }
            if (r > 0) break;
            if (interrupted && interrupted()) {
                close(fd);
                return EINTR;
            }
        }
        // The socket also becomes ready when the connection fails, so SO_ERROR decides which it
        // was.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            close(fd);
            return err;
        }
    }
    int one = 1;
    if (ai->ai_protocol == IPPROTO_TCP || ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    *fd_out = fd;
    return 0;
}

}  // namespace

int net_connect(const char* host, const char* service, int timeout_ms,
                const std::function<bool()>& interrupted, int* fd_out, char* why, std::size_t size) {
    *fd_out = -1;
    if (why && size) why[0] = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME) {
        // AI_ADDRCONFIG hides loopback-only families: ask again without it.
        hints.ai_flags = 0;
        rc = getaddrinfo(host, service, &hints, &list);
    }
    if (rc != 0) {
        // errno is meaningful only for EAI_SYSTEM; other resolver codes are mapped to EAGAIN for a
        // temporary failure and ENOENT for the rest.
        int err = rc == EAI_SYSTEM ? errno : (rc == EAI_AGAIN ? EAGAIN : ENOENT);
        if (why && size) std::snprintf(why, size, "%s", rc == EAI_SYSTEM ? std::strerror(err) : gai_strerror(rc));
        return err ? err : ENOENT;
    }
    int err = EHOSTUNREACH;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        err = try_connect(ai, timeout_ms, interrupted, fd_out);
        // An interrupt ends the whole attempt, while other errors move on to the next address, and
        // the last one's error is returned. The time limit applies to each address, so two silent
        // ones at 5000 ms take about 10 seconds.
        if (err == 0 || err == EINTR) break;
    }
    freeaddrinfo(list);
    if (err && why && size) std::snprintf(why, size, "%s", err == EINTR ? "Interrupted" : std::strerror(err));
    return err;
}

void net_close(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

long net_send2(int fd, const void* b1, std::size_t n1, const void* b2, std::size_t n2) {
    iovec iov[2] = {{const_cast<void*>(b1), n1}, {const_cast<void*>(b2), n2}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n2 ? 2 : 1;
    // May take fewer bytes than n1 + n2, so the caller has to send the rest; a full send buffer
    // gives -EAGAIN.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n < 0 ? -errno : static_cast<long>(n);
}

void net_quick_ack(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reading SO_ERROR also clears it, so a second call does not report the same error again.
int net_pending_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

// A failed query gives 0, the same as an empty queue.
int net_inq(int fd) {
    int n = 0;
    return ioctl(fd, SIOCINQ, &n) == 0 ? n : 0;
}

int net_outq(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

}  // namespace ost::plat
