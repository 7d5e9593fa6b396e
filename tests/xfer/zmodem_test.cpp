// The ZMODEM engine: frame encoders byte for byte, the readers on byte strings,
// the subpacket length rules, and two engines (or an engine and a scripted peer)
// on the simulated line with fixed-seed bit errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "runtime/errors.h"
#include "sim_link.h"
#include "xfer/xymodem.h"
#include "xfer/zmodem.h"

namespace fs = std::filesystem;
using namespace ost;
using simlink::Side;
using simlink::Wire;

namespace {

std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r());
    return v;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::time_t mtime_of(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// A line that plays back fixed input and records what the engine sends.
class FeedLine : public XferLine {
public:
    explicit FeedLine(std::string in) : in_(std::move(in)) {}
    int wait_byte(long limit, bool) override {
        if (pos_ < in_.size()) return static_cast<uint8_t>(in_[pos_++]);
        now_ += limit > 0 ? limit : 1;
        return kWaitTimeout;
    }
    int send(const uint8_t* d, std::size_t n) override {
        sent.append(reinterpret_cast<const char*>(d), n);
        return 0;
    }
    void discard_input() override {}
    bool output_stuck() override { return false; }
    int64_t clock() override { return now_; }
    // With blocks on, a block read takes everything left, as a port does when the far
    // end's bytes have all arrived.
    std::size_t read_available(uint8_t* buffer, std::size_t max) override {
        if (!blocks) return 0;
        const std::size_t n = std::min({max, block_size, in_.size() - pos_});
        std::memcpy(buffer, in_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void give_back(const uint8_t* d, std::size_t n) override {
        given_back.append(reinterpret_cast<const char*>(d), n);
    }
    std::string sent;
    bool blocks = false;
    std::size_t block_size = SIZE_MAX;  // the most one block read takes
    std::string given_back;

private:
    std::string in_;
    std::size_t pos_ = 0;
    int64_t now_ = 0;
};

struct Feed {
    explicit Feed(std::string in) : line(std::move(in)), xfer(make()) { xfer.ftx.retrylimit = 4; }
    XferIo make() {
        XferIo io;
        io.line = &line;
        io.settings.show_messages = false;
        io.settings.timeout = 10000;
        return io;
    }
    FeedLine line;
    Xfer xfer;
};

std::string u8s(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

TEST(ZmodemFrames, Crc32CheckValue) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~crc32_update(text, 9, 0xFFFFFFFFu), 0xCBF43926u);
}

// The table-driven CRC against the plain bitwise definition, every length up to 40 and
// every split of the data into two updates.
TEST(ZmodemFrames, Crc32AnyLengthAndSplit) {
    auto bitwise = [](const std::vector<uint8_t>& d) {
        uint32_t c = 0xFFFFFFFFu;
        for (uint8_t b : d) {
            c ^= b;
            for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return ~c;
    };
    for (std::size_t len = 0; len <= 40; ++len) {
        const std::vector<uint8_t> d = random_bytes(len, static_cast<unsigned>(len) + 1);
        for (std::size_t cut = 0; cut <= len; ++cut) {
            const uint32_t first = crc32_update(d.data(), cut, 0xFFFFFFFFu);
            EXPECT_EQ(~crc32_update(d.data() + cut, len - cut, first), bitwise(d)) << len << " cut " << cut;
        }
    }
}

// Plain runs are copied whole; the byte after a run is judged by the run's last byte.
TEST(ZmodemFrames, EscapingAcrossRuns) {
    struct Row {
        std::string in;
        uint8_t last;  // the byte put on the wire before
        bool escctl;
        std::string want;
    } rows[] = {
        {"ab\rcd", '@', false, "ab\rcd"},
        {std::string("ab@\r") + "x", 0, false, "ab@\x18Mx"},
        {"\rabc", '@', false, "\x18Mabc"},
        {"\rabc", 0xC0, false, "\x18Mabc"},
        {"abc\x01\x18\x11" "def\x98", 0, false, "abc\x01\x18X\x18Q" "def\x18\xd8"},
        {"abc\x01\x02\x81xyz", 0, true, "abc\x18" "A\x18" "B\x18\xc1xyz"},
        {std::string(300, 'q') + "@\r", 0, false, std::string(300, 'q') + "@\x18M"},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> out(2 * r.in.size() + 2);
        uint8_t last = r.last;
        const std::size_t n =
            zm_escape(out.data(), reinterpret_cast<const uint8_t*>(r.in.data()), r.in.size(), r.escctl, &last);
        EXPECT_EQ(u8s(out.data(), n), r.want) << r.in.substr(0, 20);
        EXPECT_EQ(last, out[n - 1]);
    }
}

TEST(ZmodemFrames, FrameNames) {
    EXPECT_STREQ(zframe_name(ZRQINIT), "ZRQINIT");
    EXPECT_STREQ(zframe_name(ZSTDERR), "ZSTDERR");
    EXPECT_STREQ(zframe_name(21), "Z21");
    EXPECT_STREQ(zresult_name(-5), "No Response to Error Correction Request");
}

// Every byte value alone, after a plain byte and after "@": escaped exactly when it
// is ZDLE, DLE, XON, XOFF (or their bit-7 twins), or CR after "@"; with ESCCTL every
// byte whose bits 5 and 6 are clear.
TEST(ZmodemFrames, EscapingOfAll256Bytes) {
    for (int esc = 0; esc < 2; ++esc) {
        for (int prev : {int{'a'}, int{'@'}, 0xC0}) {
            for (int c = 0; c < 256; ++c) {
                uint8_t in = static_cast<uint8_t>(c), out[4], last = static_cast<uint8_t>(prev);
                std::size_t n = zm_escape(out, &in, 1, esc != 0, &last);
                const int low = c & 0x7F;
                bool want = (c & 0x60) == 0 &&
                            (esc || low == 0x18 || low == 0x10 || low == 0x11 || low == 0x13 ||
                             (low == 0x0D && (prev & 0x7F) == '@'));
                SCOPED_TRACE(testing::Message() << "byte " << c << " after " << prev << " escctl " << esc);
                if (want) {
                    ASSERT_EQ(n, 2u);
                    EXPECT_EQ(out[0], 0x18);
                    EXPECT_EQ(out[1], c ^ 0x40);
                } else {
                    ASSERT_EQ(n, 1u);
                    EXPECT_EQ(out[0], c);
                }
                EXPECT_EQ(last, out[n - 1]);
            }
        }
    }
}

TEST(ZmodemFrames, HexHeadersByteExact) {
    struct Row {
        int type;
        uint8_t hdr[4];
        std::string want;
    } rows[] = {
        {ZRQINIT, {0, 0, 0, 0}, "**\x18" "B00000000000000\r\x8a\x11"},
        {ZRINIT, {0, 0, 0, 0x23}, "**\x18" "B0100000023be50\r\x8a\x11"},
        {ZFIN, {0, 0, 0, 0}, "**\x18" "B0800000000022d\r\x8a"},
        {ZACK, {0x10, 0x27, 0, 0}, "**\x18" "B0310270000"},
    };
    for (auto& r : rows) {
        uint8_t out[32];
        std::size_t n = zm_hex_header(out, r.type, r.hdr);
        std::string got = u8s(out, n);
        if (r.type == ZACK) {
            // No XON after ZACK; the CRC is checked by reading it back below.
            EXPECT_EQ(got.substr(0, 14), r.want);
            EXPECT_EQ(got.substr(got.size() - 2), "\r\x8a");
            Feed f(got);
            ZmEngine e(f.xfer);
            EXPECT_EQ(e.ReadHeader(), ZACK);
            EXPECT_EQ(e.rx_pos(), 10000u);
        } else {
            EXPECT_EQ(got, r.want) << zframe_name(r.type);
        }
    }
}

// Binary headers and subpackets read back as written, both CRCs, with data that
// needs every kind of escape; one flipped bit is caught.
TEST(ZmodemFrames, BinaryFramesRoundTrip) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    for (bool c32 : {false, true}) {
        SCOPED_TRACE(c32 ? "crc32" : "crc16");
        uint8_t out[2200], last = 0;
        const uint8_t hdr[4] = {0x18, 0x11, 0x8D, 0x93};
        std::size_t n = zm_bin_header(out, ZDATA, hdr, c32, false, &last);
        EXPECT_EQ(u8s(out, 3), c32 ? "*\x18" "C" : "*\x18" "A");
        std::string wire = u8s(out, n);
        const int ends[] = {ZCRCG, ZCRCQ, ZCRCE, ZCRCW};
        for (int e : ends) wire += u8s(out, zm_subpacket(out, all.data(), all.size(), e, c32, false, &last));
        Feed f(wire);
        ZmEngine eng(f.xfer);
        ASSERT_EQ(eng.ReadHeader(), ZDATA);
        EXPECT_EQ(eng.rx_pos(), 0x938D1118u);
        EXPECT_EQ(eng.rx_form(), c32 ? 'C' : 'A');
        for (int e : ends) {
            uint8_t buf[1100];
            int len = 0;
            EXPECT_EQ(eng.read_subpacket(buf, &len, c32), e);
            ASSERT_EQ(len, 256);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + 256), all);
        }
        // One bit flipped in the data.
        std::string bad = u8s(out, zm_subpacket(out, all.data(), 100, ZCRCG, c32, false, &last));
        bad[50] ^= 0x04;
        Feed g(bad);
        ZmEngine eng2(g.xfer);
        uint8_t buf[1100];
        int len = 0;
        EXPECT_EQ(eng2.read_subpacket(buf, &len, c32), ZM_BADFORM);
    }
}

