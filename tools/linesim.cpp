// linesim: a virtual null-modem cable between two pseudo-terminals.
//
// Each end is a pty whose slave side is reached through a stable symlink. Bytes
// written at one end arrive at the other after the line's serialisation time (8N1:
// ten bit times per byte), an optional one-way latency, optional bit errors and
// optional byte drops. One end can run a program (--exec) with the pty as its
// controlling terminal. See docs/linesim.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "runtime/cli.h"

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

const char kUsage[] =
    "usage: linesim [options]\n"
    "A virtual null-modem cable between two pseudo-terminals.\n"
    "\n"
    "  -a, --end-a PATH      symlink to create for end A (default DIR/a)\n"
    "  -b, --end-b PATH      symlink to create for end B (default DIR/b)\n"
    "  -d, --dir DIR         folder for the default symlinks and the ready file\n"
    "  -r, --rate BPS        line rate in bits/s, 8N1 timing (10 bits a byte); 0 = no limit\n"
    "  -l, --latency MS      one-way latency in milliseconds (fractions allowed)\n"
    "  -e, --ber P           bit-error rate: each data bit flips with probability P\n"
    "  -p, --drop P          each byte is lost with probability P\n"
    "      --strip           a seven-bit line: bit 7 of every byte is cleared\n"
    "  -s, --seed N          seed of the error generator (default 1)\n"
    "      --eat             the line eats XON, XOFF and NUL bytes (as some networks do)\n"
    "  -x, --exec CMD        run CMD (with /bin/sh -c) on end B, the pty as its\n"
    "                        controlling terminal and standard input/output/error\n"
    "      --once            with --exec: when CMD ends, hang up end A and exit\n"
    "                        with CMD's exit status\n"
    "  -c, --control FIFO    create FIFO; lines written to it control the cable:\n"
    "                        'hangup a', 'hangup b' (close that end; the peer sees a\n"
    "                        lost carrier; a fresh pty then takes the symlink),\n"
    "                        'quit'\n"
    "      --ready FILE      write FILE (the two slave paths) once the cable works\n"
    "                        (default DIR/ready when --dir is given)\n"
    "      --stats FILE      on exit, write the statistics to FILE as well\n"
    "  -q, --quiet           no statistics on exit\n"
    "  -h, --help            this text\n"
    "      --version         the version\n"
    "\n"
    "Signals: SIGUSR1 hangs up end A, SIGUSR2 hangs up end B, SIGTERM/SIGINT stop\n"
    "cleanly (symlinks removed, statistics on standard error).\n"
    "Standard output gets one line when ready: \"linesim ready A=<path> B=<path>\".\n";

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_hangup_a = 0;
volatile sig_atomic_t g_hangup_b = 0;
volatile sig_atomic_t g_child_done = 0;

void on_signal(int sig) {
    switch (sig) {
    case SIGUSR1: g_hangup_a = 1; break;
    case SIGUSR2: g_hangup_b = 1; break;
    case SIGCHLD: g_child_done = 1; break;
    default: g_stop = 1; break;
    }
}

struct Options {
    std::string end_a, end_b, dir, exec_cmd, control, ready, stats;
    double rate = 0, latency_ms = 0, ber = 0, drop = 0;
    unsigned long long seed = 1;
    bool once = false, quiet = false, strip = false, eat = false;
};

struct End {
    int master = -1;
    int holder = -1;           // our own slave descriptor: keeps the master from seeing HUP
    std::string slave;         // /dev/pts/N
    std::string link;          // symlink path (may be empty)
    bool dead = false;         // hung up and not yet replaced (exec end only)
    bool out_stopped = false;  // its writer is held: the device queue is full
};

struct Pending {
    TimePoint due;
    unsigned char byte;
};

// One direction of the cable: bytes read from `from`, due at `to`.
struct Direction {
    std::deque<unsigned char> device;   // written, not yet on the line (a port's transmit queue)
    std::deque<Pending> queue;          // on the line, due at the far end
    TimePoint line_free{};     // when the transmitter finishes the last byte
    unsigned long long bytes_in = 0, bytes_out = 0, flipped = 0, dropped = 0, flushed = 0;
    long long next_error_bit = -1;   // bits to go until the next flip
    TimePoint refused_since{};       // since when the receiving end takes nothing
};

bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool open_pty(End& e, bool raw) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) return false;
    if (grantpt(m) != 0 || unlockpt(m) != 0) { close(m); return false; }
    const char* name = ptsname(m);
    if (!name) { close(m); return false; }
    e.slave = name;
    int h = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (h < 0) { close(m); return false; }
    if (raw) make_raw(h);
    // Packet mode: a flush of the end's output shows up as a status byte.
    int one = 1;
    if (ioctl(m, TIOCPKT, &one) != 0) { close(h); close(m); return false; }
    e.master = m;
    e.holder = h;
    e.dead = false;
    e.out_stopped = false;
    return true;
}

// Points link at target atomically (a temporary link renamed over it).
bool point_link(const std::string& link, const std::string& target) {
    if (link.empty()) return true;
    std::string tmp = link + ".tmp." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
    if (rename(tmp.c_str(), link.c_str()) != 0) { unlink(tmp.c_str()); return false; }
    return true;
}

// Waits (bounded) until the user of an end has read what the cable delivered:
// closing the master would otherwise throw those bytes away.
void drain_end(const End& e, int max_ms) {
    if (e.holder < 0) return;
    for (int i = 0; i < max_ms / 5; ++i) {
        int n = 0;
        if (ioctl(e.holder, FIONREAD, &n) != 0 || n == 0) return;
        usleep(5000);
    }
}

void close_end(End& e) {
    if (e.master >= 0) close(e.master);
    if (e.holder >= 0) close(e.holder);
    e.master = e.holder = -1;
}

double parse_number(const char* opt, const char* text) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != 0 || !(v >= 0) || std::isinf(v)) {
        std::fprintf(stderr, "linesim: bad value for %s: %s\n", opt, text);
        std::exit(2);
    }
    return v;
}

class Cable {
public:
    explicit Cable(Options o) : opt_(std::move(o)), rng_(opt_.seed) {}
    int run();

private:
    long read_side(End& from, Direction& d);
    void fill_line(Direction& d);
    void hold_writer(End& from, const Direction& d);
    void write_side(End& to, Direction& d, TimePoint now);
    void corrupt(Direction& d, unsigned char& byte);
    void hangup(End& e, Direction& toward, bool replace);
    void handle_control();
    void start_child();
    size_t queue_limit() const;
    size_t device_limit() const;

    Options opt_;
    std::mt19937_64 rng_;
    End a_, b_;
    Direction ab_, ba_;
    pid_t child_ = -1;
    int child_status_ = 0;
    bool child_running_ = false;
    int control_fd_ = -1;
    std::string control_buf_;
    bool quit_ = false;
};

// How far the line runs ahead of the relay's clock: the bytes in flight during the
// latency, plus 10 ms and a UART's 16-byte FIFO so that a late wake-up does not
// leave the line idle. What is on the line can no longer be flushed.
size_t Cable::queue_limit() const {
    if (opt_.rate <= 0) return 1 << 20;
    double in_flight = opt_.rate / 10.0 * (opt_.latency_ms + 10.0) / 1000.0;
    return static_cast<size_t>(in_flight) + 16;
}

// A port's transmit queue: a serial driver holds 4 KB, and a writer waits while it is
// full. On an unlimited line the queue only evens out the relay's turns.
size_t Cable::device_limit() const { return opt_.rate <= 0 ? 1 << 16 : 4096; }

