// The interop fixture shared by the lrzsz tests: a fresh line simulator per
// transfer, the peer started on its far end once our end is open (with the tcdrain
// shim), our engine on the linked port, and run_all to run transfers side by side
// in child processes.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "../common/run_all.h"

namespace fs = std::filesystem;
using namespace ost;
using ost::testing::LineSim;
using Clock = std::chrono::steady_clock;

namespace {

inline bool have_lrzsz() { return std::system("command -v sx >/dev/null 2>&1 && command -v rb >/dev/null 2>&1") == 0; }

inline std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r());
    return v;
}

inline void write_file(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::time_t mtime_of(const fs::path& p) {
    return std::chrono::system_clock::to_time_t(fs::file_time_type::clock::to_sys(fs::last_write_time(p)));
}

inline void set_mtime(const fs::path& p, std::time_t t) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

// The interrupt key; `pressed` (asked on the engine's thread in every wait) decides.
class TestConsole : public XferConsole {
public:
    bool interrupt_pending() override { return pressed && pressed(); }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
    std::function<bool()> pressed;
};

const std::size_t kSizes[] = {0, 1, 127, 128, 129, 895, 896, 1023, 1024, 1025, 1 << 20};

inline std::string size_name(std::size_t n) { return n == (1u << 20) ? "1m" : std::to_string(n); }

// A fast line for the exact-size matrix, and the noisy one of the bit-error runs.
const std::vector<std::string> kFast = {"--latency", "0"};

// XMODEM keeps the sender's padding: the data must be a prefix, followed only by
// padding bytes, within one block.
inline void expect_padded(const std::vector<uint8_t>& got, const std::vector<uint8_t>& data) {
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_LT(got.size() - data.size(), 1025u);
    for (std::size_t i = data.size(); i < got.size(); ++i)
        ASSERT_TRUE(got[i] == 0x1A || got[i] == 0) << i;
}

// What a failed transfer leaves: nothing but good data (and at most the padding
// of a last block) — never a byte that was not sent.
inline void expect_prefix(const std::vector<uint8_t>& got, const std::vector<uint8_t>& data) {
    std::size_t common = std::min(got.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(common), got.begin()));
    EXPECT_LT(got.size(), data.size() + 1025);
    for (std::size_t i = data.size(); i < got.size(); ++i)
        ASSERT_TRUE(got[i] == 0x1A || got[i] == 0) << i;
}

inline bool is_failure_code(int rc) { return rc == E_RETRIES || rc == E_XFERCANCEL || rc == E_NORESPONSE; }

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
        return run_with(peer, [&](Xfer& x) {
            XyEngine e(x);
            return ours(e, x);
        }, std::move(line_args), std::move(setup), console);
    }

    // The same for any engine: `ours` runs it on the framework record.
    int run_with(const std::string& peer, const std::function<int(Xfer&)>& ours,
                 std::vector<std::string> line_args = {"--latency", "0.5"},
                 std::function<void(Xfer&)> setup = {}, TestConsole* console = nullptr) {
        // The peer starts once our end is open (lrzsz drops what came before it
        // set up its line, and a receiver's first request must not be lost).
        std::string tag = std::to_string(getpid()) + "." + std::to_string(++runs_);
        fs::path go = dir_ / ("go." + tag), pidfile = dir_ / ("peer." + tag);
        std::string shim = std::string(OST_BIN_DIR) + "/tcdrain_shim.so";
        std::string cmd = "cd '" + (dir_ / "peer").string() + "' && while [ ! -e '" + go.string() +
                          "' ]; do sleep 0.01; done; echo $$ > '" + pidfile.string() +
                          "' && exec env LD_PRELOAD=" + shim + " " + peer + " 2>>../peer.err";
        line_args.insert(line_args.end(), {"--exec", cmd, "--once"});
        LineSim line(line_args);
        EXPECT_TRUE(line.ok());
        if (!line.ok()) return 99;
        Port* p = portopen(line.a().c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
        EXPECT_NE(p, nullptr);
        if (!p) return 99;
        LinkState link;
        link.set_link(p);
        PortLine pl(link);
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
                              Clock::now().time_since_epoch()).count() % 100000;
                std::fprintf(stderr, "%05ld %s\n", static_cast<long>(ms), t);
            };
        }
        Xfer x(io);
        if (setup) setup(x);
        { std::ofstream(go.string()) << "go\n"; }
        int pid = 0;
        for (int i = 0; i < 1000 && !pid; ++i) {
            std::ifstream f(pidfile);
            if (!(f >> pid)) {
                pid = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        peer_pid_ = pid;
        int rc = ours(x);
        if (std::getenv("OST_XFER_DEBUG")) std::fprintf(stderr, "engine done rc=%d\n", rc);
        // Let the peer finish (it writes its file last); note whether it ended by itself.
        peer_ended_ = false;
        auto until = Clock::now() + std::chrono::seconds(10);
        while (pid > 0 && Clock::now() < until && !(peer_ended_ = kill(pid, 0) != 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peer_pid_ = 0;
        fs::remove(go);
        fs::remove(pidfile);
        port_wait_hooks().interrupt_flag = nullptr;
        link.set_link(nullptr);
        portclose(p);
        return rc;
    }

    // Runs each job (a call of run) in a child process, at most `width` at once, and
    // returns their results in order.
    std::vector<int> run_all(const std::vector<std::function<int()>>& jobs, std::size_t width = 4) {
        return ost::testing::run_all(jobs, width);
    }

    fs::path peer(const std::string& n) const { return dir_ / "peer" / n; }
    fs::path us(const std::string& n) const { return dir_ / "us" / n; }
    fs::path dir_, old_;
    int runs_ = 0;
    std::atomic<int> peer_pid_{0};
    bool peer_ended_ = false;
};

}  // namespace
