// Kermit: check vectors, byte-exact packets, prefix encoding round trips, the packet
// reader's bounds, send-init fields, the settings texts, and two engines wired
// together in memory (simulated clock, fixed-seed bit errors).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "runtime/errors.h"
#include "sim_link.h"
#include "xfer/kermit.h"

namespace fs = std::filesystem;
using namespace ost;

namespace {

std::string str(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r());
    return v;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& d) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(KermitCheck, KnownVectors) {
    const std::string digits = "123456789";
    auto d = reinterpret_cast<const uint8_t*>(digits.data());
    EXPECT_EQ(crc16_kermit(d, 9), 0x2189);
    uint8_t out[3];
    ASSERT_EQ(kermit_check(3, d, 9, out), 3u);
    EXPECT_EQ(str(out, 3), std::string({char(32 + 0x2), char(32 + 0x06), char(32 + 0x09)}));
    // Type 1 folds bits 6 and 7 of the sum into the low six: sum 477 = 0x1DD.
    ASSERT_EQ(kermit_check(1, d, 9, out), 1u);
    EXPECT_EQ(out[0], 32 + ((477 + ((477 & 0xC0) >> 6)) & 63));
    ASSERT_EQ(kermit_check(2, d, 9, out), 2u);
    EXPECT_EQ(str(out, 2), std::string({char(32 + (477 >> 6)), char(32 + (477 & 63))}));
}

TEST(KermitPacket, ByteExactPackets) {
    uint8_t out[kKermitMaxData + 32];
    struct Row {
        char type;
        int seq;
        std::string data;
        int check;
        std::string want;
    } rows[] = {
        // LEN 3, SEQ 5, type N, sum 150 -> 152 & 63 = 24 -> '8'.
        {'N', 5, "", 1, "\x01#%N8"},
        {'Y', 0, "", 1, ""},
    };
    // The second row's check, worked out by hand.
    {
        unsigned s = '#' + ' ' + 'Y';
        rows[1].want = std::string("\x01# Y") + char(32 + ((s + ((s & 0xC0) >> 6)) & 63));
    }
    for (const auto& r : rows) {
        std::size_t n = kermit_build(1, r.type, r.seq, reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size(),
                                     r.check, out);
        EXPECT_EQ(str(out, n), r.want) << r.type;
    }
    // A long packet: LEN 0, LENX of data plus check, header check over LEN..LENX2.
    std::string data(200, 'a');
    std::size_t n = kermit_build(1, 'D', 3, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 3, out);
    ASSERT_EQ(n, 1u + 6 + 200 + 3);
    EXPECT_EQ(out[1], ' ');
    EXPECT_EQ(95 * (out[4] - 32) + (out[5] - 32), 203);
    uint8_t h;
    kermit_check(1, out + 1, 5, &h);
    EXPECT_EQ(out[6], h);
    // The reader takes back what was built, for every check type and both forms.
    for (int check : {1, 2, 3})
        for (std::size_t len : {0, 10, 91, 92, 500, 1024}) {
            std::string d2(len, 'x');
            n = kermit_build(1, 'D', 7, reinterpret_cast<const uint8_t*>(d2.data()), len, check, out);
            KermitReader rd;
            rd.check = check;
            KermitReader::Result res = KermitReader::More;
            for (std::size_t i = 0; i < n; ++i) res = rd.feed(out[i]);
            ASSERT_EQ(res, KermitReader::Packet) << check << " " << len;
            EXPECT_EQ(rd.seq, 7);
            EXPECT_EQ(rd.type, 'D');
            EXPECT_EQ(str(rd.data(), static_cast<std::size_t>(rd.length)), d2);
        }
}

TEST(KermitPacket, ReaderRejectsBadFramesAndRestarts) {
    uint8_t good[64];
    std::size_t gn = kermit_build(1, 'D', 1, reinterpret_cast<const uint8_t*>("hello"), 5, 1, good);
    auto feed = [](KermitReader& rd, const std::string& s) {
        KermitReader::Result last = KermitReader::More;
        int packets = 0, bad = 0;
        for (unsigned char c : s) {
            last = rd.feed(c);
            packets += last == KermitReader::Packet;
            bad += last == KermitReader::Bad;
        }
        return std::make_pair(packets, bad);
    };
    struct Row {
        const char* what;
        std::string prefix;
        int bad;
    } rows[] = {
        {"noise before", "xyz\r\n", 0},
        {"start inside a packet restarts", "\x01" "5\x21" "D", 0},
        {"LEN below 32 restarts", "\x01\x10", 0},
        {"LEN too small for SEQ TYPE CHECK", std::string("\x01\x22!Y"), 1},
        {"long header check wrong", std::string("\x01 !D!!!"), 1},
        {"LENX above the maximum", std::string("\x01 !D") + char(32 + 20) + char(32) + "x", 1},
    };
    for (const auto& r : rows) {
        KermitReader rd;
        rd.maxlen = 1024;
        auto [packets, bad] = feed(rd, r.prefix + str(good, gn));
        EXPECT_EQ(packets, 1) << r.what;
        EXPECT_EQ(bad, r.bad) << r.what;
        EXPECT_EQ(str(rd.data(), static_cast<std::size_t>(rd.length)), "hello") << r.what;
    }
    // A damaged check is a bad packet.
    std::string broken = str(good, gn);
    broken[4] ^= 1;
    KermitReader rd;
    EXPECT_EQ(feed(rd, broken), std::make_pair(0, 1));
    // Seven-bit masking: the same packet with bit 7 set on every byte but the start.
    std::string high = str(good, gn);
    for (std::size_t i = 1; i < high.size(); ++i) high[i] = static_cast<char>(high[i] | 0x80);
    KermitReader r7;
    r7.seven = true;
    EXPECT_EQ(feed(r7, high).first, 1);
}

