// The port driver on Linux tty devices: serial ports (ttyS, ttyUSB, ttyACM) and
// pseudo-terminals through the same code. A reader thread fills the receive ring, a
// writer thread drains the transmit ring; both sleep in poll() on the device and on
// eventfds (stop, restart, kick) and never block the main thread.
#include "comm/port.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "comm/netline.h"
#include "platform/net.h"
#include "platform/tty.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

Port* g_current = nullptr;

bool port_debug() { return rt().debug_on(Debug::Port); }
bool thread_debug() { return rt().debug_on(Debug::Threads); }

// Reports always show, with the system's text for err appended.
void report(const char* text, int err) {
    size_t n = std::strlen(text);
    const char* sep = (n && text[n - 1] != ' ') ? " " : "";
    printmsg(2, "%s%s%s", text, sep, std::strerror(err));
}

plat::SavedTty* saved_of(Port* p) { return static_cast<plat::SavedTty*>(p->saved_termios); }
plat::SerialSettings* working_of(Port* p) {
    return static_cast<plat::SerialSettings*>(p->working_termios);
}

char parity_letter(int code, bool* ok) {
    *ok = true;
    switch (code) {
    case PAR_NONE: return 'N';
    case PAR_ODD: return 'O';
    case PAR_EVEN: return 'E';
    case PAR_MARK: return 'M';
    case PAR_SPACE: return 'S';
    default: *ok = false; return 'N';
    }
}

// Data and stop codes: a rejected code gives 8 data bits or one and a half stop bits.
int data_bits(int code, bool* ok) {
    *ok = code >= 5 && code <= 8;
    return *ok ? code : 8;
}
int stop_bits(int code, bool* ok) {
    *ok = code >= 1 && code <= 3;
    return (code == 1) ? 1 : 2;   // 1.5 (code 3) is CSTOPB: a UART sends 1.5 with 5 data bits
}

// The device path for a port name: a path is used as it is, COMn is /dev/ttyS(n-1),
// any other name is /dev/NAME.
void device_path(const char* name, char* out, size_t size) {
    // "/dev/ttyUSB0", "./link", or a relative path that exists; "pts/3" is /dev/pts/3.
    if (name[0] == '/' || name[0] == '.' ||
        (std::strchr(name, '/') && plat::path_kind(name) != plat::PathKind::Missing)) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') && std::isdigit(static_cast<unsigned char>(name[3]))) {
        char* end = nullptr;
        long n = std::strtol(name + 3, &end, 10);
        if (*end == 0 && n >= 1 && n <= 256) {
            std::snprintf(out, size, "/dev/ttyS%ld", n - 1);
            return;
        }
    }
    std::snprintf(out, size, "/dev/%s", name);
}

// Opens a path as the port's device; 0 or an errno value.
int open_device(Port* p, const char* path, bool lock) {
    switch (plat::path_kind(path)) {
    case plat::PathKind::Directory:
    case plat::PathKind::Other: return ENOTTY;   // a folder or a plain file is no line
    default: break;
    }
    bool pty = false;
    int err = plat::tty_open(path, lock, &p->fd, &pty);
    if (err == 0) p->is_pty = pty;
    return err;
}

void free_rings(Port* p) {
    if (p->ibuf) OST_FREE(p->ibuf);
    if (p->tbegin) OST_FREE(p->tbegin);
    p->ibuf = p->ibufend = p->ibufhead = p->ibuftail = nullptr;
    p->tbegin = p->tend = p->tput = p->tget = nullptr;
}

// Modem state as the driver reports it (high nibble of the modem byte).
int read_modem_bits(Port* p) {
    if (p->fd < 0) return 0;
    if (p->net) return net_modem_bits(p);
    int lines = 0;
    int state;
    if (p->is_pty || plat::tty_modem_lines(p->fd, &lines) != 0) {
        state = MS_CTS | MS_DSR | MS_DCD;   // no modem lines: a cable that is always up
    } else {
        state = ((lines & plat::ML_CTS) ? MS_CTS : 0) | ((lines & plat::ML_DSR) ? MS_DSR : 0) |
                ((lines & plat::ML_RI) ? MS_RING : 0) | ((lines & plat::ML_DCD) ? MS_DCD : 0);
    }
    if (p->hung_up) state &= ~MS_DCD;
    return state;
}

// The device went away under the reader (pty peer closed, adapter unplugged).
// On a network line the connection's end is a lost carrier, as on a pseudo-terminal;
// err (an errno value, 0 for an orderly close) is reported.
void note_hangup(Port* p, int err = 0) {
    if (p->hung_up.exchange(true)) return;
    if (p->net) printmsg(2, "%s: %s", p->name, err ? std::strerror(err) : "Connection closed by the server");
    else if (thread_debug()) printmsg(2, "The Service Provider has closed the port.");
    p->modem_bits &= ~MS_DCD;
    p->modem_change_flags |= MS_DCD_CHANGED;
    if (!p->is_pty && !p->net) p->status = S_DEVERROR;   // a real device that vanished is a device error
    plat::event_signal(p->data_fd);
}

// Modem lines and line-error counters of a real device, looked at every 100 ms.
void check_line(Port* p, plat::LineCounts* last, bool* have_counts) {
    int now = read_modem_bits(p);
    int before = p->modem_bits.exchange(now);
    int changed = 0;
    if ((now ^ before) & MS_CTS) changed |= MS_CTS_CHANGED;
    if ((now ^ before) & MS_DSR) changed |= MS_DSR_CHANGED;
    if ((now & MS_RING) && !(before & MS_RING)) changed |= MS_RING_SEEN;
    if ((now ^ before) & MS_DCD) changed |= MS_DCD_CHANGED;
    bool wake = false;
    if (changed) {
        p->modem_change_flags |= changed;
        wake = (changed & ~MS_DCD_CHANGED) || p->carrier_watch;
    }
    plat::LineCounts c;
    if (plat::tty_counts(p->fd, &c) == 0) {
        if (*have_counts) {
            int flags = 0;
            if (c.buf_overrun != last->buf_overrun) { flags |= 0x10; p->luerr[4] += c.buf_overrun - last->buf_overrun; }
            if (c.overrun != last->overrun) { flags |= LE_OVERRUN; p->luerr[0] += c.overrun - last->overrun; }
            if (c.parity != last->parity) { flags |= LE_PARITY; p->luerr[1] += c.parity - last->parity; }
            if (c.frame != last->frame) { flags |= LE_FRAMING; p->luerr[2] += c.frame - last->frame; }
            if (c.brk != last->brk) { flags |= LE_BREAK; p->luerr[3] += c.brk - last->brk; }
            if (flags) { p->line_error_flags |= flags; wake = true; }
        }
        *last = c;
        *have_counts = true;
    }
    p->queue_in = plat::tty_inq(p->fd);
    p->queue_out = plat::tty_outq(p->fd);
    if (wake) plat::event_signal(p->data_fd);
}