// The readers on hostile byte strings.
TEST(ZmodemFrames, ReaderEdgeCases) {
    struct Row {
        const char* what;
        std::string in;
        int header;  // expected ReadHeader result
    } rows[] = {
        {"upper-case hex", "**\x18" "B0100000023BE50\r\x8a", ZM_BADFORM},
        {"bad hex CRC", "**\x18" "B0100000023be51\r\x8a", ZM_BADFORM},
        {"garbage, then a header", std::string(500, 'x') + "**\x18" "B0800000000022d\r\x8a", ZFIN},
        {"XON inside a hex header", "**\x18" "B08\x11" "00000000022d\r\x8a", ZFIN},
        {"five CANs", std::string(5, '\x18'), ZM_ERROR},
        {"silence", "", ZM_TIMEOUT},
        {"bit-7 asterisk", "\xaa*\x18" "B0800000000022d\r\x8a", ZFIN},
    };
    for (auto& r : rows) {
        Feed f(r.in);
        ZmEngine e(f.xfer);
        EXPECT_EQ(e.ReadHeader(), r.header) << r.what;
    }
    {
        Feed f(std::string(5, '\x18'));
        ZmEngine e(f.xfer);
        e.ReadHeader();
        EXPECT_EQ(f.xfer.ftx.errcode, E_BATCHCANCEL);
        EXPECT_TRUE(f.xfer.remote_error());
    }
    // A subpacket of 1025 bytes is refused; "l" and "m" stand for 0x7F and 0xFF.
    {
        std::string in(1025, 'a');
        in += "\x18k";
        Feed f(in);
        ZmEngine e(f.xfer);
        uint8_t buf[1100];
        int len = 0;
        EXPECT_EQ(e.read_subpacket(buf, &len, false), ZM_BADFORM);
    }
    {
        const uint8_t data[] = {0x7F, 0xFF};
        uint8_t out[32], last = 0;
        std::string wire = u8s(out, zm_subpacket(out, data, 2, ZCRCE, true, false, &last));
        ASSERT_EQ(wire.substr(0, 2), "\x7f\xff");
        wire = std::string("\x18l\x18m") + wire.substr(2);
        Feed f(wire);
        ZmEngine e(f.xfer);
        uint8_t buf[16];
        int len = 0;
        EXPECT_EQ(e.read_subpacket(buf, &len, true), ZCRCE);
        ASSERT_EQ(len, 2);
        EXPECT_EQ(buf[0], 0x7F);
        EXPECT_EQ(buf[1], 0xFF);
    }
    {
        Feed f("\x18" "\x05");
        ZmEngine e(f.xfer);
        uint8_t buf[16];
        int len = 0;
        EXPECT_EQ(e.read_subpacket(buf, &len, true), ZM_BADFORM);
    }
}

