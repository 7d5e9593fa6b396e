// Terminal and standard-stream access: the only place that talks to termios, ioctl,
// poll and signals for the console layer.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost::platform {

bool is_tty(int fd);
// Window size of the terminal on fd; false when it has none.
bool window_size(int fd, int* rows, int* cols);
// The C library's codeset is UTF-8 (after setlocale(LC_CTYPE, "")).
bool locale_utf8();

// Input modes on a terminal: 0 line (canonical, echo, signals), 1 cbreak (no canonical
// input, no echo, signals on), 2 raw (signals off too). Returns 0 or errno.
enum : int { TERM_LINE = 0, TERM_CBREAK = 1, TERM_RAW = 2 };
int term_save(int fd);          // remembers the modes as found (first call only)
int term_set_mode(int fd, int mode);
int term_restore(int fd);       // puts back the modes as found
bool term_saved();

// Writes everything (retrying short writes and EINTR); returns 0 or errno.
int write_all(int fd, const void* data, std::size_t len);
// Waits until fd (or wake_fd when >= 0) is readable. timeout_ms < 0 waits for ever.
// Returns 1 fd readable (or hung up), 2 woken, 0 timeout, -errno on failure.
int wait_readable(int fd, int wake_fd, int timeout_ms);
// Bytes waiting on fd (FIONREAD); -errno on failure.
int bytes_ready(int fd);
// True when reads from fd may wait for a writer (a pipe, FIFO, socket or terminal);
// false for a regular file or a device such as /dev/null, which always answers at once.
bool may_wait(int fd);
// read(2) that retries EINTR; returns count, 0 at end, -errno on failure.
long read_some(int fd, void* buf, std::size_t len);
// Monotonic milliseconds.
int64_t now_ms();
void sleep_us(long us);

// Signals: SIGINT, SIGQUIT, SIGHUP, SIGTERM are recorded by a handler and delivered to
// `on_signal` on a thread of ours; SIGWINCH only bumps winch_count(). SIGPIPE is ignored
// so a closed reader gives EPIPE instead of killing the program.
using SignalFn = void (*)(int signo);
int signals_start(SignalFn on_signal);
void signals_stop();
bool signals_running();
unsigned winch_count();
// A pipe that becomes readable when wake() is called; used to end a key wait early.
int wake_fd();
void wake();
void unwake();

}  // namespace ost::platform