// Under tx_lock, after bytes were stored: whether the writer must be woken. Single
// bytes (typed keys) wait for the gathering pause so that a burst goes out as one
// write; a block is a finished piece of output and goes out at once.
bool note_stored(Port* p, bool block) {
    bool kick = false;
    if (!p->writer_busy) {
        p->writer_busy = true;
        kick = true;
    }
    if (block) {
        // The flag covers a writer that was woken but has not begun its pause yet; a
        // writer in its pause is woken, and a busy one takes the block in its loop
        // without a wake-up (one system call less per packet).
        p->push = true;
        if (p->gathering) {
            p->gathering = false;
            kick = true;
        }
    } else if (p->gathering && p->tcount >= p->txsize / 2) {
        p->gathering = false;
        kick = true;
    }
    return kick;
}

// One read of the device into the ring's free space, both pieces of it when it wraps,
// outside the receive lock: only the one reading (the reader thread, or a consumer that
// holds the reads) moves the head, and the consumer never looks past icount. A purge
// while the read was in the system discards what it brought. `announced`: a wait said
// the device is readable, so an empty read means the far end hung up; the device is
// read with VMIN 0, and an empty read nothing announced is only nothing yet. `wake`:
// bytes arriving in an empty ring wake the consumer. Returns the bytes stored (0 when
// none), or -1 when the device failed for good (the status says so).
long ring_read(Port* p, bool announced, bool wake) {
    unsigned char* head;
    int room1, room2;
    unsigned purges;
    {
        std::lock_guard<std::mutex> g(p->rx_lock);
        if (p->ibufhead == p->ibufend) p->ibufhead = p->ibuf;
        head = p->ibufhead;
        int free_bytes = p->rxsize - p->icount.load();
        room1 = std::min(static_cast<int>(p->ibufend - head), free_bytes);
        room2 = head + room1 == p->ibufend ? std::min(free_bytes - room1, static_cast<int>(head - p->ibuf)) : 0;
        if (room1 <= 0) return 0;
        purges = p->purges;
        p->rx_reserved = room1 + room2;
    }
    p->last_read_size = room1 + room2;
    p->read_pending = true;
    long n = p->net ? net_read(p, head, static_cast<size_t>(room1), p->ibuf, static_cast<size_t>(room2))
                    : plat::fd_read2(p->fd, head, static_cast<size_t>(room1), p->ibuf, static_cast<size_t>(room2));
    p->read_pending = false;
    if (!announced && n == 0 && !p->net) n = -EAGAIN;
    ++p->stats.reads;
    {
        std::lock_guard<std::mutex> g(p->rx_lock);
        p->rx_reserved = 0;
        if (n > 0) {
            if (purges != p->purges) return 0;
            ++p->stats.pos_count;
            p->stats.bytes_read += static_cast<unsigned long>(n);
            // Past the first piece the head continues at the ring's start.
            p->ibufhead = n > room1 ? p->ibuf + (n - room1) : head + n;
            if (p->ibufhead == p->ibufend) p->ibufhead = p->ibuf;
            // Every waiter clears the wake-up and then looks at icount before it sleeps,
            // so only bytes arriving in an empty ring need one (a fast line's consumer
            // is otherwise woken once a read, three system calls each time).
            const bool was_empty = p->icount.load() == 0;
            p->icount += static_cast<int>(n);
            if (was_empty && wake) plat::event_signal(p->data_fd);
            return n;
        }
    }
    if (n == -EAGAIN || n == -EINTR) {
        // nothing after all
    } else if (p->net && (n == 0 || n == -ECONNRESET || n == -ETIMEDOUT || n == -EPIPE || n == -ENOTCONN ||
                          n == -EHOSTUNREACH || n == -ENETUNREACH)) {
        note_hangup(p, static_cast<int>(-n));
    } else if (n == 0 || n == -EIO || n == -ENXIO || n == -ENODEV || n == -EBADF) {
        // 0 with POLLIN, or EIO: the far end hung up (pty) or the device went away.
        note_hangup(p);
    } else {
        report("Unexpected ReadFile error: ", static_cast<int>(-n));
        p->status = S_DEVERROR;
        plat::event_signal(p->data_fd);
        return -1;
    }
    return 0;
}

void reader_main(Port* p) {
    p->read_pending = false;
    plat::LineCounts counts;
    bool have_counts = false;
    bool watch_lines = !p->is_pty && !p->net;
    long long next_check = 0;
    // After a read that brought bytes the device is read again at once: on a busy line
    // more have usually come, and the wait before each read would cost a system call
    // and a sleep a block. A stop is seen at the latest after a few such reads.
    int reads_unwaited = 0;
    constexpr int kMostUnwaited = 16;
    for (;;) {
        int space = 0;
        bool parked = false;
        {
            std::lock_guard<std::mutex> g(p->rx_lock);
            if (p->ibufhead == p->ibufend) p->ibufhead = p->ibuf;
            space = static_cast<int>(p->ibufend - p->ibufhead);
            space = std::min(space, p->rxsize - p->icount.load());
            p->receive_stopped = (space <= 0);
            // A consumer that holds the reads reads the device itself: the reader stands
            // aside (and goes on watching the modem lines) until the claim ends.
            parked = p->reads_claimed.load();
            if (parked != p->reader_parked) {
                p->reader_parked = parked;
                p->parked_change.notify_all();
            }
        }
        bool poll_device = space > 0 && !p->hung_up && !parked;
        if (poll_device) ++p->stats.rngput;
        int fds[3] = {p->ctl_fd, p->rx_restart_fd, p->fd};
        short ev[3] = {plat::EV_IN, plat::EV_IN, plat::EV_IN};
        short rev[3] = {0, 0, 0};
        int timeout = -1;
        if (watch_lines) {
            long long now = plat::monotonic_ms();
            if (now >= next_check) {
                check_line(p, &counts, &have_counts);
                next_check = now + 100;
            }
            timeout = static_cast<int>(std::max(0LL, next_check - now));
        }
        const bool unwaited = poll_device && reads_unwaited > 0 && reads_unwaited < kMostUnwaited;
        if (unwaited) {
            rev[2] = plat::EV_IN;
        } else {
            reads_unwaited = 0;
            int r = plat::wait_fds(fds, ev, rev, poll_device ? 3 : 2, timeout);
            if (r < 0) {
                if (errno == EINTR) continue;
                report("Read WAIT_FAILED: ", errno);
                break;
            }
            if (rev[0]) break;   // stop
            if (rev[1]) plat::event_clear(p->rx_restart_fd);
        }
        if (!poll_device || !rev[2]) continue;
        if (rev[2] & plat::EV_ERR) {
            note_hangup(p, p->net ? plat::net_pending_error(p->fd) : 0);
            continue;
        }
        const long n = ring_read(p, !unwaited, true);
        if (n < 0) break;
        reads_unwaited = n > 0 ? reads_unwaited + 1 : 0;
    }
    {
        std::lock_guard<std::mutex> g(p->rx_lock);
        p->reader_parked = true;   // nothing reads for the thread any more
        p->parked_change.notify_all();
    }
    if (thread_debug()) printmsg(2, "Read thread shutting down");
    p->reader_running = false;
}