// A subpacket read in blocks of any size gives what the byte-by-byte reader gives: flow
// bytes dropped wherever they fall, ZDLE pairs split across blocks, bit-7 ZDLE taken as
// data, and a subpacket of 1025 bytes refused.
TEST(ZmodemFrames, BlockReaderAgreesWithByteReader) {
    const std::vector<uint8_t> data = random_bytes(1024, 3);
    uint8_t out[2200], last = 0;
    std::string clean = u8s(out, zm_subpacket(out, data.data(), data.size(), ZCRCG, true, false, &last));
    std::string noisy;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (i % 97 == 5) noisy += "\x11\x93";
        if (i % 211 == 9) noisy += "\x91\x13";
        noisy += clean[i];
    }
    noisy += u8s(out, zm_subpacket(out, data.data(), 10, ZCRCE, true, false, &last));
    std::string raw98 = "\x98";
    std::string tail =
        u8s(out, zm_subpacket(out, reinterpret_cast<const uint8_t*>(raw98.data()), 1, ZCRCW, true, false, &last));
    ASSERT_EQ(tail.substr(0, 2), "\x18\xd8");
    noisy += "\x98" + tail.substr(2);  // a sender that leaves 0x98 unescaped
    std::string too_long = std::string(1025, 'a') + "\x18k";
    for (std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        Feed f(noisy);
        f.line.blocks = block > 0;
        f.line.block_size = block;
        ZmEngine e(f.xfer);
        uint8_t buf[1100];
        int len = 0;
        ASSERT_EQ(e.read_subpacket(buf, &len, true), ZCRCG);
        ASSERT_EQ(len, 1024);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), data);
        ASSERT_EQ(e.read_subpacket(buf, &len, true), ZCRCE);
        ASSERT_EQ(len, 10);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), std::vector<uint8_t>(data.begin(), data.begin() + 10));
        ASSERT_EQ(e.read_subpacket(buf, &len, true), ZCRCW);
        ASSERT_EQ(len, 1);
        EXPECT_EQ(buf[0], 0x98);

        Feed g(too_long);
        g.line.blocks = block > 0;
        g.line.block_size = block;
        ZmEngine e2(g.xfer);
        EXPECT_EQ(e2.read_subpacket(buf, &len, false), ZM_BADFORM);
    }
}

