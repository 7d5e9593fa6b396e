// XMODEM/YMODEM engines wired to each other (and to scripted peers) on the
// simulated line: every variant and the block-size edges, bit errors, cancels,
// hostile peers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "runtime/errors.h"
#include "sim_link.h"
#include "xfer/xymodem.h"

namespace fs = std::filesystem;
using namespace ost;
using simlink::Side;
using simlink::Wire;

namespace {

// The same seed gives the same bytes on every platform, because the standard fixes the output of
// mt19937. A failing size or seed can therefore be replayed exactly. The cast keeps the low 8 bits
// of each 32-bit number.
std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r());
    return v;
}

// Replaces whatever the path held before. The stream is flushed and closed by its destructor, so
// the bytes are in the file when the function returns and an engine may open it at once.
void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty vector, not as an error. A missing file therefore
// shows up only through a comparison with non-empty data or a check of the size.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Each test works in a folder of its own (received files land in the current folder).
class XyTest : public ::testing::Test {
protected:
    // The engines are given relative names, so the process's current folder is what keeps a test's
    // files apart. mkdtemp writes the final name into its argument, hence the writable array. old_
    // has to be read before the switch. Sender and receiver share this folder, and "out" gives a
    // received file a place where it cannot meet the source of the same name.
    void SetUp() override {
        char tmpl[] = "/tmp/ost-xy-XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_ = fs::current_path();
        fs::current_path(dir_);
        fs::create_directory("out");
    }
    // Leaves the folder before deleting it. Otherwise the process would be left without a valid
    // current folder, and the next SetUp would throw when it asks for one.
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

// flags go to the command itself, on both ends. In transfer() x1k is applied to the sender only
// and xcrc to the receiver only: the sender chooses the block size, and the receiver chooses the
// check by the character it starts with.
struct Variant {
    const char* name;
    uint32_t flags;
    bool x1k, xcrc;
};

// Tests pick rows by position: 1 is plain CRC, 2 is 1K blocks, 4 is YMODEM and 6 is its streaming
// form. Add new rows at the end, or those tests will run a different variant than they mean to.
const Variant kVariants[] = {
    {"xmodem-checksum", 0, false, false}, {"xmodem-crc", 0, false, true},
    {"xmodem-1k", 0, true, true},         {"xmodem-g", XY_STREAM, true, true},
    {"ymodem", XY_BATCH, true, true},     {"ymodem-128", XY_BATCH, false, false},
    {"ymodem-g", XY_BATCH | XY_STREAM, true, true},
};

// 99 stands for "the command has not returned". The tests compare with 0 or a named code, so a
// result that was never set cannot pass for success.
struct Outcome {
    int send_rc = 99, recv_rc = 99;
};

// Runs a real sender on side 0 against a real receiver on side 1, so w.sent[0] holds the sender's
// output when recording is on. The two lambdas write different fields of the outcome, and run_pair
// joins both threads before it is read, so no lock is needed.
Outcome transfer(Wire& w, const Variant& v, const std::string& send_args,
                 const std::string& recv_args, const std::function<void(Side&, Side&)>& setup = {}) {
    Side s(w, 0), r(w, 1);
    s.xfer.io.settings.x1k = v.x1k;
    r.xfer.io.settings.xcrc = v.xcrc;
    // Runs before the engines are built and before either thread starts, so a test may change
    // settings, consoles or line ends here without locking.
    if (setup) setup(s, r);
    Outcome o;
    XyEngine se(s.xfer), re(r.xfer);
    simlink::run_pair(
        w, [&] { o.send_rc = se.send_command(send_args.c_str(), v.flags); },
        [&] { o.recv_rc = re.receive_command(recv_args.c_str(), v.flags); });
    return o;
}

}  // namespace

TEST(XyCrc, KnownVectorsAndBlockCheck) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_xmodem(digits, 9), 0x31C3);
    // With no bytes the CRC is the start value, 0 by default. The third argument used below passes
    // in a start value, which lets a CRC be continued over a second buffer.
    EXPECT_EQ(crc16_xmodem(digits, 0), 0);
    // Appending the CRC high byte first gives a zero remainder.
    uint16_t c = crc16_xmodem(digits, 9);
    uint8_t tail[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    EXPECT_EQ(crc16_xmodem(tail, 2, c), 0);
}

// The size is decimal, while time and mode are octal: "17" must come out as 15 and "644" as 0644.
// Numbers too large for 32 bits stick at 0xFFFFFFFF instead of wrapping. The literals are split
// after \0 because "\01234" would be read as the octal escape \012 followed by "34", and the
// explicit lengths keep the embedded NUL in the string.
TEST(XyHeader, ParsesNameSizeTimeMode) {
    struct Row {
        std::string raw;
        const char* name;
        bool has_size;
        uint32_t size, mtime, mode;
        bool end;
    } rows[] = {
        {std::string("foo.bin\0" "1234 17 644", 19), "foo.bin", true, 1234, 017, 0644, false},
        {std::string("a\0" "5", 3), "a", true, 5, 0, 0, false},
        {std::string("noinfo\0", 7), "noinfo", false, 0, 0, 0, false},
        {std::string("big\0" "99999999999 7777777777777", 29), "big", true, 0xFFFFFFFFu,
         0xFFFFFFFFu, 0, false},
        {std::string(128, '\0'), "", false, 0, 0, 0, true},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> b(128, 0);
        // The rest of the 128-byte block stays zero, as in a real header, so the last field of a
        // row ends at a NUL.
        std::memcpy(b.data(), r.raw.data(), std::min<std::size_t>(r.raw.size(), 128));
        YHeaderInfo h = parse_yheader(b.data(), b.size());
        EXPECT_STREQ(h.name, r.name);
        EXPECT_EQ(h.has_size, r.has_size) << r.name;
        EXPECT_EQ(h.size, r.size) << r.name;
        EXPECT_EQ(h.mtime, r.mtime) << r.name;
        EXPECT_EQ(h.mode, r.mode) << r.name;
        EXPECT_EQ(h.end_of_batch, r.end);
    }
    // A name that fills the block without a NUL stays bounded.
    std::vector<uint8_t> full(128, 'x');
    // A name of 128 characters is kept whole, so the name buffer must have room for at least 129
    // bytes with the terminator.
    YHeaderInfo h = parse_yheader(full.data(), full.size());
    EXPECT_EQ(std::strlen(h.name), 128u);
}