// Sleeps at most ms until the device takes more output: More (or the time is up), Stop
// when the port is being closed, Gone when the device went away.
enum class Room { More, Stop, Gone };
Room wait_room(Port* p, int ms) {
    int fds[2] = {p->ctl_fd, p->fd};
    short ev[2] = {plat::EV_IN, plat::EV_OUT}, rev[2] = {0, 0};
    plat::wait_fds(fds, ev, rev, 2, ms);
    if (rev[0]) return Room::Stop;
    if (rev[1] & plat::EV_ERR) return Room::Gone;
    return Room::More;
}

void writer_main(Port* p) {
    for (;;) {
        int fds[2] = {p->ctl_fd, p->kick_fd};
        short ev[2] = {plat::EV_IN, plat::EV_IN};
        short rev[2] = {0, 0};
        int r = plat::wait_fds(fds, ev, rev, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            report("Write WAIT_FAILED: ", errno);
            break;
        }
        if (rev[0]) break;
        // Gather what callers store in the next 25 ms into the same write; a ring
        // that is half full already is written at once.
        {
            std::lock_guard<std::mutex> g(p->tx_lock);
            plat::event_clear(p->kick_fd);
            p->gathering = p->tcount < p->txsize / 2 && !p->push;
            p->push = false;
        }
        int f1[2] = {p->ctl_fd, p->kick_fd};
        short e1[2] = {plat::EV_IN, plat::EV_IN}, r1[2] = {0, 0};
        bool gather = false;
        {
            std::lock_guard<std::mutex> g(p->tx_lock);
            gather = p->gathering;
        }
        if (gather) plat::wait_fds(f1, e1, r1, 2, 25);
        {
            std::lock_guard<std::mutex> g(p->tx_lock);
            p->gathering = false;
        }
        if (r1[0]) break;

        bool stop = false;
        for (;;) {
            // Everything pending goes to the device in one call, both pieces of the ring
            // when it wraps. The write runs outside the lock (callers only store into the
            // free part of the ring), so storing never waits for the device.
            const unsigned char* piece1;
            long len1, len2;
            {
                std::lock_guard<std::mutex> g(p->tx_lock);
                if (p->tcount == 0 && !(p->net && net_tx_waiting(p))) {
                    p->writer_busy = false;
                    p->push = false;
                    break;
                }
                if (p->tget >= p->tend) p->tget = p->tbegin;
                piece1 = p->tget;
                len1 = std::min<long>(p->tend - p->tget, p->tcount);
                len2 = p->tcount - len1;
                p->tx_inflight = p->tcount;
            }
            long n = p->net ? net_write(p, piece1, static_cast<size_t>(len1), p->tbegin, static_cast<size_t>(len2))
                            : plat::fd_write2(p->fd, piece1, static_cast<size_t>(len1), p->tbegin, static_cast<size_t>(len2));
            if (n > 0) {
                // Only what the device took leaves the ring.
                bool room = false;
                {
                    std::lock_guard<std::mutex> g(p->tx_lock);
                    p->tx_inflight = 0;
                    p->tcount -= static_cast<int>(n);
                    p->tget += n;
                    if (p->tget >= p->tend) p->tget -= p->txsize;
                    room = p->room_wanted && p->tcount <= p->room_mark;
                    if (room) p->room_wanted = false;
                }
                if (room) plat::event_signal(p->room_fd);
                // A device that took only part of it is full: wait for room now rather
                // than after a write that would only say so.
                if (n >= len1 + len2 || p->net) continue;
            }
            if (n <= 0) {
                std::lock_guard<std::mutex> g(p->tx_lock);
                p->tx_inflight = 0;
            }
            if (n > 0 || n == -EAGAIN || n == -EINTR || n == 0) {
                // Device full (flow control or a slow line): wait until it takes more.
                const Room room = wait_room(p, 100);
                if (room == Room::Stop) { stop = true; break; }
                if (room == Room::Gone) {
                    note_hangup(p);
                    p->status = S_DEVERROR;
                    stop = true;
                    break;
                }
                continue;
            }
            // The device refuses: the status tells the callers, the thread ends.
            if (p->net && (n == -EPIPE || n == -ECONNRESET || n == -ENOTCONN)) note_hangup(p, static_cast<int>(-n));
            p->status = S_DEVERROR;
            if (p->hung_up || n == -EIO) {
                if (thread_debug()) report("Write thread:writefile: ", static_cast<int>(-n));
            } else {
                report("Write thread:writefile: ", static_cast<int>(-n));
            }
            plat::event_signal(p->data_fd);
            stop = true;
            break;
        }
        if (stop) break;
    }
    if (thread_debug()) printmsg(2, "Write thread shutting down");
    p->writer_running = false;
}

// Waits until what callers handed over has left the ring and the device's queue,
// giving up after 2 s without progress or 30 s in all.
void drain_for_close(Port* p) {
    if (p->fd < 0 || p->status != 0 || p->hung_up || !p->writer_running) return;
    long long start = plat::monotonic_ms(), last_move = start;
    int last_left = -1;
    for (;;) {
        int left;
        {
            std::lock_guard<std::mutex> g(p->tx_lock);
            left = p->tcount;
        }
        left += p->net ? net_tx_count(p) : plat::tty_outq(p->fd);
        if (left == 0 || p->status != 0 || p->hung_up || !p->writer_running) return;
        long long now = plat::monotonic_ms();
        if (left != last_left) { last_left = left; last_move = now; }
        if (now - last_move > 2000 || now - start > 30000) return;
        plat::sleep_ms(5);
    }
}

void shutdown(Port* p) {
    if (!p || p->fd < 0) return;
    bool threads = p->reader.joinable() || p->writer.joinable();
    if (threads) plat::event_signal(p->ctl_fd);
    if (p->writer.joinable()) {
        if (thread_debug()) printmsg(2, "Closing Write Thread");
        p->writer.join();
    }
    if (p->reader.joinable()) {
        if (thread_debug()) printmsg(2, "Closing Read Thread");
        p->reader.join();
    }
    // Input is discarded; output the program handed over is left to drain.
    if (!p->net) plat::tty_flush(p->fd, true, false);
    for (int* fd : {&p->ctl_fd, &p->rx_restart_fd, &p->kick_fd, &p->data_fd, &p->room_fd}) {
        plat::event_close(*fd);
        *fd = -1;
    }
    if (p->net) net_close_line(p);
    else plat::tty_close(p->fd);
    p->fd = -1;
    p->name[0] = 0;
    if (g_current == p) g_current = nullptr;
}

// A telephony line goes back once its device is closed.
void give_back_line(Port* p) {
    if (p->tapi_call && port_wait_hooks().telephony_close) port_wait_hooks().telephony_close(p);
}

void fail_open(Port* p) {
    shutdown(p);
    give_back_line(p);
    free_rings(p);
    if (p->status == 0) p->status = E_PORTSETUP;
}

