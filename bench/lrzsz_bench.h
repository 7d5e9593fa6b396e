// What the lrzsz benchmarks share: a transfer on a fresh linesim line between lrzsz on
// the far end and either our engine on the linked port or lrzsz on the near end, timed
// from the far end's start until both ends are done (header-only; one program each).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

static std::string g_bin;
#define OST_BIN_DIR g_bin
#include "../tests/common/linesim.h"
#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/port_line.h"
#include "xfer/xfer.h"

namespace fs = std::filesystem;
using namespace ost;
using Clock = std::chrono::steady_clock;

namespace {


fs::path g_dir;

class NoKeys : public XferConsole {
public:
    bool interrupt_pending() override { return false; }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
};

std::string lrzsz(const std::string& cmd) {
    std::string shim = g_bin + "/tcdrain_shim.so";
    std::string pre = fs::exists(shim) ? "env LD_PRELOAD=" + shim + " " : "";
    return pre + cmd;
}

// One transfer on a fresh line. `far` runs on end B (in g_dir/far); `near` is either
// our engine (engine set) or an lrzsz command on end A (in g_dir/near). Returns the
// seconds from start until both ends are done, or -1.
double transfer(const std::vector<std::string>& line_args, const std::string& far,
                const std::function<int(Xfer&)>& engine, const std::string& near) {
    fs::path go = g_dir / "go", pidfile = g_dir / "far.pid";
    fs::remove(go);
    fs::remove(pidfile);
    std::string cmd = "cd '" + (g_dir / "far").string() + "' && while [ ! -e '" + go.string() +
                      "' ]; do sleep 0.01; done; echo $$ > '" + pidfile.string() + "' && exec " + far +
                      " 2>/dev/null";
    std::vector<std::string> args = line_args;
    args.insert(args.end(), {"--exec", cmd, "--once"});
    ost::testing::LineSim line(args);
    if (!line.ok()) return -1;
    int rc = 0;
    Clock::time_point start;
    pid_t near_pid = -1;
    Port* p = nullptr;
    LinkState link;
    if (engine) {
        p = portopen(line.a().c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
        if (!p || portstatus(p) != 0) return -1;
        link.set_link(p);
    }
    std::ofstream(go.string()) << "go\n";
    int far_pid = 0;
    for (int i = 0; i < 1000 && !far_pid; ++i) {
        std::ifstream f(pidfile);
        if (!(f >> far_pid)) {
            far_pid = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    start = Clock::now();
    if (engine) {
        PortLine pl(link);
        NoKeys keys;
        XferIo io;
        io.line = &pl;
        io.console = &keys;
        io.open = [](std::FILE** out, const char* path, const char* mode, int dflt, int flags) {
            return open_file(out, path, mode, dflt, flags);
        };
        io.opened_name = [] { return last_opened_path(); };
        io.settings.show_messages = false;
        io.settings.x1k = true;
        io.settings.xcrc = true;
        Xfer x(io);
        rc = engine(x);
    } else {
        near_pid = fork();
        if (near_pid == 0) {
            std::string sh = "cd '" + (g_dir / "near").string() + "' && exec " + near + " <'" + line.a() + "' >'" +
                             line.a() + "' 2>/dev/null";
            execl("/bin/sh", "sh", "-c", sh.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(near_pid, &st, 0);
        rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    auto until = Clock::now() + std::chrono::seconds(30);
    while (far_pid > 0 && kill(far_pid, 0) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (p) {
        link.set_link(nullptr);
        portclose(p);
    }
    return rc == 0 ? secs : -1;
}

void clean(const fs::path& d) {
    fs::remove_all(d);
    fs::create_directory(d);
}

}  // namespace