TEST(XyHeader, RandomBlocksNeverCrash) {
    std::mt19937 r(7);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 1099, which covers an empty block and blocks longer than the 1024
        // bytes of a 1K block.
        std::vector<uint8_t> b(r() % 1100);
        // About three bytes in four are digits, so long runs of digits often land in the number
        // fields. The rest are arbitrary bytes, NULs and blanks among them.
        for (auto& c : b) c = static_cast<uint8_t>(r() % 4 ? '0' + r() % 10 : r());
        YHeaderInfo h = parse_yheader(b.data(), b.size());
        // The terminator must lie inside the name array whatever the block held.
        EXPECT_LT(std::strlen(h.name), sizeof h.name);
    }
}

TEST_F(XyTest, EveryVariantCarriesTheEdgeSizes) {
    // The sizes sit on either side of a block boundary. 895 bytes and one 0x1A fill seven 128-byte
    // blocks exactly (896), and 896 bytes no longer fit with the 0x1A. 70000 bytes need more than
    // 500 blocks of 128, so the one-byte block number wraps past 255 as well.
    const std::size_t sizes[] = {0, 1, 127, 128, 129, 895, 896, 1023, 1024, 1025, 70000};
    for (const auto& v : kVariants) {
        for (std::size_t n : sizes) {
            SCOPED_TRACE(std::string(v.name) + " size " + std::to_string(n));
            auto data = random_bytes(n, static_cast<unsigned>(n) + 1);
            write_file("src.bin", data);
            Wire w;
            // Clock units are 100 us, so this is 1 ms each way. The byte time stays 0, meaning no
            // rate limit.
            w.latency = 10;
            // A YMODEM header carries the name, so a batch gets a folder pattern and the file
            // keeps the name src.bin. XMODEM sends no name, and the receiver has to be told one.
            bool batch = v.flags & XY_BATCH;
            Outcome o = transfer(w, v, "src.bin", batch ? "out/*.*" : "out/got.bin");
            fs::remove("src.bin");
            ASSERT_EQ(o.send_rc, 0);
            ASSERT_EQ(o.recv_rc, 0);
            std::string got_name = batch ? "out/src.bin" : "out/got.bin";
            auto got = read_file(got_name);
            fs::remove(got_name);
            if (batch) {
                // The size in the YMODEM header lets the receiver cut the padding off, so the file
                // must match to the byte.
                EXPECT_EQ(got, data);
            } else {
                // XMODEM keeps the padding: the data, one 0x1A, then NULs up to the block.
                ASSERT_GE(got.size(), data.size() + 1);
                // The size check above comes first because got[data.size()] is read below. At
                // least one padding byte is expected even when the data fill their blocks: 128
                // bytes of data need a second block, which holds the 0x1A and 127 NULs.
                EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
                EXPECT_EQ(got[data.size()], 0x1A);
                EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(data.size()) + 1, got.end(),
                                        [](uint8_t c) { return c == 0; }));
                EXPECT_TRUE(got.size() % 128 == 0);
            }
        }
    }
}

TEST_F(XyTest, BlockLayoutOnTheWire) {
    // 800 bytes with 1K on: six full 128-byte blocks and a seventh with 32 data bytes,
    // 0x1A and 95 NULs; 2048 bytes: two 1K blocks and a 128-byte block of 0x1A + NULs.
    struct Row {
        std::size_t size;
        std::vector<int> blocks;
    } rows[] = {{800, {128, 128, 128, 128, 128, 128, 128}},
                {1000, {1024}},
                {2048, {1024, 1024, 128}},
                {0, {128}}};
    for (const auto& row : rows) {
        write_file("f.bin", random_bytes(row.size, 3));
        Wire w;
        // Recording must be on before the transfer starts. It takes the bytes as the engine handed
        // them over, before any bit errors.
        w.record = true;
        Outcome o = transfer(w, kVariants[2], "f.bin", "out/f.bin");
        ASSERT_EQ(o.send_rc, 0);
        ASSERT_EQ(o.recv_rc, 0);
        const auto& wire = w.sent[0];
        std::vector<int> seen;
        std::size_t i = 0;
        int number = 1;
        // Walks the sender's output frame by frame: type, number, complement, data, then the CRC
        // with its high byte first. A frame takes 133 or 1029 bytes. The walk stops at the first
        // byte that is not a block start, and that byte has to be the EOT.
        while (i < wire.size() && (wire[i] == SOH || wire[i] == STX)) {
            int len = wire[i] == SOH ? 128 : 1024;
            EXPECT_EQ(wire[i + 1], number & 0xFF);
            // The third byte is the complement of the number, so the two add up to 255: block 1
            // goes out as 1, 254.
            EXPECT_EQ(wire[i + 2], 255 - (number & 0xFF));
            const uint8_t* d = &wire[i + 3];
            uint16_t crc = crc16_xmodem(d, static_cast<std::size_t>(len));
            EXPECT_EQ(wire[i + 3 + static_cast<std::size_t>(len)], crc >> 8);
            EXPECT_EQ(wire[i + 4 + static_cast<std::size_t>(len)], crc & 0xFF);
            seen.push_back(len);
            i += 5 + static_cast<std::size_t>(len);
            ++number;
        }
        EXPECT_EQ(seen, row.blocks) << row.size;
        ASSERT_LT(i, wire.size());
        EXPECT_EQ(wire[i], EOT);
        // The next row then writes a new file instead of replacing an old one.
        fs::remove("out/f.bin");
    }
}