void Cable::corrupt(Direction& d, unsigned char& byte) {
    if (opt_.ber <= 0) return;
    // Gaps between flipped bits are geometric: draw them instead of 8 draws a byte.
    for (int bit = 0; bit < 8;) {
        if (d.next_error_bit < 0) {
            if (opt_.ber >= 1) {
                d.next_error_bit = 0;
            } else {
                std::uniform_real_distribution<double> u(0.0, 1.0);
                double x = u(rng_);
                if (x <= 0) x = 1e-300;
                d.next_error_bit =
                    static_cast<long long>(std::floor(std::log(x) / std::log1p(-opt_.ber)));
            }
        }
        long long left = 8 - bit;
        if (d.next_error_bit >= left) {
            d.next_error_bit -= left;
            return;
        }
        bit += static_cast<int>(d.next_error_bit);
        byte ^= static_cast<unsigned char>(1u << bit);
        ++d.flipped;
        ++bit;
        d.next_error_bit = -1;
    }
}

// Everything the end has written is read at once into the direction's device queue,
// so nothing waits in the pty where a flush could not reach it: the pty is in packet
// mode, and a flush of the end's output (tcflush TCOFLUSH, a ZMODEM sender's purge)
// empties the device queue as it empties a real port's. A full queue holds the end's
// writer (output stopped, as a full driver buffer blocks write) until it has room.
long Cable::read_side(End& from, Direction& d) {
    if (from.master < 0) return 0;
    unsigned char buf[4097];
    ssize_t n = read(from.master, buf, sizeof buf);
    if (n <= 0) return n;   // EAGAIN, or EIO while the exec end has no process
    if (buf[0] != TIOCPKT_DATA) {
        if (buf[0] & TIOCPKT_FLUSHWRITE) {
            d.flushed += d.device.size();
            d.device.clear();
        }
    } else {
        d.device.insert(d.device.end(), buf + 1, buf + n);
    }
    fill_line(d);
    hold_writer(from, d);
    return n;
}

// Moves bytes from the device queue onto the line as far as the line runs ahead.
void Cable::fill_line(Direction& d) {
    const size_t limit = queue_limit();
    if (d.device.empty() || d.queue.size() >= limit) return;
    TimePoint now = Clock::now();
    auto byte_time = std::chrono::duration<double>(opt_.rate > 0 ? 10.0 / opt_.rate : 0.0);
    auto latency = std::chrono::duration<double, std::milli>(opt_.latency_ms);
    std::bernoulli_distribution lose(opt_.drop);
    if (d.line_free < now) d.line_free = now;
    const size_t count = std::min(d.device.size(), limit - d.queue.size());
    auto from = d.device.begin();
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = *from++;
        ++d.bytes_in;
        d.line_free += std::chrono::duration_cast<Clock::duration>(byte_time);
        if (opt_.drop > 0 && lose(rng_)) { ++d.dropped; continue; }
        if (opt_.eat && (c == 0x11 || c == 0x13 || c == 0x00)) continue;
        corrupt(d, c);
        if (opt_.strip) c &= 0x7F;
        d.queue.push_back({d.line_free + std::chrono::duration_cast<Clock::duration>(latency), c});
    }
    d.device.erase(d.device.begin(), from);
}

void Cable::hold_writer(End& from, const Direction& d) {
    if (from.holder < 0) return;
    const size_t limit = device_limit();
    if (!from.out_stopped && d.device.size() >= limit) {
        if (tcflow(from.holder, TCOOFF) == 0) from.out_stopped = true;
    } else if (from.out_stopped && d.device.size() + 256 <= limit) {
        tcflow(from.holder, TCOON);
        from.out_stopped = false;
    }
}

void Cable::write_side(End& to, Direction& d, TimePoint now) {
    unsigned char buf[4096];
    size_t n = 0;
    for (auto it = d.queue.begin(); it != d.queue.end() && n < sizeof buf && it->due <= now; ++it)
        buf[n++] = it->byte;
    if (n == 0) return;
    if (to.master < 0 || to.dead) {   // nobody there: the bytes fall off the cable
        d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<long>(n));
        return;
    }
    ssize_t w = write(to.master, buf, n);
    if (w > 0) {
        d.queue.erase(d.queue.begin(), d.queue.begin() + w);
        d.bytes_out += static_cast<unsigned long long>(w);
        d.refused_since = {};
    } else if (w < 0 && errno == EIO) {
        d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<long>(n));
    } else if (w < 0 && errno == EAGAIN) {
        // A receiver that has taken nothing for ten seconds (nobody reads the end)
        // overruns as a UART nobody reads: what arrives for it is lost, and the
        // sender's line keeps moving. A slow reader that takes anything is waited for.
        if (d.refused_since == TimePoint{}) {
            d.refused_since = now;
        } else if (now - d.refused_since > std::chrono::seconds(10)) {
            d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<long>(n));
            d.dropped += n;
        }
    }
}