int apply_settings(Port* p, const plat::SerialSettings& s) {
    int err = plat::tty_apply(p->fd, s);
    if (err) return err;
    if (!p->is_pty) {
        // The device may round or refuse a rate; more than 2 % off is a rejected rate.
        unsigned long got = 0;
        if (plat::tty_rate(p->fd, &got) == 0 && s.rate) {
            unsigned long diff = got > s.rate ? got - s.rate : s.rate - got;
            if (diff * 50 > s.rate) return ERANGE;
        }
    }
    return 0;
}

// The wake-up descriptors and both threads; on failure the open fails.
void start_threads(Port* p) {
    p->ctl_fd = plat::event_open();
    p->rx_restart_fd = plat::event_open();
    p->kick_fd = plat::event_open();
    p->data_fd = plat::event_open();
    p->room_fd = plat::event_open();
    if (p->ctl_fd < 0 || p->rx_restart_fd < 0 || p->kick_fd < 0 || p->data_fd < 0 || p->room_fd < 0) {
        report("Unable to CreateEvent: hThreadCtl", errno);
        fail_open(p);
        return;
    }
    try {
        p->reader_running = true;
        p->reader = std::thread(reader_main, p);
        p->writer_running = true;
        p->writer = std::thread(writer_main, p);
    } catch (...) {
        p->reader_running = p->reader.joinable();
        p->writer_running = false;
        report("_beginthreadex,ReadThreadProc,", EAGAIN);
        fail_open(p);
    }
}

// A connected network line: the settings are recorded (and carried to the far port
// once its server agrees), the threads start. The negotiation runs in the threads.
Port* start_net_line(Port* p, unsigned long rate, int parity, int databits, int stopbits) {
    bool ok;
    plat::SerialSettings s;
    s.parity = parity_letter(parity, &ok);
    if (!ok) p->status = E_BAUD;
    s.databits = data_bits(databits, &ok);
    if (!ok) p->status = E_BAUD;
    s.stopbits = stop_bits(stopbits, &ok);
    if (!ok) p->status = E_BAUD;
    // Rate 0 leaves the far port's speed as it is (and shows 9600 until set).
    s.rate = rate;
    *working_of(p) = s;
    p->old_rate = rate ? rate : 9600;
    p->baudrate = rate;
    p->parity = parity;
    p->databits = s.databits;
    p->stopbits = stopbits;
    net_settings_changed(p);
    p->modem_bits = read_modem_bits(p);
    start_threads(p);
    return p;
}

}  // namespace

PortWaitHooks& port_wait_hooks() {
    static PortWaitHooks h;
    return h;
}

Port* current_port() { return g_current; }

Port* portopen(const char* name, unsigned long rate, int parity, int databits, int stopbits,
               int rxsize, int txsize, int flags) {
    Port* p = new (std::nothrow) Port;
    if (!p) return nullptr;
    if (rxsize < 2 || txsize < 2) {
        p->status = E_PORTSETUP;
        return p;
    }
    p->ibuf = static_cast<unsigned char*>(OST_ALLOC(static_cast<size_t>(rxsize)));
    if (!p->ibuf) {
        p->status = E_NOMEMORY;
        return p;
    }
    p->ibufend = p->ibuf + rxsize;
    p->ibufhead = p->ibuftail = p->ibuf;
    p->rxsize = rxsize;
    p->low_mark = rxsize / 4;
    p->high_mark = rxsize * 3 / 4;
    p->tbegin = static_cast<unsigned char*>(OST_ALLOC(static_cast<size_t>(txsize)));
    if (!p->tbegin) {
        free_rings(p);
        p->status = E_NOMEMORY;
        return p;
    }
    p->tend = p->tbegin + txsize;
    p->tput = p->tget = p->tbegin;
    p->txsize = txsize;
    p->saved_termios = new (std::nothrow) plat::SavedTty;
    p->working_termios = new (std::nothrow) plat::SerialSettings;
    if (!p->saved_termios || !p->working_termios) {
        free_rings(p);
        p->status = E_NOMEMORY;
        return p;
    }

    if (port_debug()) printmsg(2, "opening port.");
    if (flags & PO_NODEVICE) return p;
    if (!name) name = "";

    NetName net_name;
    const int net_kind = parse_net_name(name, &net_name);
    if (net_kind != 0) {
        if (net_kind < 0) {
            printmsg(2, "%s: a network line is named tcp:HOST:PORT or rfc2217:HOST:PORT", name);
            p->status = E_INVALID;
            free_rings(p);
            return p;
        }
        copy_bounded(p->name, name, sizeof p->name);
        int code = net_open(p, net_name);
        if (code != 0) {
            p->status = code;
            p->name[0] = 0;
            free_rings(p);
            return p;
        }
        g_current = p;
        return start_net_line(p, rate, parity, databits, stopbits);
    }

    if (has_prefix_nocase("TAPI:", name)) {
        bool list = has_prefix_nocase("TAPI:LIST", name);
        auto& open_line = port_wait_hooks().telephony_open;
        int code = open_line ? open_line(p, name + 5, list) : E_PORTSETUP;
        if (code != 0) {
            p->status = list ? E_REPORTED : code;
            if (!list && port_debug()) printmsg(2, "CreateFile(%s) failed : %s", name, std::strerror(errno));
            free_rings(p);
            return p;
        }
        g_current = p;
        p->status = 0;
    } else {
        g_current = p;
        char path[256];
        device_path(name, path, sizeof path);
        bool lock = !(flags & PO_NOLOCK);
        int err = open_device(p, path, lock);
        const char* used = name;
        if (err != 0) {
            const char* alt = std::getenv(name);
            if (alt && *alt) {
                int err2 = open_device(p, alt, lock);
                if (err2 == 0) used = alt;
                err = err2;
            }
        }
        if (err != 0) {
            // A folder, a plain file or a device that is no tty is not a port.
            errno = err;  // read with the meaning a device open failure has
            p->status = (err == ENOTTY) ? S_NODEVICE : code_from_port_error(S_NOTFOUND, 0);
            if (port_debug()) printmsg(2, "CreateFile(%s) failed : %d", name, p->status.load());
            free_rings(p);
            g_current = nullptr;
            return p;
        }
        p->status = 0;
        copy_bounded(p->name, used, sizeof p->name);
    }

    // Settings as found, to write back at close.
    int err = plat::tty_save(p->fd, saved_of(p));
    if (err) {
        report("GetCommConfig failed", err);
        fail_open(p);
        return p;
    }
    plat::tty_rate(p->fd, &p->old_rate);

    plat::SerialSettings s;
    bool ok;
    s.parity = parity_letter(parity, &ok);
    if (!ok) p->status = E_BAUD;
    s.databits = data_bits(databits, &ok);
    if (!ok) p->status = E_BAUD;
    s.stopbits = stop_bits(stopbits, &ok);
    if (!ok) p->status = E_BAUD;
    // Rate 0 keeps the speed the line already has.
    s.rate = rate ? rate : (p->old_rate ? p->old_rate : 9600);
    err = apply_settings(p, s);
    if (err == ERANGE || (err == EINVAL && rate)) {
        p->status = E_BAUD;
        fail_open(p);
        return p;
    }
    if (err) {
        report("SetCommConfig#1 failed:", err);
        fail_open(p);
        return p;
    }
    *working_of(p) = s;
    p->baudrate = s.rate;
    p->parity = parity;
    p->databits = s.databits;
    p->stopbits = stopbits;
    p->modem_bits = read_modem_bits(p);

    start_threads(p);
    return p;
}

