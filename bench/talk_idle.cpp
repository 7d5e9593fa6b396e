// CPU time of an idle talk session: ostterm on a pseudo-terminal, linked to a quiet
// linesim line, in talk mode with nothing typed and nothing received, for 30 seconds
// (OST_BENCH_SECONDS changes it). Prints the CPU seconds ostterm used in that time.
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    // A process that no longer exists leaves s empty, and the result is then -1.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last ')'.
    std::size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " leaves the state, field 3, as the first word; that is why the loop counts from
    // 3.
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Clock ticks become seconds: 250 ticks at 100 a second are 2.5.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Reads what the program shows for up to ms milliseconds; true once `want` was seen.
bool drain(int fd, std::string* seen, const char* want, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until) {
        // select changes both the set and, on Linux, the time-out, so both are set up again on
        // each pass.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // The deadline is tested only between waits of up to 100 ms, so a call can overrun ms by
        // about that much.
        timeval tv{0, 100000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            // A pseudo-terminal master reports an error once the other side has closed, so this
            // also ends the wait when the program exits, even with no text wanted.
            if (n <= 0) return false;
            seen->append(buf, static_cast<std::size_t>(n));
            // Keeps memory bounded over long runs. The tail that stays lets a marker split between
            // two reads still be found.
            if (seen->size() > 65536) seen->erase(0, seen->size() - 4096);
        }
        if (want && seen->find(want) != std::string::npos) return true;
    }
    return want == nullptr;
}

}  // namespace

int main(int, char** argv) {
    const std::string bin = std::filesystem::absolute(argv[0]).parent_path().string();
    const char* env = std::getenv("OST_BENCH_SECONDS");
    // atoi gives 0 for text that is not a number, which becomes 1 second.
    const int seconds = env ? std::max(1, std::atoi(env)) : 30;

    char tmpl[] = "/tmp/ost-talkidle-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    ost::settings_record rec;
    ost::settings_new(rec);
    if (ost::settings_write(rec, (dir + "/ostrale.unq").c_str()) != 0) return 1;

    pid_t sim = fork();
    if (sim == 0) {
        if (FILE* null = std::freopen("/dev/null", "w", stdout); null == nullptr) _exit(127);
        execl((bin + "/linesim").c_str(), "linesim", "--dir", dir.c_str(), "--quiet", "--rate",
              "115200", static_cast<char*>(nullptr));
        // _exit leaves the stdio buffers copied from the parent unflushed and skips its exit
        // handlers.
        _exit(127);
    }
    struct stat st{};
    // Waits at most about 2 s (200 times 10 ms) for the file, then goes on regardless.
    for (int i = 0; i < 200 && stat((dir + "/ready").c_str(), &st) != 0; ++i) usleep(10000);
    std::ofstream(dir + "/t.ogo") << "link " << dir << "/a\r\ntalk\r\n";

    winsize ws{25, 80, 0, 0};
    int master = -1;
    pid_t term = forkpty(&master, nullptr, nullptr, &ws);
    if (term == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("OSTRALE", dir.c_str(), 1);
        setenv("TERM", "xterm", 1);
        execl((bin + "/ostterm").c_str(), "ostterm", "-n", "t", static_cast<char*>(nullptr));
        _exit(127);
    }
    int rc = 0;
    std::string seen;
    if (term < 0 || !drain(master, &seen, "talk mode, press", 15000)) {
        std::fprintf(stderr, "talk_idle: ostterm did not reach talk mode\n");
        rc = 1;
    } else {
        drain(master, &seen, nullptr, 500);  // let start-up settle
        const double before = cpu_seconds(term);
        // Serves as the timer, but keeps reading: a full terminal buffer would block ostterm's
        // writes and falsify the CPU figure.
        drain(master, &seen, nullptr, seconds * 1000);
        const double used = cpu_seconds(term) - before;
        std::printf("idle talk session: %.3f CPU seconds over %d s (%.2f%% of one core)\n", used,
                    seconds, 100.0 * used / seconds);
    }
    if (term > 0) {
        kill(term, SIGTERM);
        // waitpid returns 0 while the process still runs. Reading meanwhile keeps it from hanging
        // on a write during its shutdown.
        for (int i = 0; i < 300 && waitpid(term, nullptr, WNOHANG) == 0; ++i) {
            std::string dummy;
            drain(master, &dummy, nullptr, 10);
        }
        kill(term, SIGKILL);
        waitpid(term, nullptr, 0);
    }
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    if (master >= 0) close(master);
    std::filesystem::remove_all(dir);
    return rc;
}
