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
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "../common/linesim.h"
#include "../common/modemsim.h"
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
        return start_in(root(), path(log), args);
    }

public:
    static pid_t start_in(const std::string& where, const std::string& out, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(OST_BIN_DIR) + "/tarvsrv"};
        argv.insert(argv.end(), args.begin(), args.end());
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

protected:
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

namespace {

struct Line {
    const char* name;
    std::vector<std::string> cable;
    const char* setting;  // ostterm's quoting for the line
};

const std::vector<std::pair<std::string, std::size_t>> kSizes = {
    {"s0", 0}, {"s1", 1}, {"s243", 243}, {"s4083", 4083}, {"big", 60000}};

struct RowResult {
    std::string out, log;
    int server = -2;
};

// One line of the table in a folder of its own (the rows run side by side):
// ostterm's folder holds the settings, the files to send and those received;
// root is the server's.
RowResult run_row(const Line& l, const std::string& dir, const std::string& settings) {
    RowResult res;
    fs::create_directories(dir + "/root");
    fs::copy_file(settings, dir + "/ostrale.unq");
    auto put = [](const std::string& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; };
    crypt_data data{};
    put(dir + "/pw", std::string(crypt_r("right", "$6$tarvotest$", &data)) + "\n");
    fs::permissions(dir + "/pw", fs::perms::owner_read | fs::perms::owner_write);
    std::string names;
    for (const auto& [name, n] : kSizes) {
        put(dir + "/" + name, random_text(n, static_cast<unsigned>(n) + 1));
        put(dir + "/root/r" + name, random_text(n, static_cast<unsigned>(n) + 2));
        names += " " + name;
    }
    put(dir + "/again.bin", std::string(5000, '{'));
    LineSim line(l.cable);
    if (!line.ok()) return res;
    const pid_t server = Tarvsrv::start_in(dir + "/root", dir + "/server.log",
                                           {"-p", line.b(), "-u", dir + "/root", "-w", dir + "/pw"});
    put(dir + "/t.ogo", std::string(l.setting) +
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
                            ":<-i->\nshow err0\n:<-j->\n"
                            "transmit again.bin\n"  // the start text again
                            ":<-g->\nshow err0\n:<-h->\n"
                            "release\n"
                            "say \"kiltrv^M\"\n"  // the server is back at its prompt
                            "sleep 1\n"
                            "quit\n");
    // Standard input stays open (a sleeper) until ostterm ends; then the sleeper goes too.
    put(dir + "/run.sh", "cd '" + dir + "'\nexec 3< <(exec sleep 55 2>/dev/null)\nsleeper=$!\n"
                         "env OSTRALE='" + dir + "' SKWCTL_TTY=1 OSTRALE_SETTINGS_WAIT=0 timeout 60 '" OST_BIN_DIR
                         "/ostterm' -t t <&3 > out.txt 2>&1\nkill $sleeper 2>/dev/null\n");
    const std::string sh = "bash '" + dir + "/run.sh'";
    std::system(sh.c_str());
    res.out = ost::testing::pipe_text(slurp(dir + "/out.txt"));
    res.server = Tarvsrv::wait_exit(server, 15);
    res.log = slurp(dir + "/server.log");
    return res;
}

}  // namespace