void port_hang_up_at_close(Port* p) {
    if (p) p->hang_up_at_close = true;
}

Port* portclose(Port* p) {
    if (!p) return nullptr;
    if (p->fd >= 0) {
        drain_for_close(p);
        // Threads stop first so nothing touches the device while it is restored.
        int fd = p->fd;
        bool threads = p->reader.joinable() || p->writer.joinable();
        if (threads) plat::event_signal(p->ctl_fd);
        if (p->writer.joinable()) p->writer.join();
        if (p->reader.joinable()) p->reader.join();
        if (!p->net && saved_of(p) && plat::tty_restore(fd, saved_of(p), !p->hang_up_at_close) != 0 && !p->hung_up)
            report("setCommConfig failed", errno);
        shutdown(p);
    }
    give_back_line(p);
    if (g_current == p) g_current = nullptr;
    free_rings(p);
    delete saved_of(p);
    delete working_of(p);
    delete p;
    return nullptr;
}

namespace {

// A consumer that holds the reads fills the empty ring itself, without waiting.
// A read that found nothing is not repeated by the look right after it (an engine looks
// for a block and then for a byte before it sleeps: one system call, not two).
void fill_claimed(Port* p) {
    if (p->icount.load() != 0 || !p->reads_claimed.load(std::memory_order_relaxed) || p->hung_up) return;
    if (p->claimed_dry) {
        p->claimed_dry = false;
        return;
    }
    p->claimed_dry = ring_read(p, false, false) == 0;
}

}  // namespace

bool port_claim_reads(Port* p) {
    if (!p || p->net || p->fd < 0 || !p->reader_running || p->hung_up) return false;
    std::unique_lock<std::mutex> g(p->rx_lock);
    if (p->reads_claimed) return true;
    p->reads_claimed = true;
    plat::event_signal(p->rx_restart_fd);
    // The reader finishes a read in flight (its bytes come first) and stands aside.
    if (!p->parked_change.wait_for(g, std::chrono::seconds(2), [p] { return p->reader_parked; })) {
        p->reads_claimed = false;
        return false;
    }
    return true;
}

void port_release_reads(Port* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(p->rx_lock);
        if (!p->reads_claimed) return;
        p->reads_claimed = false;
        p->claimed_dry = false;
    }
    plat::event_signal(p->rx_restart_fd);
}

int a_getc(Port* p) {
    if (p) fill_claimed(p);
    if (!p || p->icount.load() == 0) return -1;
    ++p->stats.getc_calls;
    int c = *p->ibuftail;
    bool restart = false;
    {
        std::lock_guard<std::mutex> g(p->rx_lock);
        --p->icount;
        if (++p->ibuftail == p->ibufend) p->ibuftail = p->ibuf;
        if (p->receive_stopped && p->icount.load() < p->low_mark) {
            p->receive_stopped = false;
            restart = true;
        }
    }
    if (restart) plat::event_signal(p->rx_restart_fd);
    return c;
}

namespace {

// How many of the first n bytes at the ring's tail come up to and including the first
// byte whose masked value is stop (n when none is).
int through_stop(const Port* p, int n, int stop, int mask) {
    const unsigned char* tail = p->ibuftail;
    const int first = std::min(n, static_cast<int>(p->ibufend - tail));
    for (int i = 0; i < first; ++i) {
        if ((tail[i] & mask) == stop) return i + 1;
    }
    for (int i = 0; i < n - first; ++i) {
        if ((p->ibuf[i] & mask) == stop) return first + i + 1;
    }
    return n;
}

}  // namespace

int a_read_through(Port* p, void* buf, int count, int stop, int mask) {
    if (!p || !buf || count <= 0) return 0;
    fill_claimed(p);
    const int n = std::min(p->icount.load(), count);
    if (n <= 0) return 0;
    return a_read(p, buf, through_stop(p, n, stop, mask));
}

int a_read(Port* p, void* buf, int count) {
    if (!p || !buf || count <= 0) return 0;
    fill_claimed(p);
    int n = std::min(p->icount.load(), count);
    if (n <= 0) return 0;
    // The bytes counted in icount are the consumer's: copy them before taking the lock.
    unsigned char* out = static_cast<unsigned char*>(buf);
    unsigned char* tail = p->ibuftail;
    int first = std::min(n, static_cast<int>(p->ibufend - tail));
    std::memcpy(out, tail, static_cast<size_t>(first));
    if (n > first) std::memcpy(out + first, p->ibuf, static_cast<size_t>(n - first));
    tail = n > first ? p->ibuf + (n - first) : tail + n;
    if (tail == p->ibufend) tail = p->ibuf;
    p->stats.getc_calls += static_cast<unsigned long>(n);
    bool restart = false;
    {
        std::lock_guard<std::mutex> g(p->rx_lock);
        p->ibuftail = tail;
        p->icount -= n;
        if (p->receive_stopped && p->icount.load() < p->low_mark) {
            p->receive_stopped = false;
            restart = true;
        }
    }
    if (restart) plat::event_signal(p->rx_restart_fd);
    return n;
}

