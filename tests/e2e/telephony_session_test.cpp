// Telephony lines ("TAPI:" port names) for real: ostterm on go files, the lines file in
// the library folder naming linesim's pseudo-terminals, a plain file and a missing device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../common/linesim.h"
#include "../common/modemsim.h"
#include "../common/ostterm_run.h"

namespace {

using ost::testing::has;
using ost::testing::slurp;

class TelephonySession : public ost::testing::OsttermRun {
protected:
    // Lines: two data modems (one and two), a voice line, a line that only answers, a
    // plain file, a missing device, a malformed line, and a long name.
    void write_lines(const std::string& one, const std::string& two) {
        write("plain", "not a device");
        write("tapi.dat",
              "# lines for the test\n"
              "Alpha Modem One\t" + one + "\ty\ty\n"
              "alpha modem two\t" + two + "\ty\ty\n"
              "Voice Line\t" + one + "\tn\ty\n"
              "Answer Only\t" + two + "\ty\tn\n"
              "Plain File\t" + path("plain") + "\ty\ty\n"
              "Missing Device\t/dev/ost-no-such-device\ty\ty\n"
              "no tabs on this line\n"
              "Fifteen chars..\t" + one + "\ty\ty\n"
              "Sixteen chars...\t" + two + "\ty\ty\n");
    }
};

TEST_F(TelephonySession, ListingMatchingAndFailures) {
    ost::testing::LineSim l1, l2;
    ASSERT_TRUE(l1.ok() && l2.ok());
    write_lines(l1.a(), l2.a());
    write("s.ogo",
          ":<[debug list]>\n"
          "debug port\n"
          "link TAPI:list\n"
          "debug port off\n"
          ":<[list]>\n"
          "link TAPI:LIST\n"
          "show err0\n"
          ":<[none]>\n"
          "link TAPI:Zulu\n"
          "show err0\n"
          ":<[plain]>\n"
          "link TAPI:plain\n"
          "show err0\n"
          ":<[missing]>\n"
          "link TAPI:Missing*\n"
          "show err0\n"
          ":<[end]>\n"
          "quit\n");
    Result r = run("-t s");
    const std::string& out = r.out;
    auto part = [&](const std::string& from, const std::string& to) {
        std::size_t a = out.find(from), b = out.find(to);
        return a == std::string::npos || b == std::string::npos || b < a ? std::string() : out.substr(a, b - a);
    };
    // The listing: data modems that originate calls, in file order, then -100 quietly.
    const std::string list = part("[list]", "[none]");
    EXPECT_TRUE(has(list, "TAPI datamodem: Alpha Modem One\n")) << out;
    EXPECT_TRUE(has(list, "TAPI datamodem: alpha modem two\n")) << out;
    EXPECT_TRUE(has(list, "TAPI datamodem: Plain File\n")) << out;
    EXPECT_TRUE(has(list, "TAPI datamodem: Missing Device\n")) << out;
    EXPECT_TRUE(has(list, "TAPI datamodem: Sixteen chars...\n")) << out;
    EXPECT_FALSE(has(list, "Voice Line")) << out;
    EXPECT_FALSE(has(list, "Answer Only")) << out;
    EXPECT_TRUE(has(list, "156")) << out;   // -100
    EXPECT_FALSE(has(list, "line 8")) << out;
    // With DEBUG port the others say why they are left out, and the malformed line is named.
    const std::string debug = part("[debug list]", "[list]");
    EXPECT_TRUE(has(debug, "Voice Line {not a datamodem}")) << out;
    EXPECT_TRUE(has(debug, "Answer Only {doesn't originate calls}")) << out;
    EXPECT_TRUE(has(debug, "line 8 of")) << out;
    EXPECT_TRUE(has(part("[none]", "[plain]"), "250")) << out;      // -6: no line matches
    EXPECT_TRUE(has(part("[plain]", "[missing]"), "201")) << out;   // -55: no device
    EXPECT_TRUE(has(part("[missing]", "[end]"), "201")) << out;
}

// A data modem line carries a session: the far end answers, and the line goes back at
// UNLINK so another process can take the device; a line held elsewhere is skipped for the
// next matching one.
TEST_F(TelephonySession, CallCarriesTheSessionAndTheLineGoesBack) {
    ost::testing::LineSim l1({"--exec", far_end("printf 'far one\\r\\n'\nhead -c 5 > " + path("got1") + "\nsleep 5\n")});
    ost::testing::LineSim l2({"--exec", far_end("printf 'far two\\r\\n'\nhead -c 5 > " + path("got2") + "\nsleep 5\n")});
    ASSERT_TRUE(l1.ok() && l2.ok());
    write_lines(l1.a(), l2.a());
    // Another program holds line one: "alpha" then opens line two.
    const int held = ::open(l1.a().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    write("s.ogo",
          "link TAPI:alpha\n"
          "show err0\n"
          "until \"far two\" 5\n"
          "show err0\n"
          "say \"hello\"\n"
          "sleep 1\n"
          "unlink\n"
          ":<[unlinked]>\n"
          "link TAPI:Fifteen\n"
          "show err0\n"
          ":<[fifteen]>\n"
          "link TAPI:Sixteen\n"
          "show err0\n"
          ":<[sixteen]>\n"
          "unlink\n"
          "quit\n");
    Result r = run("-t s");
    ::close(held);
    // Line one is held: "alpha" opened line two, whose far end answered and got the text.
    EXPECT_TRUE(has(r.out, "0far two0")) << r.out;
    EXPECT_EQ(slurp(path("got2")), "hello");
    // Line two went back at UNLINK; line one (the 15-character name) is still held.
    EXPECT_TRUE(has(r.out, "[unlinked]\nline is busy\n240[fifteen]\n0[sixteen]")) << r.out;
    // After the session the device is free again.
    const int again = ::open(l2.a().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
}

// A modem behind a telephony line dials as on a serial port.
TEST_F(TelephonySession, DialOnAModemLine) {
    ost::testing::ModemSim modem("5551234 connect 14400 - 100\n");
    ASSERT_TRUE(modem.ok());
    write("tapi.dat", "USB Modem\t" + modem.path() + "\ty\ty\n");
    write("s.ogo",
          "link TAPI:usb\n"
          "modem at\n"
          ":<modem=>\nshow err0\n"
          "dial 5551234\n"
          ":<dial=>\nshow err0\n:<baud=>\nshow connect'baud\n"
          "sleep 1\n"
          "hangup\n"
          ":<hangup=>\nshow err0\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "modem=\n0")) << r.out;
    EXPECT_TRUE(has(r.out, "dial=\n0")) << r.out;
    EXPECT_TRUE(has(r.out, "baud=\n14400")) << r.out;
    EXPECT_TRUE(has(r.out, "hangup=\n0")) << r.out;
}

// Once open, a telephony line is an ordinary port: a YMODEM batch reaches rb at the far end.
TEST_F(TelephonySession, TransferOverATelephonyLine) {
    std::string body(40000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + (i >> 7)) & 0xFF);
    write("f.bin", body);
    std::filesystem::create_directory(path("far"));
    ost::testing::LineSim l1({"--exec", far_end("cd " + path("far") + "\nexec env LD_PRELOAD=" +
                                                 std::string(OST_BIN_DIR) + "/tcdrain_shim.so rb -q -t 10\n")});
    ost::testing::LineSim l2;
    ASSERT_TRUE(l1.ok() && l2.ok());
    write_lines(l1.a(), l2.a());
    write("s.ogo",
          "link TAPI:alpha modem one\n"
          "ytransmit f.bin\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "unlink\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_TRUE(slurp(path("far/f.bin")) == body) << "the file differs or is missing";
}

}  // namespace