TEST(ZmodemFrames, FileInformation) {
    const char text[] = "dir/name.txt\0" "12345 14230161400 100644 0 1 12345";
    ZFileInfo i = parse_zfile_info(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    EXPECT_STREQ(i.name, "dir/name.txt");
    EXPECT_TRUE(i.has_size);
    EXPECT_EQ(i.size, 12345u);
    EXPECT_EQ(i.mtime, 014230161400u);
    EXPECT_EQ(i.mode, 0100644u);
    const char big[] = "x\0" "5000000000";
    EXPECT_EQ(parse_zfile_info(reinterpret_cast<const uint8_t*>(big), sizeof big - 1).size, 5000000000u);
    const char none[] = "y";
    ZFileInfo n = parse_zfile_info(reinterpret_cast<const uint8_t*>(none), 1);
    EXPECT_FALSE(n.has_size);
    std::string longname(300, 'q');
    ZFileInfo l = parse_zfile_info(reinterpret_cast<const uint8_t*>(longname.data()), longname.size());
    EXPECT_EQ(std::strlen(l.name), 255u);
}

// Subpacket length: the starting value, WINDOW, growth and shrinking.
TEST(ZmodemLengths, StartWindowGrowShrink) {
    Feed f("");
    ZmEngine e(f.xfer);
    e.setup_lengths(0);
    EXPECT_EQ(e.blklen(), 256);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        e.grow(100000);
        seen.push_back(e.blklen());
    }
    EXPECT_EQ(seen, (std::vector<int>{384, 576, 864, 1024, 1024, 1024}));
    // Losing 1000 bytes at 8000 halves 1024; at 20000 it does not.
    e.shrink(9000, 8000);
    EXPECT_EQ(e.blklen(), 512);
    e.setup_lengths(0);
    for (int i = 0; i < 4; ++i) e.grow(100000);
    e.shrink(21000, 20000);
    EXPECT_EQ(e.blklen(), 1024);
    // 5000 bytes queued behind the damage at 40000: only one subpacket's worth counts.
    e.shrink(45000, 40000);
    EXPECT_EQ(e.blklen(), 1024);
    EXPECT_EQ(e.lost(), 1000 + 1000 + 1024);

    struct Row {
        int32_t window;
        uint32_t txwindow, spacing;
        int blk;
    } rows[] = {{1, 4096, 1024, 256}, {100, 256, 64, 64}, {8192, 8192, 2048, 256}};
    for (auto& r : rows) {
        e.setup_lengths(r.window);
        EXPECT_EQ(e.txwindow(), r.txwindow) << r.window;
        EXPECT_EQ(e.txwspac(), r.spacing) << r.window;
        EXPECT_EQ(e.blklen(), r.blk) << r.window;
        e.grow(1000000);
        EXPECT_EQ(e.blklen(), r.blk) << "no growth with a window";
    }
    f.xfer.io.settings.packet_freeze = true;
    e.setup_lengths(0);
    e.grow(100000);
    e.shrink(9000, 8000);
    EXPECT_EQ(e.blklen(), 256);
}

// ---------------------------------------------------------------- engines on the line

namespace {

class ZmLink : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-zm-XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_ = fs::current_path();
        fs::current_path(dir_);
        fs::create_directory("out");
        fs::create_directory("src");
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

struct Outcome {
    int send_rc = 99, recv_rc = 99;
    long lost = 0;
    int blklen = 0;   // the sender's subpacket length at the end
};

Outcome zpair(Wire& w, const std::string& send_args, const std::string& recv_args,
              const std::function<void(Side&, Side&)>& setup = {}) {
    Side s(w, 0), r(w, 1);
    s.xfer.io.settings.timeout = 30000;
    r.xfer.io.settings.timeout = 30000;
    if (setup) setup(s, r);
    if (std::getenv("OST_ZM_DEBUG")) {
        s.xfer.io.settings.debug = r.xfer.io.settings.debug = true;
        s.xfer.io.debug = [](const char* t) { std::fprintf(stderr, "S %s\n", t); };
        r.xfer.io.debug = [](const char* t) { std::fprintf(stderr, "        R %s\n", t); };
    }
    Outcome o;
    simlink::run_pair(
        w,
        [&] {
            ZmEngine e(s.xfer);
            o.send_rc = e.send_command(send_args.c_str());
            o.lost = e.lost();
            o.blklen = e.blklen();
        },
        [&] {
            ZmEngine e(r.xfer);
            o.recv_rc = e.receive_command(recv_args.c_str());
        });
    return o;
}

}  // namespace