TEST(KermitCodec, RoundTripEveryByteEverySetting) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    for (int run = 1; run <= 200; run += 13) all.insert(all.end(), static_cast<std::size_t>(run), static_cast<uint8_t>(run));
    all.insert(all.end(), 300, '~');
    all.insert(all.end(), 300, '#');
    all.insert(all.end(), 100, 0x80 | '&');
    struct Setting { uint8_t qbin, rept; bool minimal; } settings[] = {
        {0, 0, false}, {0, '~', false}, {'&', 0, false}, {'&', '~', false}, {0, '~', true}, {'&', '~', true},
    };
    for (const auto& s : settings)
        for (std::size_t room : {5, 40, 89, 1017}) {
            KermitCodec c;
            c.qbin = s.qbin;
            c.rept = s.rept;
            c.minimal = s.minimal;
            std::vector<uint8_t> back;
            std::size_t at = 0;
            while (at < all.size()) {
                uint8_t field[1100];
                std::size_t len = 0;
                std::size_t took = kermit_encode(c, all.data() + at, all.size() - at, field, room, &len);
                ASSERT_GT(took, 0u);
                ASSERT_LE(len, room);
                for (std::size_t i = 0; i < len; ++i) {
                    if (s.qbin) { ASSERT_LT(field[i], 0x80); }
                    if (!s.minimal) ASSERT_TRUE((field[i] & 0x7F) >= 32 && (field[i] & 0x7F) < 127);
                    else ASSERT_TRUE(field[i] != 0x01 && field[i] != 0x0D && field[i] != 0x11 && field[i] != 0x13);
                }
                uint8_t out[kKermitDecodeMax];
                long n = kermit_decode(c, field, len, out, sizeof out);
                ASSERT_GE(n, 0);
                back.insert(back.end(), out, out + n);
                at += took;
            }
            EXPECT_EQ(back, all) << int(s.qbin) << int(s.rept) << s.minimal << room;
        }
}

TEST(KermitCodec, GoldenEncodingAndBoundedDecoding) {
    KermitCodec c;
    c.rept = '~';
    c.qbin = '&';
    uint8_t out[64];
    std::size_t len = 0;
    const std::string in = std::string("A\x01#~&\x81") + std::string(5, 'z') + "\x7F";
    kermit_encode(c, reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, sizeof out, &len);
    EXPECT_EQ(str(out, len), "A#A###~#&&#A~%z#?");
    // Fields that end inside a prefix, and output that would not fit, are refused.
    uint8_t dec[100];
    for (std::string bad : {"#", "&", "~", "~%", "&#"})
        EXPECT_EQ(kermit_decode(c, reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), dec, sizeof dec), -1) << bad;
    std::string bomb = "~~a~~b";  // two runs of 94
    EXPECT_EQ(kermit_decode(c, reinterpret_cast<const uint8_t*>(bomb.data()), bomb.size(), dec, sizeof dec), -1);
    EXPECT_EQ(kermit_decode(c, reinterpret_cast<const uint8_t*>(bomb.data()), 3, dec, sizeof dec), 94);
}

TEST(KermitParams, PartnerFieldsAndOurs) {
    // MAXL below 10 means 80; TIME 0 means 5 s; a long maximum below 10 is ignored.
    auto p = kermit_parse_params(bytes("(  @-#Y3~\"  !").data(), 13);
    EXPECT_EQ(p.maxl, 80);
    EXPECT_EQ(p.time, 5);
    EXPECT_EQ(p.chkt, 3);
    EXPECT_EQ(p.rept, '~');
    EXPECT_EQ(p.maxlx, 0);
    auto q = kermit_parse_params(bytes("~* @-#&2~\" *5").data(), 13);
    EXPECT_EQ(q.maxl, 94);
    EXPECT_EQ(q.time, 10);
    EXPECT_EQ(q.qbin, '&');
    EXPECT_EQ(q.chkt, 2);
    EXPECT_EQ(q.maxlx, 95 * 10 + 21);
    EXPECT_EQ(kermit_parse_params(bytes("~* @-#YX~").data(), 9).chkt, 1);
    // Ours with PACKETSIZE 200: MAXL 94 plus long packets, MAXLX1 tochar(2), MAXLX2 tochar(10).
    simlink::Wire w;
    simlink::Side side(w, 0);
    KermitConfig cfg;
    cfg.set.packetsize = 200;
    KermitEngine e(side.xfer, cfg);
    uint8_t ours[20];
    std::size_t n = e.our_params(ours);
    EXPECT_EQ(str(ours, n), std::string("~/ @-#Y3~") + char(32 + 2) + char(32) + char(32 + 2) + char(32 + 10));
    cfg.set.packetsize = 94;
    KermitEngine e2(side.xfer, cfg, KermitLine{true, true});
    n = e2.our_params(ours);
    EXPECT_EQ(str(ours, n), "~/ @-#&3 ");
    // WINDOW 8: the window capability and WINDO, with or without long packets.
    cfg.set.window = 8;
    KermitEngine e3(side.xfer, cfg);
    n = e3.our_params(ours);
    EXPECT_EQ(str(ours, n), std::string("~/ @-#Y3~") + char(32 + 4) + char(32 + 8));
    cfg.set.packetsize = 1024;
    KermitEngine e4(side.xfer, cfg);
    n = e4.our_params(ours);
    EXPECT_EQ(str(ours, n), std::string("~/ @-#Y3~") + char(32 + 6) + char(32 + 8) + char(32 + 10) + char(32 + 74));
    auto wp = kermit_parse_params(bytes("~* @-#Y3~&>").data(), 11);
    EXPECT_EQ(wp.capas, 6);
    EXPECT_EQ(wp.window, 30);
}

TEST(KermitNames, ReceivedNamesStayInTheFolder) {
    struct Row { std::string in, out; } rows[] = {
        {"../../x", "x"}, {"/etc/x", "x"}, {"a/b", "b"}, {"c:\\dir\\f.txt", "f.txt"}, {"..", "NONAME"},
        {".", "NONAME"}, {"", "NONAME"}, {std::string("a\x01\x1b" "b"), "ab"}, {"Mixed Case.long", "Mixed Case.long"},
    };
    for (const auto& r : rows) {
        char out[256];
        kermit_local_name(reinterpret_cast<const uint8_t*>(r.in.data()), r.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out), r.out) << r.in;
    }
}

