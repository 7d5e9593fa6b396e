// The real programs: tarvsrv on end B of linesim (headless, as under a service
// manager) and ostterm running a go file on end A. LOGIN with a password, files
// both ways on clean, slow, noisy, lossy, seven-bit and XON/XOFF/NUL-eating
// lines, a second TRANSMIT without the start text, RELEASE and a new start,
// KILTRV; the modem set-up and reset on SIGTERM; the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <crypt.h>
#include <filesystem>
#include <random>
#include <thread>

#include "../common/linesim.h"
#include "../common/ostterm_run.h"

namespace fs = std::filesystem;
using ost::testing::has;
using ost::testing::LineSim;
using ost::testing::slurp;

namespace {

std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

class Tarvsrv : public ost::testing::OsttermRun {
protected:
    void SetUp() override {
        OsttermRun::SetUp();
        fs::create_directories(root());
        crypt_data data{};
        write("pw", std::string(crypt_r("right", "$6$tarvotest$", &data)) + "\n");
        fs::permissions(path("pw"), fs::perms::owner_read | fs::perms::owner_write);
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        OsttermRun::TearDown();
    }
    std::string root() const { return dir_ + "/root"; }

    // tarvsrv in the root folder, standard input not a terminal, output to log.
    pid_t start(const std::vector<std::string>& args, const std::string& log = "server.log") {
        std::vector<std::string> argv = {std::string(OST_BIN_DIR) + "/tarvsrv"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = path(log), where = root();
        const pid_t pid = fork();
        if (pid == 0) {
            if (::chdir(where.c_str()) != 0) _exit(126);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(o, 1);
            dup2(o, 2);
            std::vector<char*> cargv;
            for (auto& s : argv) cargv.push_back(s.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        return pid;
    }
    // The exit status within seconds, or -1 (the process is then killed).
    static int wait_exit(pid_t pid, int seconds) {
        for (int i = 0; i < seconds * 50; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    pid_t server_ = -1;
};

// Reads end A of a cable for a while.
std::string read_for(int fd, int ms, const std::string& until = "") {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!until.empty() && has(got, until)) break;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 20) == 1) {
            char buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    return got;
}

}  // namespace

TEST_F(Tarvsrv, OsttermTransfersBothWaysWithAPasswordLogin) {
    struct Line {
        const char* name;
        std::vector<std::string> cable;
        const char* setting;  // ostterm's quoting for the line
    };
    const Line lines[] = {
        {"clean", {"--rate", "921600"}, ""},
        {"50 ms latency", {"--rate", "921600", "--latency", "50"}, ""},
        {"ber 1e-5", {"--rate", "921600", "--ber", "1e-5", "--seed", "7"}, ""},
        {"drops 1e-5", {"--rate", "921600", "--drop", "1e-5", "--seed", "8"}, ""},
        {"seven bits", {"--rate", "921600", "--strip"}, "strip on\n"},
        {"eats XON, XOFF, NUL", {"--rate", "921600", "--eat"}, "xnet on\n"},
    };
    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"s0", 0}, {"s1", 1}, {"s243", 243}, {"s4083", 4083}, {"big", 60000}};
    for (const Line& l : lines) {
        SCOPED_TRACE(l.name);
        for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
        std::string names;
        for (const auto& [name, n] : sizes) {
            write(name, random_text(n, static_cast<unsigned>(n) + 1));
            std::ofstream(root() + "/r" + name, std::ios::binary) << random_text(n, static_cast<unsigned>(n) + 2);
            fs::remove(path("r" + name));
            names += " " + name;
        }
        write("again.bin", std::string(5000, '{'));
        LineSim line(l.cable);
        ASSERT_TRUE(line.ok());
        server_ = start({"-p", line.b(), "-u", root(), "-w", path("pw")});
        write("t.ogo", std::string(l.setting) +
                           "link " + line.a() + "\n"
                           "until \".\" 15\n"
                           "say \"l^M\"\n"
                           "until \"Password: \" 5\n"
                           "say \"right^M\"\n"
                           "until \"logged in\" 5\n"
                           ":<-a->\nshow err0\n:<-b->\n"
                           "transmit" + names + "\n"
                           ":<-c->\nshow err0\n:<-d->\n"
                           "receive r*\n"
                           ":<-e->\nshow err0\n:<-f->\n"
                           "release\n"
                           "until \".\" 5\n"
                           "transmit again.bin\n"  // the start text again
                           ":<-g->\nshow err0\n:<-h->\n"
                           "release\n"
                           "until \".\" 5\n"
                           "say \"kiltrv^M\"\n"
                           "sleep 1\n"
                           "quit\n");
        Result r = run("-t t");
        const std::string out = ost::testing::pipe_text(r.out);
        EXPECT_TRUE(has(out, "-a-\n0-b-")) << out;
        EXPECT_TRUE(has(out, "-c-\n0-d-")) << out;
        EXPECT_TRUE(has(out, "-e-\n0-f-")) << out;
        EXPECT_TRUE(has(out, "-g-\n0-h-")) << out;
        EXPECT_EQ(wait_exit(server_, 15), 0);
        server_ = -1;
        for (const auto& [name, n] : sizes) {
            EXPECT_TRUE(slurp(root() + "/" + name) == slurp(path(name))) << name;
            EXPECT_TRUE(slurp(path("r" + name)) == slurp(root() + "/r" + name)) << name;
            EXPECT_EQ(slurp(path("r" + name)).size(), n) << name;
        }
        EXPECT_TRUE(slurp(root() + "/again.bin") == std::string(5000, '{'));
        for (const auto& e : fs::directory_iterator(root())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        const std::string log = slurp(path("server.log"));
        EXPECT_TRUE(has(log, "Last remote command: tarvo /")) << log;
        EXPECT_TRUE(has(log, "Files received: 6, files transmitted: 5")) << log;
        EXPECT_FALSE(has(log, "right")) << log;  // the password never reaches the console
    }
}

TEST_F(Tarvsrv, HeadlessSetsTheModemUpAndResetsItOnSigterm) {
    LineSim line;
    ASSERT_TRUE(line.ok());
    const int a = ::open(line.a().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(a, 0);
    termios t;
    tcgetattr(a, &t);
    cfmakeraw(&t);
    tcsetattr(a, TCSANOW, &t);
    server_ = start({"/P", line.b(), "/b", "2400"});
    const std::string setup = read_for(a, 6000, "\r\n.");
    EXPECT_EQ(setup.find("\rATS0=1E0Q1\rATS0=1E0Q1\r"), 0u) << setup;
    EXPECT_TRUE(has(setup, ".")) << setup;
    ASSERT_EQ(::write(a, "l\r", 2), 2);
    EXPECT_TRUE(has(read_for(a, 2000, "\r\n."), "User logged in to /\r\n")) << "as designed, LOGIN without -u needs no password";
    kill(server_, SIGTERM);
    const std::string end = read_for(a, 4000, "ATZ\r");
    EXPECT_EQ(wait_exit(server_, 5), 0);
    server_ = -1;
    EXPECT_EQ(end, "\rATZ\r");
    const std::string log = slurp(path("server.log"));
    EXPECT_TRUE(has(log, "Modem port: " + line.b() + "\nBaud rate: 2400\n")) << log;
    ::close(a);
}

TEST_F(Tarvsrv, ExitStatuses) {
    write("pw-open", slurp(path("pw")));
    fs::permissions(path("pw-open"), fs::perms::others_write, fs::perm_options::add);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"no port and nobody to ask", {}, 4, "no port given"},
        {"login folder without password", {"-p", "/dev/null", "-u", "/tmp"}, 4, "-u needs a password file"},
        {"password file others may change", {"-p", "/dev/null", "-u", "/tmp", "-w", path("pw-open")}, 4, "chmod"},
        {"speed 0", {"-b0", "-p", "/dev/null"}, 4, "bad speed"},
        {"speed not a number", {"-b", "abc", "-p", "/dev/null"}, 4, "bad speed"},
        {"missing port", {"-p", "/nonexistent/ttyX"}, 2, "Could not open serial port!"},
        {"not a serial line", {"-p", "/dev/null"}, 2, "Could not open serial port!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wait_exit(start(c.args, "exit.log"), 10), c.status);
        EXPECT_TRUE(has(slurp(path("exit.log")), c.says)) << slurp(path("exit.log"));
    }
}