// Sizes around the subpacket edges, both CRCs, with times kept; a batch in one command.
TEST_F(ZmLink, EdgeSizesBothCrcs) {
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 20000};
    std::string list;
    std::vector<std::vector<uint8_t>> data;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string n = "src/f" + std::to_string(sizes[i]) + ".bin";
        data.push_back(random_bytes(sizes[i], static_cast<unsigned>(i) + 1));
        write_file(n, data.back());
        struct timespec ts[2] = {{1500000000 + static_cast<time_t>(i), 0}, {1500000000 + static_cast<time_t>(i), 0}};
        utimensat(AT_FDCWD, n.c_str(), ts, 0);
        list += " " + n;
    }
    for (const char* opt : {"", "/crc16 "}) {
        SCOPED_TRACE(opt);
        fs::remove_all("out");
        fs::create_directory("out");
        Wire w;
        w.byte_time = 1;
        Outcome o = zpair(w, std::string(opt) + list, "out/*.*");
        EXPECT_EQ(o.send_rc, 0);
        EXPECT_EQ(o.recv_rc, 0);
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            std::string got = "out/f" + std::to_string(sizes[i]) + ".bin";
            EXPECT_EQ(read_file(got), data[i]) << got;
            EXPECT_EQ(mtime_of(got), 1500000000 + static_cast<time_t>(i)) << got;
        }
    }
}

// Bit errors on a fixed seed: every file arrives intact, or both sides fail with a
// transfer code and nothing stands under the final name.
TEST_F(ZmLink, BitErrorsIntactOrCode) {
    auto data = random_bytes(60000, 7);
    write_file("src/n.bin", data);
    struct Row {
        double ber;
        const char* opts;
    } rows[] = {{1e-5, ""}, {1e-4, ""}, {1e-4, "/window:2048 "}, {3e-4, "/crc16 "}};
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ber << " " << r.opts);
        fs::remove_all("out");
        fs::create_directory("out");
        Wire w;
        w.ber = r.ber;
        w.byte_time = 1;
        w.latency = 20;
        Outcome o = zpair(w, std::string(r.opts) + "src/n.bin", "out/*.*");
        auto got = read_file("out/n.bin");
        if (o.send_rc == 0 && o.recv_rc == 0) {
            EXPECT_EQ(got, data);
        } else {
            // A new name is written in place: what stands there is good data only.
            EXPECT_NE(o.send_rc, 0);
            ASSERT_LE(got.size(), data.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        }
    }
}

// WINDOW 1 and WINDOW:100 keep little ahead of the acknowledgements and still deliver.
TEST_F(ZmLink, WindowedSends) {
    auto data = random_bytes(30000, 8);
    write_file("src/w.bin", data);
    for (const char* opt : {"/window ", "/window:100 "}) {
        SCOPED_TRACE(opt);
        fs::remove_all("out");
        fs::create_directory("out");
        Wire w;
        w.byte_time = 1;
        w.latency = 50;
        Outcome o = zpair(w, std::string(opt) + "src/w.bin", "out/*.*");
        EXPECT_EQ(o.send_rc, 0);
        EXPECT_EQ(o.recv_rc, 0);
        EXPECT_EQ(read_file("out/w.bin"), data);
    }
}

// Streaming brings no ZACK: the default 256-byte subpackets grow over error-free
// stretches all the same, and stay put when frozen.
TEST_F(ZmLink, StreamedSubpacketsGrowWithoutAcknowledgements) {
    auto data = random_bytes(40000, 12);
    write_file("src/g.bin", data);
    struct Row {
        bool freeze;
        int blklen;
    } rows[] = {{false, 1024}, {true, 256}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.freeze);
        fs::remove_all("out");
        fs::create_directory("out");
        Wire w;
        Outcome o = zpair(w, "src/g.bin", "out/*.*", [&](Side& s, Side&) { s.xfer.io.settings.packet_freeze = r.freeze; });
        EXPECT_EQ(o.send_rc, 0);
        EXPECT_EQ(o.recv_rc, 0);
        EXPECT_EQ(read_file("out/g.bin"), data);
        EXPECT_EQ(o.blklen, r.blklen);
    }
}

