// ostterm on lines over the network, for real: go files LINK to ser2net, whose device
// is end A of a linesim cable with a far-end program on end B. Talking, transfers with
// lrzsz, settings seen on the far device, the far port going away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "../common/linesim.h"
#include "../common/ostterm_run.h"
#include "../common/ser2net.h"

namespace {

namespace fs = std::filesystem;
using ost::testing::has;
using ost::testing::LineSim;
using ost::testing::Ser2net;
using ost::testing::slurp;

class NetLine : public ost::testing::OsttermRun {
protected:
    std::string lrzsz(const std::string& cmd) const {
        return "exec env LD_PRELOAD=" + std::string(OST_BIN_DIR) + "/tcdrain_shim.so " + cmd + "\n";
    }
    // One transfer through ser2net (rfc2217): the far end runs `far` on the cable, a go
    // file LINKs and runs `command`; it succeeds and the file at `result` is `body`.
    void transfer(const char* what, const std::string& far, const std::string& command, const std::string& result,
                  const std::string& body) {
        SCOPED_TRACE(what);
        LineSim line({"--exec", far_end(far)});
        ASSERT_TRUE(line.ok());
        Ser2net s2n(line.a());
        ASSERT_TRUE(s2n.ok());
        write("t.ogo", "link " + s2n.name() + "\n" + command + "\n:<-a->\nshow err0\n:<-b->\nquit\n");
        Result r = run("-t t");
        EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
        const std::string got = slurp(path(result));
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "the file differs";
    }
};

std::string random_file(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 g(seed);
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

TEST_F(NetLine, GoFileTalksAndMatchesAnAnswer) {
    LineSim line({"--exec", far_end("sleep 1\nprintf 'login: '\nname=$(head -c 5)\nprintf '\\r\\nwelcome %s\\r\\n' \"$name\"\nsleep 5\n")});
    ASSERT_TRUE(line.ok());
    Ser2net s2n(line.a());
    ASSERT_TRUE(s2n.ok());
    write("s.ogo",
          "link " + s2n.name() + "\n"
          "until \"login:\" 10\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "say \"alice\"\n"
          "until \"welcome alice\" 10\n"
          ":<-c->\n"
          "show err0\n"
          ":<-d->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_TRUE(has(r.out, "-c-\n0-d-")) << r.out;
}

TEST_F(NetLine, XmodemAndYmodemOfAMegabyteWithLrzsz) {
    const std::string body = random_file(1 << 20, 27);
    write("big.bin", body);
    fs::create_directory(path("far"));
    // XMODEM pads the last block; the megabyte is a whole number of blocks.
    transfer("XRECEIVE from sx -k", "sleep 1\n" + lrzsz("sx -q -k " + path("big.bin")), "xreceive got.bin", "got.bin",
             body);
    transfer("YTRANSMIT to rb", "cd " + path("far") + "\n" + lrzsz("rb -q -t 10"), "ytransmit big.bin", "far/big.bin",
             body);
}

TEST_F(NetLine, ZmodemBothWaysWithLrzsz) {
    const std::string body = random_file(300000, 28);
    fs::create_directory(path("far"));
    fs::create_directory(path("back"));
    write("far/z.bin", body);
    write("up.bin", body);
    transfer("ZRECEIVE from sz", "cd " + path("far") + "\nsleep 1\n" + lrzsz("sz -q z.bin"), "zreceive", "z.bin", body);
    transfer("ZTRANSMIT to rz", "cd " + path("back") + "\n" + lrzsz("rz -q"), "ztransmit up.bin", "back/up.bin", body);
}

TEST_F(NetLine, KermitBothWaysWithGkermit) {
    if (std::system("command -v gkermit >/dev/null 2>&1") != 0) GTEST_SKIP() << "gkermit is not installed";
    const std::string body = random_file(60000, 29);
    fs::create_directory(path("far"));
    fs::create_directory(path("back"));
    write("far/k.bin", body);
    write("up.bin", body);
    transfer("KERMIT RECEIVE from gkermit -s", "cd " + path("far") + "\nsleep 1\nexec gkermit -q -P -i -s k.bin\n",
             "kermit receive", "k.bin", body);
    transfer("KERMIT SEND to gkermit -r", "cd " + path("back") + "\nexec gkermit -q -i -r\n", "kermit send up.bin",
             "back/up.bin", body);
}

TEST_F(NetLine, BaudAndCparmsReachTheFarDevice) {
    LineSim line({"--exec", far_end("sleep 20\n")});
    ASSERT_TRUE(line.ok());
    Ser2net s2n(line.a());
    ASSERT_TRUE(s2n.ok());
    // The go file waits until the far device shows each setting (a pseudo-terminal keeps
    // speed and stop bits; it always shows eight data bits and no parity).
    write("s.ogo",
          "link " + s2n.name() + "\n"
          "baud 9600\n"
          "cparms 7e1\n"
          "sleep 1\n"
          "system stty -a -F " + line.a() + " > st1.txt\n"
          "baud 57600\n"
          "stop 2\n"
          "sleep 1\n"
          "system stty -a -F " + line.a() + " > st2.txt\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string st1 = slurp(path("st1.txt")), st2 = slurp(path("st2.txt"));
    EXPECT_TRUE(has(st1, "speed 9600 baud")) << st1;
    EXPECT_TRUE(has(st1, "-cstopb")) << st1;
    EXPECT_TRUE(has(st2, "speed 57600 baud")) << st2;
    EXPECT_TRUE(has(st2, " cstopb")) << st2;
}

TEST_F(NetLine, FarPortGoingAwayIsALostCarrier) {
    LineSim line({"--once", "--exec", far_end("sleep 1\nprintf 'partial'\nsleep 1\n")});
    ASSERT_TRUE(line.ok());
    Ser2net s2n(line.a());
    ASSERT_TRUE(s2n.ok());
    write("s.ogo",
          "link " + s2n.name() + "\n"
          "capture cap.bin\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "-a-\n252-b-")) << r.out;   // -4: loss of carrier
    EXPECT_EQ(slurp(path("cap.bin")), "partial");
}

TEST_F(NetLine, RefusedConnectionIsALostCarrierWithTheReason) {
    int port;
    {
        Ser2net probe("/nonexistent");   // only for a port number that is free
        port = probe.port();
    }
    write("s.ogo",
          "link tcp:127.0.0.1:" + std::to_string(port) + "\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "Connection refused")) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n252-b-")) << r.out;
}

}  // namespace
