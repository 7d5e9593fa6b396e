// What a new user meets first: --help and --version of every program, the hint when no
// settings file is found (and a key that ends the wait), installing under DESTDIR and
// PREFIX with nothing written outside them, an installed ostterm that finds its own data
// folder, and the Debian package.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/tmux.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using ost_test::run_command;

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs cmd with /bin/sh; standard error joins standard output.
Outcome run(const std::string& cmd) {
    Outcome r;
    FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string build_dir() { return fs::path(OST_BIN_DIR).parent_path().string(); }

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-install-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // cmake --install of the build tree; every path it names is returned in *paths.
    Outcome install(const std::string& env, const std::string& args, std::vector<std::string>* paths) {
        Outcome r = run(env + " cmake --install '" + build_dir() + "' " + args);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            for (const char* tag : {"-- Installing: ", "-- Up-to-date: "}) {
                if (line.rfind(tag, 0) == 0) paths->push_back(line.substr(std::string(tag).size()));
            }
        }
        return r;
    }

    // ostterm from bin run in pipe mode in an empty folder, with a fresh HOME and neither
    // OSTRALE nor XDG_CONFIG_HOME: only the install itself can give it its settings.
    Outcome ostterm(const std::string& bin, const std::string& args, const std::string& input) {
        fs::create_directories(dir_ + "/home");
        fs::create_directories(dir_ + "/cwd");
        return run("cd '" + dir_ + "/cwd' && printf '" + input +
                   "' | env -u OSTRALE -u XDG_CONFIG_HOME HOME='" + dir_ +
                   "/home' SKWCTL_TTY=1 OSTRALE_SETTINGS_WAIT=0 timeout 20 '" + bin + "/ostterm' " + args);
    }

    std::string dir_;
};

TEST(FirstContact, EveryProgramAnswersHelpAndVersion) {
    struct Case {
        const char* program;
        const char* usage;   // the first line of --help
    };
    const Case cases[] = {
        {"ostterm", "Usage: ostterm [-l] [-m] [-n] [-t] [GO-FILE] [$N:TEXT ...]"},
        {"ostconf", "Usage: ostconf [FILE]"},
        {"tarvsrv", "Usage: tarvsrv [-p PORT] [-b SPEED] [-7 | -x] [-d] [-u FOLDER -w PASSWORD-FILE]"},
        {"ostcall", "Usage: ostcall [OPTIONS] REQUEST..."},
        {"linesim", "usage: linesim [options]"},
        {"modemsim", "usage: modemsim [options]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string bin = std::string(OST_BIN_DIR) + "/" + c.program;
        // Nothing may start: no terminal, no line, no settings file, no wait.
        Outcome v = run("timeout 10 '" + bin + "' --version </dev/null");
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out, std::string(c.program) + " (Ostrale) 2.0\n");
        Outcome h = run("timeout 10 '" + bin + "' --help </dev/null");
        EXPECT_EQ(h.status, 0) << h.out;
        EXPECT_EQ(first_line(h.out), c.usage) << h.out;
        EXPECT_NE(h.out.find("--version"), std::string::npos) << h.out;
    }
    // ostterm's help says where the settings file is looked for and where to read more;
    // its one-letter options keep their meaning beside the long ones.
    Outcome h = run("timeout 10 '" + std::string(OST_BIN_DIR) + "/ostterm' -n --help </dev/null");
    EXPECT_EQ(h.status, 0);
    for (const char* text : {"OSTRALE.unq", "$OSTRALE", "/etc/ostrale.conf", "/ostrale", "ostconf", "man ostterm"}) {
        EXPECT_NE(h.out.find(text), std::string::npos) << text << "\n" << h.out;
    }
}