TEST_F(XyTest, BatchOfSeveralFilesKeepsSizesAndTimes) {
    fs::create_directory("in");
    std::vector<std::vector<uint8_t>> data;
    const char* names[] = {"in/alpha.txt", "in/beta.dat", "in/gamma"};
    for (int i = 0; i < 3; ++i) {
        // The files get 305, 605 and 905 bytes. None is a multiple of 128, so a receiver that kept
        // the padding would fail the comparison.
        data.push_back(random_bytes(300u * static_cast<unsigned>(i + 1) + 5, static_cast<unsigned>(i)));
        write_file(names[i], data.back());
        // Whole seconds, one day apart, so a time that ended up on the wrong file of the batch is
        // noticed.
        std::time_t t = 1000000000 + i * 86400;
        fs::last_write_time(names[i], fs::file_time_type::clock::from_sys(
                                          std::chrono::system_clock::from_time_t(t)));
    }
    Wire w;
    // The wildcard sends the three files in one batch, and the empty target means the current
    // folder. The sources lie in "in", so the received files, which arrive without that folder in
    // their names, cannot overwrite them.
    Outcome o = transfer(w, kVariants[4], "in/*", "");
    EXPECT_EQ(o.send_rc, 0);
    EXPECT_EQ(o.recv_rc, 0);
    const char* got[] = {"alpha.txt", "beta.dat", "gamma"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_file(got[i]), data[static_cast<std::size_t>(i)]) << got[i];
        auto t = std::chrono::system_clock::to_time_t(
            fs::file_time_type::clock::to_sys(fs::last_write_time(got[i])));
        EXPECT_EQ(t, 1000000000 + i * 86400) << got[i];
    }
}

TEST_F(XyTest, BitErrorsNeverGiveADifferentFile) {
    auto data = random_bytes(60000, 9);
    write_file("noisy.bin", data);
    // The streaming variants are left out: they do not wait for an ACK per block and cannot have a
    // damaged block repeated, so bit errors are not something they can recover from.
    const Variant picks[] = {kVariants[0], kVariants[1], kVariants[2], kVariants[4]};
    for (const auto& v : picks) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(v.name) + " seed " + std::to_string(seed));
            Wire w;
            // The 60000 data bytes are 480000 bits, so seed 1 (2e-5) gives about 10 flipped bits
            // in one pass over the data and seed 3 (6e-5) about 29. Retries add more.
            w.ber = 2e-5 * seed;
            w.rng.seed(seed);
            w.byte_time = 1;
            bool batch = v.flags & XY_BATCH;
            // A batch receive keeps the sender's name: it goes to a folder of its own.
            Outcome o = transfer(w, v, "noisy.bin", batch ? "out/*.*" : "got.bin");
            // Without a flipped bit the round would prove nothing about error handling.
            EXPECT_GT(w.flips, 0u);
            std::string got_name = batch ? "out/noisy.bin" : "got.bin";
            // Both ends must report success before the file is compared. If only the sender fails,
            // the other branch still demands a failure code from the receiver, so a disagreement
            // between the ends fails the test.
            if (o.recv_rc == 0 && o.send_rc == 0) {
                auto got = read_file(got_name);
                // Cuts the XMODEM padding. The min keeps a file that came out short at its own
                // length, where a plain resize would lengthen it with zeros.
                if (!batch) got.resize(std::min(got.size(), data.size()));
                EXPECT_EQ(got, data);
            } else {
                // A failure must be one of the protocol's codes, never a silent success.
                EXPECT_TRUE(o.recv_rc == E_RETRIES || o.recv_rc == E_XFERCANCEL ||
                            o.recv_rc == E_NORESPONSE)
                    << o.recv_rc;
            }
            fs::remove(got_name);
        }
    }
}

TEST_F(XyTest, InterruptKeyOnEitherSideCancelsThePeer) {
    write_file("big.bin", random_bytes(200000, 4));
    for (int side = 0; side < 2; ++side) {
        for (const auto& v : {kVariants[2], kVariants[4]}) {
            SCOPED_TRACE(std::string(v.name) + (side ? " receiver" : " sender") + " interrupts");
            Wire w;
            w.byte_time = 1;  // about 10 KB/s: the file takes 20 s of line time
            bool batch = v.flags & XY_BATCH;
            Outcome o = transfer(w, v, "big.bin", batch ? "out/*.*" : "got.bin", [&](Side& s, Side& r) {
                (side ? r : s).console.intr_at = 50000;  // after 5 s
            });
            // The side whose key went down reports the interrupt. The other side learns of it only
            // over the line and reports a cancelled transfer.
            EXPECT_EQ(side ? o.recv_rc : o.send_rc, E_INTERRUPT);
            EXPECT_EQ(side ? o.send_rc : o.recv_rc, E_XFERCANCEL);
            // 20 * 10000 units are the 20 seconds the whole file would take, so neither end may
            // have waited for the remaining data.
            EXPECT_LT(w.now, 20 * 10000) << "both ends stop at once";
            // What arrived stays, and is no longer than what was sent.
            auto got = read_file(batch ? "out/big.bin" : "got.bin");
            // By the fifth second roughly 50 KB can have crossed the line. The target did not
            // exist before, so the data went straight into it and stay there after the cancel.
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), 200000u);
            fs::remove(batch ? "out/big.bin" : "got.bin");
        }
    }
}

