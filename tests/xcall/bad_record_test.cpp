// Records and arguments a client gets wrong: ostterm refuses them with the fatal message
// or err0 -8, and never faults; the death of either side ends the other's wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bridge_fixture.h"
#include "platform/shm.h"

namespace {

using ost::testing::has;
using ost::testing::slurp;
using namespace ost::xcall;

class BadRecord : public ost::testing::BridgeSession {};

// Start-up refusals through the library: ostterm ends with status 1 and says why.
TEST_F(BadRecord, AttachRefusals) {
    struct Row {
        const char* what;
        uint32_t model;
        unsigned mode;
        const char* message;
    } rows[] = {
        {"memory model 3", 3, 0600, "(mismatched IPC memory models) error: ."},
        {"record open to the group", 2, 0620, "(OpenFileMapping) error: Operation not permitted."},
        {"record readable by others", 2, 0604, "(OpenFileMapping) error: Operation not permitted."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Client c;
        ClientOptions o = options();
        o.model = row.model;
        o.record_mode = row.mode;
        EXPECT_EQ(c.start(o), ECHILD);
        EXPECT_EQ(c.finish(5000), 1);
        EXPECT_TRUE(has(c.output(), "\nXCALL OSTRAL.ostcor (line ")) << c.output();
        EXPECT_TRUE(has(c.output(), row.message)) << c.output();
    }
}

// Arguments on the command line, without a client.
TEST_F(BadRecord, ArgumentRefusals) {
    struct Row {
        const char* args;
        const char* message;
    } rows[] = {
        {"-bname -x1", "(-b -s arguments required) error: ."},
        {"-b -s1", "(-b argument was blank) error: ."},
        {"-bname -s0", "(-s argument was zero) error: ."},
        {"-bfoo/bar -s1", "(OpenFileMapping) error: Invalid argument."},
        {"-b.. -s1", "(OpenFileMapping) error: Invalid argument."},
        {"-bnosuchname -s1", "(OpenFileMapping) error: No such file or directory."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const std::string cmd = "cd '" + dir_ + "' && OSTRALE='" + dir_ + "' OSTRALE_XCALL_WAIT=0 timeout 20 '" +
                                OST_BIN_DIR + "/ostterm' " + row.args + " < /dev/null > out.txt 2>&1";
        const int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
        const std::string out = slurp(path("out.txt"));
        EXPECT_TRUE(has(out, row.message)) << out;
    }
}

// Sizes the client wrote that do not fit: err0 -8, nothing carried out, ostterm goes on.
TEST_F(BadRecord, SizesRefusedWithMinus8) {
    struct Row {
        const char* what;
        uint32_t kind, argc, data_size;
        uint16_t data_form;
        uint32_t match_size;
    } rows[] = {
        {"data past the segment", KIND_SEND, 4, 4097, FORM_NUL, 3000},
        {"data size 0, NUL form", KIND_COMMAND, 4, 0, FORM_NUL, 3000},
        {"data size 1, length form", KIND_SEND, 4, 1, 0, 3000},
        {"data size 0, length form", KIND_MACRO, 4, 0, 0, 3000},
        {"match size 3001", KIND_RECEIVE, 5, 64, FORM_NUL, 3001},
        {"match size 0, NUL form", KIND_IRECEIVE, 5, 64, FORM_NUL, 0},
        {"huge data size", KIND_SENDRECV, 4, 0xFFFFFFF0u, FORM_NUL, 3000},
    };
    ClientOptions o = options();
    start_linked(o);
    if (HasFatalFailure()) return;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint8_t* rec = client.record();
        put32(rec + OFF_KIND, row.kind);
        put32(rec + OFF_ARGC, row.argc);
        put32(rec + OFF_DATA_SIZE, row.data_size);
        put16(rec + OFF_DATA_FORM, row.data_form);
        put32(rec + OFF_MATCH_SIZE, row.match_size);
        put16(rec + OFF_MATCH_FORM, FORM_NUL);
        put32(rec + OFF_LIMIT, 100000);
        std::strcpy(reinterpret_cast<char*>(rec + OFF_DATA), "capture 1\n");
        Reply r;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.post_and_wait(&r), 0);
        EXPECT_EQ(r.err0, -8);
        EXPECT_FALSE(r.stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a receive ran";
    }
    // Nothing of it reached the line, and ostterm still answers.
    EXPECT_EQ(cmd("say \"still here^J\"").err0, 0);
    EXPECT_TRUE(far_got("still here"));
    EXPECT_FALSE(has(slurp(path("got.txt")), "capture"));
}

// Length-form room past the 16-bit count.
TEST_F(BadRecord, LengthFormRoomPast65535) {
    ClientOptions o = options();
    o.area = 70000;
    o.length_form = true;
    ASSERT_EQ(client.start(o), 0);
    put32(client.record() + OFF_KIND, KIND_RECEIVE);
    put32(client.record() + OFF_ARGC, 4);
    put32(client.record() + OFF_DATA_SIZE, 65538);
    put16(client.record() + OFF_DATA_FORM, 0);
    Reply r;
    EXPECT_EQ(client.post_and_wait(&r), 0);
    EXPECT_EQ(r.err0, -8);
    put32(client.record() + OFF_DATA_SIZE, 65537);
    EXPECT_EQ(client.post_and_wait(&r), 0);
    EXPECT_EQ(r.err0, -10);  // accepted; not linked
}

// A record cut short between requests ends ostterm with its message, not a fault.
TEST_F(BadRecord, ShrunkSegmentEndsOstterm) {
    for (int size : {100, 0}) {
        SCOPED_TRACE(size);
        Client c;
        ASSERT_EQ(c.start(options()), 0);
        Reply r;
        ASSERT_EQ(c.command("set reg(1) = 1", &r), 0);
        ASSERT_EQ(ftruncate(c.record_fd(), size), 0);
        EXPECT_EQ(c.post_and_wait(&r), 158);
        EXPECT_EQ(r.err0, 158);
        EXPECT_EQ(c.finish(5000), 1);
        EXPECT_TRUE(has(c.output(), "Cannot MapView shared file:")) << c.output();
        EXPECT_FALSE(has(c.output(), "Sanitizer")) << c.output();
    }
}

// The client dies while ostterm waits for a request: ostterm ends within seconds.
TEST_F(BadRecord, ClientDeathEndsOstterm) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Client c;
        int st = c.start(options());
        char line[300];
        std::snprintf(line, sizeof line, "%d %d %s\n", st, int(c.pid()), c.name().c_str());
        (void)!::write(fds[1], line, std::strlen(line));
        pause();
        _exit(0);
    }
    close(fds[1]);
    char line[300] = {};
    ASSERT_GT(read(fds[0], line, sizeof line - 1), 0);
    close(fds[0]);
    int st = -1, ostterm = 0;
    char name[200] = {};
    ASSERT_EQ(std::sscanf(line, "%d %d %199s", &st, &ostterm, name), 3);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(ost::platform::process_alive(ostterm));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !ost::platform::process_alive(ostterm);
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << "ostterm outlived its client";
    if (!gone) kill(ostterm, SIGKILL);
    // The killed client could not remove its names.
    const std::string n = name;
    ost::platform::shm_remove(n.c_str());
    ost::platform::shm_remove((n + ".ev").c_str());
    ost::platform::sem_remove((n + ".s1").c_str());
    ost::platform::sem_remove((n + ".s2").c_str());
    EXPECT_EQ(leftover_names(child), "");
}

