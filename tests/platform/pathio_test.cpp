// Replacing files in one step never replaces what is not a regular file: a device (here a
// pseudo-terminal, standing in for /dev/null or a serial line) is written into or refused,
// and stays a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/pathio.h"

namespace {

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        termios t{};
        cfmakeraw(&t);
        if (openpty(&master, &slave, name, &t, nullptr) == 0) path = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

bool is_char_device(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

TEST(PathIo, AtomicWriteGoesIntoADeviceAndLeavesItADevice) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(ost::platform::write_file_atomic(pty.path.c_str(), "abc", 3), 0);
    EXPECT_TRUE(is_char_device(pty.path));
    char buf[8] = {};
    usleep(50000);
    EXPECT_EQ(::read(pty.master, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(PathIo, ReplacementNeverTakesADevicesPlace) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    char tmpl[] = "/tmp/ost-repl-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_NE(ost::platform::commit_replacement(tmpl, pty.path.c_str()), 0);
    EXPECT_TRUE(is_char_device(pty.path));
    EXPECT_NE(::access(tmpl, F_OK), 0);   // the temporary is gone
}