TEST_F(Tarvsrv, OsttermTransfersBothWaysWithAPasswordLogin) {
    const Line lines[] = {
        {"clean", {"--rate", "921600"}, ""},
        {"50 ms latency", {"--rate", "921600", "--latency", "50"}, ""},
        {"ber 1e-5", {"--rate", "921600", "--ber", "1e-5", "--seed", "7"}, ""},
        {"drops 1e-5", {"--rate", "921600", "--drop", "1e-5", "--seed", "8"}, ""},
        {"seven bits", {"--rate", "921600", "--strip"}, "strip on\n"},
        {"eats XON, XOFF, NUL", {"--rate", "921600", "--eat"}, "xnet on\n"},
    };
    std::vector<std::future<RowResult>> rows;
    for (std::size_t i = 0; i < std::size(lines); ++i)
        rows.push_back(std::async(std::launch::async, run_row, std::cref(lines[i]),
                                  dir_ + "/row" + std::to_string(i), dir_ + "/ostrale.unq"));
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(lines[i].name);
        const RowResult r = rows[i].get();
        const std::string d = dir_ + "/row" + std::to_string(i);
        EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
        EXPECT_TRUE(has(r.out, "-c-\n0-d-")) << r.out;
        EXPECT_TRUE(has(r.out, "-e-\n0-f-")) << r.out;
        EXPECT_TRUE(has(r.out, "-i-\n0-j-")) << r.out;
        EXPECT_TRUE(has(r.out, "-g-\n0-h-")) << r.out;
        EXPECT_FALSE(has(r.out, "Sanitizer")) << r.out;
        EXPECT_EQ(r.server, 0) << r.log;
        for (const auto& [name, n] : kSizes) {
            EXPECT_TRUE(slurp(d + "/root/" + name) == slurp(d + "/" + name)) << name;
            EXPECT_TRUE(slurp(d + "/r" + name) == slurp(d + "/root/r" + name)) << name;
            EXPECT_EQ(slurp(d + "/r" + name).size(), n) << name;
        }
        EXPECT_TRUE(slurp(d + "/root/again.bin") == std::string(5000, '{'));
        for (const auto& e : fs::directory_iterator(d + "/root")) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        EXPECT_TRUE(has(r.log, "Last remote command: tarvo /")) << r.log;
        EXPECT_TRUE(has(r.log, "Files received: 6, files transmitted: 5")) << r.log;
        EXPECT_FALSE(has(r.log, "right")) << r.log;  // the password never reaches the console
        EXPECT_FALSE(has(r.log, "Sanitizer")) << r.log;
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

// On the modem simulator: the set-up lines reach the modem, a ring is answered
// (S0=1), the caller's commands are served, and KILTRV hangs up and resets it.
TEST_F(Tarvsrv, AnswersACallOnTheModem) {
    std::ofstream(root() + "/hello.txt") << "hello from the server\n";
    write("caller.sh",
          "stty raw -echo\n"
          "(sleep 0.5; printf 'l\\r'; sleep 0.5; printf 'type hello.txt\\r'; sleep 1; printf 'kiltrv\\r') &\n"
          "timeout --foreground 3 cat > '" + path("caller.got") + "'\n");
    ost::testing::ModemSim modem("", {"--answer", "sh " + path("caller.sh"), "--ring-ms", "300"});
    ASSERT_TRUE(modem.ok());
    server_ = start({"-p", modem.path()});
    const auto set_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (modem.log().size() < 3 && std::chrono::steady_clock::now() < set_up)  // CR, ATS0..., ATS0...
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));  // the set-up ends with a purge
    modem.control("ring");
    EXPECT_EQ(wait_exit(server_, 15), 0);
    server_ = -1;
    const std::vector<std::string> log = modem.log();
    ASSERT_GE(log.size(), 3u) << slurp(path("server.log")) << "\n-- " << slurp(path("caller.got"));
    std::vector<std::string> commands;
    for (const auto& l : log)
        if (!l.empty()) commands.push_back(l);
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "ATS0=1E0Q1");
    EXPECT_EQ(commands[1], "ATS0=1E0Q1");
    // A pty has no DTR for the simulator to see, so the prompt sent before the call may
    // still wait in its command buffer.
    EXPECT_TRUE(log.back().ends_with("ATZ")) << log.back();
    const std::string got = slurp(path("caller.got"));
    EXPECT_TRUE(has(got, "User logged in to /\r\n")) << got;
    EXPECT_TRUE(has(got, "hello from the server\r\n")) << got;
    EXPECT_TRUE(has(slurp(path("server.log")), "Last remote command: kiltrv")) << slurp(path("server.log"));
}

// The caller's line goes away in the middle of a file: the old copy stays, no
// temporary file is left, and the server (its pty opened afresh, a new call)
// serves the next TRANSMIT.
TEST_F(Tarvsrv, HangUpMidFileThenTheNextCallIsServed) {
    write("big.bin", random_text(400000, 11));
    write("small.bin", random_text(3000, 12));
    std::ofstream(root() + "/big.bin") << "old";
    LineSim line({"--rate", "115200"});
    ASSERT_TRUE(line.ok());
    server_ = start({"-p", line.b()});
    write("t.ogo",
          "carrier on\n"  // the hang-up ends the command at once
          "link " + line.a() + "\n"
          "until \".\" 15\n"
          "transmit big.bin\n"
          ":<-a->\nshow err0\n:<-b->\n"
          // The cable's end gets a fresh pty a moment after the hang-up (on a busy machine
          // later than ostterm sees the carrier go).
          "sleep 1\n"
          "link " + line.a() + "\n"  // a new call: the start text again
          "transmit small.bin\n"
          ":<-c->\nshow err0\n:<-d->\n"
          "release\n"
          "say \"kiltrv^M\"\n"
          "sleep 1\n"
          "quit\n");
    std::thread cut([&] {
        // The set-up takes 3.5 s, the start text a few more; then the file is on its way.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!has(slurp(path("server.log")), "Last remote command: tarvo") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        line.hangup('b');  // the call ends at both ends
        line.hangup('a');
    });
    Result r = run("-t t");
    cut.join();
    const std::string out = ost::testing::pipe_text(r.out);
    EXPECT_FALSE(has(out, "-a-\n0-b-")) << out;  // the first failed
    EXPECT_TRUE(has(out, "-c-\n0-d-")) << out;
    EXPECT_EQ(wait_exit(server_, 15), 0);
    server_ = -1;
    EXPECT_EQ(slurp(root() + "/big.bin"), "old");
    EXPECT_TRUE(slurp(root() + "/small.bin") == slurp(path("small.bin")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "small.bin"}));
    EXPECT_TRUE(has(slurp(path("server.log")), "carrier lost")) << slurp(path("server.log"));
}