// Management words against a local file that is absent, older and shorter, or equal:
// what is stored and the codes on both sides.
TEST_F(ZmLink, ManagementTable) {
    auto incoming = random_bytes(5000, 9);
    auto local_short = random_bytes(3000, 10);
    write_file("src/m.bin", incoming);
    struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    utimensat(AT_FDCWD, "src/m.bin", ts, 0);
    enum Local { Absent, OlderShorter, Equal };
    struct Row {
        const char* word;
        Local local;
        int send_rc;
        bool replaced;  // the incoming data stand under the name
    } rows[] = {
        {"", Absent, 0, true},
        {"", OlderShorter, 0, true},
        {"/nodelete ", OlderShorter, S_EXISTS, false},
        {"/newer ", OlderShorter, 0, true},
        {"/newer ", Equal, E_OLDER, false},
        {"/longernewer ", Equal, 0, true},
        {"/hash ", Equal, E_SAMEHASH, false},
        {"/hash ", OlderShorter, 0, true},
        {"/append ", OlderShorter, 0, false},
        {"/existing ", Absent, E_XFERCANCEL, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.word << " local " << r.local);
        fs::remove_all("out");
        fs::create_directory("out");
        if (r.local == OlderShorter) {
            write_file("out/m.bin", local_short);
            struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
            utimensat(AT_FDCWD, "out/m.bin", old, 0);
        } else if (r.local == Equal) {
            write_file("out/m.bin", incoming);
            utimensat(AT_FDCWD, "out/m.bin", ts, 0);
        }
        Wire w;
        Outcome o = zpair(w, std::string(r.word) + "src/m.bin", "out/*.*");
        EXPECT_EQ(o.send_rc, r.send_rc);
        auto got = read_file("out/m.bin");
        if (std::string(r.word) == "/append ") {
            auto want = local_short;
            want.insert(want.end(), incoming.begin(), incoming.end());
            EXPECT_EQ(got, want);
        } else if (r.replaced) {
            EXPECT_EQ(got, incoming);
        } else if (r.local == OlderShorter) {
            EXPECT_EQ(got, local_short);
        } else if (r.local == Equal) {
            EXPECT_EQ(got, incoming);
        } else {
            EXPECT_FALSE(fs::exists("out/m.bin"));
        }
        // No temporary file is left behind.
        for (auto& e : fs::directory_iterator("out")) EXPECT_EQ(e.path().filename().string().rfind(".zm", 0), std::string::npos);
    }
}

// RECOVERY goes on from a good partial file after its CRC is confirmed; a partial
// with one byte changed is received anew; a local file longer than the incoming one
// is received anew.
TEST_F(ZmLink, RecoveryIsVerified) {
    auto data = random_bytes(8000, 11);
    write_file("src/r.bin", data);
    struct Row {
        const char* what;
        std::size_t partial;
        bool corrupt;
        bool resumes;
    } rows[] = {{"good prefix", 5000, false, true}, {"changed prefix", 5000, true, false}, {"longer", 9000, false, false}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all("out");
        fs::create_directory("out");
        std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(r.partial, data.size())));
        if (r.partial > data.size()) part.resize(r.partial, 0x55);
        if (r.corrupt) part[100] ^= 1;
        write_file("out/r.bin", part);
        Wire w;
        w.record = true;
        Outcome o = zpair(w, "/recovery src/r.bin", "out/*.*");
        EXPECT_EQ(o.send_rc, 0);
        EXPECT_EQ(o.recv_rc, 0);
        EXPECT_EQ(read_file("out/r.bin"), data);
        // Resuming sends only the rest: the sender's bytes stay well under the file.
        if (r.resumes) EXPECT_LT(w.sent[0].size(), 4000u);
        else EXPECT_GT(w.sent[0].size(), 8000u);
    }
}

// The interrupt key on either side stops both with the right codes; an existing file
// is never left half-written.
TEST_F(ZmLink, InterruptKeyEitherSide) {
    auto data = random_bytes(200000, 12);
    write_file("src/i.bin", data);
    auto old = random_bytes(100, 13);
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "sender" : "receiver");
        fs::remove_all("out");
        fs::create_directory("out");
        write_file("out/i.bin", old);
        Wire w;
        w.byte_time = 1;
        // The window keeps the sender in step with the line.
        Outcome o = zpair(w, "/window:2048 src/i.bin", "out/*.*", [&](Side& s, Side& r) {
            (side == 0 ? s : r).console.intr_at = 50000;
        });
        EXPECT_EQ(side == 0 ? o.send_rc : o.recv_rc, E_INTERRUPT) << o.send_rc << " " << o.recv_rc;
        int other = side == 0 ? o.recv_rc : o.send_rc;
        EXPECT_TRUE(other == E_BATCHCANCEL || other == E_XFERCANCEL || other == E_RETRIES) << other;
        EXPECT_EQ(read_file("out/i.bin").size(), old.size());
        EXPECT_EQ(read_file("out/i.bin"), old);
        for (auto& e : fs::directory_iterator("out")) EXPECT_EQ(e.path().filename(), "i.bin");
    }
}

// Scripted senders and receivers that misbehave.
namespace {

std::string hexh(int type, uint32_t pos) {
    uint8_t h[4] = {static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8), static_cast<uint8_t>(pos >> 16),
                    static_cast<uint8_t>(pos >> 24)};
    uint8_t out[32];
    return u8s(out, zm_hex_header(out, type, h));
}
std::string binh(int type, const uint8_t h[4]) {
    uint8_t out[64], last = 0;
    return u8s(out, zm_bin_header(out, type, h, true, false, &last));
}
std::string sub(const std::string& d, int end) {
    uint8_t out[2200], last = 0;
    return u8s(out, zm_subpacket(out, reinterpret_cast<const uint8_t*>(d.data()), d.size(), end, true, false, &last));
}

