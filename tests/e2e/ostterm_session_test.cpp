// ostterm run for real on go files against a far end over linesim: waits for text, sends,
// conditions on received text, MLT with an abort policy, the port's real line speed, SHOW
// displays in pipe mode and VERSION's file form.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../common/linesim.h"
#include "../common/ostterm_run.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

// Gives the command's standard output with its trailing newline, or an empty string when popen
// fails. The exit status is dropped, so a caller learns of a failing command only from its output.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The output speed the device is set to, as the kernel holds it (termios2 keeps any rate).
long device_speed(const std::string& dev) {
    // O_NONBLOCK lets the open return without waiting for carrier, and O_NOCTTY keeps the device
    // from becoming the test's controlling terminal.
    const int fd = ::open(dev.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct termios2 t {};
    const int rc = ::ioctl(fd, TCGETS2, &t);
    ::close(fd);
    return rc == 0 ? static_cast<long>(t.c_ospeed) : -1;
}

using ost::testing::has;
using ost::testing::slurp;

class OsttermSession : public ost::testing::OsttermRun {};

// SAY is checked byte for byte and IF on text is checked for case. Each wrong turn quits before
// "answer seen" is printed, so that one text proves the whole path.
TEST_F(OsttermSession, UntilSayAndIfTextAgainstAFarEnd) {
    // The far end answers only after ten bytes have come in, exactly what the SAY line sends: a,
    // quote, b, CR, ESC, x, DEL, NUL, z and ^. If the SAY text changes, this count and the
    // expected string must change with it, or head waits for more.
    ost::testing::LineSim line({"--latency", "1", "--exec",
                                far_end("printf 'Welcome\\r\\nlogin: '\n"
                                        "head -c 10 > " + path("got") + "\n"
                                        "printf 'Password OK\\r\\n'\nsleep 5\n")});
    ASSERT_TRUE(line.ok());
    // The one-second sleep gives the far end time to take the bytes and answer before IF looks.
    // "password" is tried first and must not match, since FOLD is not on; "Password" must then
    // still be found in the same received text.
    write("s.ogo",
          "link " + line.a() + "\n"
          "until \"login:\" 5\n"
          "if err0 = 0 goto sent\n"
          ":<no login prompt>\n"
          "quit\n"
          "sent:\n"
          "say \"a\"\"b^M^[x^127^0z^^\"\n"
          "sleep 1\n"
          "if \"password\" goto wrongcase\n"
          "if \"Password\" goto seen\n"
          ":<no answer>\n"
          "quit\n"
          "wrongcase:\n"
          ":<matched without fold>\n"
          "quit\n"
          "seen:\n"
          ":<answer seen>\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "answer seen")) << r.out;
    EXPECT_TRUE(has(r.out, "Welcome")) << r.out;   // consumed text is displayed
    // The length is passed because the text holds a NUL, which would otherwise end the string
    // after seven bytes. The doubled quote arrives as one quote, ^127 as a decimal character code
    // and ^^ as a single ^.
    EXPECT_EQ(slurp(path("got")), std::string("a\"b\r\x1bx\x7f\0z^", 10));
}

// Err0 shows a negative result as its low byte: the time-out code -21 becomes 256 - 21 = 235, the
// value the script compares with.
TEST_F(OsttermSession, UntilFoldAndTimeOut) {
    ost::testing::LineSim line({"--exec", far_end("printf 'Login: '\nsleep 8\n")});
    ASSERT_TRUE(line.ok());
    // The far end prints its prompt just once, so the UNTIL after FOLD can succeed only on text
    // that the timed-out UNTIL left in the buffer.
    write("s.ogo",
          "link " + line.a() + "\n"
          "until \"LOGIN:\" 1.5\n"
          "if err0 = 235 goto timedout\n"
          ":<no time-out>\n"
          "quit\n"
          "timedout:\n"
          ":<timed out>\n"
          "show buffer'count\n"
          "fold\n"
          "until \"LOGIN:\" 3\n"
          "if err0 # 0 goto nofold\n"
          ":<folded>\n"
          "fold off\n"
          "until \"x\" 0\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "timed out")) << r.out;
    EXPECT_TRUE(has(r.out, "No match received")) << r.out;
    EXPECT_TRUE(has(r.out, "7")) << r.out;   // "Login: " waited in the buffer
    EXPECT_TRUE(has(r.out, "folded")) << r.out;
    // A colon line ends with a newline and SHOW of a value does not, so the number stands directly
    // before the next marker. Such marker pairs pin a value to its place in the output; a bare 235
    // could match elsewhere.
    EXPECT_TRUE(has(r.out, "-a-\n235-b-")) << r.out;   // UNTIL with 0 seconds: -21 at once
}

// The first MLT succeeds and returns to its go file. The second fails at UNTIL under ABORT 4,
// which must skip its remaining command and leave both inner and outer.
TEST_F(OsttermSession, MltRunsItsCommandsAndHonoursTheAbortPolicy) {
    // The far end sends y only after it has received a byte, so UNTIL can match only if SAY ran
    // first.
    ost::testing::LineSim line({"--exec", far_end("printf 'ready'\nhead -c 1 > " + path("x") +
                                                  "\nprintf 'y'\nsleep 8\n")});
    ASSERT_TRUE(line.ok());
    write("next.ogo", ":<next ran>\n");
    write("inner.ogo",
          "link " + line.a() + "\n"
          "mlt say \"x\" | until \"y\" 5 | go next\n"
          ":<after first mlt>\n"
          "abort 4\n"
          "mlt until \"never\" 0 | go next\n"
          ":<after second mlt>\n");
    write("outer.ogo", "go inner\n:<after inner>\n");
    write("ostrale.ogo", "");
    Result r = run("-t outer");
    EXPECT_EQ(slurp(path("x")), "x");
    EXPECT_TRUE(has(r.out, "next ran")) << r.out;
    EXPECT_TRUE(has(r.out, "after first mlt")) << r.out;
    // First and last position are equal only when the text occurs once, so a GO run by the failed
    // MLT would show up here.
    EXPECT_EQ(r.out.find("next ran"), r.out.rfind("next ran")) << r.out;  // once only
    EXPECT_FALSE(has(r.out, "after second mlt")) << r.out;
    EXPECT_FALSE(has(r.out, "after inner")) << r.out;   // the go files were unwound
    EXPECT_TRUE(has(r.out, "No match received")) << r.out;
}

TEST_F(OsttermSession, LinkBaudAndUnlinkChangeTheDeviceSpeed) {
    ost::testing::LineSim line;
    ASSERT_TRUE(line.ok());
    const std::string dev = fs::canonical(line.a()).string();
    // Taken before ostterm opens the line, as this is the speed that UNLINK has to put back.
    const long before = device_speed(dev);
    // Each marker is printed after its speed change, and the three-second sleep behind it holds
    // that state while the test reads the device from outside.
    write("s.ogo",
          "debug nolock\n"
          "link " + line.a() + "\n"
          "baud 2400\n"
          ":<at 2400>\n"
          "sleep 3\n"
          "baud 57600\n"
          ":<at 57600>\n"
          "sleep 3\n"
          "unlink\n"
          ":<unlinked>\n"
          "sleep 3\n"
          "show serial'baud\n"
          "quit\n");
    // The session runs in its own thread because the speeds must be read while it is still going;
    // its output is followed through the .out file.
    std::thread t([&] { std::system(command("-t s").c_str()); });
    auto wait_for = [&](const std::string& text) {
        // Polls up to 300 times, 10 ms apart, so about three seconds at least. The file is read
        // once more for the result, which also catches text that came during the last wait.
        for (int i = 0; i < 300 && !has(slurp(path(".out")), text); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return has(slurp(path(".out")), text);
    };
    // These checks are EXPECT and not ASSERT: a failed ASSERT would return with the thread still
    // joinable, and its destructor would then end the whole test program.
    EXPECT_TRUE(wait_for("at 2400"));
    EXPECT_EQ(device_speed(dev), 2400);
    EXPECT_TRUE(wait_for("at 57600"));
    EXPECT_EQ(device_speed(dev), 57600);
    EXPECT_TRUE(wait_for("unlinked"));
    EXPECT_EQ(device_speed(dev), before);
    // The join must come before collect(), so that output and status are those of a finished run.
    t.join();
    Result r = collect();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\n0")) << r.out;   // serial'baud after UNLINK
}

TEST_F(OsttermSession, BaudWithoutAPortAndOutOfRange) {
    ost::testing::LineSim line;
    ASSERT_TRUE(line.ok());
    // BAUD without a port gives -10, seen as 256 - 10 = 246. With any other value the script quits
    // before LINK, so the range message below also depends on this jump.
    write("s.ogo",
          "baud 9600\n"
          "if err0 = 246 goto notlinked\n"
          "quit\n"
          "notlinked:\n"
          "link " + line.a() + "\n"
          "baud 300000\n"
          "baud fast\n"
          "link /nonexistent/tty\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "%Out of range, must be 50 to 230400")) << r.out;
    EXPECT_TRUE(has(r.out, "invalid baud rate")) << r.out;
}

// Expressions run from left to right without precedence: 2 + 3 * 4 is (2 + 3) * 4 = 20. Registers
// are unsigned 32-bit values, so 10 - 20 shows as 4294967296 - 10 = 4294967286, and 7 / 2 drops
// the fraction to 3.
TEST_F(OsttermSession, ShowDisplaysInPipeMode) {
    write("s.ogo",
          "set reg(1) = 2 + 3 * 4\n"
          "set reg(2) = 10 - 20\n"
          "set reg(9) = 7 / 2\n"
          "nosuchcommand\n"
          "show regs\n"
          ":<-a->\n"
          "show reg\n"
          ":<-b->\n"
          "show platform\n"
          ":<-c->\n"
          "show 4294967297\n"
          ":<-d->\n"
          "show macros\n"
          "show buffer\n"
          "packetsize\n"
          "quit\n");
    Result r = run("-t s");
    // Compared as one block, trailing blanks included, so nothing may be printed between the
    // displays. Err0 is 249, which is 256 - 7, left by the unknown command.
    const std::string regs =
        "reg(0)=         0  reg(1)=        20  reg(2)=4294967286  reg(3)=         0  \n"
        "reg(4)=         0  reg(5)=         0  reg(6)=         0  reg(7)=         0  \n"
        "reg(8)=         0  reg(9)=         3  Err0  =       249  Err1  =         0\n"
        "Timer =         0  Platform = 5  Serial'baud =      0  Connect'baud =      0\n"
        "-a-\n"
        "invalid argument\n"     // REGS needs four letters; the result is still 0
        "-b-\n"
        "5-c-\n"
        "1-d-\n";                // 4294967297 wraps
    EXPECT_TRUE(has(r.out, regs)) << r.out;
    std::string macros;
    // Sixteen empty macros, two to a row, numbered in hex from $0 to $f, each with its text padded
    // to 34 columns.
    for (int i = 0; i < 16; i += 2) {
        char row[100];
        std::snprintf(row, sizeof row, "$%x:%-34s $%x:%-34s\n", i, "", i + 1, "");
        macros += row;
    }
    EXPECT_TRUE(has(r.out, macros + "Input buffer count: 0 characters <>\n"
                                    "Packetsize is 256 bytes.\n")) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(OsttermSession, CommandsListsTheVisibleEntries) {
    write("s.ogo", "commands\nquit\n");
    Result r = run("-t s");
    // Names are in alphabetical order, seven to a row, each padded to 11 columns. The block runs
    // from one heading to the next, so a visible option added or removed changes it.
    const std::string options =
        "                                Options\n"
        "alarm      bargraph   carrier    control    debug      fkey       fold       \n"
        "guard      hexget     image      lower      nocompress noerase    rename     \n"
        "stall      strip      terse      x1k        xcrc       xnet       zauto      \n"
        "\n"
        "                                Functions\n";
    EXPECT_TRUE(has(r.out, options)) << r.out;
    EXPECT_TRUE(has(r.out, "                                Settings\n"
                           "abort      baud       break      bye        change     copy       data       \n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "cparms")) << r.out;   // hidden
    EXPECT_FALSE(has(r.out, "remfkey")) << r.out;
}

TEST_F(OsttermSession, VersionAppendsRuntimeInfoToAFile) {
    write("s.ogo", "version info.txt\nversion info.txt\nquit\n");
    Result r = run("-t s");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Ostrale/W32 version 2.140")) << r.out;
    EXPECT_TRUE(has(r.out, "The interrupt key is (^C)")) << r.out;
    const std::string info = slurp(path("info.txt"));
    EXPECT_TRUE(has(info, "Ostrale/W32 version 2.140\nBuild date: ")) << info;
    EXPECT_TRUE(has(info, "Ostrale runtime info taken on ")) << info;
    EXPECT_TRUE(has(info, "not linked to a port\n")) << info;
    EXPECT_TRUE(has(info, "emulating ")) << info;
    const std::string uname = shell("uname -s");
    // The last character of the uname output is its newline, which has to go before the text can
    // match inside a line.
    EXPECT_TRUE(has(info, "sysname: " + uname.substr(0, uname.size() - 1) + " version:")) << info;
    EXPECT_NE(info.find("sysname"), info.rfind("sysname")) << info;   // appended twice
}

// Bad lines must be reported without ending the script: the marker pairs near its end appear only
// if everything before them was survived.
TEST_F(OsttermSession, BadInputGivesTheCodeAndMessage) {
    ost::testing::LineSim line({"--exec", far_end("sleep 8\n")});
    ASSERT_TRUE(line.ok());
    const std::string longq(120, 'q');
    // The 14 starting characters plus 59 pairs of "+-" make exactly 132, so the resize only
    // matters if the start changes to an odd length.
    std::string ops = "set reg(1) = 1";
    while (ops.size() < 132) ops += "+-";
    ops.resize(132);
    write("s.ogo",
          "link " + line.a() + "\n"
          "say \"" + longq + "\"\n"
          ":<-e->\n"
          "show err0\n"
          ":<-f->\n"
          "until \"" + longq + "\" 1\n"
          "if \"" + longq + "\" goto x\n"
          "set reg( = 1\n"
          "set reg(1) = 99999999999999999999\n"
          ":<-g->\n"
          "show reg(1)\n"
          ":<-h->\n" +
          ops + "\n"
          "if reg(1) <=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!#<=>!# 3 goto x\n"
          "until \"\" 3\n"
          ":<-i->\n"
          "show err0\n"
          ":<-j->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "quoted string had bad form")) << r.out;
    EXPECT_TRUE(has(r.out, "-e-\n234-f-")) << r.out;    // -22
    EXPECT_TRUE(has(r.out, "?syntax error - reg( = 1?")) << r.out;
    // 99999999999999999999 modulo 4294967296 is 1661992959.
    EXPECT_TRUE(has(r.out, "-g-\n1661992959-h-")) << r.out;   // wrapped to 32 bits
    // The message quotes the arguments without the command word, so the four characters of "set "
    // are cut off.
    EXPECT_TRUE(has(r.out, "?syntax error - " + ops.substr(4) + "?")) << r.out;
    EXPECT_TRUE(has(r.out, "-i-\n247-j-")) << r.out;   // UNTIL without text: -9
}

}  // namespace

// Ending a session keeps a call up unless the session is meant to end with a hang-up:
// QUIT and UNLINK leave HUPCL off, so the last close does not drop DTR; FINISH puts
// back what was found. LINK without a rate keeps the line's speed.
TEST_F(OsttermSession, OnlyFinishHangsUpAndLinkKeepsTheSpeed) {
    // HUPCL is switched on before every run, so finding it off afterwards means ostterm cleared
    // it, and finding it on after FINISH means it was put back.
    struct Row {
        const char* end;
        bool hupcl_after;
    } rows[] = {{"quit\n", false}, {"unlink\nquit\n", false}, {"finish\n", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string name = ::ptsname(master);
        // This descriptor stays open through the run, so the test can read the modes after ostterm
        // has closed its own.
        const int slave = ::open(name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        struct termios2 t {};
        ASSERT_EQ(::ioctl(slave, TCGETS2, &t), 0);
        t.c_cflag |= HUPCL;
        // CBAUD is a field of several bits, so the old rate must be cleared before BOTHER is set.
        // With BOTHER the kernel takes the rate from the numeric speed members.
        t.c_cflag &= ~CBAUD;
        t.c_cflag |= BOTHER;
        t.c_ispeed = t.c_ospeed = 19200;
        ASSERT_EQ(::ioctl(slave, TCSETS2, &t), 0);
        write("s.ogo", "link " + name + "\nshow serial'baud\n" + row.end);
        Result r = run("-t s");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, "19200")) << r.out;
        ASSERT_EQ(::ioctl(slave, TCGETS2, &t), 0);
        EXPECT_EQ((t.c_cflag & HUPCL) != 0, row.hupcl_after);
        ::close(slave);
        ::close(master);
    }
}