int a_give_back(Port* p, const void* data, int n) {
    if (!p || n < 0 || !p->ibuf) return -1;
    if (n == 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The free bytes just behind the tail are the last a read fills; those a read in
    // flight has reserved are left to it, so a read that holds them is waited for.
    for (int turn = 0; turn < 200; ++turn) {
        {
            std::lock_guard<std::mutex> g(p->rx_lock);
            const int unreserved = p->rxsize - p->icount.load() - p->rx_reserved;
            if (n <= unreserved) {
                for (int i = n - 1; i >= 0; --i) {
                    if (p->ibuftail == p->ibuf) p->ibuftail = p->ibufend;
                    *--p->ibuftail = bytes[i];
                }
                p->icount += n;
                plat::event_signal(p->data_fd);
                return 0;
            }
            if (p->rx_reserved == 0) return -1;
        }
        plat::sleep_ms(1);
    }
    return -1;
}

int a_putc(int ch, Port* p) {
    if (!p) return E_NOTLINKED;
    int st = p->status;
    if (st) return st;
    bool kick = false;
    {
        std::lock_guard<std::mutex> g(p->tx_lock);
        ++p->stats.putc_calls;
        if (p->tcount >= p->txsize - 1) {
            ++p->stats.putc_waits;
            return 0;
        }
        if (p->tput >= p->tend) p->tput = p->tbegin;
        *p->tput++ = static_cast<unsigned char>(ch);
        if (p->tput >= p->tend) p->tput = p->tbegin;
        ++p->tcount;
        kick = note_stored(p, false);
    }
    if (kick) plat::event_signal(p->kick_fd);
    return 1;
}

int a_write(const void* data, int elemsize, int count, Port* p) {
    if (!p) return 0;
    if (elemsize <= 0 || count <= 0 || !data) return 0;
    int stored = 0;
    bool kick = false;
    {
        std::lock_guard<std::mutex> g(p->tx_lock);
        if (p->tput >= p->tend) p->tput = p->tbegin;
        long contiguous = std::min<long>(p->tend - p->tput, p->txsize - p->tcount);
        stored = static_cast<int>(std::min<long>(contiguous / elemsize, count));
        if (stored > 0) {
            size_t bytes = static_cast<size_t>(stored) * static_cast<size_t>(elemsize);
            std::memcpy(p->tput, data, bytes);
            p->tput += bytes;
            if (p->tput >= p->tend) p->tput = p->tbegin;
            p->tcount += static_cast<int>(bytes);
            kick = note_stored(p, bytes > 1);
        }
    }
    if (kick) plat::event_signal(p->kick_fd);
    return stored;
}

// Under tx_lock: stores up to count bytes in the ring, across its end; sets *kick when
// the writer must be woken. Returns how many were stored.
static int store_block(Port* p, const unsigned char* in, int count, bool* kick) {
    const int stored = std::min(count, p->txsize - p->tcount);
    if (stored <= 0) return 0;
    if (p->tput >= p->tend) p->tput = p->tbegin;
    const int first = std::min(stored, static_cast<int>(p->tend - p->tput));
    std::memcpy(p->tput, in, static_cast<size_t>(first));
    if (stored > first) {
        std::memcpy(p->tbegin, in + first, static_cast<size_t>(stored - first));
        p->tput = p->tbegin + (stored - first);
    } else {
        p->tput += first;
    }
    if (p->tput >= p->tend) p->tput = p->tbegin;
    p->tcount += stored;
    *kick = note_stored(p, stored > 1);
    return stored;
}

int a_writeblock(Port* p, const void* data, int count) { return a_writeblock_wait(p, data, count, 0); }

int a_writeblock_wait(Port* p, const void* data, int count, long timeout) {
    if (!p || !data || count <= 0) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    bool kick = false;
    // With the ring empty and the writer idle, the block goes to the device from this
    // thread: a fast line then costs no hand-over to the writer thread (on two cores,
    // one switch per packet). The claim on the writer keeps other callers' blocks
    // behind this one: what the device does not take is stored in the ring before
    // the claim ends.
    bool claimed = false;
    if (!p->net && p->fd >= 0 && p->writer_running && !p->hung_up) {
        std::lock_guard<std::mutex> g(p->tx_lock);
        if (p->tcount == 0 && !p->writer_busy) {
            p->writer_busy = true;
            claimed = true;
        }
    }
    int direct = 0, stored = 0;
    if (claimed) {
        // A full device is waited for as a blocking write would, within the time given.
        const long long until = plat::monotonic_ms() + timeout / 10;
        for (;;) {
            const long n = plat::fd_write(p->fd, in + direct, static_cast<std::size_t>(count - direct));
            if (n > 0) direct += static_cast<int>(n);
            if (direct == count || (n < 0 && n != -EAGAIN && n != -EINTR)) break;
            const long long now = plat::monotonic_ms();
            if (now >= until) break;
            // Closing, or gone: the writer reports it.
            if (wait_room(p, static_cast<int>(until - now)) != Room::More) break;
        }
        std::lock_guard<std::mutex> g(p->tx_lock);
        p->writer_busy = false;
        if (direct < count) stored = store_block(p, in + direct, count - direct, &kick);
        // Bytes another caller stored meanwhile are the writer's.
        if (!kick && p->tcount > 0) kick = note_stored(p, true);
    } else {
        std::lock_guard<std::mutex> g(p->tx_lock);
        stored = store_block(p, in, count, &kick);
    }
    if (kick) plat::event_signal(p->kick_fd);
    return direct + stored;
}

void txpush(Port* p) {
    if (!p) return;
    bool kick = false;
    {
        std::lock_guard<std::mutex> g(p->tx_lock);
        if (p->tcount == 0) return;
        // The flag covers a writer that was woken but has not begun its pause yet;
        // only a writer in its pause (or not woken at all) needs the wake-up.
        p->push = true;
        kick = p->gathering || !p->writer_busy;
        p->gathering = false;
        p->writer_busy = true;
    }
    if (kick) plat::event_signal(p->kick_fd);
}

int purgetx(Port* p) {
    if (!p || p->status != 0) return E_NOTLINKED;
    {
        // What waits in the ring goes, except what the writer is handing to the device
        // at this moment (the device flush below takes that).
        std::lock_guard<std::mutex> g(p->tx_lock);
        if (p->tbegin && p->tcount > p->tx_inflight) {
            p->tcount = p->tx_inflight;
            p->tput = p->tget + p->tcount;
            if (p->tput >= p->tend) p->tput -= p->txsize;
        }
        if (p->room_wanted && p->tcount <= p->room_mark) {
            p->room_wanted = false;
            plat::event_signal(p->room_fd);
        }
    }
    if (p->net) net_purge(p, false, true);
    else if (p->fd >= 0) plat::tty_flush(p->fd, false, true);
    return 0;
}

int purgerx(Port* p) {
    if (!p || p->status != 0) return E_NOTLINKED;
    if (p->net) net_purge(p, true, false);
    std::lock_guard<std::mutex> g(p->rx_lock);
    if (p->fd >= 0 && !p->net) plat::tty_flush(p->fd, true, false);
    bool was_stopped = p->receive_stopped;
    ++p->purges;
    p->icount = 0;
    p->ibufhead = p->ibuftail = p->ibuf;
    p->receive_stopped = false;
    if (was_stopped) plat::event_signal(p->rx_restart_fd);
    return 0;
}

int waitdata(Port* p, long timeout, int tx_empty_wakes) {
    if (!p) return 1;
    if (tx_empty_wakes) {
        std::lock_guard<std::mutex> g(p->tx_lock);
        if (p->tcount == 0) return 1;
    }
    // Consume old wake-ups first: bytes that came before are caught by icount.
    plat::event_clear(p->data_fd);
    if (p->icount.load() != 0) return 1;
    if (p->ctl_fd < 0) return timeout > 0 ? (plat::sleep_ms(timeout / 10), 0) : 0;

    auto& h = port_wait_hooks();
    bool console = h.console_mode >= 0 ? h.console_mode != 0 : screen_mode() == SCR_CONSOLE;
    if (console) {
        if (h.key_available ? h.key_available() : keyavailable() != 0) return 1;
        // The console's keys come from standard input unless the hooks name a descriptor.
        int key_fd = h.key_fd >= 0 ? h.key_fd : (plat::fd_is_tty(0) ? 0 : -1);
        int fds[3] = {p->ctl_fd, p->data_fd, key_fd};
        short ev[3] = {plat::EV_IN, plat::EV_IN, plat::EV_IN}, rev[3] = {0, 0, 0};
        int r = plat::wait_fds(fds, ev, rev, key_fd >= 0 ? 3 : 2, static_cast<int>(timeout / 10));
        return r != 0 ? 1 : 0;
    }
    if (timeout == 0) return 1;
    long remaining = timeout;
    while (remaining > 0) {
        long slice = std::min(remaining, 200L);
        remaining -= slice;
        if (h.console_ready ? h.console_ready(1) == 1 : consoleready(1) == 1) return 1;
        int fds[2] = {p->ctl_fd, p->data_fd};
        short ev[2] = {plat::EV_IN, plat::EV_IN}, rev[2] = {0, 0};
        if (plat::wait_fds(fds, ev, rev, 2, static_cast<int>(slice / 10)) != 0) return 1;
    }
    return 0;
}

int waittx_below(Port* p, int bytes, long timeout) {
    if (!p) return 1;
    if (p->ctl_fd < 0 || !p->writer_running) return 1;
    // Cleared before the check: room made after the check is signalled to the poll.
    plat::event_clear(p->room_fd);
    {
        std::lock_guard<std::mutex> g(p->tx_lock);
        if (p->tcount <= bytes) return 1;
        p->room_wanted = true;
        p->room_mark = bytes;
    }
    int fds[2] = {p->ctl_fd, p->room_fd};
    short ev[2] = {plat::EV_IN, plat::EV_IN}, rev[2] = {0, 0};
    return plat::wait_fds(fds, ev, rev, 2, static_cast<int>(timeout / 10)) != 0 ? 1 : 0;
}

int waittx(Port* p, long timeout) { return waittx_below(p, p ? p->txsize - 1 : 0, timeout); }

int port_wait_fd(Port* p) { return p ? p->data_fd : -1; }

int port_wait_arm(Port* p) {
    if (!p) return 1;
    plat::event_clear(p->data_fd);
    return (p->icount.load() != 0 || portnews(p)) ? 1 : 0;
}

int waitrx(Port* p, long timeout) {
    if (!p) return 1;
    if (p->reads_claimed.load(std::memory_order_relaxed) && !p->hung_up && p->ctl_fd >= 0) {
        // The device itself is waited on, and read once it is readable (or hung up). Only
        // this thread fills the ring, so the wake-up is cleared when it is seen.
        if (p->icount.load() != 0) return 1;
        p->claimed_dry = false;
        int fds[3] = {p->ctl_fd, p->data_fd, p->fd};
        short ev[3] = {plat::EV_IN, plat::EV_IN, plat::EV_IN}, rev[3] = {0, 0, 0};
        const int r = plat::wait_fds(fds, ev, rev, 3, static_cast<int>(timeout / 10));
        if (rev[1]) plat::event_clear(p->data_fd);
        if (rev[2] & plat::EV_ERR) note_hangup(p);
        else if (rev[2]) ring_read(p, true, false);
        return r != 0 ? 1 : 0;
    }
    plat::event_clear(p->data_fd);
    if (p->icount.load() != 0) return 1;
    if (p->ctl_fd < 0) {
        plat::sleep_ms(timeout / 10);
        return 0;
    }
    int fds[2] = {p->ctl_fd, p->data_fd};
    short ev[2] = {plat::EV_IN, plat::EV_IN}, rev[2] = {0, 0};
    return plat::wait_fds(fds, ev, rev, 2, static_cast<int>(timeout / 10)) != 0 ? 1 : 0;
}

void drainwait(Port* p) {
    if (!p) return;
    auto& h = port_wait_hooks();
    for (;;) {
        bool busy;
        {
            std::lock_guard<std::mutex> g(p->tx_lock);
            busy = p->writer_busy;
        }
        if (!p->writer_running || !busy) return;
        plat::sleep_ms(10);
        if (h.interrupt_poll ? h.interrupt_poll() : interruptpoll() != 0) return;
    }
}

int portsearch(Port* p, const char* text, int length, int mode) {
    if (!p || !text || length <= 0) return 0;
    int count = p->icount.load();
    if (count < length) return 0;
    const unsigned char* tail = p->ibuftail;
    auto at = [&](int i) -> int {
        long off = (tail - p->ibuf) + i;
        if (off >= p->rxsize) off -= p->rxsize;
        int c = p->ibuf[off];
        if (mode == 2 || mode == 1) c &= 0x7F;
        if (mode == 1) c = std::toupper(c);
        return c;
    };
    for (int start = 0; start + length <= count; ++start) {
        int k = 0;
        while (k < length && at(start + k) == static_cast<unsigned char>(text[k])) ++k;
        if (k == length) return start + length;
    }
    return 0;
}

int setlineparams(Port* p, unsigned long rate, int parity, int databits, int stopbits) {
    if (!p) return E_NOTLINKED;
    if (p->status) return p->status;
    if (p->fd < 0) return E_NOTLINKED;
    plat::SerialSettings s = *working_of(p);
    if (rate) s.rate = rate;
    bool ok;
    s.parity = parity_letter(parity, &ok);
    if (!ok) {
        p->status = E_BAUD;
        return E_BAUD;
    }
    s.databits = data_bits(databits, &ok);
    if (!ok) p->status = E_BAUD;
    s.stopbits = stop_bits(stopbits, &ok);
    if (!ok) p->status = E_BAUD;
    if (p->net) {
        // The far port's server applies them; a raw line only remembers them.
        *working_of(p) = s;
        p->baudrate = s.rate;
        p->parity = parity;
        p->databits = s.databits;
        p->stopbits = stopbits;
        net_settings_changed(p);
        return 0;
    }
    if (s == *working_of(p)) return 0;
    int err = apply_settings(p, s);
    if (err == ERANGE || (err == EINVAL && s.rate != working_of(p)->rate)) {
        apply_settings(p, *working_of(p));
        p->status = E_BAUD;
        return E_BAUD;
    }
    if (err) {
        if (port_debug()) printmsg(2, "SetCommState#1 failed");
        return E_INVALID;
    }
    *working_of(p) = s;
    p->baudrate = s.rate;
    p->parity = parity;
    p->databits = s.databits;
    p->stopbits = stopbits;
    return 0;
}

namespace {
// The flow words decide the flow settings completely: what a word does not ask for
// is switched off. Linux has one RTS/CTS switch for both directions and no DSR or
// DTR handshake (see docs/platform.md).
int apply_flow(Port* p) {
    if (p->fd < 0) return 0;
    if (p->net) {
        net_settings_changed(p);
        return 0;
    }
    plat::SerialSettings s = *working_of(p);
    s.cts_out = (p->in_flow & IN_CTS) || (p->out_flow & OUT_RTS);
    s.xon_out = (p->in_flow & IN_XONXOFF) != 0;
    s.xon_in = (p->out_flow & OUT_XONXOFF) != 0;
    if (s == *working_of(p)) return 0;
    if (plat::tty_apply(p->fd, s) != 0) {
        if (port_debug()) printmsg(2, "SetCommState#2 failed");
        return E_INVALID;
    }
    *working_of(p) = s;
    return 0;
}
}  // namespace

int setinflow(Port* p, int word) {
    if (!p) return E_NOTLINKED;
    p->in_flow = word;
    return apply_flow(p);
}

int setoutflow(Port* p, int word) {
    if (!p) return E_NOTLINKED;
    p->out_flow = word;
    return apply_flow(p);
}

int setdtr(Port* p, int on) {
    if (!p) return E_NOTLINKED;
    if (p->status) return p->status;
    if (p->net) net_set_dtr(p, (on & 1) != 0);
    else if (p->fd >= 0 && !p->is_pty) plat::tty_set_line(p->fd, plat::ML_DTR, (on & 1) != 0);
    return 0;
}

void setbreak(Port* p, int on) {
    if (!p || p->fd < 0) return;
    if (p->net) {
        net_set_break(p, on != 0);
        return;
    }
    if (plat::tty_break(p->fd, on != 0) != 0 && port_debug()) printmsg(2, " EscapeCommFunction failed");
}

int sendbreak(Port* p, int n) {
    if (!p) return E_NOTLINKED;
    setbreak(p, 1);
    plat::sleep_ms(static_cast<long>(n) * 10000 / 18 / 10);
    setbreak(p, 0);
    return 0;
}

void carrierevents(Port* p, int on) {
    if (!p) return;
    p->carrier_watch = on != 0;
}

int portstatus(Port* p) { return p ? p->status.load() : E_NOTLINKED; }

bool port_gone(const Port* p) { return p && (p->is_pty || p->net) && p->hung_up.load(); }

int portnews(Port* p) {
    if (!p) return 0;
    return (p->status != 0 || p->modem_change_flags != 0 || p->line_error_flags != 0) ? 1 : 0;
}

void linestatus(Port* p, LineStatusReport* report) {
    if (!p || !report) return;
    int le = p->line_error_flags.exchange(0);
    int mc = p->modem_change_flags.exchange(0);
    report->overflow = (le & 0x10) ? 1 : 0;
    report->line_bits = le & 0x0F;
    report->modem = (read_modem_bits(p) & 0xF0) | (mc & 0x0F);
}

int modemstatus(Port* p) {
    if (!p || p->status != 0) return 0;
    return read_modem_bits(p) & 0xF0;
}

int rxcount(Port* p) {
    if (!p) return 0;
    if (p->net) return p->icount.load() + (p->fd >= 0 ? plat::net_inq(p->fd) : 0);
    return p->icount.load() + (p->fd >= 0 ? plat::tty_inq(p->fd) : 0);
}

int txpending(Port* p) {
    if (!p || p->status != 0) return 0;
    int n;
    {
        std::lock_guard<std::mutex> g(p->tx_lock);
        n = p->tcount;
    }
    if (p->net) return n + net_tx_count(p);
    return n + (p->fd >= 0 ? plat::tty_outq(p->fd) : 0);
}

int txfree(Port* p) {
    if (!p) return 0;
    std::lock_guard<std::mutex> g(p->tx_lock);
    return p->txsize - p->tcount;
}

int rxnearlyfull(Port* p) {
    if (!p) return E_NOTLINKED;
    return p->icount.load() >= p->high_mark ? 500 : 0;
}

unsigned long portrate(Port* p) { return p ? p->old_rate : 0; }
const char* portname(Port* p) { return p ? p->name : nullptr; }
const unsigned* errorcounters(Port* p) { return p ? p->luerr : nullptr; }

namespace {
// Printable name of a byte, as SHOW writes it.
const char* byte_name(int c, char* buf) {
    if (auto& f = keyboard_hooks().char_name) {
        if (const char* s = f(c)) return s;
    }
    if (c < 0x20) std::snprintf(buf, 8, "^%c", c + '@');
    else if (c == 0x7F) std::snprintf(buf, 8, "^?");
    else if (c >= 0x80) std::snprintf(buf, 8, "<%02X>", static_cast<unsigned>(c) & 0xFFu);
    else std::snprintf(buf, 8, "%c", c);
    return buf;
}
}  // namespace

int showreceived(Port* p, int n) {
    if (!p) return 0;
    int count = p->icount.load();
    int shown = 0;
    std::string line;
    for (int i = 0; i < count; ++i) {
        long off = (p->ibuftail - p->ibuf) + i;
        if (off >= p->rxsize) off -= p->rxsize;
        char buf[8];
        const char* name = byte_name(p->ibuf[off], buf);
        int k = static_cast<int>(std::strlen(name));
        if (n > 0 && shown + k > n) break;
        line += name;
        shown += k;
    }
    printmsg(0, "%s", line.c_str());
    return count;
}

void portstats(Port* p) {
    if (!p || !port_debug()) return;
    printmsg(0, "*ibuf=%p", static_cast<void*>(p->ibuf));
    printmsg(2, "*ibufend=%p, *ibufhead=%p, *ibuftail=%p", static_cast<void*>(p->ibufend),
             static_cast<void*>(p->ibufhead), static_cast<void*>(p->ibuftail));
    printmsg(2, "icount=%d", p->icount.load());
    printmsg(0, "in_flow=x%x, out_flow=x%x", p->in_flow, p->out_flow);
    printmsg(0, " baudrate=%lu", p->baudrate);
    printmsg(2, " old rate=%lu", p->old_rate);
    printmsg(2, "a_putc() = %lu, a_putc() wait = %lu", p->stats.putc_calls, p->stats.putc_waits);
    printmsg(2, "a_getc() = %lu, rngput()=%lu", p->stats.getc_calls, p->stats.rngput);
    printmsg(2, "bytes read=%lu, read()=%llu, pos count =%lu", p->stats.bytes_read, p->stats.reads,
             p->stats.pos_count);
    printmsg(2, "luerr[0-4]={%u %u %u %u %u}", p->luerr[0], p->luerr[1], p->luerr[2], p->luerr[3],
             p->luerr[4]);
}

int listports(const char* names, int page_lines) {
    char found[4096];
    if (!names || !*names) {
        plat::list_serial_devices(found, sizeof found);
        names = found;
    }
    int listed = 0, free_count = 0, on_page = 0;
    const char* s = names;
    char name[256];
    while (*s) {
        while (*s == ' ') ++s;
        if (!*s) break;
        size_t len = std::strcspn(s, " ");
        size_t take = std::min(len, sizeof name - 1);
        std::memcpy(name, s, take);
        name[take] = 0;
        s += len;
        char path[300];
        device_path(name, path, sizeof path);
        int r = plat::tty_probe(path);
        if (r == ENOENT || r == ENODEV || r == ENXIO || r == ENOTTY) continue;   // not a port here
        if (page_lines > 0 && on_page >= page_lines) {
            // A screenful: the user reads it before the next one scrolls it away.
            const int row = screenquery(2), col = screenquery(3);
            pausescreen();
            showcommandmode();
            screenctl(row, col);
            on_page = 0;
        }
        ++listed;
        ++on_page;
        bool is_free = (r == 0), busy = (r == EBUSY);
        if (is_free) ++free_count;
        // One port a line, below whatever the screen already shows; free ones stand out.
        if (is_free) screenctl(SC_CODE, SC_DIM_ON);
        printmsg(0, "%-20s  %s", name, busy ? "busy" : "free");
        if (is_free) screenctl(SC_CODE, SC_DIM_OFF);
        screennextline();
    }
    printmsg(2, "%d ports free out of %d ports listed.", free_count, listed);
    return listed;
}

}  // namespace ost
