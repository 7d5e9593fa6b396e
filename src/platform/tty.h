// Serial devices and the small OS pieces the port driver needs: open with exclusive
// use, termios2 settings, modem lines, breaks, purges, queue counts, wake-up
// descriptors and poll. Results are 0 or an errno value unless noted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost::plat {

// The settings the driver applies to a line, as one value.
struct SerialSettings {
    unsigned long rate = 9600;
    char parity = 'N';      // N O E M S
    int databits = 8;       // 5..8
    int stopbits = 1;       // 1 or 2 (1.5 is two stop bits with 5 data bits on a UART)
    bool cts_out = false;   // output waits for CTS (CRTSCTS)
    bool xon_out = false;   // output obeys XON/XOFF (IXON)
    bool xon_in = false;    // we send XON/XOFF when our input fills (IXOFF)
    bool operator==(const SerialSettings&) const = default;
};

// The device's settings as found, to write back at close.
struct SavedTty {
    alignas(8) unsigned char raw[64];
    bool valid = false;
};

// Modem lines (TIOCM_*) as a plain set.
enum : int { ML_DTR = 1, ML_RTS = 2, ML_CTS = 4, ML_DSR = 8, ML_DCD = 16, ML_RI = 32 };

struct LineCounts {
    uint32_t overrun = 0, parity = 0, frame = 0, brk = 0, buf_overrun = 0;
    uint32_t cts = 0, dsr = 0, dcd = 0, rng = 0;
};

// What a path is before it is opened as a line.
enum class PathKind { Missing, Directory, CharDevice, Other };
PathKind path_kind(const char* path);

// Opens a tty O_RDWR|O_NOCTTY|O_NONBLOCK; with lock, takes flock(LOCK_EX|LOCK_NB) and
// TIOCEXCL (EBUSY when another process holds it). ENOTTY when the device is no tty.
int tty_open(const char* path, bool lock, int* fd_out, bool* is_pty);
void tty_close(int fd);
// An open descriptor that is a terminal; an open descriptor at all; a pseudo-terminal.
bool descriptor_is_tty(int fd);
bool descriptor_open(int fd);
bool tty_is_pty(int fd);
int tty_save(int fd, SavedTty* saved);
// Writes back the settings as found. keep_line_up clears HUPCL in them, so the last
// close does not drop DTR (and with it a modem call).
int tty_restore(int fd, const SavedTty* saved, bool keep_line_up = false);
// Raw mode, CLOCAL, CREAD, HUPCL off (closing keeps the line up), VMIN 0 / VTIME 0,
// then the settings.
int tty_apply(int fd, const SerialSettings& s);
// The rate the device really runs at (termios2 read back).
int tty_rate(int fd, unsigned long* rate);
int tty_modem_lines(int fd, int* lines);
int tty_set_line(int fd, int line, bool on);     // ML_DTR or ML_RTS
int tty_break(int fd, bool on);
int tty_flush(int fd, bool input, bool output);
int tty_inq(int fd);     // bytes in the device's input queue, 0 when unknown
int tty_outq(int fd);    // bytes in the device's output queue, 0 when unknown
int tty_counts(int fd, LineCounts* c);   // TIOCGICOUNT

// Reads and writes: the byte count, or -errno.
long fd_read(int fd, void* buf, std::size_t n);
long fd_write(int fd, const void* buf, std::size_t n);
// The same over two pieces in one call (the two halves of a ring); n2 may be 0.
long fd_read2(int fd, void* b1, std::size_t n1, void* b2, std::size_t n2);
long fd_write2(int fd, const void* b1, std::size_t n1, const void* b2, std::size_t n2);

// Wake-up descriptors (eventfd): a signal stays until cleared.
int event_open();            // descriptor or -1
void event_signal(int fd);
void event_clear(int fd);
void event_close(int fd);

// poll(): events per descriptor in, revents out. Returns poll's result (-1 on error).
enum : short { EV_IN = 1, EV_OUT = 4, EV_ERR = 8, EV_HUP = 16 };
int wait_fds(const int* fds, const short* events, short* revents, int n, int timeout_ms);

bool fd_is_tty(int fd);
void sleep_ms(long ms);
long long monotonic_ms();

// Exclusive-use probe for listing: 0 free, EBUSY held, ENOENT missing, else errno.
int tty_probe(const char* path);
// The serial devices present: /dev/ttyS*, ttyUSB*, ttyACM*, /dev/serial/by-id/*,
// space-separated into buf (at most size-1 characters). Returns how many.
int list_serial_devices(char* buf, std::size_t size);

}  // namespace ost::plat