TEST_F(Install, DestdirHoldsEveryFileInstalled) {
    std::vector<std::string> paths;
    const std::string dest = dir_ + "/stage";
    Outcome r = install("DESTDIR='" + dest + "'", "--prefix /usr", &paths);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(paths.empty()) << r.out;
    // Every file named is beneath DESTDIR, and every file beneath DESTDIR was named.
    std::set<std::string> named;
    for (const std::string& p : paths) {
        EXPECT_EQ(p.rfind(dest + "/usr/", 0), 0u) << p << " is outside " << dest << "/usr";
        named.insert(p);
    }
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        if (!e.is_directory()) found.insert(e.path().string());
    }
    EXPECT_EQ(found, named);
    const std::string usr = dest + "/usr/";
    for (const char* f : {"bin/ostterm", "bin/ostconf", "bin/tarvsrv", "bin/linesim", "bin/modemsim",
                          "share/man/man1/ostterm.1", "share/man/man1/ostconf.1", "share/man/man1/tarvsrv.1",
                          "share/man/man1/linesim.1", "share/man/man1/modemsim.1",
                          "share/ostrale/ostrale.unq", "share/ostrale/keys.an1", "share/ostrale/keys.wy1",
                          "share/ostrale/ostterm.1"}) {
        EXPECT_TRUE(fs::is_regular_file(usr + f)) << f;
    }
    EXPECT_FALSE(fs::exists(dest + "/etc")) << "a configuration file was written unasked";
}

TEST_F(Install, InstalledOsttermReadsItsOwnSettingsFile) {
    std::vector<std::string> paths;
    const std::string prefix = dir_ + "/prefix";
    Outcome r = install("", "--prefix '" + prefix + "'", &paths);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& p : paths) EXPECT_EQ(p.rfind(prefix + "/", 0), 0u) << p;
    if (fs::exists("/etc/ostrale.conf")) GTEST_SKIP() << "/etc/ostrale.conf on this machine names a folder";

    Outcome o = ostterm(prefix + "/bin", "-n", "quit\\n");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out.find("Could not open"), std::string::npos) << o.out;
    // The key file of the data folder is found the same way.
    o = ostterm(prefix + "/bin", "-n", "emulate vt100\\nquit\\n");
    EXPECT_EQ(o.status, 0) << o.out;

    // It was the installed file: without it, the search ends in /ostrale, and the hint
    // names the folders looked in and the program that makes one.
    fs::remove(prefix + "/share/ostrale/ostrale.unq");
    o = ostterm(prefix + "/bin", "-n", "quit\\n");
    EXPECT_EQ(o.status, 1) << o.out;
    if (!fs::exists("/ostrale")) {
        EXPECT_NE(o.out.find("Could not open /ostrale/OSTRALE.unq"), std::string::npos) << o.out;
    }
    EXPECT_NE(o.out.find("No settings file OSTRALE.unq in " + dir_ + "/cwd, " + prefix + "/share/ostrale"),
              std::string::npos) << o.out;
    EXPECT_NE(o.out.find("ostconf creates one"), std::string::npos) << o.out;
}

TEST_F(Install, ConfigurationFileOnlyWhenAskedAndItIsRead) {
    std::vector<std::string> paths;
    const std::string prefix = dir_ + "/prefix";
    ASSERT_EQ(install("", "--prefix '" + prefix + "'", &paths).status, 0);
    ASSERT_FALSE(fs::exists(prefix + "/etc"));
    paths.clear();
    Outcome r = install("", "--prefix '" + prefix + "' --component config", &paths);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(paths, std::vector<std::string>{prefix + "/etc/ostrale.conf"}) << r.out;
    std::ifstream in(prefix + "/etc/ostrale.conf");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Unq=" + prefix + "/share/ostrale\n"), std::string::npos) << text.str();
    if (fs::exists("/etc/ostrale.conf")) GTEST_SKIP() << "/etc/ostrale.conf on this machine names a folder";

    // The installation's own file is read: its Library folder gives the start-up script.
    fs::create_directories(dir_ + "/site");
    std::ofstream(dir_ + "/site/ostrale.ini") << ":<site start-up script ran>\n";
    std::ofstream(prefix + "/etc/ostrale.conf", std::ios::app) << "Library=" << dir_ << "/site\n";
    Outcome o = ostterm(prefix + "/bin", "", "quit\\n");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("site start-up script ran"), std::string::npos) << o.out;
}

