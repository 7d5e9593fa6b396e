// tarvsrv's command line as a table: attached and separate values, "/" options,
// values that look like options, bad speeds and the login folder without a password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/options.h"

using namespace ost::server;

namespace {

// One command line and what parsing it must give. The fields from port onwards count only when rc
// is 0; in refused rows they are fillers.
struct Case {
    const char* name;
    std::vector<const char*> args;
    int rc;
    std::string port;
    long speed;
    ost::qdt::Quote quote;
    bool debug;
    std::string login_dir;
};

}  // namespace

TEST(TarvsrvOptions, Table) {
    using Q = ost::qdt::Quote;
    // Rows without -b show the default speed of 115200. An option that takes a value swallows the
    // next argument whatever it looks like, so "-p -x" names the port "-x". The ignored -a must
    // swallow its "3f8" too: otherwise that would be the first non-option, parsing would end there
    // and the later "-p p" would be lost.
    const Case cases[] = {
        {"nothing", {}, 0, "", 115200, Q::None, false, ""},
        {"attached values", {"-b9600", "-p/dev/ttyS1"}, 0, "/dev/ttyS1", 9600, Q::None, false, ""},
        {"separate values", {"-b", "2400", "-p", "/dev/ttyUSB0"}, 0, "/dev/ttyUSB0", 2400, Q::None, false, ""},
        {"slash options, either case", {"/B", "19200", "/P", "COM3", "/D"}, 0, "COM3", 19200, Q::None, true, ""},
        {"a value is never an option", {"-p", "-x"}, 0, "-x", 115200, Q::None, false, ""},
        {"a slash value is a value", {"-p", "/dev/pts/3", "-7"}, 0, "/dev/pts/3", 115200, Q::Strip, false, ""},
        {"xnet", {"-x", "-s"}, 0, "", 115200, Q::Xnet, false, ""},
        {"unused and unknown letters", {"-a", "3f8", "-i4", "-q", "-z", "-p", "p"}, 0, "p", 115200, Q::None, false, ""},
        {"the first non-option ends them", {"file", "-p", "x"}, 0, "", 115200, Q::None, false, ""},
        {"login folder with password", {"-u", "/srv", "-w", "/etc/pw"}, 0, "", 115200, Q::None, false, "/srv"},
        {"speed 0", {"-b0"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
        {"speed not a number", {"-b", "abc"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
        {"speed with junk", {"-b9600x"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
        {"speed negative", {"-b", "-9600"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
        {"speed too high", {"-b99999999999"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
        {"value missing", {"-p"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
        {"login folder without password", {"-u", "/srv"}, EXIT_REFUSED, "", 0, Q::None, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program name fills the first place, as in a real argv, and is included in the count.
        std::vector<const char*> argv = {"tarvsrv"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Made afresh for each row, so defaults are checked and nothing carries over from the row
        // before.
        ServerOptions o;
        std::string error;
        EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), &o, &error), c.rc);
        // A refusal must come with a message; the options themselves are not looked at then.
        if (c.rc != 0) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.speed, c.speed);
        EXPECT_EQ(o.quote, c.quote);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.login_dir, c.login_dir);
    }
}

// The expected figures fit 230400 / speed with a floor of one: 2400 gives 96 and 230400 gives 1,
// while 460800 would give a half and is held at 1.
TEST(TarvsrvOptions, BaseTimeoutIsAtLeastOneSecond) {
    EXPECT_EQ(base_timeout_seconds(2400), 96);
    EXPECT_EQ(base_timeout_seconds(230400), 1);
    EXPECT_EQ(base_timeout_seconds(460800), 1);
    EXPECT_EQ(base_timeout_seconds(4000000), 1);
}
