// The port driver on network lines against servers in the test: raw bytes on tcp:,
// the telnet form on rfc2217: (what goes on the wire, what reaches the ring), modem
// and line state from the server, and servers that refuse, hang, close or flood.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/wait_for.h"
#include "comm/port.h"
#include "read_port.h"
#include "comm/telnet.h"
#include "net_server.h"
#include "platform/net.h"
#include "runtime/errors.h"

using namespace ost;
using namespace ost::telnet;
using ost::testing::NetServer;
using Clock = std::chrono::steady_clock;

namespace {

using ost_test::wait_for;
using ost_test::read_port;

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

std::string every_byte(int rounds) {
    std::string s;
    for (int r = 0; r < rounds; ++r)
        for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
}

Port* open_net(const std::string& name) {
    return portopen(name.c_str(), 0, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
}

void send_all(Port* p, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        int n = a_writeblock(p, s.data() + off, static_cast<int>(s.size() - off));
        if (n > 0) off += static_cast<std::size_t>(n);
        else waittx(p, 1000);
    }
}

// Shared record of what the server saw on the wire.
struct Wire {
    std::mutex m;
    std::string bytes;
    void add(const std::string& s) { std::lock_guard<std::mutex> g(m); bytes += s; }
    std::string get() { std::lock_guard<std::mutex> g(m); return bytes; }
    bool has(const std::string& part) { return get().find(part) != std::string::npos; }
};

}  // namespace

