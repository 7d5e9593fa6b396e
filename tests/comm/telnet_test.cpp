// The telnet engine by byte strings: negotiation answers, IAC both ways, CR NUL,
// subnegotiations split anywhere, port-control commands, and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/netline.h"
#include "comm/telnet.h"

using namespace ost;
using namespace ost::telnet;

namespace {

struct Recorder : TelnetSink {
    std::string got, replies;
    std::vector<int> agreed, modem, line;
    void data(const unsigned char* b, std::size_t n) override { got.append(reinterpret_cast<const char*>(b), n); }
    void reply(const unsigned char* b, std::size_t n) override { replies.append(reinterpret_cast<const char*>(b), n); }
    void comport(bool a) override { agreed.push_back(a ? 1 : 0); }
    void modem_state(int b) override { modem.push_back(b); }
    void line_state(int b) override { line.push_back(b); }
};

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

void feed(Telnet& t, const std::string& in, Recorder& r) {
    t.receive(reinterpret_cast<const unsigned char*>(in.data()), in.size(), r);
}

// Feeds one byte at a time: every split point of the input.
void feed_bytewise(Telnet& t, const std::string& in, Recorder& r) {
    for (char c : in) t.receive(reinterpret_cast<const unsigned char*>(&c), 1, r);
}

// A server that agrees to everything we asked for.
std::string agree_all() {
    return B({IAC, DO, OPT_COMPORT, IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_SGA, IAC, WILL, OPT_SGA});
}

}  // namespace

