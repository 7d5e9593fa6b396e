// Starts tools/linesim for a test and stops it again (header-only).
//
//   LineSim line({"--rate", "38400", "--latency", "1"});
//   ASSERT_TRUE(line.ok());
//   open line.a() here, let the peer use line.b() (or pass {"--exec", "sz -q f"}).
//   line.hangup('a');   // end A's user sees the carrier drop
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef OST_BIN_DIR
#error "OST_BIN_DIR must name the folder holding linesim"
#endif

namespace ost::testing {

class LineSim {
public:
    explicit LineSim(std::vector<std::string> args = {}) {
        char tmpl[] = "/tmp/linesim.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::vector<std::string> argv = {std::string(OST_BIN_DIR) + "/linesim", "--dir", dir_,
                                          "--control", dir_ + "/ctl", "--quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            std::vector<char*> cargv;
            for (auto& s : argv) cargv.push_back(s.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        if (pid_ < 0) return;
        // Ready once the ready file exists (written after both symlinks).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st{};
        while (std::chrono::steady_clock::now() < until) {
            if (stat((dir_ + "/ready").c_str(), &st) == 0) { ready_ = true; break; }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) { pid_ = -1; break; }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LineSim() { stop(); }
    LineSim(const LineSim&) = delete;
    LineSim& operator=(const LineSim&) = delete;

    bool ok() const { return ready_; }
    std::string a() const { return dir_ + "/a"; }
    std::string b() const { return dir_ + "/b"; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // Closes one end ('a' or 'b'); a fresh pty then takes that end's symlink.
    void hangup(char end) { control(std::string("hangup ") + end); }

    void control(const std::string& line) {
        int fd = open((dir_ + "/ctl").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::string l = line + "\n";
        ssize_t w = write(fd, l.data(), l.size());
        (void)w;
        close(fd);
    }

    // Stops linesim (SIGTERM, then SIGKILL after 5 s); returns its exit status or -1.
    int stop() {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            bool done = false;
            for (int i = 0; i < 500 && !done; ++i) {
                if (waitpid(pid_, &st, WNOHANG) == pid_) done = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!done) { kill(pid_, SIGKILL); waitpid(pid_, &st, 0); }
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
        }
        if (!dir_.empty()) {
            for (const char* f : {"/a", "/b", "/ready", "/ctl"}) unlink((dir_ + f).c_str());
            rmdir(dir_.c_str());
        }
        ready_ = false;
        return status;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace ost::testing