namespace {

// A script gets only its line end, whose Wire is private, so this pointer is its way to
// engine_done. run_against sets it before starting the threads, which means only one such run can
// be active at a time.
Wire* g_wire = nullptr;
// engine_done is atomic, so a script may poll it without the wire's lock.
bool e_done(simlink::End&) { return g_wire && g_wire->engine_done; }

// A scripted peer on side 1: it runs fn with the line end.
int run_against(Wire& w, const Variant& v, bool engine_sends, const std::string& args,
                const std::function<void(simlink::End&)>& peer, Side** keep = nullptr) {
    // The engine is on side 0 whether it sends or receives, so w.sent[0] is what the engine put on
    // the line. The script has side 1 as a bare line end without an engine or an interrupt key.
    Side e(w, 0);
    e.xfer.io.settings.x1k = v.x1k;
    e.xfer.io.settings.xcrc = v.xcrc;
    if (keep) *keep = nullptr;
    simlink::End other(w, 1);
    int rc = 99;
    g_wire = &w;
    XyEngine eng(e.xfer);
    simlink::run_pair(
        w,
        [&] {
            rc = engine_sends ? eng.send_command(args.c_str(), v.flags)
                              : eng.receive_command(args.c_str(), v.flags);
            // Taken on the engine's thread as soon as the command returns. The script may go on
            // draining for many simulated seconds, so time limits have to be checked against
            // engine_end and not against w.now.
            w.engine_end = e.end.clock();
            w.engine_done = true;
        },
        [&] { peer(other); });
    // run_pair returns only when the script has returned too. A script must therefore end by
    // itself, through e_done or through a wait with a limit.
    return rc;
}

// Reads until the line has been quiet for the given time, returning what came.
std::vector<uint8_t> drain(simlink::End& e, long quiet) {
    std::vector<uint8_t> got;
    // The limit starts afresh with each byte, so this ends after a gap of `quiet` units and not
    // after a total time. 3000 means 0.3 s without a byte.
    for (int c; (c = e.wait_byte(quiet, false)) >= 0;) got.push_back(static_cast<uint8_t>(c));
    return got;
}

// Looks for the engine's own full cancel sequence, ten CANs followed directly by ten backspaces. A
// plain CAN CAN does not match.
bool has_cancel(const std::vector<uint8_t>& v) {
    static const uint8_t seq[] = {CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN,
                                  8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    return std::search(v.begin(), v.end(), std::begin(seq), std::end(seq)) != v.end();
}

}  // namespace

TEST_F(XyTest, HostileReceiversEndTheSendInBoundedTime) {
    write_file("f.bin", random_bytes(3000, 5));
    // `want` is the sending engine's result. cancel_sent tells who ended the transfer: an engine
    // that gives up by itself sends the cancel sequence, while one that was cancelled by the peer
    // must not answer with its own.
    struct Row {
        const char* what;
        std::function<void(simlink::End&)> peer;
        int want;
        bool cancel_sent;
    } rows[] = {
        {"silence",
         [](simlink::End& e) { drain(e, 700000); }, E_NORESPONSE, true},
        {"endless NAK",
         [](simlink::End& e) {
             // The first NAK serves as the start request, and the later ones reject the block just
             // sent. Waiting for the first byte and then for 0.3 s of quiet lets a whole block
             // pass before the next NAK, so one NAK answers one block.
             while (!e_done(e)) {
                 uint8_t n = NAK;
                 e.send(&n, 1);
                 e.wait_byte(20000, false);
                 drain(e, 3000);
             }
         },
         E_RETRIES, true},
        {"endless garbage",
         [](simlink::End& e) {
             std::mt19937 r(1);
             for (int i = 0; i < 400000; ++i) {
                 // The letters run from 'a' to 't', so no start request, ACK, NAK or CAN ever
                 // appears among them. The sender must treat this like silence.
                 uint8_t g = static_cast<uint8_t>('a' + r() % 20);
                 e.send(&g, 1);
                 // Simulated time moves only while both sides wait. Without this wait the loop
                 // would send all its bytes at one instant and the sender's time limit would never
                 // come nearer.
                 e.wait_byte(5, false);
                 if (e_done(e)) break;
             }
         },
         E_NORESPONSE, true},
        {"CAN CAN at the start",
         [](simlink::End& e) {
             uint8_t c[2] = {CAN, CAN};
             e.send(c, 2);
             // Stays on the line until it has been quiet for 2 s, reading whatever the engine
             // still sends.
             drain(e, 20000);
         },
         E_XFERCANCEL, false},
        {"CAN CAN after two blocks",
         [](simlink::End& e) {
             // 'C' asks for CRC blocks. Two blocks are acknowledged in full, and the third is
             // answered with CAN CAN at the point where the sender reads its answer.
             uint8_t s = 'C', ack = ACK;
             e.send(&s, 1);
             for (int b = 0; b < 2; ++b) {
                 e.wait_byte(100000, false);
                 // The wait above took only the first byte of the block. This swallows the rest,
                 // up to 50 ms of quiet, so that the answer follows a complete block.
                 drain(e, 500);
                 e.send(&ack, 1);
             }
             e.wait_byte(100000, false);
             drain(e, 500);
             uint8_t c[2] = {CAN, CAN};
             e.send(c, 2);
             drain(e, 20000);
         },
         E_XFERCANCEL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Wire w;
        w.record = true;
        int rc = run_against(w, kVariants[1], true, "f.bin", row.peer);
        EXPECT_EQ(rc, row.want);
        // 3 minutes of line time (1,800,000 units), measured when the engine returned.
        EXPECT_LT(w.engine_end, 3LL * 60 * 10000);
        EXPECT_EQ(has_cancel(w.sent[0]), row.cancel_sent);
    }
}

TEST_F(XyTest, HostileSendersEndTheReceiveInBoundedTime) {
    std::mt19937 rng(3);
    struct Row {
        const char* what;
        std::function<void(simlink::End&)> peer;
        int want;
    } rows[] = {
        {"silence", [](simlink::End& e) { drain(e, 3000000); }, E_RETRIES},
        {"endless garbage",
         [&rng](simlink::End& e) {
             while (!e_done(e)) {
                 uint8_t g[200];
                 for (auto& c : g) {
                     c = static_cast<uint8_t>(rng());
                     // Two CANs in a row would count as a cancel and an EOT could end the file,
                     // either of which would hide the retry limit this row is about.
                     if (c == CAN || c == EOT) c = 'x';
                 }
                 e.send(g, sizeof g);
                 // Sets the pace: 200 bytes per 20 ms, and it lets the clock move on.
                 e.wait_byte(200, false);
             }
         },
         E_RETRIES},
        {"endless NAKs",
         [](simlink::End& e) {
             while (!e_done(e)) {
                 uint8_t n[50];
                 std::memset(n, NAK, sizeof n);
                 e.send(n, sizeof n);
                 e.wait_byte(500, false);
             }
         },
         E_RETRIES},
        {"CAN CAN after a block",
         [](simlink::End& e) {
             // Waits for the receiver's start request. The array initializer leaves the other
             // bytes zero, so this is a valid block 1 of 128 NULs. XMODEM expects exactly this
             // block, whereas a YMODEM batch expects block 0 first. The cancel must be seen in
             // both cases.
             e.wait_byte(100000, false);
             uint8_t blk[133] = {SOH, 1, 254};
             uint16_t crc = crc16_xmodem(blk + 3, 128);
             blk[131] = static_cast<uint8_t>(crc >> 8);
             blk[132] = static_cast<uint8_t>(crc);
             e.send(blk, sizeof blk);
             // CAN CAN goes out only after the receiver has answered the block, so it arrives
             // where a control byte is read and not inside block data.
             e.wait_byte(100000, false);
             uint8_t c[2] = {CAN, CAN};
             e.send(c, 2);
             drain(e, 20000);
         },
         E_XFERCANCEL},
    };
    for (const auto& row : rows) {
        for (const auto& v : {kVariants[1], kVariants[4]}) {
            SCOPED_TRACE(std::string(row.what) + " / " + v.name);
            Wire w;
            bool batch = v.flags & XY_BATCH;
            int rc = run_against(w, v, false, batch ? "" : "got.bin", row.peer);
            EXPECT_EQ(rc, row.want);
            // retries x (time-out + purge) at most
            EXPECT_LT(w.engine_end, 13LL * 11 * 10000);
        }
    }
}

// A sender that sends the block before the expected one again and again (each is
// answered with ACK) is given up after the retry limit, not waited for without end.
TEST_F(XyTest, EndlesslyRepeatedPreviousBlockIsCounted) {
    for (const auto& v : {kVariants[1], kVariants[4]}) {
        SCOPED_TRACE(v.name);
        Wire w;
        int sent = 0;
        bool batch = v.flags & XY_BATCH;
        int rc = run_against(w, v, false, batch ? "" : "got.bin", [&](simlink::End& e) {
            // Block 0 (a batch header): for XMODEM it is already the previous block;
            // for YMODEM it is accepted once and then repeated.
            std::vector<uint8_t> blk(133, 0);
            blk[0] = SOH;
            blk[1] = 0;
            blk[2] = 255;
            // 12 bytes are the name, its NUL and the four digits of the size. The literal's own
            // terminator is left out, and the zeros already in the block end the size field.
            std::memcpy(blk.data() + 3, "rep.bin\0" "1000", 12);
            uint16_t crc = crc16_xmodem(blk.data() + 3, 128);
            blk[131] = static_cast<uint8_t>(crc >> 8);
            blk[132] = static_cast<uint8_t>(crc);
            // The cap of 300 ends the script even if the receiver never gives up, so the test
            // fails on the count instead of hanging.
            while (!e_done(e) && sent < 300) {
                // One block goes out for each byte the receiver sends. An accepted YMODEM header
                // is answered with ACK and then 'C', which brings two blocks. A CAN means that the
                // receiver is giving up.
                int c = e.wait_byte(200000, false);
                if (c < 0) break;
                if (c == CAN) break;
                e.send(blk.data(), blk.size());
                ++sent;
            }
            drain(e, 20000);
        });
        EXPECT_EQ(rc, E_RETRIES);
        EXPECT_LE(sent, 12 + 3);
    }
}

TEST_F(XyTest, ReceiverFallsBackBetweenCrcAndChecksum) {
    // A sender that answers only NAK: the receiver asks "C", then NAK, and the
    // checksum blocks that follow are taken.
    std::vector<uint8_t> data = random_bytes(128, 11);
    Wire w;
    w.record = true;
    int rc = run_against(w, kVariants[1], false, "fb.bin", [&](simlink::End& e) {
        for (;;) {
            int c = e.wait_byte(200000, false);
            if (c == NAK) break;
            ASSERT_EQ(c, 'C');
        }
        // A checksum block ends in one byte, the sum of the data modulo 256, so it has 132 bytes
        // where a CRC block has 133.
        std::vector<uint8_t> blk = {SOH, 1, 254};
        blk.insert(blk.end(), data.begin(), data.end());
        uint8_t sum = 0;
        for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
        blk.push_back(sum);
        e.send(blk.data(), blk.size());
        EXPECT_EQ(e.wait_byte(100000, false), ACK);
        uint8_t eot = EOT;
        e.send(&eot, 1);
        EXPECT_EQ(e.wait_byte(100000, false), ACK);
    });
    EXPECT_EQ(rc, 0);
    // The script sent exactly one full block without 0x1A, and an XMODEM receiver stores blocks as
    // they come, so nothing needs cutting here.
    EXPECT_EQ(read_file("fb.bin"), data);
    const auto& asked = w.sent[0];
    ASSERT_GE(asked.size(), 2u);
    // The receiver moves from 'C' to NAK after a single unanswered request.
    EXPECT_EQ(asked[0], 'C');
    EXPECT_EQ(asked[1], NAK);
}

TEST_F(XyTest, LostAckOfBlock255IsRecognisedAsARepeat) {
    // 256 blocks of 128 bytes: the ACK of block 255 is swallowed once, so the sender
    // repeats 255 while the receiver expects 0.
    auto data = random_bytes(128 * 257, 12);
    write_file("wrap.bin", data);
    Wire w;
    Side s(w, 0), r(w, 1);
    r.xfer.io.settings.xcrc = true;
    // A relay in the middle would be heavier; drop the ACK by sending it to a stuck end.
    int acks = 0;
    // Swallows the 255th ACK but reports it as sent, so the receiver goes on to expect number 0
    // (256 modulo 256). The sender times out and repeats 255. The receiver has to compute
    // "previous" modulo 256, where 0 - 1 is 255, to see a repeat there and not a block out of
    // order.
    struct DroppingEnd : simlink::End {
        using End::End;
        int* acks;
        int send(const uint8_t* d, std::size_t n) override {
            if (n == 1 && d[0] == ACK && ++*acks == 255) return 0;
            return End::send(d, n);
        }
    } rend(w, 1);
    rend.acks = &acks;
    // Replaces the line end that Side set up, before the engine runs. Both ends would read the
    // same queue of side 1, so only this one may be used from here on.
    r.xfer.io.line = &rend;
    XyEngine se(s.xfer), re(r.xfer);
    int src = 99, rrc = 99;
    simlink::run_pair(w, [&] { src = se.send_command("wrap.bin", 0); },
                      [&] { rrc = re.receive_command("wrap2.bin", 0); });
    EXPECT_EQ(src, 0);
    EXPECT_EQ(rrc, 0);
    // Drops the padding. Had the repeated block been stored twice, the data after it would be
    // shifted by 128 bytes and the comparison would fail.
    auto got = read_file("wrap2.bin");
    got.resize(data.size());
    EXPECT_EQ(got, data);
    // Exactly one retry: the lost ACK cost a single repeat and nothing else went wrong.
    EXPECT_EQ(s.xfer.ftx.retrycount, 1u);
}

TEST_F(XyTest, ReceivedNamesStayInTheCurrentFolder) {
    const char* evil[] = {"../../x", "/etc/x", "", "...", "a/../../b", "..\\..\\win.ini"};
    for (const char* name : evil) {
        SCOPED_TRACE(name);
        Wire w;
        std::string hdr(name);
        int rc = run_against(w, kVariants[4], false, "", [&](simlink::End& e) {
            EXPECT_EQ(e.wait_byte(100000, false), 'C');
            std::vector<uint8_t> blk(128, 0);
            std::memcpy(blk.data(), hdr.data(), hdr.size());
            std::string info = "3 0";
            // The NUL after the name is already in the block. The text gives a size of 3 and a
            // time of 0, so of the 128-byte data block only "abc" may reach the file.
            std::memcpy(blk.data() + hdr.size() + 1, info.data(), info.size());
            auto frame = [&](int num, const std::vector<uint8_t>& d) {
                std::vector<uint8_t> f = {SOH, static_cast<uint8_t>(num),
                                          static_cast<uint8_t>(255 - num)};
                f.insert(f.end(), d.begin(), d.end());
                uint16_t c = crc16_xmodem(d.data(), d.size());
                f.push_back(static_cast<uint8_t>(c >> 8));
                f.push_back(static_cast<uint8_t>(c));
                e.send(f.data(), f.size());
            };
            if (hdr.empty()) blk[0] = 0;
            frame(0, blk);
            EXPECT_EQ(e.wait_byte(100000, false), ACK);
            // No file follows the empty name, and the command still has to return 0.
            if (hdr.empty()) return;  // an empty name ends the batch
            EXPECT_EQ(e.wait_byte(100000, false), 'C');
            std::vector<uint8_t> d(128, 0x1A);
            d[0] = 'a';
            d[1] = 'b';
            d[2] = 'c';
            frame(1, d);
            EXPECT_EQ(e.wait_byte(100000, false), ACK);
            uint8_t eot = EOT;
            e.send(&eot, 1);
            EXPECT_EQ(e.wait_byte(100000, false), ACK);
            // After the ACK of the EOT the receiver asks for the next header. The all-zero block
            // sent in reply has an empty name and ends the batch.
            EXPECT_EQ(e.wait_byte(100000, false), 'C');
            std::vector<uint8_t> end(128, 0);
            frame(0, end);
            e.wait_byte(100000, false);
        });
        // Such a name is no error: the transfer succeeds, and whatever file it makes has to lie in
        // this folder.
        EXPECT_EQ(rc, 0);
        // Only plain names in this folder were made.
        for (auto& entry : fs::directory_iterator(".")) {
            if (entry.path().filename() == "out") continue;
            EXPECT_TRUE(entry.is_regular_file());
            EXPECT_EQ(read_file(entry.path().string()), (std::vector<uint8_t>{'a', 'b', 'c'}));
            fs::remove(entry.path());
        }
        EXPECT_FALSE(fs::is_regular_file("/tmp/x") && fs::file_size("/tmp/x") == 3);
    }
}

TEST_F(XyTest, SendingAMissingFileFailsWithFileNotFound) {
    Wire w;
    int rc = run_against(w, kVariants[1], true, "nothere.bin", [](simlink::End& e) { drain(e, 20000); });
    EXPECT_EQ(rc, S_NOTFOUND);
}

TEST_F(XyTest, BadOptionWordIsInvalidArgument) {
    Wire w;
    int rc = run_against(w, kVariants[1], true, "/d f.bin", [](simlink::End& e) { drain(e, 100); });
    EXPECT_EQ(rc, E_INVALID);
    // An empty target is accepted for a batch, where it means the current folder. XMODEM has no
    // name from the sender to fall back on, so it is a missing argument. The Wire is used a second
    // time, so engine_done is already set when this script starts; it only drains and does not
    // ask.
    rc = run_against(w, kVariants[1], false, "", [](simlink::End& e) { drain(e, 100); });
    EXPECT_EQ(rc, E_NOARG);
}

TEST_F(XyTest, RandomBytesIntoTheReceiverNeverCrash) {
    // Streams of random bytes, sprinkled with block starts, into both receivers.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        for (const auto& v : {kVariants[1], kVariants[4], kVariants[6]}) {
            Wire w;
            std::mt19937 r(seed);
            bool batch = v.flags & XY_BATCH;
            int rc = run_against(w, v, false, batch ? "" : "rnd.bin", [&](simlink::End& e) {
                for (int i = 0; i < 20000; ++i) {
                    uint8_t b = static_cast<uint8_t>(r());
                    // About one byte in 50 becomes a block start, which gets the receiver past its
                    // first check and into reading block bodies and numbers.
                    if (r() % 50 == 0) b = (r() & 1) ? SOH : STX;
                    // Seven out of eight CANs become 0. Otherwise a chance CAN CAN would end many
                    // runs early.
                    if (b == CAN && r() % 8) b = 0;
                    e.send(&b, 1);
                    if (i % 64 == 0) e.wait_byte(1, false);
                }
                drain(e, 50000);
            });
            // 99 would mean that the command never delivered a result. Any outcome of 0 or below
            // is accepted, since the input is random.
            EXPECT_NE(rc, 99);
            EXPECT_LE(rc, 0);
        }
    }
}