TEST(KermitSettingsText, SetShowAndHelp) {
    KermitConfig cfg;
    std::vector<std::string> lines;
    KermitText t;
    t.line = [&](const char* s) { lines.push_back(s); };
    t.readable = [](int c) {
        if (c >= 128) return std::string("%") + (c == 255 ? "DEL" : std::string(1, char(c & 127)));
        return c < 32 ? std::string("^") + char(c + 64) : std::string(1, char(c));
    };
    t.read_char = [](const char** p, unsigned char* c) {
        *c = static_cast<unsigned char>(**p);
        ++*p;
        return 0;
    };
    t.read_quoted = [](char* buf, const char** p, int max) {
        if (**p != '"') return -22;
        const char* e = std::strchr(*p + 1, '"');
        if (!e || e - *p - 1 >= max) return -22;
        int n = static_cast<int>(e - *p - 1);
        std::memcpy(buf, *p + 1, static_cast<std::size_t>(n));
        *p = e + 1;
        return n;
    };
    struct Row { const char* args; int rc; const char* message; } rows[] = {
        {"timeout 0", E_INVALID, "Supported timeout is 1 to 255 seconds."},
        {"timeout 256", E_INVALID, "Supported timeout is 1 to 255 seconds."},
        {"t 255", 0, nullptr},
        {"r 0", E_INVALID, "Supported maximum trys is 1 to 255 trys."},
        {"packetsi 9", E_INVALID, "Supported packet size is 10 to 1024 bytes."},
        {"packetsize 1025", E_INVALID, "Supported packet size is 10 to 1024 bytes."},
        {"packets 100", E_INVALID, nullptr},  // PACKETSIZE needs eight letters
        {"bl 4", E_INVALID, "Block check type must be 1, 2 or 3"},
        {"bl x", E_INVALID, nullptr},
        {"apc other \"x\"", E_INVALID, "Usage: kermit set apc receive \"string\" or k set apc send \"string\""},
        {"apc send \"kermit -r\r\"", 0, nullptr},
        {"a on", E_INVALID, nullptr},  // APC and the AUTO words need two letters
        {"autos on", 0, nullptr},
        {"bl 2", 0, nullptr},
        {"packetsize 1024", 0, nullptr},
        {"window 0", E_INVALID, "Supported window size is 1 to 31 packets."},
        {"wi 32", E_INVALID, "Supported window size is 1 to 31 packets."},
    };
    for (const auto& r : rows) {
        lines.clear();
        EXPECT_EQ(cfg.set_command(r.args, t), r.rc) << r.args;
        if (r.message) {
            ASSERT_EQ(lines.size(), 1u) << r.args;
            EXPECT_EQ(lines[0], r.message);
        } else {
            EXPECT_TRUE(lines.empty()) << r.args;
        }
    }
    EXPECT_EQ(cfg.set.timeout, 255);
    EXPECT_EQ(cfg.set.blockcheck, 2);
    EXPECT_EQ(cfg.set.apc_send, "kermit -r\r");
    lines.clear();
    cfg.show(t);
    std::vector<std::string> want = {
        "Start of packet character: ^A",
        "Check types - last used: 1, default: 2",
        "Control-quote: #, Eigth bit quote: &(not enabled)",
        "Repeat prefix: ~ (enabled)",
        "Maximum packet size: 1024, current packet size: 94",
        "Timeout in seconds: 255, packet retries allowed: 12",
        "Pad character: none, pad count: 0",
        "End of line character: ^M",
        "Autosend string \"kermit -r^M\"",
        "Autoreceive string \"KERMIT^M%DELSEND \"",
        "Autosend: on   Autoreceive: off",
    };
    EXPECT_EQ(lines, want);
    // The additions show only when not at their defaults.
    lines.clear();
    EXPECT_EQ(cfg.set_command("wi 8", t), 0);
    EXPECT_EQ(cfg.set_command("pre minimal", t), 0);
    cfg.show(t);
    ASSERT_EQ(lines.size(), want.size() + 2);
    EXPECT_EQ(lines[want.size()], "Prefixing: minimal");
    EXPECT_EQ(lines[want.size() + 1], "Window: 8, last used: 1");
    lines.clear();
    EXPECT_EQ(cfg.set_command("", t), 0);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "The Kermit SET command accepts these sub commands:");
    EXPECT_EQ(lines[11], "WIndow {#}                     Packets sent ahead of their acknowledgement (1 to 31)");
    EXPECT_EQ(lines[1], "APC {SEND | RECEIVE} \"string\"  Set remote Kermit startup strings");
    EXPECT_EQ(lines[9], "Timeout {#}                    Define maximum packet wait time");
    lines.clear();
    KermitConfig::help(t);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Receive {optional filespec}");
    EXPECT_EQ(lines[10], "DEL     {filespec} remove remote files");
}

// ---------------------------------------------------------------------------------------
// Two engines over the simulated line.

class KermitPair : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-kermit-XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_ = fs::current_path();
        fs::create_directory(dir_ / "in");
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    struct Result { int send = 99, recv = 99; };
    // Sends `args` from one engine to the other, receiving with `rargs`.
    Result run(simlink::Wire& w, const std::string& args, const std::string& rargs, KermitConfig* sp = nullptr,
               KermitConfig* rp = nullptr, KermitLine sline = {}, KermitLine rline = {},
               std::function<void(simlink::Side&, simlink::Side&)> setup = {}) {
        KermitConfig sdef, rdef;
        KermitConfig& scfg = sp ? *sp : sdef;
        KermitConfig& rcfg = rp ? *rp : rdef;
        simlink::Side a(w, 0), b(w, 1);
        if (setup) setup(a, b);
        Result r;
        simlink::run_pair(
            w, [&] {
                KermitEngine e(a.xfer, scfg, sline);
                r.send = e.send_command(args.c_str());
            },
            [&] {
                KermitEngine e(b.xfer, rcfg, rline);
                r.recv = e.receive_command(rargs.c_str());
            });
        return r;
    }
    fs::path dir_, old_;
};