TEST_F(Install, DebianPackageListsProgramsPagesAndDataFolder) {
    const std::string config = build_dir() + "/CPackConfig.cmake";
    if (run("command -v dpkg-deb && command -v dpkg-shlibdeps").status != 0) GTEST_SKIP() << "no dpkg-dev";
    if (!fs::exists(config)) GTEST_SKIP() << "this tree is not packaged (sanitizer build)";
    Outcome r = run("cpack -G DEB --config '" + config + "' -B '" + dir_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string deb;
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().extension() == ".deb") deb = e.path().string();
    }
    ASSERT_FALSE(deb.empty()) << r.out;
    Outcome list = run("dpkg-deb -c '" + deb + "'");
    ASSERT_EQ(list.status, 0) << list.out;
    for (const char* f : {"./usr/bin/ostterm", "./usr/bin/ostconf", "./usr/bin/tarvsrv", "./usr/bin/linesim",
                          "./usr/bin/modemsim", "./usr/share/man/man1/ostterm.1.gz",
                          "./usr/share/man/man1/ostconf.1.gz", "./usr/share/man/man1/tarvsrv.1.gz",
                          "./usr/share/man/man1/linesim.1.gz", "./usr/share/man/man1/modemsim.1.gz",
                          "./usr/share/ostrale/ostrale.unq", "./usr/share/ostrale/keys.an1",
                          "./usr/share/ostrale/ostterm.1", "./usr/share/doc/ostrale/copyright",
                          "./usr/share/doc/ostrale/changelog.gz"}) {
        EXPECT_NE(list.out.find(std::string(f) + "\n"), std::string::npos) << f << "\n" << list.out;
    }
    EXPECT_EQ(list.out.find(" ./etc/"), std::string::npos) << list.out;
    EXPECT_EQ(run("dpkg-deb -f '" + deb + "' Recommends").out, "lrzsz, ckermit\n");
    EXPECT_NE(run("dpkg-deb -f '" + deb + "' Depends").out.find("libc6"), std::string::npos);
}

// Without a settings file ostterm says what to do, and a key ends its wait at once.
TEST(FirstContactTmux, MissingSettingsFileHintAndAKeyEndsTheWait) {
    if (!ost_test::tmux_available()) GTEST_SKIP() << "tmux not installed";
    char tmpl[] = "/tmp/ost-hint-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    fs::create_directories(dir + "/lib");
    ost_test::TmuxServer tmux;
    tmux.start("ost-hint");
    // The full 30-second wait of a real start.
    std::ofstream(dir + "/run.sh") << "cd '" << dir << "' && OSTRALE='" << dir << "/lib' '" << OST_BIN_DIR
                                   << "/ostterm' -n; echo \"status $?\" > '" << dir << "/status'; sleep 60\n";
    tmux("-f /dev/null new-session -d -x 200 -y 25 -s t 'sh " + dir + "/run.sh'");
    const std::string hint = "No settings file OSTRALE.unq in " + dir + ", " + dir + "/lib";
    EXPECT_TRUE(tmux.wait_for("t", "Could not open " + dir + "/lib/OSTRALE.unq", 10)) << tmux.screen("t");
    EXPECT_TRUE(tmux.wait_for("t", "ostconf creates one (man ostconf). Press a key.", 10)) << tmux.screen("t");
    EXPECT_NE(tmux.screen("t").find(hint), std::string::npos) << tmux.screen("t");
    const auto t0 = std::chrono::steady_clock::now();
    tmux("send-keys -t t x");
    std::string status;
    ost_test::poll_until([&] {
        std::ifstream in(dir + "/status");
        std::getline(in, status);
        return !status.empty();
    }, 10);
    EXPECT_EQ(status, "status 1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    tmux.stop();
    fs::remove_all(dir);
}

}  // namespace