namespace {

// The far end's line: an honest engine's output until its n-th send, which is
// replaced by CAN CAN; after that the far end sends nothing more.
// Sends CAN CAN in place of the n-th send and nothing after it (or, with cancel false,
// just goes quiet from the n-th send on).
class CancelAt : public ost::XferLine {
public:
    // Keeps only a reference, so the line end must outlive this object. With n set to INT32_MAX
    // nothing is replaced and the object merely counts sends.
    CancelAt(simlink::End& end, int n, bool cancel = true) : end_(end), n_(n), cancel_(cancel) {}
    int wait_byte(long limit, bool interruptible) override { return end_.wait_byte(limit, interruptible); }
    int send(const uint8_t* data, std::size_t length) override {
        // Sends are numbered from 1: with n = 3 the first two pass, the third becomes CAN CAN and
        // the later ones vanish. Input still comes through unchanged.
        if (++sends_ < n_) return end_.send(data, length);
        if (sends_ == n_ && cancel_) {
            const uint8_t cc[2] = {CAN, CAN};
            end_.send(cc, 2);
        }
        // Reports success, so the far engine does not know that its output is lost and goes on as
        // usual.
        return 0;
    }
    void discard_input() override { end_.discard_input(); }
    bool output_stuck() override { return false; }
    int64_t clock() override { return end_.clock(); }
    int sends() const { return sends_; }

private:
    simlink::End& end_;
    int n_;
    bool cancel_;
    int sends_ = 0;
};

}  // namespace

