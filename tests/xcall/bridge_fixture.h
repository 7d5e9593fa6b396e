// ostterm run for real under the XCALL bridge through the client library, linked over
// linesim to a far end that runs a small responder script (header-only).
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/linesim.h"
#include "../common/ostterm_run.h"
#include "xcall/client.h"
#include "xcall/record.h"

namespace ost::testing {

// The far end: every line it reads is appended to got.txt; "capture N" saves the next N
// bytes to cap.bin exactly; "ping" answers "pong>"; "big" sends 5000 x; "nul" sends
// "a", NUL, "b>"; "late" answers "later>" after half a second.
// It makes far-ready once its terminal is raw and silent: a line sent earlier would be
// echoed back.
inline std::string responder(const std::string& dir) {
    return ": > '" + dir + "/far-ready'\n"
           "while IFS= read -r line; do\n"
           "  printf '%s\\n' \"$line\" >> '" + dir + "/got.txt'\n"
           "  case \"$line\" in\n"
           "    capture*) head -c ${line#capture } > '" + dir + "/cap.bin' ;;\n"
           "    ping*) printf 'pong>' ;;\n"
           "    big*) head -c 5000 /dev/zero | tr '\\000' x ;;\n"
           "    nul*) printf 'a\\000b>' ;;\n"
           "    late*) sleep 0.5; printf 'later>' ;;\n"
           "  esac\n"
           "done\n";
}

// Waits (at most 10 s) until the responder in dir is ready.
inline bool far_ready(const std::string& dir) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(dir + "/far-ready")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class BridgeSession : public OsttermRun {
protected:
    void TearDown() override {
        client.finish(5000);
        line.reset();
        EXPECT_EQ(leftover_names(getpid()), "") << "names left in /dev/shm";
        OsttermRun::TearDown();
    }

    // Names in /dev/shm that a client of process pid made.
    static std::string leftover_names(pid_t pid) {
        std::string left;
        const std::string tag = "ostx-" + std::to_string(pid) + "-";
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.find(tag) != std::string::npos) left += n + " ";
            }
            closedir(d);
        }
        return left;
    }

    xcall::ClientOptions options() const {
        xcall::ClientOptions o;
        o.ostterm = std::string(OST_BIN_DIR) + "/ostterm";
        o.env = {"OSTRALE=" + dir_, "OSTRALE_SETTINGS_WAIT=0", "OSTRALE_XCALL_WAIT=0", "SKWCTL_TTY="};
        return o;
    }

    // Starts the far end and ostterm, and links ostterm to the line.
    void start_linked(xcall::ClientOptions o) {
        line = std::make_unique<LineSim>(std::vector<std::string>{"--exec", far_end(responder(dir_))});
        ASSERT_TRUE(line->ok());
        ASSERT_TRUE(far_ready(dir_));
        ASSERT_EQ(client.start(o), 0) << client.output();
        ASSERT_EQ(cmd("link " + line->a()).err0, 0) << client.output();
        // One round trip: the line works.
        xcall::Reply r;
        const std::string pong = "pong>";
        ASSERT_EQ(client.send_receive("ping\n", 50000, &pong, &r), 0);
        ASSERT_EQ(r.err0, 0) << r.data;
        truncate(path("got.txt").c_str(), 0);
    }
    void start_linked() { start_linked(options()); }

    xcall::Reply cmd(const std::string& text) {
        xcall::Reply r;
        client.command(text, &r);
        return r;
    }

    // Waits (at most 5 s) for the far end's got.txt to hold text.
    bool far_got(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (has(slurp(path("got.txt")), text)) return true;
            usleep(10000);
        }
        return false;
    }

    // The stream's text without the bridge encoder's records (0x9B row col).
    static std::string text_of(const std::string& stream) {
        std::string t;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            if (uint8_t(stream[i]) == 0x9B) {
                i += 2;
                continue;
            }
            t += stream[i];
        }
        return t;
    }
    std::string shown() {
        if (!client.drain(5000)) ADD_FAILURE() << "counted " << xcall::get32(client.record() + xcall::OFF_OUT_COUNT) << " taken " << client.taken();
        return text_of(client.output());
    }

    xcall::Client client;
    std::unique_ptr<LineSim> line;
};

}  // namespace ost::testing