TEST(NetPort, RawTcpCarriesEveryByteUntouched) {
    NetServer srv;
    Wire wire;
    srv.serve([&](int fd, std::atomic<bool>& stop) {   // an echo server
        while (!stop) {
            std::string got;
            if (!NetServer::read_some(fd, got, 50)) break;
            wire.add(got);
            NetServer::write_all(fd, got);
        }
    });
    Port* p = open_net(srv.name("tcp"));
    ASSERT_EQ(portstatus(p), 0);
    EXPECT_STREQ(portname(p), srv.name("tcp").c_str());
    EXPECT_EQ(modemstatus(p) & MS_DCD, MS_DCD);
    const std::string data = every_byte(40);   // 10 KB: more than the receive ring
    std::thread writer([&] { send_all(p, data); });
    std::string got = read_port(p, data.size(), 5000);
    writer.join();
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_TRUE(wire.get() == data);   // 0xFF alone on the wire
    // Settings on a raw line are remembered, and nothing goes on the wire for them.
    EXPECT_EQ(setlineparams(p, 9600, PAR_EVEN, 7, 1), 0);
    setdtr(p, 0);
    sendbreak(p, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(wire.get() == data);
    portclose(p);
}

TEST(NetPort, Rfc2217NegotiatesAndCarriesSettingsAndData) {
    NetServer srv;
    Wire wire;
    std::string to_send;
    std::mutex send_m;
    srv.serve([&](int fd, std::atomic<bool>& stop) {
        NetServer::write_all(fd, B({IAC, DO, OPT_COMPORT, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY,
                                    IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}));
        while (!stop) {
            std::string got;
            if (!NetServer::read_some(fd, got, 20)) break;
            wire.add(got);
            std::string out;
            {
                std::lock_guard<std::mutex> g(send_m);
                out.swap(to_send);
            }
            if (!out.empty()) NetServer::write_all(fd, out);
        }
    });
    auto server_sends = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(send_m);
        to_send += s;
    };
    Port* p = portopen(srv.name("rfc2217").c_str(), 19200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
    ASSERT_EQ(portstatus(p), 0);
    // Our offers, then the settings once the server agreed.
    ASSERT_TRUE(wait_for([&] { return wire.has(Telnet::set_control(CTL_INFLOW_NONE)); }, 3000)) << wire.get().size();
    const std::string w = wire.get();
    EXPECT_EQ(w.rfind(B({IAC, WILL, OPT_COMPORT}), 0), 0u);
    EXPECT_NE(w.find(Telnet::set_baudrate(19200) + Telnet::set_datasize(8) + Telnet::set_parity('N') +
                     Telnet::set_stopsize(1) + Telnet::set_control(CTL_FLOW_NONE)),
              std::string::npos);
    // The server's agreements are not answered again.
    EXPECT_EQ(w.find(B({IAC, DO, OPT_BINARY}), 3), w.find(B({IAC, DO, OPT_BINARY})));

    // Changes go as they are made.
    EXPECT_EQ(setlineparams(p, 9600, PAR_EVEN, 7, 2), 0);
    EXPECT_TRUE(wait_for([&] {
        return wire.has(Telnet::set_baudrate(9600) + Telnet::set_datasize(7) + Telnet::set_parity('E') +
                        Telnet::set_stopsize(2));
    }, 2000));
    setoutflow(p, OUT_RTS);
    setdtr(p, 0);
    sendbreak(p, 1);
    purgerx(p);
    EXPECT_TRUE(wait_for([&] {
        return wire.has(Telnet::set_control(CTL_INFLOW_HARDWARE)) && wire.has(Telnet::set_control(CTL_DTR_OFF)) &&
               wire.has(Telnet::set_control(CTL_BREAK_ON) + Telnet::set_control(CTL_BREAK_OFF)) &&
               wire.has(Telnet::purge(true, false));
    }, 2000));

    // Data: IAC doubled on the wire, and undoubled coming back; commands in between never
    // reach the ring.
    const std::size_t before = wire.get().size();
    send_all(p, B({'a', 0xFF, 'b'}));
    EXPECT_TRUE(wait_for([&] { return wire.get().size() >= before + 4; }, 2000));
    EXPECT_EQ(wire.get().substr(before), B({'a', 0xFF, 0xFF, 'b'}));
    server_sends("x" + B({IAC, IAC, IAC, NOP, IAC, SB, 44, 107, 0xB0, IAC, SE}) + "y");
    send_all(p, "k");   // the server answers when it reads
    EXPECT_EQ(read_port(p, 3, 2000), B({'x', 0xFF, 'y'}));

    // Modem state: carrier seen up, then down, is a lost carrier; line errors count.
    EXPECT_TRUE(wait_for([&] { return (modemstatus(p) & 0xF0) == (MS_DCD | MS_DSR | MS_CTS); }, 2000));
    LineStatusReport r;
    linestatus(p, &r);
    server_sends(B({IAC, SB, 44, 107, 0x80 | 0x08, IAC, SE, IAC, SB, 44, 106, LS_PARITY | LS_BREAK, IAC, SE}));
    send_all(p, "k");
    EXPECT_TRUE(wait_for([&] { return (modemstatus(p) & MS_DCD) != 0 && errorcounters(p)[3] == 1; }, 2000));
    EXPECT_EQ(errorcounters(p)[1], 1u);
    server_sends(B({IAC, SB, 44, 107, 0x08, IAC, SE}));
    send_all(p, "k");
    EXPECT_TRUE(wait_for([&] { return (modemstatus(p) & MS_DCD) == 0; }, 2000));
    linestatus(p, &r);
    EXPECT_TRUE(r.modem & MS_DCD_CHANGED);
    EXPECT_EQ(r.line_bits & (LE_PARITY | LE_BREAK), LE_PARITY | LE_BREAK);
    portclose(p);
}

TEST(NetPort, ServerRefusingThePortOptionLeavesAPlainLine) {
    NetServer srv;
    Wire wire;
    srv.serve([&](int fd, std::atomic<bool>& stop) {
        NetServer::write_all(fd, B({IAC, DONT, OPT_COMPORT}) + "login: ");
        while (!stop) {
            std::string got;
            if (!NetServer::read_some(fd, got, 20)) break;
            wire.add(got);
        }
    });
    Port* p = open_net(srv.name("rfc2217"));
    ASSERT_EQ(portstatus(p), 0);
    EXPECT_EQ(read_port(p, 7, 2000), "login: ");
    EXPECT_EQ(setlineparams(p, 9600, PAR_NONE, 8, 1), 0);
    send_all(p, "u");
    EXPECT_TRUE(wait_for([&] { return wire.has("u"); }, 2000));
    EXPECT_EQ(wire.get().find(B({IAC, SB})), std::string::npos);   // no port commands
    portclose(p);
}

TEST(NetPort, RefusedConnectionIsALostCarrier) {
    int port;
    {
        NetServer gone;   // a port that was free a moment ago, now closed
        port = gone.port();
    }
    auto t0 = Clock::now();
    for (const char* scheme : {"tcp", "rfc2217"}) {
        Port* p = open_net(std::string(scheme) + ":127.0.0.1:" + std::to_string(port));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(portstatus(p), E_CARRIER);
        portclose(p);
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    for (const char* bad : {"tcp:nohost", "rfc2217:[::1", "tcp::1"}) {
        Port* p = open_net(bad);
        EXPECT_EQ(portstatus(p), E_INVALID) << bad;
        portclose(p);
    }
}

TEST(NetPort, ServersThatHangCloseOrFloodNeverHoldTheProgram) {
    // Accepts and says nothing, never reads: the open, writes and the close are bounded.
    {
        NetServer srv;
        srv.serve([](int, std::atomic<bool>& stop) { while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        auto t0 = Clock::now();
        Port* p = open_net(srv.name("rfc2217"));
        ASSERT_EQ(portstatus(p), 0);
        EXPECT_EQ(setlineparams(p, 9600, PAR_NONE, 8, 1), 0);
        send_all(p, std::string(2000, 'q'));
        portclose(p);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    }
    // Closes at once: the carrier drops.
    for (const char* scheme : {"tcp", "rfc2217"}) {
        NetServer srv;
        srv.serve([](int, std::atomic<bool>&) {});
        Port* p = open_net(srv.name(scheme));
        ASSERT_EQ(portstatus(p), 0);
        EXPECT_TRUE(wait_for([&] { return (modemstatus(p) & MS_DCD) == 0 || portstatus(p) != 0; }, 2000)) << scheme;
        portclose(p);
    }
    // Floods telnet commands and never reads: nothing reaches the ring.
    {
        NetServer srv;
        srv.serve([](int fd, std::atomic<bool>& stop) {
            std::string flood;
            for (int i = 0; i < 20000; ++i) flood += B({IAC, DO, 24, IAC, WILL, 1, IAC, SB, 44, 106, 0, IAC, SE});
            NetServer::write_all(fd, flood);
            NetServer::write_all(fd, "end");
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        auto t0 = Clock::now();
        Port* p = open_net(srv.name("rfc2217"));
        ASSERT_EQ(portstatus(p), 0);
        EXPECT_EQ(read_port(p, 3, 5000), "end");
        portclose(p);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
    }
}

namespace {
// A listener whose accept queue is full: the next connection attempt gets no answer.
struct FullListener {
    int fd = -1, port = 0;
    std::vector<int> clients;
    FullListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 0) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FullListener() {
        for (int c : clients) close(c);
        if (fd >= 0) close(fd);
    }
};
}  // namespace

TEST(NetPort, ConnectingIsBoundedAndInterruptible) {
    FullListener full;
    ASSERT_GT(full.port, 0);
    const std::string port = std::to_string(full.port);
    // The time limit, shortened for the test.
    auto t0 = Clock::now();
    int fd = -1;
    char why[100];
    int err = plat::net_connect("127.0.0.1", port.c_str(), 300, nullptr, &fd, why, sizeof why);
    if (err == 0) {   // the system answered after all: nothing to measure here
        plat::net_close(fd);
        GTEST_SKIP() << "the loopback accepted past a full queue";
    }
    EXPECT_EQ(err, ETIMEDOUT) << why;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // The interrupt key ends the open of a port at once.
    auto& hooks = port_wait_hooks();
    auto start = Clock::now();
    hooks.interrupt_poll = [start] { return Clock::now() - start > std::chrono::milliseconds(200); };
    t0 = Clock::now();
    Port* p = open_net("rfc2217:127.0.0.1:" + port);
    hooks.interrupt_poll = nullptr;
    EXPECT_EQ(portstatus(p), E_INTERRUPT);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    portclose(p);
}