// Closes an end so its user sees the line drop; the symlink then gets a fresh pty
// (except for the exec end, whose program keeps its dead terminal).
void Cable::hangup(End& e, Direction& toward, bool replace) {
    close_end(e);
    toward.queue.clear();
    (&e == &a_ ? ab_ : ba_).device.clear();   // what the end had queued goes with it
    if (!replace) { e.dead = true; return; }
    bool exec_end = (&e == &b_) && !opt_.exec_cmd.empty();
    if (exec_end) { e.dead = true; return; }
    if (!open_pty(e, true)) { e.dead = true; return; }
    point_link(e.link, e.slave);
}

void Cable::handle_control() {
    char buf[256];
    for (;;) {
        ssize_t n = read(control_fd_, buf, sizeof buf);
        if (n <= 0) break;
        control_buf_.append(buf, static_cast<size_t>(n));
    }
    size_t pos;
    while ((pos = control_buf_.find('\n')) != std::string::npos) {
        std::string line = control_buf_.substr(0, pos);
        control_buf_.erase(0, pos + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line == "hangup a") hangup(a_, ba_, true);
        else if (line == "hangup b") hangup(b_, ab_, true);
        else if (line == "quit") quit_ = true;
        else if (!line.empty()) std::fprintf(stderr, "linesim: unknown control '%s'\n", line.c_str());
    }
    if (control_buf_.size() > 4096) control_buf_.clear();
}