TEST_F(KermitPair, SizesChecksPacketSizesAndLines) {
    std::vector<std::vector<uint8_t>> data;
    std::string list;
    const std::size_t sizes[] = {0, 1, 93, 94, 95, 1023, 1024, 1025, 70000};
    for (std::size_t n : sizes) {
        data.push_back(random_bytes(n, static_cast<unsigned>(n + 1)));
        write_file("f" + std::to_string(n), data.back());
        list += " f" + std::to_string(n);
    }
    std::vector<uint8_t> runs;
    for (int k = 1; k <= 200; ++k) runs.insert(runs.end(), static_cast<std::size_t>(k), static_cast<uint8_t>(k * 7));
    write_file("runs", runs);
    list += " runs";
    struct Row { int check; int size; bool seven, nocompress, minimal; } rows[] = {
        {1, 94, false, false, false}, {2, 94, false, true, false}, {3, 1024, false, false, false},
        {3, 200, true, false, false}, {3, 1024, false, false, true}, {1, 10, false, false, false},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(i);
        std::string sub = "in/r" + std::to_string(i++);
        fs::create_directory(sub);
        simlink::Wire w;
        w.byte_time = 1;
        KermitConfig s, r;
        s.set.blockcheck = row.check;
        s.set.packetsize = row.size;
        s.set.minimal = row.minimal;
        r.set.packetsize = row.size >= 95 ? 1024 : 94;
        KermitLine line{row.seven, row.nocompress};
        auto res = run(w, list, sub + "/*.*=", &s, &r, line, line);
        EXPECT_EQ(res.send, 0);
        EXPECT_EQ(res.recv, 0);
        for (std::size_t k = 0; k < std::size(sizes); ++k)
            EXPECT_EQ(read_file(sub + "/f" + std::to_string(sizes[k])), data[k]) << sizes[k];
        EXPECT_EQ(read_file(sub + "/runs"), runs);
        EXPECT_EQ(r.last.check, row.check);
    }
}

TEST_F(KermitPair, BitErrorsGiveIntactFilesOrTheCode) {
    auto data = random_bytes(60000, 3);
    write_file("n.bin", data);
    const double bers[] = {1e-5, 1e-4, 3e-4};
    for (std::size_t i = 0; i < std::size(bers); ++i) {
        SCOPED_TRACE(bers[i]);
        simlink::Wire w;
        w.byte_time = 1;
        w.ber = bers[i];
        w.rng.seed(100 + i);
        KermitConfig s, r;
        s.set.timeout = r.set.timeout = 2;
        auto res = run(w, "n.bin", "in/*.*=", &s, &r);
        if (res.recv == 0) {
            EXPECT_EQ(read_file("in/n.bin"), data);
        } else {
            EXPECT_FALSE(fs::exists("in/n.bin"));
        }
        if (i == 0) {
            EXPECT_EQ(res.send, 0);
            EXPECT_EQ(res.recv, 0);
        }
        fs::remove("in/n.bin");
    }
}

// Sliding windows: both sides with WINDOW agree on the smaller one; files arrive
// intact through bit errors (lost and damaged packets in both directions); a side
// without WINDOW keeps both at stop and wait.
TEST_F(KermitPair, WindowsSurviveErrorsAndFallBack) {
    std::vector<std::vector<uint8_t>> data;
    std::string list;
    const std::size_t sizes[] = {0, 1, 95, 1025, 150000};
    for (std::size_t n : sizes) {
        data.push_back(random_bytes(n, static_cast<unsigned>(n + 9)));
        write_file("w" + std::to_string(n), data.back());
        list += " w" + std::to_string(n);
    }
    struct Row { int swin, rwin, agreed, size; double ber; } rows[] = {
        {8, 8, 8, 1024, 0},    {8, 4, 4, 94, 0},      {8, 8, 8, 1024, 1e-5}, {31, 31, 31, 94, 1e-4},
        {5, 16, 5, 500, 3e-5}, {8, 1, 1, 1024, 1e-5}, {1, 8, 1, 94, 0},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(i);
        std::string sub = "in/w" + std::to_string(i);
        fs::create_directory(sub);
        simlink::Wire w;
        w.byte_time = 1;
        w.latency = 200;  // 20 ms each way: the window has something to cover
        w.ber = row.ber;
        w.rng.seed(static_cast<uint64_t>(300 + i++));
        KermitConfig s, r;
        s.set.timeout = r.set.timeout = 2;
        s.set.window = row.swin;
        r.set.window = row.rwin;
        s.set.packetsize = r.set.packetsize = row.size;
        auto res = run(w, list, sub + "/*.*=", &s, &r);
        EXPECT_EQ(res.send, 0);
        EXPECT_EQ(res.recv, 0);
        EXPECT_EQ(s.last.window, row.agreed);
        EXPECT_EQ(r.last.window, row.agreed);
        for (std::size_t k = 0; k < std::size(sizes); ++k)
            EXPECT_EQ(read_file(sub + "/w" + std::to_string(sizes[k])), data[k]) << sizes[k];
    }
}

TEST_F(KermitPair, ExistingFileKeptUntilTheNewOneIsComplete) {
    auto data = random_bytes(50000, 4);
    write_file("n.bin", data);
    write_file("in/n.bin", bytes("old contents"));
    // The receiver's interrupt key after 20 KB: the old file is still there, untouched.
    simlink::Wire w;
    w.byte_time = 1;
    Xfer* rx = nullptr;
    auto res = run(w, "n.bin", "in/*.*=", nullptr, nullptr, {}, {}, [&](simlink::Side&, simlink::Side& b) {
        rx = &b.xfer;
        b.end.interrupt = [&] { return rx->ftx.filepos > 20000; };
    });
    EXPECT_EQ(res.recv, E_INTERRUPT);
    EXPECT_NE(res.send, 0);
    EXPECT_EQ(read_file("in/n.bin"), bytes("old contents"));
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("in")) ++entries;
    EXPECT_EQ(entries, 1);
    // A complete transfer replaces it.
    simlink::Wire w2;
    res = run(w2, "n.bin", "in/*.*=");
    EXPECT_EQ(res.recv, 0);
    EXPECT_EQ(read_file("in/n.bin"), data);
}

