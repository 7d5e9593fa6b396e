// Lines over the network: "tcp:HOST:PORT" carries raw bytes, "rfc2217:HOST:PORT" is a
// telnet connection that also carries the line settings, modem lines and breaks to the
// far serial port. The port driver keeps its rings and threads; these functions are
// what it does differently on such a line.
#pragma once
#include <cstddef>
#include <string>

namespace ost {

struct Port;

struct NetName {
    bool telnet = false;   // rfc2217: rather than tcp:
    std::string host;      // without the brackets of an IPv6 address
    std::string service;   // port number or service name
};

// 1 and *out filled for a network name, 0 for any other name, -1 for a network name
// that is malformed (no host or no port).
int parse_net_name(const char* name, NetName* out);

// The time a connection may take before the open gives up.
inline constexpr int kNetConnectMs = 10000;

// Connects the port record to the name: 0, or the code for the port's status (the
// reason is reported).
int net_open(Port* p, const NetName& name);
void net_close_line(Port* p);   // closes the socket and frees the line's state

// The reader's read: data for the ring in the two pieces given, as fd_read2 answers
// (bytes placed, 0 at the end of the connection, -errno); -EAGAIN when what came
// held no data.
long net_read(Port* p, unsigned char* b1, std::size_t n1, unsigned char* b2, std::size_t n2);
// The writer's write: takes ring bytes as fd_write2 answers (bytes taken, -errno);
// commands and encoded bytes still waiting go first. -EAGAIN when the socket is full.
long net_write(Port* p, const unsigned char* b1, std::size_t n1, const unsigned char* b2, std::size_t n2);
// Bytes or commands the writer still has to send, beyond the ring.
bool net_tx_waiting(Port* p);
int net_tx_count(Port* p);

// Settings and signals (sent to the far port on an rfc2217 line whose server agreed to
// the port-control option; remembered otherwise).
void net_settings_changed(Port* p);   // rate, data, parity, stop bits and flow as recorded
void net_set_dtr(Port* p, bool on);
void net_set_break(Port* p, bool on);
void net_purge(Port* p, bool rx, bool tx);
// Modem state as the driver reports it (MS_* high nibble).
int net_modem_bits(Port* p);

}  // namespace ost
