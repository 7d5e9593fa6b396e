// TCP connections for lines reached over the network. Results are 0 or an errno value
// unless noted; a name that does not resolve gives the resolver's text in `why`.
#pragma once
#include <cstddef>
#include <functional>

namespace ost::plat {

// Resolves host and service (a number or a service name) and connects to the first
// address that answers, each attempt limited to timeout_ms. `interrupted` is polled
// every 100 ms while the connection is in progress; true gives up with EINTR. The
// socket is non-blocking, close-on-exec, with Nagle off and keep-alives on. On failure
// `why` (size bytes) holds the reason as text.
int net_connect(const char* host, const char* service, int timeout_ms,
                const std::function<bool()>& interrupted, int* fd_out, char* why, std::size_t size);
void net_close(int fd);
// Sends both pieces in one call without raising SIGPIPE: the byte count, or -errno.
long net_send2(int fd, const void* b1, std::size_t n1, const void* b2, std::size_t n2);
// Acknowledges received segments at once rather than after the delayed-ACK time (a
// server whose socket holds small segments back until acknowledged would otherwise
// add that time to every exchange). The system turns this off again by itself, so it
// is asked for after every read.
void net_quick_ack(int fd);
// The error a failed connection reports (SO_ERROR), 0 when none.
int net_pending_error(int fd);
// Bytes received and not read yet; bytes sent and not yet acknowledged (0 when unknown).
int net_inq(int fd);
int net_outq(int fd);

}  // namespace ost::plat