TEST_F(KermitPair, AppendAddsAndTextSendsCrLf) {
    write_file("t.txt", bytes("one\ntwo\r\nthree\n"));
    write_file("in/t.txt", bytes("head\n"));
    simlink::Wire w;
    auto res = run(w, "/text t.txt", "/append in/*.*=");
    EXPECT_EQ(res.send, 0);
    EXPECT_EQ(res.recv, 0);
    EXPECT_EQ(read_file("in/t.txt"), bytes("head\none\r\ntwo\r\nthree\r\n"));
}

TEST_F(KermitPair, SenderInterruptStopsBothSides) {
    auto data = random_bytes(80000, 5);
    write_file("n.bin", data);
    simlink::Wire w;
    w.byte_time = 1;
    Xfer* tx = nullptr;
    auto res = run(w, "n.bin", "in/*.*=", nullptr, nullptr, {}, {}, [&](simlink::Side& a, simlink::Side&) {
        tx = &a.xfer;
        a.end.interrupt = [&] { return tx->ftx.filepos > 10000; };
    });
    EXPECT_EQ(res.send, E_INTERRUPT);
    // The receiver got our E packet ("user interrupt") and stopped with the remote's code.
    EXPECT_EQ(res.recv, E_XFERMISC);
    EXPECT_FALSE(fs::exists("in/n.bin"));
    // Both were done long before any time-out would have ended them.
    EXPECT_LT(w.now, 10 * 10000);
}

TEST_F(KermitPair, MissingFileAndSilentPeer) {
    simlink::Wire w;
    auto res = run(w, "nosuch.bin", "in/*");
    EXPECT_EQ(res.send, S_NOTFOUND);
    // The receiver hears nothing more: its retries run out.
    EXPECT_EQ(res.recv, E_RETRIES);
}

// ---------------------------------------------------------------------------------------
// A scripted sender: raw packets in, our answers read back.

namespace {

struct Step {
    char type;
    int seq;
    std::string data;
    std::string raw = {};  // sent instead of a built packet when not empty
};

// Sends each step and reads our answer; returns the answer types in order ('-' none).
std::string script_sender(simlink::End& end, const std::vector<Step>& steps) {
    std::string answers;
    for (const auto& s : steps) {
        uint8_t pkt[kKermitMaxData + 32];
        std::string bytes_out = s.raw;
        if (bytes_out.empty()) {
            std::size_t n = kermit_build(1, s.type, s.seq, reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size(),
                                         1, pkt);
            bytes_out = str(pkt, n) + "\r";
        }
        end.send(reinterpret_cast<const uint8_t*>(bytes_out.data()), bytes_out.size());
        KermitReader rd;
        char got = '-';
        for (;;) {
            int c = end.wait_byte(3 * 10000, false);
            if (c < 0) break;
            if (rd.feed(static_cast<uint8_t>(c)) == KermitReader::Packet) {
                got = rd.type;
                break;
            }
        }
        answers += got;
        if (s.type == 'E') break;
    }
    return answers;
}

const std::string kInit = "~* @-#Y1~";  // MAXL 94, 10 s, check type 1, repeat "~"

}  // namespace

TEST_F(KermitPair, HostileSenders) {
    write_file("in/old.bin", bytes("old"));
    write_file("in/app.bin", bytes("head"));
    std::string bomb;
    for (int i = 0; i < 300; ++i) bomb += "~~a";
    std::string long_name(200, 'n');
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::string rargs;
        int rc;
        std::string answers;
        std::function<void()> check;
    } rows[] = {
        {"folder parts are dropped",
         {{'S', 0, kInit}, {'F', 1, "../../evil"}, {'D', 2, "x"}, {'Z', 3, ""},
          {'F', 4, "/etc/passwd2"}, {'D', 5, "y"}, {'Z', 6, ""}, {'B', 7, ""}},
         "in/*.*=", 0, "YYYYYYYY",
         [] {
             EXPECT_EQ(read_file("in/evil"), bytes("x"));
             EXPECT_EQ(read_file("in/passwd2"), bytes("y"));
             EXPECT_FALSE(fs::exists(fs::path("..") / "evil"));
         }},
        {"names are cut at 94",
         {{'S', 0, kInit}, {'F', 1, long_name}, {'D', 2, "z"}, {'Z', 3, ""}, {'B', 4, ""}},
         "", 0, "YYYYY", [&] { EXPECT_EQ(read_file(std::string(94, 'n')), bytes("z")); }},
        {"a repeated D packet is written once",
         {{'S', 0, kInit}, {'F', 1, "dup.bin"}, {'D', 2, "abc"}, {'D', 2, "abc"}, {'D', 3, "def"}, {'Z', 4, ""},
          {'B', 5, ""}},
         "in/*.*=", 0, "YYYYYYY", [] { EXPECT_EQ(read_file("in/dup.bin"), bytes("abcdef")); }},
        {"Z with D keeps an existing file",
         {{'S', 0, kInit}, {'F', 1, "old.bin"}, {'D', 2, "new data"}, {'Z', 3, "D"}, {'B', 4, ""}},
         "in/*.*=", E_XFERCANCEL, "YYYYY", [] {
             EXPECT_EQ(read_file("in/old.bin"), bytes("old"));
             for (auto& e : fs::directory_iterator("in"))
                 EXPECT_EQ(e.path().filename().string().find(".kermit"), std::string::npos) << e.path();
         }},
        {"Z with D under APPEND cuts back to the old length",
         {{'S', 0, kInit}, {'F', 1, "app.bin"}, {'D', 2, "more"}, {'Z', 3, "D"}, {'B', 4, ""}},
         "/append in/*.*=", E_XFERCANCEL, "YYYYY", [] { EXPECT_EQ(read_file("in/app.bin"), bytes("head")); }},
        {"Z with D deletes a new file",
         {{'S', 0, kInit}, {'F', 1, "fresh.bin"}, {'D', 2, "data"}, {'Z', 3, "D"}, {'B', 4, ""}},
         "in/*.*=", E_XFERCANCEL, "YYYYY", [] { EXPECT_FALSE(fs::exists("in/fresh.bin")); }},
        {"a repeat bomb stays bounded",
         {{'S', 0, "~* @-#Y1~\"  *5"}, {'F', 1, "bomb.bin"}, {'D', 2, bomb}, {'D', 3, "~"}, {'D', 3, "b"},
          {'Z', 4, ""}, {'B', 5, ""}},
         "in/*.*=", 0, "YYYNYYY", [] { EXPECT_EQ(read_file("in/bomb.bin"), bytes(std::string(300 * 94, 'a') + "b")); }},
        {"bad LEN, LENX and header check are NAKed",
         {{'S', 0, kInit}, {'F', 1, "", "\x01\x22!F\r"}, {'F', 1, "", "\x01 !F+!x\r"},
          {'F', 1, "", "\x01 !F!!!abc\r"}, {'F', 1, "ok.bin"}, {'Z', 2, ""}, {'B', 3, ""}},
         "in/*.*=", 0, "YNNNYYY", [] { EXPECT_TRUE(fs::exists("in/ok.bin")); }},
        {"a long maximum of 0 means no long packets",
         {{'S', 0, "~* @-#Y1~\"   "}, {'B', 1, ""}}, "in/*.*=", 0, "YY", [] {}},
        {"E Disk full gives device full",
         {{'S', 0, kInit}, {'F', 1, "e.bin"}, {'E', 2, "Disk full"}}, "in/*.*=", S_FULL, "YY-",
         [] { EXPECT_FALSE(fs::exists("in/e.bin")); }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        simlink::Wire w;
        simlink::Side a(w, 0), b(w, 1);
        KermitConfig cfg;
        cfg.set.packetsize = 1024;
        std::string answers;
        int rc = 99;
        simlink::run_pair(
            w, [&] { answers = script_sender(a.end, r.steps); },
            [&] {
                KermitEngine e(b.xfer, cfg);
                rc = e.receive_command(r.rargs.c_str());
            });
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(answers, r.answers);
        r.check();
    }
}

