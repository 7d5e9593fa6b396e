// Interop with lrzsz (sx/rx/sb/rb) over the line simulator, both directions,
// files checked byte for byte; bit errors; cancels from either side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "../common/linesim.h"
#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/port_line.h"
#include "xfer/xymodem.h"

namespace fs = std::filesystem;
using namespace ost;
using ost::testing::LineSim;

namespace {

bool have_lrzsz() { return std::system("command -v sx >/dev/null 2>&1 && command -v rb >/dev/null 2>&1") == 0; }

std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r());
    return v;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class TestConsole : public XferConsole {
public:
    bool interrupt_pending() override {
        return intr_after.count() > 0 && std::chrono::steady_clock::now() - start > intr_after;
    }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds intr_after{0};
};

const std::size_t kSizes[] = {0, 1, 127, 128, 129, 895, 896, 1023, 1024, 1025};
const std::size_t kQuick[] = {0, 1, 1025};

class Lrzsz : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
        char tmpl[] = "/tmp/ost-lrzsz-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::create_directory(dir_ / "peer");
        fs::create_directory(dir_ / "us");
        old_ = fs::current_path();
        fs::current_path(dir_ / "us");
        port_wait_hooks().console_mode = false;
        port_wait_hooks().console_ready = [](int) { return 0; };
        rt().toggles = Toggles{};
    }
    void TearDown() override {
        if (dir_.empty()) return;
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Runs `peer` (a shell command, in the peer's folder) on end B of a fresh line
    // and `ours` with the port on end A linked. Returns our result.
    int run(const std::string& peer, const std::function<int(XyEngine&, Xfer&)>& ours,
            std::vector<std::string> line_args = {"--latency", "0.5"},
            std::function<void(Xfer&)> setup = {}, TestConsole* console = nullptr) {
        std::string shim = std::string(OST_BIN_DIR) + "/tcdrain_shim.so";
        std::string cmd = "cd '" + (dir_ / "peer").string() + "' && sleep 0.3 && echo $$ > ../peer.pid && exec env LD_PRELOAD=" +
                          shim + " " + peer + " 2>../peer.err";
        line_args.insert(line_args.end(), {"--exec", cmd, "--once"});
        LineSim line(line_args);
        EXPECT_TRUE(line.ok());
        if (!line.ok()) return 99;
        Port* p = portopen(line.a().c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
        EXPECT_NE(p, nullptr);
        if (!p) return 99;
        set_link(p);
        PortLine pl;
        TestConsole own;
        XferIo io;
        io.line = &pl;
        io.console = console ? console : &own;
        // The byte waits of the port helpers see the same interrupt key.
        XferConsole* keys = io.console;
        port_wait_hooks().interrupt_flag = [keys] { return keys->interrupt_pending(); };
        io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
            return open_file(out, path, mode, dflt, flags);
        };
        io.opened_name = [] { return last_opened_path(); };
        io.settings.show_messages = false;
        // The peer may miss our first start character while it sets up; a short
        // time limit keeps the retry quick.
        io.settings.timeout = 10000;
        if (std::getenv("OST_XFER_DEBUG")) {
            io.settings.debug = true;
            io.debug = [](const char* t) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count() % 100000;
                std::fprintf(stderr, "%05ld %s\n", static_cast<long>(ms), t);
            };
        }
        Xfer x(io);
        if (setup) setup(x);
        XyEngine e(x);
        // Start once the peer runs and has set up its line (it drops early input).
        int pid = 0;
        for (int i = 0; i < 500 && !pid; ++i) {
            std::ifstream f(dir_ / "peer.pid");
            if (!(f >> pid)) {
                pid = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        int rc = ours(e, x);
        if (std::getenv("OST_XFER_DEBUG")) std::fprintf(stderr, "engine done rc=%d\n", rc);
        // Let the peer finish (it writes its file last).
        for (int i = 0; i < 1000 && pid > 0 && kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::remove(dir_ / "peer.pid");
        port_wait_hooks().interrupt_flag = nullptr;
        set_link(nullptr);
        portclose(p);
        return rc;
    }
    fs::path peer(const std::string& n) const { return dir_ / "peer" / n; }
    fs::path us(const std::string& n) const { return dir_ / "us" / n; }
    fs::path dir_, old_;
};

// XMODEM keeps the sender's padding: the data must be a prefix, followed only by
// padding bytes, within one block.
void expect_padded(const std::vector<uint8_t>& got, const std::vector<uint8_t>& data) {
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_LT(got.size() - data.size(), 1025u);
    for (std::size_t i = data.size(); i < got.size(); ++i)
        ASSERT_TRUE(got[i] == 0x1A || got[i] == 0) << i;
}

}  // namespace

TEST_F(Lrzsz, XmodemFromSx) {
    struct Mode {
        const char* peer;
        bool xcrc;
        uint32_t flags;
    } modes[] = {{"sx -q -k", true, 0}, {"sx -q", false, 0}, {"sx -q", true, 0}};
    for (const auto& m : modes) {
        // Every edge size in 1K mode; the 128-byte modes take a few.
        std::vector<std::size_t> sizes(std::begin(kSizes), std::end(kSizes));
        if (&m != &modes[0]) sizes.assign(std::begin(kQuick), std::end(kQuick));
        for (std::size_t n : sizes) {
            SCOPED_TRACE(std::string(m.peer) + (m.xcrc ? " crc " : " sum ") + std::to_string(n));
            auto data = random_bytes(n, static_cast<unsigned>(n));
            write_file(peer("f.bin"), data);
            int rc = run(std::string(m.peer) + " f.bin", [&](XyEngine& e, Xfer&) {
                return e.receive_command("got.bin", m.flags);
            }, {"--latency", "0.5"}, [&](Xfer& x) { x.io.settings.xcrc = m.xcrc; });
            EXPECT_EQ(rc, 0);
            if (n == 0) {
                // sx sends nothing but EOT for an empty file.
                EXPECT_LE(read_file(us("GOT.BIN")).size(), 1024u);
            } else {
                expect_padded(read_file(us("GOT.BIN")), data);
            }
            fs::remove(us("GOT.BIN"));
        }
    }
}

TEST_F(Lrzsz, XmodemToRx) {
    struct Mode {
        const char* peer;
        bool x1k;
    } modes[] = {{"rx -q -t 20 -c", true}, {"rx -q -t 20", false}, {"rx -q -t 20 -c", false}};
    for (const auto& m : modes) {
        std::vector<std::size_t> sizes(std::begin(kSizes), std::end(kSizes));
        if (&m != &modes[0]) sizes.assign(std::begin(kQuick), std::end(kQuick));
        for (std::size_t n : sizes) {
            SCOPED_TRACE(std::string(m.peer) + (m.x1k ? " 1k " : " ") + std::to_string(n));
            auto data = random_bytes(n, static_cast<unsigned>(n) + 7);
            write_file(us("f.bin"), data);
            int rc = run(std::string(m.peer) + " got.bin", [&](XyEngine& e, Xfer&) {
                return e.send_command("f.bin", 0);
            }, {"--latency", "0.5"}, [&](Xfer& x) { x.io.settings.x1k = m.x1k; });
            EXPECT_EQ(rc, 0);
            expect_padded(read_file(peer("got.bin")), data);
            fs::remove(peer("got.bin"));
        }
    }
}

TEST_F(Lrzsz, YmodemBatchBothWaysWithTimes) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (std::size_t n : kSizes) files.push_back({"f" + std::to_string(n) + ".bin", random_bytes(n, static_cast<unsigned>(n) + 3)});
    files.push_back({"big.bin", random_bytes(256 << 10, 99)});
    std::string list;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, data] = files[i];
        write_file(peer(name), data);
        write_file(us(name), data);
        auto t = std::chrono::system_clock::from_time_t(1500000000 + static_cast<std::time_t>(i) * 3600);
        fs::last_write_time(peer(name), fs::file_time_type::clock::from_sys(t));
        fs::last_write_time(us(name), fs::file_time_type::clock::from_sys(t));
        list += " " + name;
    }
    auto mtime = [](const fs::path& p) {
        return std::chrono::system_clock::to_time_t(fs::file_time_type::clock::to_sys(fs::last_write_time(p)));
    };
    // sb -> YRECEIVE into a folder of its own.
    fs::create_directory(us("in"));
    int rc = run("sb -q -k" + list, [](XyEngine& e, Xfer&) { return e.receive_command("in/*.*", XY_BATCH); });
    EXPECT_EQ(rc, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string local = files[i].first;
        for (auto& c : local) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(read_file(us("in/" + local)), files[i].second) << local;
        EXPECT_EQ(mtime(us("in/" + local)), 1500000000 + static_cast<std::time_t>(i) * 3600) << local;
    }
    // YTRANSMIT -> rb.
    fs::create_directory(peer("in"));
    rc = run("sh -c 'cd in && exec rb -q -t 20'", [&](XyEngine& e, Xfer&) { return e.send_command(list.c_str(), XY_BATCH); },
             {"--latency", "0.5"}, [](Xfer& x) { x.io.settings.x1k = true; });
    EXPECT_EQ(rc, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(read_file(peer("in/" + files[i].first)), files[i].second) << files[i].first;
        EXPECT_EQ(mtime(peer("in/" + files[i].first)), 1500000000 + static_cast<std::time_t>(i) * 3600);
    }
}

