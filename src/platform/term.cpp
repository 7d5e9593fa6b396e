/*
 * Puts terminal modes, descriptor I/O and signal delivery behind small functions that report
 * failure as errno, or as -errno where the result is also a count or state. One copy of the modes
 * serves the whole process: term_save takes it, and term_set_mode and term_restore work from it,
 * so without a save a restore does nothing. Signals go from a handler through a pipe to a watcher
 * thread, which runs the callback outside signal context. A second pipe lets wake() end a
 * wait_readable() that was given wake_fd(), and it stays readable until unwake() drains it.
 */
#include "platform/term.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <clocale>
#include <ctime>
#include <string>
#include <thread>

namespace ost::platform {

bool is_tty(int fd) { return ::isatty(fd) == 1; }

bool window_size(int fd, int* rows, int* cols) {
    winsize ws{};
    // The ioctl can succeed with zeros when nobody has told the terminal its size, so a zero
    // counts as no size.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
    *rows = ws.ws_row;
    *cols = ws.ws_col;
    return true;
}

bool locale_utf8() {
    // Ask the user's locale without leaving it installed for the rest of the program.
    const char* cur = ::setlocale(LC_CTYPE, nullptr);
    // Copied because the next setlocale call may overwrite the string that cur points to.
    std::string saved = cur ? cur : "C";
    ::setlocale(LC_CTYPE, "");
    const char* cs = ::nl_langinfo(CODESET);
    bool utf8 = cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
    ::setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

namespace {
termios g_found{};
bool g_have_found = false;
}  // namespace

int term_save(int fd) {
    // Keeping the first copy matters: a save after term_set_mode would record the changed modes as
    // the ones to restore.
    if (g_have_found) return 0;
    if (::tcgetattr(fd, &g_found) != 0) return errno;
    g_have_found = true;
    return 0;
}

bool term_saved() { return g_have_found; }

int term_set_mode(int fd, int mode) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return errno;
    if (g_have_found) {
        // Start from the modes as found so switching back and forth never drifts.
        t = g_found;
    }
    if (mode == TERM_LINE) {
        t.c_lflag |= ICANON | ISIG;
        if (g_have_found) t.c_lflag = (t.c_lflag & ~ECHO) | (g_found.c_lflag & ECHO);
    } else {
        t.c_lflag &= ~(ICANON | ECHO | IEXTEN);
        // Enter is 13 as on any terminal keyboard; no CR/NL translation on input.
        t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (mode == TERM_RAW) {
            t.c_lflag &= ~ISIG;
            t.c_iflag &= ~(IXON | IXOFF);  // Ctrl-S and Ctrl-Q reach the program
        } else {
            t.c_lflag |= ISIG;
            t.c_cc[VSUSP] = _POSIX_VDISABLE;  // Ctrl-Z is a key, not a job stop
        }
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
    return 0;
}

int term_restore(int fd) {
    if (!g_have_found) return 0;
    if (::tcsetattr(fd, TCSANOW, &g_found) != 0) return errno;
    return 0;
}

int write_all(int fd, const void* data, std::size_t len) {
    auto p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A full non-blocking descriptor is waited on for up to 100 ms, then written again
                // whatever poll said, so there is no overall time limit.
                pollfd pf{fd, POLLOUT, 0};
                ::poll(&pf, 1, 100);
                continue;
            }
            return errno;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int wait_readable(int fd, int wfd, int timeout_ms) {
    pollfd pf[2] = {{fd, POLLIN, 0}, {wfd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(pf, wfd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        // The wake pipe wins when both are ready; the input stays unread for the next call.
        if (wfd >= 0 && (pf[1].revents & POLLIN)) return 2;
        return 1;
    }
}

int bytes_ready(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return -errno;
    return n;
}

bool may_wait(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    return S_ISCHR(st.st_mode) && ::isatty(fd);
}

long read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return -errno;
    }
}

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_us(long us) {
    if (us <= 0) return;
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    // nanosleep stores the time left in ts, so an interrupted sleep continues with the remainder
    // instead of starting over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {
int g_sigpipe[2] = {-1, -1};
int g_wake[2] = {-1, -1};
std::atomic<unsigned> g_winch{0};
std::atomic<bool> g_running{false};
SignalFn g_on_signal = nullptr;
std::thread g_thread;
struct sigaction g_old[4];
const int kSignals[4] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Runs in signal context, so it only calls write, which is async-signal-safe, and keeps errno as
// the interrupted code had it. The pipe is non-blocking: when full, the byte is dropped rather
// than hanging the program.
void record(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(g_sigpipe[1], &b, 1);
    errno = saved;
}

void on_winch(int) { g_winch.fetch_add(1, std::memory_order_relaxed); }

void make_pipe(int p[2]) {
    if (p[0] >= 0) return;
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) p[0] = p[1] = -1;
}

void watcher() {
    for (;;) {
        pollfd pf{g_sigpipe[0], POLLIN, 0};
        if (::poll(&pf, 1, -1) < 0 && errno != EINTR) return;
        unsigned char b;
        ssize_t n = ::read(g_sigpipe[0], &b, 1);
        if (n == 1) {
            // No signal has number 0, which leaves that byte free as the stop mark.
            if (b == 0) return;  // stop request
            if (g_on_signal) g_on_signal(b);
        }
    }
}
}  // namespace

int signals_start(SignalFn fn) {
    if (g_running) return 0;
    make_pipe(g_sigpipe);
    make_pipe(g_wake);
    if (g_sigpipe[0] < 0) return EMFILE;
    // The pipe and callback must be in place before the handlers, since a signal can arrive as
    // soon as one is installed. Bytes written before the thread starts wait in the pipe.
    g_on_signal = fn;
    struct sigaction sa{};
    sa.sa_handler = record;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &g_old[i]);
    struct sigaction sw{};
    sw.sa_handler = on_winch;
    sigemptyset(&sw.sa_mask);
    sw.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sw, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    g_running = true;
    g_thread = std::thread(watcher);
    return 0;
}

void signals_stop() {
    if (!g_running) return;
    // The old handlers return first, then the stop byte is queued behind signals already recorded,
    // so those are still delivered.
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_old[i], nullptr);
    unsigned char z = 0;
    (void)!::write(g_sigpipe[1], &z, 1);
    if (g_thread.joinable()) {
        // The callback may itself call signals_stop on the watcher thread, which cannot join
        // itself; detached, it ends on reading the stop byte.
        if (g_thread.get_id() == std::this_thread::get_id())
            g_thread.detach();
        else
            g_thread.join();
    }
    g_running = false;
}

bool signals_running() { return g_running; }
unsigned winch_count() { return g_winch.load(std::memory_order_relaxed); }

int wake_fd() {
    make_pipe(g_wake);
    return g_wake[0];
}

void wake() {
    make_pipe(g_wake);
    unsigned char b = 1;
    (void)!::write(g_wake[1], &b, 1);
}

void unwake() {
    if (g_wake[0] < 0) return;
    unsigned char buf[64];
    // Several wake() calls collapse into one here; the loop ends because an empty non-blocking
    // pipe makes read fail.
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace ost::platform