// A receiver that refuses the eighth-bit prefix on a seven-bit line: a file with
// bytes above 127 is not sent with bit 7 lost; the transfer fails with an E packet.
// A file of seven-bit bytes still goes through.
TEST_F(KermitPair, RefusedEighthBitPrefixFailsInsteadOfLosingBit7) {
    write_file("high.bin", bytes("abc\xC1\xC2"));
    write_file("low.bin", bytes("plain text\n"));
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "bytes above 127" : "seven-bit bytes");
        simlink::Wire w;
        simlink::Side a(w, 0), b(w, 1);
        KermitConfig cfg;
        int rc = 99;
        std::string seen, data;
        simlink::run_pair(
            w, [&] {
                KermitEngine e(a.xfer, cfg, KermitLine{true, false});
                rc = e.send_command(high ? "high.bin" : "low.bin");
            },
            [&] {
                // The receiver: S answered with QBIN "N", everything else acknowledged.
                KermitReader rd;
                rd.seven = true;
                for (int c; (c = b.end.wait_byte(3 * 10000, false)) >= 0;) {
                    if (rd.feed(static_cast<uint8_t>(c & 0x7F)) != KermitReader::Packet) continue;
                    seen += rd.type;
                    if (rd.type == 'D') data += str(rd.data(), static_cast<std::size_t>(rd.length));
                    std::string answer = rd.type == 'S' ? "~* @-#N1~" : "";
                    uint8_t pkt[kKermitMaxData + 32];
                    std::size_t n = kermit_build(1, 'Y', rd.seq, reinterpret_cast<const uint8_t*>(answer.data()),
                                                 answer.size(), 1, pkt);
                    b.end.send(pkt, n);
                    if (rd.type == 'E' || rd.type == 'B') break;
                }
            });
        if (high) {
            EXPECT_EQ(rc, E_XFERFAILED);
            EXPECT_EQ(seen, "SFE");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(seen, "SFDZB");
            EXPECT_EQ(data, "plain text#J");
        }
    }
}

// A windowed receiver that lost a packet and then, its timer run out, NAKs the packet
// after the window (as C-Kermit does): that NAK acknowledges the last packet sent, not
// the lost one, which goes again before the file is closed.
TEST_F(KermitPair, NakAfterTheWindowLeavesALostPacketOwed) {
    write_file("w.bin", random_bytes(3000, 41));
    simlink::Wire w;
    simlink::Side a(w, 0), b(w, 1);
    KermitConfig cfg;
    cfg.set.window = 8;
    int rc = 99;
    std::string seen;  // type and sequence of every packet the receiver read
    bool nak_sent = false, resent_before_z = false, z_seen = false;
    simlink::run_pair(
        w, [&] {
            KermitEngine e(a.xfer, cfg);
            rc = e.send_command("w.bin");
        },
        [&] {
            KermitReader rd;
            bool dropped = false;
            auto answer = [&](char type, int seq, const std::string& data = "") {
                uint8_t pkt[kKermitMaxData + 32];
                std::size_t n = kermit_build(1, type, seq, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                             1, pkt);
                b.end.send(pkt, n);
            };
            for (int c; (c = b.end.wait_byte(30 * 10000, false)) >= 0;) {
                if (rd.feed(static_cast<uint8_t>(c)) != KermitReader::Packet) continue;
                seen += rd.type + std::to_string(rd.seq) + " ";
                if (rd.type == 'S') {
                    answer('Y', rd.seq, "~* @-#Y1~$(");  // sliding windows, 8 of them
                } else if (rd.type == 'D' && rd.seq == 3 && !dropped) {
                    dropped = true;  // lost on the line: no answer
                } else if (rd.type == 'D') {
                    if (rd.seq == 3 && nak_sent && !z_seen) resent_before_z = true;
                    answer('Y', rd.seq);
                    if (rd.seq == 10 && !nak_sent) {
                        nak_sent = true;
                        answer('N', 11);  // the receiver's timer: the packet after the window
                    }
                } else {
                    if (rd.type == 'Z') z_seen = true;
                    answer('Y', rd.seq);
                    if (rd.type == 'B' || rd.type == 'E') break;
                }
            }
        });
    EXPECT_TRUE(nak_sent) << seen;
    EXPECT_TRUE(resent_before_z) << seen;
    EXPECT_EQ(rc, 0) << seen;
}