TEST_F(XyTest, CanCanAtEveryPointEndsTheOtherSide) {
    auto data = random_bytes(2100, 12);
    write_file("src.bin", data);
    for (const auto& v : {kVariants[0], kVariants[2], kVariants[4], kVariants[6]}) {
        for (bool peer_sends : {true, false}) {
            bool batch = v.flags & XY_BATCH;
            // A clean run counts the far end's sends; then CAN CAN takes the place of
            // each of them in turn.
            int total = 0, cancelled = 0;
            // total is 0 only in the first, clean round. That round sets n back to 0, so the
            // loop's increment starts the real series at send 1 and runs it through send `total`.
            for (int n = 1; total == 0 || n <= total; ++n) {
                SCOPED_TRACE(std::string(v.name) + (peer_sends ? " receiving" : " sending") + ", CAN CAN at send " +
                             std::to_string(n));
                Wire w;
                Side s(w, 0), r(w, 1);
                s.xfer.io.settings.x1k = v.x1k;
                r.xfer.io.settings.xcrc = v.xcrc;
                Side& far = peer_sends ? s : r;
                CancelAt line(far.end, total == 0 ? INT32_MAX : n);
                far.xfer.io.line = &line;
                XyEngine se(s.xfer), re(r.xfer);
                int send_rc = 99, recv_rc = 99;
                // The time at which the side under test returned. The far engine hears no reason
                // to stop and may run into its own time limits later, so w.now would be too large.
                int64_t ours_end = 0;
                simlink::run_pair(
                    w,
                    [&] {
                        send_rc = se.send_command("src.bin", v.flags);
                        if (!peer_sends) ours_end = s.end.clock();
                    },
                    [&] {
                        recv_rc = re.receive_command(batch ? "out/*.*" : "out/got.bin", v.flags);
                        if (peer_sends) ours_end = r.end.clock();
                    });
                int rc = peer_sends ? recv_rc : send_rc;
                std::string got_name = batch ? "out/src.bin" : "out/got.bin";
                auto got = read_file(got_name);
                fs::remove(got_name);
                if (total == 0) {
                    ASSERT_EQ(rc, 0);
                    total = line.sends();
                    n = 0;
                    continue;
                }
                // A cancel, or (for CAN CAN that lands inside a block, where it is
                // data) the retries or the silence; never a crash or an endless wait.
                EXPECT_TRUE(rc == E_XFERCANCEL || rc == E_RETRIES || rc == E_NORESPONSE || rc == 0) << rc;
                EXPECT_LT(ours_end, 5LL * 60 * 10000);
                if (rc == E_XFERCANCEL) ++cancelled;
                // What was stored is good data only (XMODEM adds at most its padding).
                std::size_t common = std::min(got.size(), data.size());
                // Compares as far as both reach. A missing or empty file passes, and a shorter one
                // must be an exact beginning of the data.
                EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(common), data.begin()));
                if (got.size() > data.size()) {
                    EXPECT_FALSE(batch);
                    EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(data.size()), got.end(),
                                            [](uint8_t c) { return c == 0 || c == 0x1A; }));
                }
                // A receiver may report success only with the whole file stored, even if the CAN
                // CAN came after the last data.
                if (rc == 0 && peer_sends) {
                    EXPECT_GE(got.size(), data.size());
                }
            }
            // CAN CAN where a control byte is read (between messages) is a cancel: for
            // a receiving far end every answer but the last (after which we are done).
            EXPECT_GT(cancelled, 0) << v.name << (peer_sends ? " receiving" : " sending");
            if (!peer_sends) {
                EXPECT_EQ(cancelled, total - 1) << v.name;
            }
        }
    }
}