// A receiver fed a fixed script (the sender's side played back); with blocks, the line
// hands over everything at once, and what the engine gives back is kept.
int receive_script(const std::string& script, std::string* sent = nullptr, uint32_t flags = 0, bool blocks = false,
                   std::string* given_back = nullptr) {
    FeedLine line(script);
    line.blocks = blocks;
    XferIo io;
    io.line = &line;
    io.settings.show_messages = false;
    io.settings.timeout = 10000;
    io.settings.retries = 4;
    Xfer x(io);
    ZmEngine e(x);
    int rc = e.receive_command("out/*.*", flags);
    if (sent) *sent = line.sent;
    if (given_back) *given_back = line.given_back;
    return rc;
}

}  // namespace

// The far end's shell prompt can arrive in the block that brings the sender's "OO";
// the receiver reads it with the block and must hand it back, or talk mode never
// shows the prompt. Both a received file and one skipped (an automatic download that
// meets an existing name) end that way.
TEST_F(ZmLink, BytesAfterTheSessionAreHandedBack) {
    const uint8_t zero[4] = {0, 0, 0, 0};
    struct Row {
        const char* what;
        bool existing;
        uint32_t flags;
        const char* want_content;
        const char* over;  // the sender's over-and-out, as it arrived
    } rows[] = {
        {"received", false, 0, "ab", "OO"},
        {"skipped", true, ZM_AUTOSTART, "keep", "OO"},
        {"one O of the two arrived", false, 0, "ab", "O"},
        {"no over-and-out at all", false, 0, "ab", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all("out");
        fs::create_directory("out");
        if (r.existing) std::ofstream("out/s.txt") << "keep";
        std::string script = hexh(ZRQINIT, 0) + binh(ZFILE, zero) + sub(std::string("s.txt") + '\0' + "2", ZCRCW);
        if (!r.existing) script += binh(ZDATA, zero) + sub("ab", ZCRCE) + hexh(ZEOF, 2);
        script += hexh(ZFIN, 0) + r.over + "\x1b[?2004hfar$ ";
        std::string given_back;
        receive_script(script, nullptr, r.flags, true, &given_back);
        EXPECT_EQ(given_back, "\x1b[?2004hfar$ ");
        std::ifstream in("out/s.txt");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), r.want_content);
    }
}

TEST_F(ZmLink, HostileSenders) {
    const uint8_t zero[4] = {0, 0, 0, 0};
    // ZCOMMAND is refused: ZABORT, -35, nothing run.
    {
        std::string sent;
        int rc = receive_script(binh(ZCOMMAND, zero) + sub(std::string("touch x") + '\0', ZCRCW), &sent);
        EXPECT_EQ(rc, E_XFERMISC);
        EXPECT_NE(sent.find(hexh(ZABORT, 0).substr(0, 15)), std::string::npos);
        EXPECT_FALSE(fs::exists("x"));
    }
    // Names that try to leave the folder, or carry nothing usable, land inside it.
    const std::string names[] = {"/etc/passwdx", "../../escape", "", ".", "..", std::string("a\x01\x02") + "b",
                                 std::string(300, 'n')};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        fs::remove_all("out");
        fs::create_directory("out");
        const std::string body = "hello";
        std::string info = name.substr(0, 250) + '\0' + "5 0 104777";
        std::string script = binh(ZFILE, zero) + sub(info, ZCRCW) + binh(ZDATA, zero) + sub(body, ZCRCE) +
                             hexh(ZEOF, 5) + hexh(ZFIN, 0) + "OO";
        int rc = receive_script(script);
        EXPECT_EQ(rc, 0);
        int files = 0;
        for (auto& e : fs::directory_iterator("out")) {
            ++files;
            EXPECT_TRUE(e.is_regular_file());
            struct stat st{};
            ::stat(e.path().c_str(), &st);
            EXPECT_EQ(st.st_mode & 07000, 0u) << "no setuid, setgid or sticky";
        }
        EXPECT_EQ(files, 1);
        EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
    }
    // A ZSINIT with a 1024-byte attention string is taken (cut to 32 bytes) and
    // acknowledged; the file after it arrives.
    {
        fs::remove_all("out");
        fs::create_directory("out");
        std::string sent;
        std::string script = binh(ZSINIT, zero) + sub(std::string(1024, 'A'), ZCRCW) + binh(ZFILE, zero) +
                             sub(std::string("s.txt") + '\0' + "2", ZCRCW) + binh(ZDATA, zero) + sub("ab", ZCRCE) +
                             hexh(ZEOF, 2) + hexh(ZFIN, 0) + "OO";
        EXPECT_EQ(receive_script(script, &sent), 0);
        EXPECT_NE(sent.find(hexh(ZACK, 1)), std::string::npos);
        EXPECT_EQ(read_file("out/s.txt"), (std::vector<uint8_t>{'a', 'b'}));
    }
}