// ---------------------------------------------------------------------------------------
// A windowed receiver after C-Kermit's manner: it keeps packets that arrive ahead of a
// missing one but acknowledges them only once the missing one is in, NAKs each missing
// packet once (when a later one arrives), and after `nak_after` of silence NAKs the
// packet after what it has (0: never). The line loses the arrivals of D packets that
// `lose_data` names, and the acknowledgements that `lose_ack` names (n counts from 1).

namespace {

struct WindowScript {
    std::function<bool(int seq, int n)> lose_data = [](int, int) { return false; };
    std::function<bool(int seq, int n)> lose_ack = [](int, int) { return false; };
    long nak_after = 0;
    std::string init = "~> @-#Y1~$(";  // time-out 30 s, sliding windows, 8 of them
};

// Returns the file; *sent_again counts the D packets that came more than once.
std::vector<uint8_t> window_receiver(simlink::End& end, const WindowScript& s, int* sent_again) {
    std::vector<uint8_t> file;
    int d_arrivals = 0, d_taken = 0;
    std::map<int, std::string> ahead;  // kept, not yet acknowledged
    std::set<int> naked;
    std::map<int, int> arrivals, acks;
    int expect = 0;
    KermitReader rd;
    rd.check = 1;
    auto send = [&](char type, int seq, const std::string& data = "") {
        if (type == 'Y' && s.lose_ack(seq, ++acks[seq])) return;
        uint8_t pkt[kKermitMaxData + 32];
        std::size_t n = kermit_build(1, type, seq, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 1, pkt);
        end.send(pkt, n);
    };
    KermitCodec codec;
    codec.rept = '~';
    auto take = [&](char type, const std::string& data) {
        if (type != 'D') return;
        ++d_taken;
        uint8_t out[kKermitDecodeMax];
        long n = kermit_decode(codec, reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, sizeof out);
        if (n > 0) file.insert(file.end(), out, out + n);
    };
    for (;;) {
        int c = end.wait_byte(s.nak_after > 0 ? s.nak_after : 60 * 10000, false);
        if (c == ost::kWaitTimeout) {
            if (s.nak_after <= 0) break;
            send('N', expect);
            continue;
        }
        if (c < 0) break;
        if (rd.feed(static_cast<uint8_t>(c)) != KermitReader::Packet) continue;
        const int seq = rd.seq;
        const std::string data = str(rd.data(), static_cast<std::size_t>(rd.length));
        if (rd.type == 'D') ++d_arrivals;
        if (rd.type == 'D' && s.lose_data(seq, ++arrivals[seq])) continue;
        const int off = (seq - expect) & 63;
        if (off == 0) {
            naked.erase(seq);
            take(rd.type, data);
            send('Y', seq, rd.type == 'S' ? s.init : "");
            if (rd.type == 'B') break;
            expect = (expect + 1) & 63;
            for (auto it = ahead.find(expect); it != ahead.end(); it = ahead.find(expect)) {
                naked.erase(expect);
                take('D', it->second);
                send('Y', expect);
                ahead.erase(it);
                expect = (expect + 1) & 63;
            }
        } else if (off < 8) {
            ahead[seq] = data;
            for (int k = 0; k < off; ++k) {
                int gap = (expect + k) & 63;
                if (!ahead.count(gap) && naked.insert(gap).second) send('N', gap);
            }
        } else {
            send('Y', seq);  // one it has: its acknowledgement was lost
        }
    }
    *sent_again = d_arrivals - d_taken;
    return file;
}

}  // namespace

// Our windowed sender against that receiver: a packet lost a second time, or the
// acknowledgement of the oldest packet lost, costs about one round trip (the oldest
// packet's timer follows the measured round trip; a NAK for the packet after the window
// sends every packet not acknowledged again at once) instead of the partner's 30-second
// time-out, and no other packet goes twice.
TEST_F(KermitPair, WindowRecoversWithinARoundTrip) {
    const auto data = random_bytes(40000, 43);
    write_file("w.bin", data);
    struct Row {
        const char* what;
        WindowScript script;
        long extra;  // time allowed beyond the run without losses, 100 us units
        int sent_again;  // D packets that go more than once
    } rows[] = {
        {"nothing lost", {}, 0, 0},
        {"a packet lost twice", {[](int seq, int n) { return seq == 12 && n <= 2; }}, 3 * 10000, 2},
        {"a packet lost three times", {[](int seq, int n) { return seq == 12 && n <= 3; }}, 6 * 10000, 3},
        {"the acknowledgement of the oldest packet lost",
         {[](int, int) { return false; }, [](int seq, int n) { return seq == 12 && n == 1; }}, 3 * 10000, 1},
        // The NAK acknowledges packet 9; 2 to 8 go again.
        {"the acknowledgements of the first window lost, the receiver NAKs after 0.3 s",
         {[](int, int) { return false; }, [](int seq, int n) { return seq >= 2 && seq <= 9 && n == 1; }, 3000},
         4 * 10000, 7},
    };
    int64_t clean = 0;
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        simlink::Wire w;
        w.byte_time = 3;  // 3300 bytes/s: a window of 1 KB packets takes about 2.5 s
        simlink::Side a(w, 0), b(w, 1);
        KermitConfig cfg;
        cfg.set.window = 8;
        cfg.set.packetsize = 1024;
        cfg.set.blockcheck = 1;
        int rc = 99;
        int64_t took = 0;
        std::vector<uint8_t> got;
        int sent_again = -1;
        simlink::run_pair(
            w, [&] {
                KermitEngine e(a.xfer, cfg);
                rc = e.send_command("w.bin");
                took = a.end.clock();
            },
            [&] { got = window_receiver(b.end, r.script, &sent_again); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, data);
        EXPECT_EQ(sent_again, r.sent_again);
        if (r.extra == 0) clean = took;
        else EXPECT_LT(took, clean + r.extra) << took << " " << clean;
    }
}