// A receiver whose answer to the end of the batch never arrives (it left at once, as
// receivers commonly do) has every file: the send succeeds after two tries of that
// header, and no cancel sequence goes out to whatever now reads the line.
TEST_F(XyTest, LostAnswerToTheEndOfBatchIsNotAFailure) {
    auto data = random_bytes(2100, 13);
    write_file("src.bin", data);
    for (const auto& v : {kVariants[4], kVariants[5]}) {
        SCOPED_TRACE(v.name);
        int total = 0;
        for (int pass = 0; pass < 2; ++pass) {
            Wire w;
            w.record = true;
            Side s(w, 0), r(w, 1);
            s.xfer.io.settings.x1k = v.x1k;
            r.xfer.io.settings.xcrc = v.xcrc;
            // The first pass counts the receiver's sends. The second drops the last of them
            // without a CAN, so the sender hears only silence after its closing header.
            CancelAt line(r.end, pass == 0 ? INT32_MAX : total, false);   // the last answer is lost
            r.xfer.io.line = &line;
            XyEngine se(s.xfer), re(r.xfer);
            int send_rc = 99, recv_rc = 99;
            int64_t send_end = 0;
            simlink::run_pair(
                w,
                [&] {
                    send_rc = se.send_command("src.bin", v.flags);
                    send_end = s.end.clock();
                },
                [&] { recv_rc = re.receive_command("out/*.*", v.flags); });
            EXPECT_EQ(send_rc, 0);
            // The receiver's line reported the lost answer as sent, so from its side the batch is
            // complete.
            EXPECT_EQ(recv_rc, 0);
            EXPECT_EQ(read_file("out/src.bin"), data);
            fs::remove("out/src.bin");
            if (pass == 0) {
                total = line.sends();
                continue;
            }
            EXPECT_FALSE(has_cancel(w.sent[0]));
            EXPECT_LT(send_end, 30LL * 10000);   // not ten tries of a ten-second wait
        }
    }
}

