// ostterm dialing a Hayes modem for real: go files run in pipe mode against modemsim on a
// pseudo-terminal. Connect speed and reliable links, busy, no answer, a silent, babbling or
// flooding modem, the second-tone pause, REDIAL, HANGUP with its phone-log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/modemsim.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using ost::testing::ModemSim;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

int count(const std::vector<std::string>& lines, const std::string& l) {
    int n = 0;
    for (const auto& x : lines) n += x == l;
    return n;
}

class OsttermModem : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-modem-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_settings(false);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write_settings(bool phone_log) {
        ost::settings_record rec;
        ost::settings_new(rec);
        rec.phone_log = phone_log ? 1 : 0;
        std::snprintf(rec.dial_macro[0], sizeof rec.dial_macro[0], "T9");
        std::snprintf(rec.phone_log_file, sizeof rec.phone_log_file, "calls.phn");
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    void write(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << body;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // ostterm in pipe mode on the go file d.ogo; standard input is kept open by a sleeper,
    // so only the script ends the session.
    // keys: typed ahead on standard input.
    std::string run(const std::string& body, int limit = 60, const std::string& keys = "") {
        write("d.ogo", body);
        std::ofstream(dir_ + "/run.sh")
            << "cd '" << dir_ << "'\n"
            << "exec 3< <(printf '" << keys << "'; exec sleep " << limit + 5 << ")\nsleeper=$!\n"
            << "env OSTRALE='" << dir_ << "' SKWCTL_TTY=1 OSTRALE_SETTINGS_WAIT=0 timeout "
            << limit << " '" << OST_BIN_DIR << "/ostterm' -t d <&3 > .out 2>&1\n"
            << "echo $? > .status\nkill $sleeper 2>/dev/null\n";
        std::system(("bash '" + dir_ + "/run.sh'").c_str());
        std::string out = slurp(path(".out"));
        EXPECT_FALSE(has(out, "Sanitizer")) << out;
        EXPECT_FALSE(has(out, "runtime error")) << out;
        EXPECT_NE(slurp(path(".status")), "124\n") << "ostterm did not end\n" << out;
        return out;
    }

    std::string dir_;
};

TEST_F(OsttermModem, ConnectSpeedReliableLinkHangupAndPhoneLog) {
    write_settings(true);
    ModemSim modem("9100 connect 14400 /ARQ 100\n101 connect 2400 - 100\n");
    ASSERT_TRUE(modem.ok());
    const std::string out = run("link " + modem.path() + "\n"
                                "modem at\n"
                                ":<modem=>\nshow err0\n"
                                "note dial \" customer call\"\n"
                                "dial $L0100\n"
                                ":<dial=>\nshow err0\n:<baud=>\nshow connect'baud\n"
                                "sleep 1\n"
                                "hangup\n"
                                ":<hangup=>\nshow err0\n"
                                "dial 101\n"
                                ":<second=>\nshow connect'baud\n"
                                "quit\n");
    EXPECT_TRUE(has(out, "modem=\n0")) << out;
    EXPECT_TRUE(has(out, "dial=\n0")) << out;
    EXPECT_TRUE(has(out, "baud=\n14400")) << out;
    EXPECT_TRUE(has(out, "hangup=\n0")) << out;
    EXPECT_TRUE(has(out, "second=\n2400")) << out;
    EXPECT_EQ(std::string::npos, out.find("Reliable link engaged", out.find("second="))) << out;
    EXPECT_TRUE(has(out, "Reliable link engaged")) << out;

    const auto log = modem.log();
    EXPECT_EQ(count(log, "ATE0Q0V1"), 1);
    EXPECT_EQ(count(log, "ATE0Q0V1DT9100"), 1);   // the dialing macro $L0 is "T9"
    // HANGUP hung up by commands ("+++" is not a line): ATQ0H follows the first dial.
    std::size_t i = 0;
    while (i < log.size() && log[i] != "ATE0Q0V1DT9100") ++i;
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1], "ATQ0H");
    EXPECT_EQ(count(log, "ATE0Q0V1D101"), 1);

    // One line for the first call (written by HANGUP) and one for the second (at the end
    // of the session nothing is written: DIAL writes the previous call's line).
    const std::string phn = slurp(path("calls.phn"));
    EXPECT_TRUE(has(phn, "Length 0:00:0")) << phn;
    // The dialing macro's text stays out of the log and off the screen.
    EXPECT_TRUE(has(phn, " $L0100 customer call \r\n")) << phn;
    EXPECT_FALSE(has(phn, "T9100")) << phn;
    EXPECT_FALSE(has(out, "T9100")) << out;
    EXPECT_EQ(phn.find("customer call"), phn.rfind("customer call")) << phn;
}

