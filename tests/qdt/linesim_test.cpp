// The client on end A of linesim through the real port driver, the server engine
// on end B in a child process of its own (the port is one per process): files
// both ways, bit errors and drops, a hang-up in the middle of a file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../common/linesim.h"
#include "comm/access.h"
#include "comm/port.h"
#include "qdt_pair.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/port_line.h"

using namespace qdttest;
using namespace ost;
using ost::testing::LineSim;

namespace {

// Moves files between two real processes joined by a simulated serial line. The fixture builds the
// line and a scratch directory tree, forks a child that opens end B and serves, then opens end A
// in the parent and hands a client engine to the test's callback. The server's verdict comes back
// as the child's exit status, so the tests compare the files on disk once that child has ended.
// The console stub reports no key and no interrupt, so nothing typed can end a transfer.
class RealKeys : public XferConsole {
public:
    bool interrupt_pending() override { return false; }
    int read_key() override { return -1; }
    std::time_t now() override { return std::time(nullptr); }
};

// The result keeps plain pointers to both arguments, so they must outlive the Xfer built from it;
// callers declare them first in the same scope.
XferIo port_io(PortLine& line, RealKeys& keys) {
    XferIo io;
    io.line = &line;
    io.console = &keys;
    io.settings.show_messages = false;
    io.settings.timeout = 20000;  // 2 s
    if (std::getenv("QDT_TEST_DEBUG")) {
        io.settings.debug = true;
        io.debug = [](const char* t) {
            // The remainder keeps the stamp within the five digits printed, so it wraps every 100
            // seconds. The process id tells the two ends apart, as the forked child inherits the
            // variable.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch()).count() % 100000;
            std::fprintf(stderr, "%d %05ld %s\n", static_cast<int>(::getpid()), static_cast<long>(ms), t);
        };
    }
    return io;
}

// End B: waits for the start text, answers it and serves until released.
[[noreturn]] void server_child(const std::string& end, const fs::path& root) {
    port_wait_hooks().console_mode = false;
    port_wait_hooks().console_ready = [](int) { return 0; };
    // Set after the fork, so it affects the server's process and leaves the client's toggles
    // alone.
    rt().toggles.carrier = true;  // a hang-up ends the server's waits
    Port* p = portopen(end.c_str(), 115200, 0, 8, 1, 20480, 20480, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the test runner. Each way out
    // has its own status: 90 no port, 91 no start text, 92 a failed or unreleased session.
    if (!p) _exit(90);
    LinkState link;
    link.set_link(p);
    PortLine line(link);
    RealKeys keys;
    Xfer x(port_io(line, keys));
    qdt::Engine server;
    server.root = root.string();
    server.wait_forever = false;
    std::string seen;
    // Counts waits in a row that bring no byte; one received byte starts the count again.
    for (int idle = 0; idle < 60;) {
        const int c = line.wait_byte(10000, false);
        if (c < 0) {
            ++idle;
            continue;
        }
        idle = 0;
        seen.push_back(static_cast<char>(c));
        // At 65 bytes the first 32 go and 33 stay, so a 9-byte start text that is only partly in
        // is never cut.
        if (seen.size() > 64) seen.erase(0, 32);
        if (seen.find("tarvo /s\r") == std::string::npos) continue;
        seen.clear();
        const uint8_t answer[2] = {'=', '=' | 0x80};
        line.send(answer, 2);
        const int rc = server.serve(x);
        // _exit runs no destructors, so the last answer has to leave before it.
        line.drain_output();
        _exit(rc == 0 && !server.server ? 0 : 92);  // 0: released
    }
    _exit(91);
}

class QdtLinesim : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-qdtline-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (const char* d : {"src", "root", "in"}) fs::create_directory(dir_ / d);
        old_ = fs::current_path();
        // The client is given bare file names, which resolve against this directory.
        fs::current_path(dir_ / "src");
        port_wait_hooks().console_mode = false;
        port_wait_hooks().console_ready = [](int) { return 0; };
        rt().toggles = Toggles{};
    }
    void TearDown() override {
        // Leaves the scratch tree before it is deleted.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Runs fn with the client's port on end A and the server on end B.
    int run(std::vector<std::string> args, const std::function<void(qdt::Engine&, Xfer&, LineSim&)>& fn) {
        LineSim line(args);
        EXPECT_TRUE(line.ok());
        if (!line.ok()) return 99;
        // Empties the stdio buffers so the child does not inherit a copy of pending output.
        std::fflush(nullptr);
        // The fork comes before portopen because each process can hold one port; server_child
        // never returns, so the code below runs in the parent alone.
        const pid_t pid = fork();
        if (pid == 0) server_child(line.b(), dir_ / "root");
        Port* p = portopen(line.a().c_str(), 115200, 0, 8, 1, kTermRxSize, kTermTxSize, 0);
        EXPECT_NE(p, nullptr);
        if (!p) return 99;
        LinkState link;
        link.set_link(p);
        {
            // This inner scope destroys the engine, Xfer and line before the link is cleared and
            // the port closed.
            PortLine pl(link);
            RealKeys keys;
            Xfer x(port_io(pl, keys));
            qdt::Engine client;
            client.dest_dir = (dir_ / "in").string();
            fn(client, x, line);
        }
        int st = 0;
        // End A stays open until the server has exited. A child killed by a signal is reported as
        // 98.
        waitpid(pid, &st, 0);
        link.set_link(nullptr);
        portclose(p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
    }

    fs::path dir_, old_;
};

}  // namespace

TEST_F(QdtLinesim, FilesBothWaysOnCleanNoisyAndLossyLines) {
    struct Line {
        const char* name;
        std::vector<std::string> args;
        std::size_t big;
    };
    const Line lines[] = {
        {"clean", {"--latency", "0.5"}, std::size_t{1} << 20},
        {"ber 1e-5", {"--rate", "460800", "--ber", "1e-5", "--seed", "3"}, 100000},
        {"drops 1e-5", {"--rate", "460800", "--drop", "1e-5", "--seed", "4"}, 100000},
    };
    for (const Line& l : lines) {
        SCOPED_TRACE(l.name);
        std::vector<std::pair<std::string, Bytes>> files;
        for (std::size_t n : {0, 1, 243, 4083}) files.emplace_back("s" + std::to_string(n), random_bytes(n, static_cast<unsigned>(n)));
        files.emplace_back("big", random_bytes(l.big, 77));
        files.emplace_back("esc", Bytes(9000, 0x7B));
        for (auto& [name, data] : files) {
            write_file(dir_ / "src" / name, data);
            // The prefix keeps the directions apart: src/s243 is sent to root/s243, while
            // root/rs243 is fetched into in/rs243.
            write_file(dir_ / "root" / ("r" + name), data);
        }
        std::vector<int> rcs;
        int rel = -99;
        const int child = run(l.args, [&](qdt::Engine& c, Xfer& x, LineSim&) {
            auto timed = [&](const char* what, const std::string& name, const std::function<int()>& fn) {
                const auto t0 = std::chrono::steady_clock::now();
                // A failure is recorded without stopping the run, so the release that lets the
                // child exit with 0 is still attempted.
                rcs.push_back(fn());
                if (std::getenv("QDT_TEST_TIMES"))
                    std::fprintf(stderr, "%s %s %s: %.2f s\n", l.name, what, name.c_str(),
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            };
            for (auto& f : files) timed("transmit", f.first, [&] { return c.transmit(x, f.first.c_str()); });
            for (auto& f : files) timed("receive", f.first, [&] { return c.receive(x, ("r" + f.first).c_str()); });
            rel = c.release(x);
        });
        EXPECT_EQ(child, 0);
        EXPECT_EQ(rel, 0);
        // Six transmits come first, then six receives, so a failure at index 7 means receiving
        // rs1.
        for (std::size_t i = 0; i < rcs.size(); ++i) EXPECT_EQ(rcs[i], 0) << i;
        for (auto& [name, data] : files) {
            EXPECT_EQ(read_file(dir_ / "root" / name), data) << name;
            EXPECT_EQ(read_file(dir_ / "in" / ("r" + name)), data) << name;
        }
        // No test file has a dot in its name, so an extension betrays a leftover temporary.
        for (const auto& d : {dir_ / "root", dir_ / "in"})
            for (const auto& e : fs::directory_iterator(d)) EXPECT_EQ(e.path().extension(), "") << e.path();
        // The next line reuses these names, and a stale copy could make its comparison pass.
        for (const char* d : {"root", "in", "src"})
            for (const auto& e : fs::directory_iterator(dir_ / d)) fs::remove(e.path());
    }
}

TEST_F(QdtLinesim, HangUpMidFileKeepsTheOldFileAndLeavesNoTemporary) {
    // At ten bits a byte, 115200 bit/s carries 11520 bytes a second, so this file needs about 26
    // seconds and the cut after 3 falls well inside it.
    write_file(dir_ / "src" / "big", random_bytes(300000, 5));
    write_file(dir_ / "root" / "big", Bytes(3, 'o'));
    int rc = -99;
    const int child = run({"--rate", "115200"}, [&](qdt::Engine& c, Xfer& x, LineSim& line) {
        // The cut needs its own thread because transmit blocks this one.
        std::thread cut([&] {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            line.hangup('b');  // the server's end goes away
        });
        x.io.settings.retries = 3;
        rc = c.transmit(x, "big");
        // The thread uses line by reference, and destroying a joinable std::thread ends the
        // program.
        cut.join();
    });
    EXPECT_EQ(child, 92);  // the server saw the hang-up
    // The client may run out of retries or notice the lost carrier first; either is accepted.
    EXPECT_TRUE(rc == E_RETRIES || rc == E_CARRIER) << rc;
    EXPECT_EQ(read_file(dir_ / "root" / "big"), Bytes(3, 'o'));
    EXPECT_EQ(listing(dir_ / "root"), std::vector<std::string>{"big"});
}
