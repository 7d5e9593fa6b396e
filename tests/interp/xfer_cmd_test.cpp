// The XMODEM/YMODEM commands take their retry limit from the settings file and
// their time limit from TIMEOUT; a silent far end on a pty shows both.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "comm/access.h"
#include "comm/port.h"
#include "handler_fixture.h"
#include "interp/handlers.h"
#include "runtime/errors.h"

namespace ost {
namespace {

using Clock = std::chrono::steady_clock;

class XferCmd : public HandlerFixture<SCR_PIPE> {
protected:
    void SetUp() override {
        HandlerFixture<SCR_PIPE>::SetUp();
        // Standard input is a pipe with nothing in it that stays open: no key, no end of
        // input (which is the interrupt key in pipe mode), whatever the test runner gives.
        ASSERT_EQ(::pipe(keys_), 0);
        saved_stdin_ = ::dup(0);
        ::dup2(keys_[0], 0);
        char tmpl[] = "/tmp/ost-xfercmd-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // An earlier test may have left the working folder deleted under us.
        std::error_code ec;
        old_ = std::filesystem::current_path(ec);
        if (ec) old_ = std::filesystem::temp_directory_path();
        std::filesystem::current_path(dir_);
        char name[128];
        termios t{};
        cfmakeraw(&t);
        ASSERT_EQ(openpty(&master_, &slave_, name, &t, nullptr), 0);
        port_ = portopen(name, 115200, PAR_NONE, 8, 1, kTermRxSize, kTermTxSize, 0);
        ASSERT_NE(port_, nullptr);
        link_state().set_link(port_);
        port_wait_hooks().console_mode = 0;
        port_wait_hooks().console_ready = [](int) { return 0; };
        port_wait_hooks().interrupt_flag = [] { return false; };
    }
    void TearDown() override {
        port_wait_hooks().interrupt_flag = nullptr;
        link_state().set_link(nullptr);
        if (port_) portclose(port_);
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        ::dup2(saved_stdin_, 0);
        ::close(saved_stdin_);
        ::close(keys_[0]);
        ::close(keys_[1]);
        HandlerFixture<SCR_PIPE>::TearDown();
    }
    // Everything the command sent to the far end.
    std::string sent() {
        std::string s;
        int fl = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, fl | O_NONBLOCK);
        char buf[256];
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    int master_ = -1, slave_ = -1;
    int keys_[2] = {-1, -1}, saved_stdin_ = -1;
    Port* port_ = nullptr;
    std::filesystem::path dir_, old_;
};

TEST_F(XferCmd, RetriesFromTheSettingsFileAndTimeoutFromTheSession) {
    interp().settings.retries = 2;
    rt().toggles.xcrc = true;
    session().packet_timeout = 2000;  // TIMEOUT of 0.2 s
    auto t0 = Clock::now();
    int rc = run(cmd_xreceive, "got.bin");
    EXPECT_EQ(rc, E_RETRIES);
    // Two attempts of 0.2 s and a purge each; the defaults (12, 10 s) would take minutes.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    // The first start character and one request after each failed attempt, then
    // the cancel sequence.
    std::string s = sent();
    ASSERT_GE(s.size(), 13u);
    EXPECT_EQ(s.substr(0, 3), std::string("C\x15" "C"));
    EXPECT_EQ(s.substr(3, 10), std::string(10, '\x18'));
}

}  // namespace
}  // namespace ost