// A windowed sender after C-Kermit's manner, for our receiver: 1 KB packets, up to 8
// in flight; it sends again a packet that is NAKed, or on its own 30-second timer the
// oldest one not acknowledged. The line damages (one byte changed) the sendings that
// `damage` names, and loses the first `lose_last` sendings of the last packet (packet
// index from 0, n from 1).

namespace {

struct SenderScript {
    std::function<bool(int index, int n)> damage = [](int, int) { return false; };
    int lose_last = 0;
};

// Sends `data` as r.bin; returns the number of D packets sent more than once.
int window_sender(simlink::End& end, const std::vector<uint8_t>& data, const SenderScript& s) {
    KermitCodec codec;
    codec.rept = '~';
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < data.size();) {
        uint8_t field[kKermitMaxData];
        std::size_t len = 0;
        at += kermit_encode(codec, data.data() + at, data.size() - at, field, 900, &len);
        fields.push_back(str(field, len));
    }
    const int n = static_cast<int>(fields.size());
    std::vector<int> sends(static_cast<std::size_t>(n), 0);
    std::vector<bool> acked(static_cast<std::size_t>(n), false);
    KermitReader rd;
    auto put = [&](char type, int seq, const std::string& d, bool spoil = false) {
        uint8_t pkt[kKermitMaxData + 32];
        std::size_t len = kermit_build(1, type, seq, reinterpret_cast<const uint8_t*>(d.data()), d.size(), 1, pkt);
        if (spoil) pkt[len / 2] ^= 0x01;
        pkt[len++] = '\r';
        end.send(pkt, len);
    };
    auto send_d = [&](int i) {
        int k = ++sends[static_cast<std::size_t>(i)];
        if (i == n - 1 && k <= s.lose_last) return;
        put('D', (i + 2) & 63, fields[static_cast<std::size_t>(i)], s.damage(i, k));
    };
    // Stop and wait for S, F, Z and B.
    auto exchange = [&](char type, int seq, const std::string& d) {
        for (int tries = 0; tries < 5; ++tries) {
            put(type, seq, d);
            for (int c; (c = end.wait_byte(30 * 10000, false)) >= 0;)
                if (rd.feed(static_cast<uint8_t>(c)) == KermitReader::Packet && rd.type == 'Y' && rd.seq == seq)
                    return true;
        }
        return false;
    };
    if (!exchange('S', 0, "~> @-#Y1~&(*j") || !exchange('F', 1, "r.bin")) return -1;
    int base = 0, next = 0;
    while (base < n) {
        while (next < n && next < base + 8) send_d(next++);
        int c = end.wait_byte(30 * 10000, false);
        if (c == ost::kWaitTimeout) {
            send_d(base);
            continue;
        }
        if (c < 0) return -1;
        if (rd.feed(static_cast<uint8_t>(c)) != KermitReader::Packet) continue;
        int i = base + ((rd.seq - (base + 2)) & 63);
        if (i >= next) {
            if (rd.type == 'N' && i == next) send_d(base);  // the packet after the window
            continue;
        }
        if (rd.type == 'Y') acked[static_cast<std::size_t>(i)] = true;
        if (rd.type == 'N' && !acked[static_cast<std::size_t>(i)]) send_d(i);
        while (base < n && acked[static_cast<std::size_t>(base)]) ++base;
    }
    if (!exchange('Z', (n + 2) & 63, "") || !exchange('B', (n + 3) & 63, "")) return -1;
    int again = 0;
    for (int k : sends) again += k - 1;
    return again;
}

}  // namespace

// Our windowed receiver against that sender: each damaged packet is asked for once (a
// damaged packet NAKs only a packet not asked for yet); a packet whose second sending is
// damaged or lost is asked for again when a later NAK's answer arrives, or after a short
// silence, instead of the 30-second time-outs on both sides.
TEST_F(KermitPair, WindowReceiverAsksOnceAndAgainSoon) {
    const auto data = random_bytes(40000, 47);
    struct Row {
        const char* what;
        SenderScript script;
        int sent_again;
        long extra;  // time allowed beyond the run without losses, 100 us units
    } rows[] = {
        {"nothing lost", {}, 0, 0},
        {"three packets in a row damaged", {[](int i, int n) { return i >= 4 && i <= 6 && n == 1; }}, 3, 5000},
        {"a packet damaged twice, another NAKed after it",
         {[](int i, int n) { return (i == 4 && n <= 2) || (i == 8 && n == 1); }}, 3, 5000},
        {"the last packet lost twice", {[](int, int) { return false; }, 2}, 2, 3 * 10000},
    };
    int64_t clean = 0;
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        simlink::Wire w;
        w.byte_time = 1;
        simlink::Side a(w, 0), b(w, 1);
        KermitConfig cfg;
        cfg.set.window = 8;
        cfg.set.packetsize = 1024;
        int rc = 99, sent_again = -1;
        int64_t took = 0;
        simlink::run_pair(
            w, [&] { sent_again = window_sender(a.end, data, r.script); },
            [&] {
                KermitEngine e(b.xfer, cfg);
                rc = e.receive_command("in/*.*=");
                took = b.end.clock();
            });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read_file("in/r.bin"), data);
        EXPECT_EQ(sent_again, r.sent_again);
        if (r.extra == 0) clean = took;
        else EXPECT_LT(took, clean + r.extra) << took << " " << clean;
        fs::remove("in/r.bin");
    }
}
