// Serial devices on Linux: termios2 (any rate through BOTHER), modem lines, breaks.
#include "platform/tty.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace ost::plat {

// tty_save and tty_restore copy a whole termios2 through raw, so a structure larger than the array
// has to stop the build.
static_assert(sizeof(termios2) <= sizeof(SavedTty::raw), "termios2 does not fit");

// stat follows symbolic links, so a link to a serial device counts as CharDevice. Any stat failure
// gives Missing, including a directory on the way that may not be searched.
PathKind path_kind(const char* path) {
    struct stat st{};
    if (stat(path, &st) != 0) return PathKind::Missing;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    if (S_ISCHR(st.st_mode)) return PathKind::CharDevice;
    return PathKind::Other;
}

static bool is_pty_fd(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return false;
    unsigned maj = major(st.st_rdev);
    // Unix98 slaves (136..143), the ptmx master (5,2), BSD ptys (2, 3).
    return (maj >= 136 && maj <= 143) || maj == 2 || maj == 3 || (maj == 5 && minor(st.st_rdev) == 2);
}

int tty_open(const char* path, bool lock, int* fd_out, bool* is_pty) {
    *fd_out = -1;
    // O_NONBLOCK keeps open from waiting for carrier on a modem line, and O_NOCTTY keeps the
    // device from becoming the controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        // errno is copied before close, which may overwrite it.
        int e = errno;
        close(fd);
        return e == EINVAL ? ENOTTY : e;
    }
    if (lock) {
        // flock is advisory and only stops programs that take it too; TIOCEXCL then makes further
        // opens by ordinary users fail with EBUSY.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            close(fd);
            return e == EWOULDBLOCK ? EBUSY : e;
        }
        ioctl(fd, TIOCEXCL);
    }
    *fd_out = fd;
    *is_pty = is_pty_fd(fd);
    return 0;
}

bool descriptor_is_tty(int fd) {
    termios2 t{};
    return fd >= 0 && ioctl(fd, TCGETS2, &t) == 0;
}

bool descriptor_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

bool tty_is_pty(int fd) { return is_pty_fd(fd); }

void tty_close(int fd) {
    if (fd < 0) return;
    // Exclusive mode belongs to the terminal, not to this descriptor, so it would outlast the
    // close if another process still had the device open.
    ioctl(fd, TIOCNXCL);
    close(fd);   // also releases the flock
}

int tty_save(int fd, SavedTty* saved) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    std::memcpy(saved->raw, &t, sizeof t);
    saved->valid = true;
    return 0;
}

int tty_restore(int fd, const SavedTty* saved, bool keep_line_up) {
    if (!saved->valid) return 0;
    termios2 t{};
    std::memcpy(&t, saved->raw, sizeof t);
    // With HUPCL set, the last close drops DTR and a modem would hang up; clearing it keeps the
    // connection for whoever opens the device next.
    if (keep_line_up) t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    // TCSETS2 (not TCSETSW2/TCSETSF2): waiting or flushing here could lose output.
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

// Starts from the current settings, clears the bits it controls and then sets the wanted ones, so
// the remaining flags keep their values.
int tty_apply(int fd, const SerialSettings& s) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK);
    // CSIZE and CBAUD are multi-bit fields, not flags: old bits left in them would combine with
    // the new value into a different size or rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD);
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    t.c_cflag |= CLOCAL | CREAD | BOTHER;
    switch (s.databits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
    }
    switch (s.parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    // CMSPAR makes the parity bit constant: with PARODD it is 1 (mark), without it 0 (space).
    case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (s.parity != 'N') t.c_iflag |= INPCK;
    if (s.stopbits != 1) t.c_cflag |= CSTOPB;
    if (s.cts_out) t.c_cflag |= CRTSCTS;
    if (s.xon_out) t.c_iflag |= IXON;
    if (s.xon_in) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    // With both at zero a read returns at once with what has arrived. An idle line therefore reads
    // as 0 bytes, which is not end of file here.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    // The input rate has its own field, IBSHIFT bits above the output one. BOTHER in both makes
    // the kernel take c_ispeed and c_ospeed as plain numbers, so a rate such as 250000 needs no
    // constant.
    t.c_cflag |= BOTHER << IBSHIFT;
    t.c_ispeed = static_cast<speed_t>(s.rate);
    t.c_ospeed = static_cast<speed_t>(s.rate);
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int tty_rate(int fd, unsigned long* rate) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    *rate = t.c_ospeed;
    return 0;
}

int tty_modem_lines(int fd, int* lines) {
    int m = 0;
    if (ioctl(fd, TIOCMGET, &m) != 0) return errno;
    int r = 0;
    if (m & TIOCM_DTR) r |= ML_DTR;
    if (m & TIOCM_RTS) r |= ML_RTS;
    if (m & TIOCM_CTS) r |= ML_CTS;
    if (m & TIOCM_DSR) r |= ML_DSR;
    if (m & TIOCM_CAR) r |= ML_DCD;
    if (m & TIOCM_RNG) r |= ML_RI;
    *lines = r;
    return 0;
}

