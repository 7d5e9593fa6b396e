// Starts tools/modemsim for a test and stops it again (header-only).
//
//   ModemSim modem("5551234 connect 14400 /ARQ 100\n555 busy - - 100\n");
//   ASSERT_TRUE(modem.ok());
//   open modem.path() as the port; modem.log() holds the command lines it got.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef OST_BIN_DIR
#error "OST_BIN_DIR must name the folder holding modemsim"
#endif

namespace ost::testing {

// Runs the modem simulator as a child process in a temporary folder that holds its port, control
// channel, log and phone book. The constructor forks and executes it, then polls for the ready
// file, so a test must check ok() before it opens path(). Commands go in through the control file
// and received lines come back through the log file. stop(), which the destructor also calls, ends
// the child and deletes the folder, so the log has to be read before that. Copying is barred
// because one object owns the process and folder.
class ModemSim {
public:
    // book: the phone-book text; args: more options (e.g. {"--reply", "mute"}).
    explicit ModemSim(const std::string& book = "", std::vector<std::string> args = {}) {
        char tmpl[] = "/tmp/modemsim.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::vector<std::string> argv = {std::string(OST_BIN_DIR) + "/modemsim", "--dir", dir_,
                                          "--control", dir_ + "/ctl", "--log", dir_ + "/log",
                                          "--quiet"};
        if (!book.empty()) {
            // The temporary stream is closed at the end of this statement, so the whole book is on
            // disk before the child starts.
            std::ofstream(dir_ + "/book") << book;
            argv.push_back("--book");
            argv.push_back(dir_ + "/book");
        }
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) { dup2(null, 1); dup2(null, 2); }
            std::vector<char*> cargv;
            for (auto& s : argv) cargv.push_back(s.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            // _exit skips the parent's exit handlers and buffered output. The polling loop below
            // sees the dead child and gives up early.
            _exit(127);
        }
        if (pid_ < 0) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st{};
        while (std::chrono::steady_clock::now() < until) {
            if (stat((dir_ + "/ready").c_str(), &st) == 0) { ready_ = true; break; }
            // waitpid has reaped the child here, so pid_ is reset to keep stop() from signalling a
            // number the system may reuse.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) { pid_ = -1; break; }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ModemSim() { stop(); }
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    bool ok() const { return ready_; }
    std::string path() const { return dir_ + "/modem"; }
    const std::string& dir() const { return dir_; }

    // The command lines received so far (control characters as ^X).
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // "ring", "dtr", "hangup" or "quit".
    void control(const std::string& line) {
        // On a FIFO without a reader, O_NONBLOCK makes open fail at once instead of hanging the
        // test; the command is then dropped.
        int fd = open((dir_ + "/ctl").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::string l = line + "\n";
        ssize_t w = write(fd, l.data(), l.size());
        (void)w;
        close(fd);
    }

    // Gives the child 500 polls of 10 ms, about 5 s, before SIGKILL. Returns -1 if it died by a
    // signal or was no longer held.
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
            // rmdir needs an empty folder, so the files go first; unlinking one that was not made,
            // such as the book, just fails.
            for (const char* f : {"/modem", "/ready", "/ctl", "/log", "/book"}) unlink((dir_ + f).c_str());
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