// lrzsz streams only in YMODEM (sb answering "G"); its sx has no XMODEM-G.
TEST_F(Lrzsz, StreamingReceiveFromSb) {
    auto data = random_bytes(200000, 5);
    write_file(peer("g.bin"), data);
    int rc = run("sb -q g.bin", [](XyEngine& e, Xfer&) { return e.receive_command("", XY_BATCH | XY_STREAM); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(us("G.BIN")), data);
}

TEST_F(Lrzsz, BitErrorsAt115200GiveIntactFilesOrTheCode) {
    auto data = random_bytes(40000, 6);
    write_file(peer("n.bin"), data);
    write_file(us("n.bin"), data);
    std::vector<std::string> noisy = {"--rate", "115200", "--latency", "0.5", "--ber", "1e-5", "--seed", "3"};
    int rc = run("sb -q n.bin", [](XyEngine& e, Xfer&) { return e.receive_command("", XY_BATCH); }, noisy);
    if (rc == 0) EXPECT_EQ(read_file(us("N.BIN")), data);
    else EXPECT_TRUE(rc == E_RETRIES || rc == E_XFERCANCEL || rc == E_NORESPONSE) << rc;
    noisy[7] = "4";
    rc = run("rx -q -t 20 -c got.bin", [](XyEngine& e, Xfer&) { return e.send_command("n.bin", 0); }, noisy,
             [](Xfer& x) { x.io.settings.x1k = true; });
    if (rc == 0) expect_padded(read_file(peer("got.bin")), data);
    else EXPECT_TRUE(rc == E_RETRIES || rc == E_XFERCANCEL || rc == E_NORESPONSE) << rc;
}

TEST_F(Lrzsz, OurInterruptKeyStopsThePeer) {
    auto data = random_bytes(300000, 8);
    write_file(us("c.bin"), data);
    write_file(peer("c.bin"), data);
    {
        const int dir = 0;  // we send, rb receives
        SCOPED_TRACE("sending");
        TestConsole console;
        console.intr_after = std::chrono::milliseconds(1500);
        auto t0 = std::chrono::steady_clock::now();
        int rc = run(dir ? "sb -q c.bin" : "rb -q -y -t 20",
                     [&](XyEngine& e, Xfer&) {
                         return dir ? e.receive_command("", XY_BATCH) : e.send_command("c.bin", XY_BATCH);
                     },
                     {"--rate", "115200", "--latency", "0.5"}, {}, &console);
        EXPECT_EQ(rc, E_INTERRUPT);
        // The peer saw the cancel sequence and ended: linesim left long before the
        // file could have gone through (26 s at this rate).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    }
}

TEST_F(Lrzsz, PeerCancelEndsOurSideWithCancelled) {
    auto data = random_bytes(300000, 9);
    write_file(peer("k.bin"), data);
    write_file(us("k.bin"), data);
    {
        const int dir = 0;  // rb receives and is interrupted
        SCOPED_TRACE("peer receives");
        // Interrupt the peer after a second; lrzsz answers with its cancel sequence.
        std::thread killer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::ifstream f(dir_ / "peer.pid");
            int pid = 0;
            if (f >> pid && pid > 0) kill(pid, SIGINT);
        });
        int rc = run(dir ? "sb -q k.bin" : "rb -q -y -t 20",
                     [&](XyEngine& e, Xfer&) {
                         return dir ? e.receive_command("", XY_BATCH) : e.send_command("k.bin", XY_BATCH);
                     },
                     {"--rate", "115200", "--latency", "0.5"});
        killer.join();
        EXPECT_EQ(rc, E_XFERCANCEL);
        fs::remove(dir_ / "peer.pid");
    }
}