// Any line other than ML_DTR acts on RTS. TIOCMBIS and TIOCMBIC change just the given bit, so the
// other line keeps its state.
int tty_set_line(int fd, int line, bool on) {
    int bits = (line == ML_DTR) ? TIOCM_DTR : TIOCM_RTS;
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

// A break lasts until a second call with on false ends it.
int tty_break(int fd, bool on) { return ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : errno; }

int tty_flush(int fd, bool input, bool output) {
    int what = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    return ioctl(fd, TCFLSH, what) == 0 ? 0 : errno;
}

// A failed ioctl gives 0 as well, so the result cannot tell an error from an empty queue.
int tty_inq(int fd) {
    int n = 0;
    return ioctl(fd, TIOCINQ, &n) == 0 ? n : 0;
}

int tty_outq(int fd) {
    int n = 0;
    return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : 0;
}

// The counts are running totals kept by the driver, so what happened in an interval is the
// difference between two calls. A driver without counters gives an error and leaves c untouched.
int tty_counts(int fd, LineCounts* c) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return errno;
    c->overrun = static_cast<uint32_t>(ic.overrun);
    c->parity = static_cast<uint32_t>(ic.parity);
    c->frame = static_cast<uint32_t>(ic.frame);
    c->brk = static_cast<uint32_t>(ic.brk);
    c->buf_overrun = static_cast<uint32_t>(ic.buf_overrun);
    c->cts = static_cast<uint32_t>(ic.cts);
    c->dsr = static_cast<uint32_t>(ic.dsr);
    c->dcd = static_cast<uint32_t>(ic.dcd);
    c->rng = static_cast<uint32_t>(ic.rng);
    return 0;
}

long fd_read(int fd, void* buf, std::size_t n) {
    ssize_t r = read(fd, buf, n);
    return r < 0 ? -errno : r;
}

long fd_write(int fd, const void* buf, std::size_t n) {
    ssize_t r = write(fd, buf, n);
    return r < 0 ? -errno : r;
}

// b1 is filled before b2: with n1 = 10 and a result of 14, the last 4 bytes are at the start of
// b2.
long fd_read2(int fd, void* b1, std::size_t n1, void* b2, std::size_t n2) {
    if (n2 == 0) return fd_read(fd, b1, n1);
    iovec v[2] = {{b1, n1}, {b2, n2}};
    ssize_t r = readv(fd, v, 2);
    return r < 0 ? -errno : r;
}

long fd_write2(int fd, const void* b1, std::size_t n1, const void* b2, std::size_t n2) {
    if (n2 == 0) return fd_write(fd, b1, n1);
    iovec v[2] = {{const_cast<void*>(b1), n1}, {const_cast<void*>(b2), n2}};
    ssize_t r = writev(fd, v, 2);
    return r < 0 ? -errno : r;
}

int event_open() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void event_signal(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
}

// One read sets the eventfd counter back to zero however many signals were added. With none
// pending it fails at once, because the descriptor is non-blocking.
void event_clear(int fd) {
    if (fd < 0) return;
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

void event_close(int fd) {
    if (fd >= 0) close(fd);
}

int wait_fds(const int* fds, const short* events, short* revents, int n, int timeout_ms) {
    pollfd p[8];
    // The cap matches the size of p; entries past the eighth are not polled and their revents are
    // not written.
    n = std::min(n, 8);
    for (int i = 0; i < n; ++i) {
        p[i].fd = fds[i];
        p[i].events = static_cast<short>(((events[i] & EV_IN) ? POLLIN : 0) |
                                         ((events[i] & EV_OUT) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int r = poll(p, static_cast<nfds_t>(n), timeout_ms);
    for (int i = 0; i < n; ++i) {
        short v = 0;
        if (p[i].revents & POLLIN) v |= EV_IN;
        if (p[i].revents & POLLOUT) v |= EV_OUT;
        // poll reports errors and hang-ups without being asked, so EV_ERR and EV_HUP can appear
        // for an entry that requested neither.
        if (p[i].revents & (POLLERR | POLLNVAL)) v |= EV_ERR;
        if (p[i].revents & POLLHUP) v |= EV_HUP;
        revents[i] = v;
    }
    return r;
}

bool fd_is_tty(int fd) { return isatty(fd) == 1; }

void sleep_ms(long ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int tty_probe(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? EBUSY : errno;
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {   // ttyS entries without a UART behind them
        int e = errno;
        close(fd);
        return e == EIO ? ENODEV : e;
    }
    int r = 0;
    // The lock is only a test for another holder; closing the descriptor gives it up again.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) r = EBUSY;
    close(fd);
    return r;
}

// Returns how many devices were found, which can be more than the names that fitted into buf.
int list_serial_devices(char* buf, std::size_t size) {
    std::vector<std::string> names;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d)) {
            const char* n = e->d_name;
            if (!std::strncmp(n, "ttyS", 4) || !std::strncmp(n, "ttyUSB", 6) ||
                !std::strncmp(n, "ttyACM", 6))
                names.push_back(std::string("/dev/") + n);
        }
        closedir(d);
    }
    if (DIR* d = opendir("/dev/serial/by-id")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(std::string("/dev/serial/by-id/") + e->d_name);
        }
        closedir(d);
    }
    // Natural order: ttyS2 before ttyS10.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // i and j are where the trailing digits begin. For ttyS2 and ttyS10 the prefixes match and
        // the digit runs are 1 and 2 long, so ttyS2 sorts first; runs of equal length compare
        // correctly as text.
        size_t i = a.find_last_not_of("0123456789") + 1, j = b.find_last_not_of("0123456789") + 1;
        std::string pa = a.substr(0, i), pb = b.substr(0, j);
        if (pa != pb) return pa < pb;
        if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
        return a < b;
    });
    std::string out;
    for (auto& n : names) {
        // The 1 covers the separating space, and >= leaves room for the final zero. Two names of
        // 10 characters need 21 plus the zero, so size 22 takes both and 21 only the first.
        if (out.size() + n.size() + 1 >= size) break;
        if (!out.empty()) out += ' ';
        out += n;
    }
    if (size) std::snprintf(buf, size, "%s", out.c_str());
    return static_cast<int>(names.size());
}

}  // namespace ost::plat