TEST_F(OsttermModem, BusyNoAnswerAndTheSecondTonePause) {
    ModemSim modem("102 busy+ok - - 100\n103 noanswer - - 100\n9123 connect 19200 - 100\n");
    ASSERT_TRUE(modem.ok());
    const std::string out = run("link " + modem.path() + "\n"
                                "modem at\n"
                                "dial 102\n"
                                ":<busy=>\nshow err0\n"
                                "dial 103\n"
                                ":<noanswer=>\nshow err0\n"
                                "dial 9?123\n"
                                ":<pause=>\nshow err0\n:<baud=>\nshow connect'baud\n"
                                "quit\n",
                                60, "c");   // not a space: that would stop the dialing
    EXPECT_TRUE(has(out, "busy=\n240")) << out;       // -16, not -18: the OK after BUSY
    EXPECT_TRUE(has(out, "line is busy")) << out;
    EXPECT_TRUE(has(out, "noanswer=\n239")) << out;   // -17
    EXPECT_TRUE(has(out, "no answer")) << out;
    // The key typed ahead continues the dialing after the first part.
    EXPECT_TRUE(has(out, " Press any key to continue dialing:")) << out;
    EXPECT_TRUE(has(out, " continuing")) << out;
    EXPECT_TRUE(has(out, "pause=\n0")) << out;
    EXPECT_TRUE(has(out, "baud=\n19200")) << out;
    const auto log = modem.log();
    EXPECT_EQ(count(log, "ATE0Q0V1D102"), 1);
    EXPECT_EQ(count(log, "ATE0Q0V1D103"), 1);
    EXPECT_EQ(count(log, "ATE0Q0V1D9;"), 1);
    EXPECT_EQ(count(log, "ATD123"), 1);
}

TEST_F(OsttermModem, RedialMakesItsAttemptsAndBadInput) {
    ModemSim modem("555 busy - - 50\n");
    ASSERT_TRUE(modem.ok());
    const std::string out = run("dial 555\n"
                                ":<nolink=>\nshow err0\n"
                                "break\n"
                                ":<breaknolink=>\nshow err0\n"
                                "link " + modem.path() + "\n"
                                "break\n"
                                ":<break=>\nshow err0\n"
                                "break 2\n"
                                ":<breakkey=>\nshow err0\n"
                                "dial 555\n"
                                ":<nomodem=>\nshow err0\n"
                                "modem hayes\n"
                                ":<badtype=>\nshow err0\n"
                                "modem at\n"
                                "redial 3 555\n"
                                ":<redial=>\nshow err0\n"
                                "dial <2400>555\n"
                                ":<angle=>\nshow err0\n"
                                "modem none\n"
                                "redial\n"
                                ":<none=>\nshow err0\n"
                                "quit\n");
    EXPECT_TRUE(has(out, "nolink=\n246")) << out;    // -10
    EXPECT_TRUE(has(out, "breaknolink=\n246")) << out;
    EXPECT_TRUE(has(out, "break=\n0")) << out;
    EXPECT_TRUE(has(out, "breakkey=\n0")) << out;
    EXPECT_TRUE(has(out, "nomodem=\n243")) << out;   // -13
    EXPECT_TRUE(has(out, "badtype=\n250")) << out;   // -6
    EXPECT_TRUE(has(out, "redial=\n240")) << out;    // -16 after the last attempt
    EXPECT_TRUE(has(out, "angle=\n248")) << out;     // -8
    EXPECT_TRUE(has(out, "none=\n243")) << out;      // MODEM NONE leaves no modem
    const auto log = modem.log();
    EXPECT_EQ(count(log, "ATE0Q0V1D555"), 3);
    EXPECT_EQ(count(log, "ATZ"), 1);               // the reset before MODEM NONE
}

// Keys typed ahead of REDIAL: a space stops it before any attempt, even the first; any
// other key is left for the keyboard (here it ends the session once the script is done).
TEST_F(OsttermModem, RedialStopsOnASpaceAndLeavesOtherKeys) {
    struct Case {
        const char* keys;
        const char* err0;
        int attempts;
    };
    const Case cases[] = {
        {" quit\\n", "redial=\n255", 0},   // -1 "user interrupt"
        {"quit\\n", "redial=\n240", 2},    // -16 after the last attempt
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ModemSim modem("555 busy - - 50\n");
        ASSERT_TRUE(modem.ok());
        const std::string out = run("link " + modem.path() + "\n"
                                    "modem at\n"
                                    "redial 2 555\n"
                                    ":<redial=>\nshow err0\n",
                                    20, c.keys);
        EXPECT_TRUE(has(out, c.err0)) << out;
        EXPECT_EQ(count(modem.log(), "ATE0Q0V1D555"), c.attempts);
    }
}

TEST_F(OsttermModem, SilentAndFloodingModemsGiveModemDoesNotRespond) {
    for (const char* mode : {"mute", "flood"}) {
        SCOPED_TRACE(mode);
        ModemSim modem("", {"--reply", mode});
        ASSERT_TRUE(modem.ok());
        const std::string out = run("link " + modem.path() + "\n"
                                    "modem at\n"
                                    ":<init=>\nshow err0\n"
                                    "modem none\n"
                                    "quit\n",
                                    40);
        EXPECT_TRUE(has(out, "init=\n237")) << out;   // -19
        EXPECT_TRUE(has(out, "modem does not respond")) << out;
    }
}

}  // namespace
