// Interop with an outside program over the line simulator: the peer runs on end B
// of a fresh linesim in its own folder, our engine on end A with the port linked.
// Shared by the lrzsz and Kermit peer tests.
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
#include <functional>
#include <random>
#include <thread>

#include "../common/linesim.h"
#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/port_line.h"
#include "xfer/xfer.h"
#include "../common/run_all.h"

namespace peertest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// The interrupt key; `pressed` (asked on the engine's thread in every wait) decides.
class TestConsole : public ost::XferConsole {
public:
    bool interrupt_pending() override { return pressed && pressed(); }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
    std::function<bool()> pressed;
};

class PeerTest : public ::testing::Test {
protected:
    explicit PeerTest(const char* tag = "peer") : tag_(tag) {}

    void SetUp() override {
        std::string t = "/tmp/ost-" + tag_ + "-XXXXXX";
        std::vector<char> tmpl(t.begin(), t.end());
        tmpl.push_back(0);
        dir_ = mkdtemp(tmpl.data());
        fs::create_directory(dir_ / "peer");
        fs::create_directory(dir_ / "us");
        old_ = fs::current_path();
        fs::current_path(dir_ / "us");
        ost::port_wait_hooks().console_mode = false;
        ost::port_wait_hooks().console_ready = [](int) { return 0; };
        ost::rt().toggles = ost::Toggles{};
    }
    void TearDown() override {
        if (dir_.empty()) return;
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Runs `peer` (a shell command, in the peer's folder) on end B of a fresh line
    // and `ours` with the port on end A linked. Returns our result.
    int run_peer(const std::string& peer, const std::function<int(ost::Xfer&)>& ours,
                 std::vector<std::string> line_args = {"--latency", "0.5"},
                 std::function<void(ost::Xfer&)> setup = {}, ost::XferConsole* console = nullptr) {
        // The peer starts once our end is open (a peer drops what came before it set
        // up its line, and a receiver's first request must not be lost).
        std::string tag = std::to_string(getpid()) + "." + std::to_string(++runs_);
        fs::path go = dir_ / ("go." + tag), pidfile = dir_ / ("peer." + tag);
        std::string shim = std::string(OST_BIN_DIR) + "/tcdrain_shim.so";
        std::string cmd = "cd '" + (dir_ / "peer").string() + "' && while [ ! -e '" + go.string() +
                          "' ]; do sleep 0.01; done; echo $$ > '" + pidfile.string() +
                          "' && exec env LD_PRELOAD=" + shim + " " + peer + " 2>>../peer.err";
        line_args.insert(line_args.end(), {"--exec", cmd, "--once"});
        ost::testing::LineSim line(line_args);
        EXPECT_TRUE(line.ok());
        if (!line.ok()) return 99;
        ost::Port* p = ost::portopen(line.a().c_str(), 115200, 0, 8, 1, ost::kTermRxSize, ost::kTermTxSize, 0);
        EXPECT_NE(p, nullptr);
        if (!p) return 99;
        ost::LinkState link;
        link.set_link(p);
        ost::PortLine pl(link);
        TestConsole own;
        ost::XferIo io;
        io.line = &pl;
        io.console = console ? console : &own;
        // The byte waits of the port helpers see the same interrupt key.
        ost::XferConsole* keys = io.console;
        ost::port_wait_hooks().interrupt_flag = [keys] { return keys->interrupt_pending(); };
        io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
            return ost::open_file(out, path, mode, dflt, flags);
        };
        io.opened_name = [] { return ost::last_opened_path(); };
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
        ost::Xfer x(io);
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
        ost::port_wait_hooks().interrupt_flag = nullptr;
        link.set_link(nullptr);
        ost::portclose(p);
        return rc;
    }

    // Runs each job (a call of run_peer) in a child process, at most `width` at once, and
    // returns their results in order.
    std::vector<int> run_all(const std::vector<std::function<int()>>& jobs, std::size_t width = 4) {
        return ost::testing::run_all(jobs, width);
    }

    fs::path peer(const std::string& n) const { return dir_ / "peer" / n; }
    fs::path us(const std::string& n) const { return dir_ / "us" / n; }
    std::string tag_;
    fs::path dir_, old_;
    int runs_ = 0;
    std::atomic<int> peer_pid_{0};
    bool peer_ended_ = false;
};

}  // namespace peertest