// A receiver that asks for data past the end of the file gets no invented data: the
// sender fails the file (-35) and cancels.
TEST_F(ZmLink, ZrposPastTheEndFailsTheSend) {
    write_file("src/p.bin", random_bytes(1000, 14));
    Wire w;
    Side s(w, 0), r(w, 1);
    s.xfer.io.settings.timeout = 10000;
    int rc = 99;
    std::string seen;
    simlink::run_pair(
        w, [&] { rc = ZmEngine(s.xfer).send_command("src/p.bin"); },
        [&] {
            uint8_t h[4] = {0, 0, 0, CANFDX | CANOVIO | CANFC32};
            uint8_t out[32];
            r.end.send(out, zm_hex_header(out, ZRINIT, h));
            // Wait for the ZFILE, then ask for position 5000.
            int64_t until = r.end.clock() + 50000;
            while (r.end.clock() < until) {
                int c = r.end.wait_byte(1000, false);
                if (c >= 0) seen += static_cast<char>(c);
                if (seen.find("p.bin") != std::string::npos) break;
            }
            uint8_t h2[4] = {0x88, 0x13, 0, 0};
            r.end.send(out, zm_hex_header(out, ZRPOS, h2));
            for (int i = 0; i < 2000; ++i) {
                int c = r.end.wait_byte(1000, false);
                if (c == kWaitTimeout) break;
                seen += static_cast<char>(c);
            }
        });
    EXPECT_EQ(rc, E_XFERMISC);
    EXPECT_NE(seen.find(std::string(8, '\x18')), std::string::npos) << "cancel sequence";
    EXPECT_EQ(seen.find("*\x18" "C\x0a"), std::string::npos) << "no ZDATA";
}

// Receivers that never let a file finish: the sender ends with a transfer code in
// bounded (simulated) time and never claims success. A file too large for 32-bit
// positions is skipped before any data.
TEST_F(ZmLink, HostileReceiversEndInBoundedTime) {
    write_file("src/h.bin", random_bytes(5000, 15));
    std::filesystem::resize_file("src/h.bin", 5000);
    {
        std::ofstream big("src/big.bin");
    }
    std::filesystem::resize_file("src/big.bin", (uint64_t{1} << 32) + 10);  // sparse
    struct Row {
        const char* what;
        const char* file;
        std::function<std::string(std::mt19937&)> reply;  // sent every 0.2 s
    } rows[] = {
        {"endless ZNAK", "src/h.bin", [](std::mt19937&) { return hexh(ZNAK, 0); }},
        {"endless garbage", "src/h.bin",
         [](std::mt19937& r) {
             std::string g(4000, 0);
             for (auto& c : g) c = static_cast<char>(r() & 0x7F);
             for (auto& c : g)
                 if (c == '*') c = '+';
             return g;
         }},
        {"ZRPOS at one spot", "src/h.bin", [](std::mt19937&) { return hexh(ZRPOS, 1000); }},
        {"larger than 4 GiB", "src/big.bin", [](std::mt19937&) { return std::string(); }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        Wire w;
        Side s(w, 0), r(w, 1);
        s.xfer.io.settings.timeout = 10000;
        s.xfer.io.settings.retries = 5;
        int rc = 99;
        std::string seen;
        simlink::run_pair(
            w,
            [&] {
                rc = ZmEngine(s.xfer).send_command(row.file);
                w.engine_done = true;
            },
            [&] {
                std::mt19937 rng(3);
                r.end.send(reinterpret_cast<const uint8_t*>(hexh(ZRINIT, 0).data()), hexh(ZRINIT, 0).size());
                int64_t next = r.end.clock() + 2000;
                while (!w.engine_done) {
                    int c = r.end.wait_byte(1000, false);
                    if (c >= 0) seen += static_cast<char>(c);
                    if (r.end.clock() >= next) {
                        std::string g = row.reply(rng);
                        if (g.empty()) g = hexh(ZRINIT, 0);
                        r.end.send(reinterpret_cast<const uint8_t*>(g.data()), g.size());
                        next = r.end.clock() + 2000;
                    }
                    if (r.end.clock() > 6000000) break;  // ten simulated minutes
                }
            });
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(rc == E_RETRIES || rc == E_XFERMISC || rc == E_XFERCANCEL) << rc;
        EXPECT_LT(w.now, 6000000);
        if (std::string(row.file) == "src/big.bin") {
            EXPECT_EQ(rc, E_XFERMISC);
            EXPECT_EQ(seen.find("*\x18" "C\x0a"), std::string::npos) << "no ZDATA";
        }
    }
}