TEST(Telnet, StartOffersThePortOptionBinaryAndNoGoAhead) {
    Telnet t;
    EXPECT_EQ(t.start(true), B({IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
    Telnet plain;
    EXPECT_EQ(plain.start(false), B({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
}

TEST(Telnet, AgreementToOurRequestsIsNotAnswered) {
    Telnet t;
    t.start(true);
    Recorder r;
    feed(t, agree_all(), r);
    EXPECT_EQ(r.replies, "");
    EXPECT_EQ(r.agreed, std::vector<int>{1});
    EXPECT_TRUE(t.comport_agreed());
    EXPECT_TRUE(t.binary_in());
    EXPECT_TRUE(t.binary_out());
    // Repeating an agreement changes nothing and is not answered (no negotiation loop).
    feed(t, agree_all(), r);
    EXPECT_EQ(r.replies, "");
    EXPECT_EQ(r.agreed, std::vector<int>{1});
}

TEST(Telnet, ServerRequestsAreAnsweredOnceByOption) {
    struct Case { std::string in, reply; };
    const Case cases[] = {
        {B({IAC, WILL, 1}), B({IAC, DONT, 1})},           // ECHO: not wanted
        {B({IAC, DO, 24}), B({IAC, WONT, 24})},           // TERMINAL-TYPE: not offered
        {B({IAC, WILL, 44}), B({IAC, DONT, 44})},         // the server cannot be a port client
        {B({IAC, DONT, 5}), ""},                          // already off: no answer
        {B({IAC, WONT, 5}), ""},
    };
    for (const auto& c : cases) {
        Telnet t;
        t.start(true);
        Recorder r;
        feed(t, c.in, r);
        EXPECT_EQ(r.replies, c.reply);
        EXPECT_EQ(r.got, "");
    }
    // Options we agreed to and the server turns off are confirmed.
    Telnet t;
    t.start(true);
    Recorder r;
    feed(t, agree_all(), r);
    feed(t, B({IAC, WONT, OPT_BINARY, IAC, DONT, OPT_SGA}), r);
    EXPECT_EQ(r.replies, B({IAC, DONT, OPT_BINARY, IAC, WONT, OPT_SGA}));
    EXPECT_FALSE(t.binary_in());
}

TEST(Telnet, RefusedPortOptionLeavesAPlainLine) {
    Telnet t;
    t.start(true);
    Recorder r;
    feed(t, B({IAC, DONT, OPT_COMPORT}) + "hello", r);
    EXPECT_EQ(r.agreed, std::vector<int>{0});
    EXPECT_TRUE(t.comport_refused());
    EXPECT_FALSE(t.comport_agreed());
    EXPECT_EQ(r.replies, "");   // the refusal of our own request is not answered
    EXPECT_EQ(r.got, "hello");
    // Port-control reports are ignored on a line without the option.
    feed(t, B({IAC, SB, 44, 107, 0x80, IAC, SE}), r);
    EXPECT_TRUE(r.modem.empty());
}

TEST(Telnet, DataIacAndCommandsInEverySplit) {
    const std::string in = "ab" + B({IAC, IAC}) + "c" + B({IAC, NOP, IAC, GA}) + "d" +
                           B({IAC, SB, 44, 107, 0xB0, IAC, SE}) + "e" + B({IAC, SB, 44, 106, IAC, IAC, IAC, SE}) + "f";
    const std::string want = "ab" + B({0xFF}) + "cdef";
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
        Telnet t;
        t.start(true);
        Recorder r;
        feed(t, agree_all(), r);
        if (bytewise) feed_bytewise(t, in, r);
        else feed(t, in, r);
        EXPECT_EQ(r.got, want) << "bytewise " << bytewise;
        EXPECT_EQ(r.modem, std::vector<int>{0xB0});
        EXPECT_EQ(r.line, std::vector<int>{0xFF});   // a doubled IAC inside the value
    }
}

TEST(Telnet, CrNulIsCrOnlyOnceTheServerRefusedBinaryMode) {
    const std::string in = B({'a', '\r', 0, 'b', '\r', '\n', 0});
    {
        Telnet t;
        t.start(false);
        Recorder r;
        feed(t, B({IAC, WONT, OPT_BINARY}), r);
        feed_bytewise(t, in, r);
        EXPECT_EQ(r.got, B({'a', '\r', 'b', '\r', '\n', 0}));
    }
    for (const std::string& server : {std::string(), agree_all()}) {   // no answer yet, or agreed
        Telnet t;
        t.start(true);
        Recorder r;
        feed(t, server, r);
        feed(t, in, r);
        EXPECT_EQ(r.got, in);
    }
}

TEST(Telnet, EncodeDoublesIacAndNeverSplitsAnEscape) {
    Telnet t;
    t.start(true);
    Recorder r;
    const unsigned char data[] = {'x', 0xFF, '\r', 0, 0xFF};
    unsigned char out[16];
    std::size_t used = 0;
    // Binary until refused.
    std::size_t n = t.encode(data, sizeof data, out, sizeof out, &used);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), B({'x', 0xFF, 0xFF, '\r', 0, 0xFF, 0xFF}));
    EXPECT_EQ(used, sizeof data);
    Telnet nvt;
    nvt.start(true);
    feed(nvt, B({IAC, DONT, OPT_BINARY}), r);   // refused: CR goes as CR NUL
    n = nvt.encode(data, sizeof data, out, sizeof out, &used);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), B({'x', 0xFF, 0xFF, '\r', 0, 0, 0xFF, 0xFF}));
    feed(t, agree_all(), r);
    // Room for two bytes: 'x' fits, the doubled IAC does not, so it waits whole.
    n = t.encode(data, sizeof data, out, 2, &used);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(used, 1u);
}

TEST(Telnet, PortControlCommands) {
    EXPECT_EQ(Telnet::set_baudrate(9600), B({IAC, SB, 44, 1, 0, 0, 0x25, 0x80, IAC, SE}));
    // A value byte 0xFF is doubled: 0x0001FFFF.
    EXPECT_EQ(Telnet::set_baudrate(131071), B({IAC, SB, 44, 1, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}));
    EXPECT_EQ(Telnet::set_datasize(7), B({IAC, SB, 44, 2, 7, IAC, SE}));
    EXPECT_EQ(Telnet::set_parity('E'), B({IAC, SB, 44, 3, 3, IAC, SE}));
    EXPECT_EQ(Telnet::set_parity('N'), B({IAC, SB, 44, 3, 1, IAC, SE}));
    EXPECT_EQ(Telnet::set_parity('S'), B({IAC, SB, 44, 3, 5, IAC, SE}));
    EXPECT_EQ(Telnet::set_stopsize(2), B({IAC, SB, 44, 4, 2, IAC, SE}));
    EXPECT_EQ(Telnet::set_stopsize(3), B({IAC, SB, 44, 4, 3, IAC, SE}));
    EXPECT_EQ(Telnet::set_control(CTL_DTR_OFF), B({IAC, SB, 44, 5, 9, IAC, SE}));
    EXPECT_EQ(Telnet::purge(true, true), B({IAC, SB, 44, 12, 3, IAC, SE}));
    EXPECT_EQ(Telnet::purge(true, false), B({IAC, SB, 44, 12, 1, IAC, SE}));
}

TEST(Telnet, HostileInputNeverReachesTheData) {
    Telnet t;
    t.start(true);
    Recorder r;
    feed(t, agree_all(), r);
    // An endless subnegotiation, then one cut short by a command, then data.
    std::string in = B({IAC, SB, 44, 107});
    in += std::string(10000, 'z');
    in += B({IAC, SE, IAC, SB, 44, 107, 0x80, IAC, WILL, 1}) + "ok";
    feed(t, in, r);
    EXPECT_EQ(r.got, "ok");
    EXPECT_TRUE(r.modem.empty());   // the overlong one is dropped, the cut one never ended
    EXPECT_EQ(r.replies, B({IAC, DONT, 1}));
    // A flood of requests: one answer per request, nothing as data.
    Recorder f;
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += B({IAC, DO, 24, IAC, 0xF6});
    feed(t, flood, f);
    EXPECT_EQ(f.got, "");
    EXPECT_EQ(f.replies.size(), 3000u);
}

TEST(NetName, Forms) {
    struct Case { const char* name; int result; bool telnet; const char* host; const char* service; };
    const Case cases[] = {
        {"tcp:localhost:2000", 1, false, "localhost", "2000"},
        {"RFC2217:10.0.0.5:telnet", 1, true, "10.0.0.5", "telnet"},
        {"rfc2217:[::1]:7000", 1, true, "::1", "7000"},
        {"tcp:[fe80::1%eth0]:23", 1, false, "fe80::1%eth0", "23"},
        {"tcp:::1:23", -1, false, "", ""},     // IPv6 needs brackets
        {"tcp:host", -1, false, "", ""},
        {"tcp::23", -1, false, "", ""},
        {"tcp:host:", -1, false, "", ""},
        {"tcp:[::1]23", -1, false, "", ""},
        {"tcp:[::1", -1, false, "", ""},
        {"tcp:a b:23", -1, false, "", ""},
        {"/dev/ttyS0", 0, false, "", ""},
        {"COM1", 0, false, "", ""},
    };
    for (const auto& c : cases) {
        NetName n;
        EXPECT_EQ(parse_net_name(c.name, &n), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(n.telnet, c.telnet) << c.name;
            EXPECT_EQ(n.host, c.host) << c.name;
            EXPECT_EQ(n.service, c.service) << c.name;
        }
    }
}