void Cable::start_child() {
    child_ = fork();
    if (child_ < 0) {
        std::perror("linesim: fork");
        return;
    }
    if (child_ == 0) {
        setsid();
        int fd = open(b_.slave.c_str(), O_RDWR);   // becomes the controlling terminal
        if (fd < 0) _exit(127);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", opt_.exec_cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    child_running_ = true;
}

int Cable::run() {
    if (!opt_.dir.empty()) {
        if (opt_.end_a.empty()) opt_.end_a = opt_.dir + "/a";
        if (opt_.end_b.empty()) opt_.end_b = opt_.dir + "/b";
        if (opt_.ready.empty()) opt_.ready = opt_.dir + "/ready";
    }
    a_.link = opt_.end_a;
    b_.link = opt_.end_b;
    bool exec_end = !opt_.exec_cmd.empty();
    if (!open_pty(a_, true) || !open_pty(b_, !exec_end)) {
        std::perror("linesim: cannot open a pseudo-terminal");
        return 1;
    }
    if (!point_link(a_.link, a_.slave) || !point_link(b_.link, b_.slave)) {
        std::fprintf(stderr, "linesim: cannot create symlink: %s\n", std::strerror(errno));
        return 1;
    }
    if (!opt_.control.empty()) {
        unlink(opt_.control.c_str());
        if (mkfifo(opt_.control.c_str(), 0600) != 0) {
            std::fprintf(stderr, "linesim: cannot create %s: %s\n", opt_.control.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // Opened read-write so the FIFO never reports end-of-file between writers.
        control_fd_ = open(opt_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    if (exec_end) start_child();

    if (!opt_.ready.empty()) {
        std::string tmp = opt_.ready + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%s\n%s\n", a_.slave.c_str(), b_.slave.c_str());
            std::fclose(f);
            rename(tmp.c_str(), opt_.ready.c_str());
        }
    }
    std::printf("linesim ready A=%s B=%s\n", a_.link.empty() ? a_.slave.c_str() : a_.link.c_str(),
                b_.link.empty() ? b_.slave.c_str() : b_.link.c_str());
    std::fflush(stdout);

    while (!g_stop && !quit_) {
        if (g_hangup_a) { g_hangup_a = 0; hangup(a_, ba_, true); }
        if (g_hangup_b) { g_hangup_b = 0; hangup(b_, ab_, true); }
        if (g_child_done) {
            g_child_done = 0;
            int st = 0;
            if (child_ > 0 && waitpid(child_, &st, WNOHANG) == child_) {
                child_running_ = false;
                child_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                if (!opt_.once) b_.dead = true;   // nothing reads end B any more
                if (opt_.once) {
                    // Let what the program wrote last reach end A first.
                    auto until = Clock::now() + std::chrono::seconds(5);
                    // The pty hands bytes over asynchronously: stop after 100 ms of quiet.
                    int quiet = 0;
                    while (Clock::now() < until && quiet < 100) {
                        long n = read_side(b_, ba_);
                        write_side(a_, ba_, Clock::now());
                        fill_line(ba_);
                        quiet = (n <= 0 && ba_.queue.empty() && ba_.device.empty()) ? quiet + 1 : 0;
                        usleep(1000);
                    }
                    break;
                }
            }
        }

        pollfd fds[3];
        int nfds = 0;
        int ia = -1, ib = -1, ic = -1;
        if (a_.master >= 0) {
            fds[nfds] = {a_.master, POLLIN, 0};
            ia = nfds++;
        }
        if (b_.master >= 0 && !b_.dead) {
            fds[nfds] = {b_.master, POLLIN, 0};
            ib = nfds++;
        }
        if (control_fd_ >= 0) {
            fds[nfds] = {control_fd_, POLLIN, 0};
            ic = nfds++;
        }
        TimePoint now = Clock::now();
        int timeout = 100;
        for (Direction* d : {&ab_, &ba_}) {
            if (d->queue.empty()) continue;
            auto wait = std::chrono::duration_cast<std::chrono::microseconds>(d->queue.front().due - now);
            int ms = wait.count() <= 0 ? 0 : static_cast<int>((wait.count() + 999) / 1000);
            // A byte that is due but blocked by a full pty is retried every 2 ms.
            if (ms == 0) ms = (d->queue.front().due <= now) ? 0 : 1;
            timeout = std::min(timeout, ms);
        }
        int pr = poll(fds, static_cast<nfds_t>(nfds), timeout);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            if (ia >= 0 && (fds[ia].revents & POLLIN)) read_side(a_, ab_);
            if (ib >= 0 && (fds[ib].revents & POLLIN)) read_side(b_, ba_);
            if (ib >= 0 && !(fds[ib].revents & POLLIN) && (fds[ib].revents & (POLLHUP | POLLERR))) {
                // The exec end's program closed its terminal: stop polling it.
                if (exec_end && !child_running_) b_.dead = true;
                else if (exec_end) usleep(2000);
            }
            if (ic >= 0 && (fds[ic].revents & POLLIN)) handle_control();
        }
        for (auto [from, d] : {std::pair<End*, Direction*>{&a_, &ab_}, {&b_, &ba_}}) {
            fill_line(*d);
            hold_writer(*from, *d);
        }
        now = Clock::now();
        size_t before_ab = ab_.queue.size(), before_ba = ba_.queue.size();
        write_side(b_, ab_, now);
        write_side(a_, ba_, now);
        // A full receiving pty: wait a little rather than spin.
        const bool stuck_ab = !ab_.queue.empty() && ab_.queue.front().due <= now && ab_.queue.size() == before_ab;
        const bool stuck_ba = !ba_.queue.empty() && ba_.queue.front().due <= now && ba_.queue.size() == before_ba;
        if ((stuck_ab || stuck_ba) && pr == 0) {
            // Until the full side takes more (at most 2 ms, so nothing else waits long).
            pollfd room[2];
            nfds_t nroom = 0;
            if (stuck_ab && b_.master >= 0 && !b_.dead) room[nroom++] = {b_.master, POLLOUT, 0};
            if (stuck_ba && a_.master >= 0 && !a_.dead) room[nroom++] = {a_.master, POLLOUT, 0};
            const int r = nroom > 0 ? poll(room, nroom, 2) : -1;
            bool room_now = false;
            for (nfds_t k = 0; k < nroom; ++k) room_now |= (room[k].revents & POLLOUT) != 0;
            if (r < 0 || (r > 0 && !room_now)) usleep(2000);   // gone or failing: no spinning
        }
    }

    if (child_running_ && child_ > 0) {
        kill(child_, SIGHUP);
        kill(child_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(child_, nullptr, WNOHANG) == child_) { child_running_ = false; break; }
            usleep(10000);
        }
        if (child_running_) { kill(child_, SIGKILL); waitpid(child_, nullptr, 0); }
    }
    if (opt_.once) drain_end(a_, 2000);
    close_end(a_);
    close_end(b_);
    if (!a_.link.empty()) unlink(a_.link.c_str());
    if (!b_.link.empty()) unlink(b_.link.c_str());
    if (!opt_.ready.empty()) unlink(opt_.ready.c_str());
    if (control_fd_ >= 0) { close(control_fd_); unlink(opt_.control.c_str()); }
    auto statistics = [&](FILE* f) {
        std::fprintf(f, "linesim: a->b bytes=%llu delivered=%llu flipped=%llu dropped=%llu flushed=%llu\n",
                     ab_.bytes_in, ab_.bytes_out, ab_.flipped, ab_.dropped, ab_.flushed);
        std::fprintf(f, "linesim: b->a bytes=%llu delivered=%llu flipped=%llu dropped=%llu flushed=%llu\n",
                     ba_.bytes_in, ba_.bytes_out, ba_.flipped, ba_.dropped, ba_.flushed);
    };
    if (!opt_.quiet) statistics(stderr);
    if (!opt_.stats.empty()) {
        // Written whole under a temporary name, so a reader never sees half of it.
        std::string tmp = opt_.stats + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            statistics(f);
            if (std::fclose(f) == 0) rename(tmp.c_str(), opt_.stats.c_str());
            else unlink(tmp.c_str());
        }
    }
    return opt_.once ? child_status_ : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (ost::answer_gnu_options(argc, argv, "linesim", kUsage)) return 0;
    Options o;
    auto need = [&](int& i) -> const char* {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "linesim: %s needs a value\n%s", argv[i], kUsage);
            std::exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") { std::fputs(kUsage, stdout); return 0; }
        else if (a == "-a" || a == "--end-a") o.end_a = need(i);
        else if (a == "-b" || a == "--end-b") o.end_b = need(i);
        else if (a == "-d" || a == "--dir") o.dir = need(i);
        else if (a == "-r" || a == "--rate") o.rate = parse_number(a.c_str(), need(i));
        else if (a == "-l" || a == "--latency") o.latency_ms = parse_number(a.c_str(), need(i));
        else if (a == "-e" || a == "--ber") o.ber = parse_number(a.c_str(), need(i));
        else if (a == "-p" || a == "--drop") o.drop = parse_number(a.c_str(), need(i));
        else if (a == "-s" || a == "--seed") o.seed = static_cast<unsigned long long>(parse_number(a.c_str(), need(i)));
        else if (a == "-x" || a == "--exec") o.exec_cmd = need(i);
        else if (a == "--once") o.once = true;
        else if (a == "--strip") o.strip = true;
        else if (a == "--eat") o.eat = true;
        else if (a == "-c" || a == "--control") o.control = need(i);
        else if (a == "--ready") o.ready = need(i);
        else if (a == "--stats") o.stats = need(i);
        else if (a == "-q" || a == "--quiet") o.quiet = true;
        else {
            std::fprintf(stderr, "linesim: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (o.ber > 1 || o.drop > 1) {
        std::fprintf(stderr, "linesim: --ber and --drop are probabilities (0..1)\n");
        return 2;
    }
    if (o.once && o.exec_cmd.empty()) {
        std::fprintf(stderr, "linesim: --once needs --exec\n");
        return 2;
    }

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Cable cable(std::move(o));
    return cable.run();
}