// A received file replaces a file of the same name only when the transfer ends well:
// until then the data go to a temporary beside it, which a failure removes. A new
// name is written in place, so a failure leaves what arrived.
TEST_F(XyTest, ExistingFileIsReplacedOnlyByAGoodTransfer) {
    auto data = random_bytes(2100, 21);
    write_file("src.bin", data);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    struct Row {
        const Variant& v;
        const char* target;  // where the received file goes
        bool exists;         // the target is there before
        unsigned mode;       // its mode
        int cancel_at;       // the sender's n-th send becomes CAN CAN (0: never)
    } rows[] = {
        {kVariants[1], "out/got.bin", true, 0640, 6},  {kVariants[4], "out/src.bin", true, 0640, 6},
        {kVariants[1], "out/got.bin", true, 0640, 0},  {kVariants[4], "out/src.bin", true, 0604, 0},
        {kVariants[1], "out/got.bin", false, 0, 6},    {kVariants[4], "out/src.bin", true, 0444, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.v.name) + " " + r.target + (r.exists ? " existing" : " new") +
                     " cancel at " + std::to_string(r.cancel_at));
        fs::remove_all("out");
        fs::create_directory("out");
        if (r.exists) {
            write_file(r.target, old);
            // The mode is set after the old content is written, because 0444 would refuse that
            // write.
            fs::permissions(r.target, static_cast<fs::perms>(r.mode));
        }
        Wire w;
        Side s(w, 0), rs(w, 1);
        s.xfer.io.settings.x1k = r.v.x1k;
        rs.xfer.io.settings.xcrc = r.v.xcrc;
        CancelAt line(s.end, r.cancel_at ? r.cancel_at : INT32_MAX);
        s.xfer.io.line = &line;
        XyEngine se(s.xfer), re(rs.xfer);
        int send_rc = 99, recv_rc = 99;
        bool batch = r.v.flags & XY_BATCH;
        simlink::run_pair(
            w, [&] { send_rc = se.send_command("src.bin", r.v.flags); },
            [&] { recv_rc = re.receive_command(batch ? "out/*.*" : r.target, r.v.flags); });
        auto got = read_file(r.target);
        // The row with 0444 has no write bit at all. Its sender is not disturbed, so the refusal
        // must come from the receiver finding a protected target.
        bool read_only = (r.mode & 0222) == 0 && r.exists;
        if (read_only) {
            EXPECT_EQ(recv_rc, S_PROTECTION);
            EXPECT_EQ(got, old);
        } else if (r.cancel_at) {
            EXPECT_NE(recv_rc, 0);
            if (r.exists) EXPECT_EQ(got, old);
            else EXPECT_GT(got.size(), 0u);  // what arrived stays
        } else {
            EXPECT_EQ(recv_rc, 0);
            ASSERT_GE(got.size(), data.size());
            EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
            // Only rows with an existing target get here, so the replacement must carry the old
            // file's mode. 0604 is an unusual one that a newly created file would hardly get by
            // chance.
            EXPECT_EQ(static_cast<unsigned>(fs::status(r.target).permissions()) & 0777, r.mode);
        }
        // No temporary is left behind.
        std::size_t entries = 0;
        for (auto& e : fs::directory_iterator("out")) {
            (void)e;
            ++entries;
        }
        // Only the target may be in the folder, which was emptied at the start of the row. After a
        // cancel that is the old file or the part that arrived under a new name.
        EXPECT_EQ(entries, 1u);
    }
}