// ostterm dies in the middle of a request: the library answers 158 within seconds.
TEST_F(BadRecord, OsttermDeathAnswers158) {
    ASSERT_EQ(client.start(options()), 0);
    Reply r;
    int rc = -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread req([&] { rc = client.command("sleep 30", &r); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(client.pid(), SIGKILL);
    req.join();
    EXPECT_EQ(rc, 158);
    EXPECT_EQ(r.err0, 158);
    EXPECT_TRUE(r.stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(client.command("say \"x\"", &r), 158);
}

// A command that prints a megabyte completes; the counters meet once it is all taken;
// the attach flag is gone after the first output.
TEST_F(BadRecord, MegabyteOfOutput) {
    // A go file of display lines: 8200 lines of 128 characters.
    std::string big;
    for (int i = 0; i < 8200; ++i) big += ":<" + std::string(128, char('a' + i % 26)) + ">\n";
    write("big.ogo", big);
    ASSERT_EQ(client.start(options()), 0);
    Reply r;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(client.command("go big", &r), 0);
    EXPECT_EQ(r.err0, 0);
    // What ostterm prints after its reply (the prompt) may still be on the way when the
    // counters first meet: they are compared once nothing more came for 200 ms.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(client.drain(10000));
        const uint32_t taken = client.taken();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (get32(client.record() + OFF_OUT_COUNT) == taken) break;
    }
    EXPECT_EQ(get32(client.record() + OFF_OUT_COUNT), client.taken());
    EXPECT_GE(client.taken(), 1024u * 1024u);
    EXPECT_EQ(client.event(EV_E1), 0u);
    EXPECT_NE(client.event(EV_OSTTERM_PID), 0u);
    const std::string out = client.output();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.substr(0, 3), std::string("\x9B\xFF\x00", 3));
    EXPECT_TRUE(has(out, std::string(128, 'z')));
    std::printf("1 MB through the bridge: %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace
