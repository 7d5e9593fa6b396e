// The port driver: one open serial line (a tty device, a pseudo-terminal, or a TCP
// connection to a serial port server: "tcp:HOST:PORT", "rfc2217:HOST:PORT") with a
// reader thread filling the receive ring and a writer thread draining the transmit
// ring. Every operation takes the port record; a null record answers -10 (or 0
// where the operation returns a count) unless noted.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ost {

// Ring sizes used by the programs. The terminal's receive ring holds 64 KB: with
// 3000 bytes the reader stopped at every 3000 bytes of a fast line until the
// consumer had read down to 750, and a file transfer on a fast line ran at about
// three quarters of its speed.
inline constexpr int kTermRxSize = 65536;
inline constexpr int kTermTxSize = 16384;
inline constexpr int kServerRingSize = 20480;

// portopen flags.
enum : int {
    PO_NOLOCK = 1,    // DEBUG NOLOCK: no flock/TIOCEXCL on the device
    PO_NODEVICE = 2,  // allocate the record and rings, open no device
};

// Parity codes as callers pass them.
enum : int { PAR_NONE = 0, PAR_ODD = 1, PAR_EVEN = 3, PAR_MARK = 5, PAR_SPACE = 7 };

// in_flow bits (what holds our output) and out_flow bits (how we hold the sender).
enum : int {
    IN_CTS = 0x10, IN_DSR = 0x20, IN_XONXOFF = 0x08,
    OUT_RTS = 0x02, OUT_DTR = 0x01, OUT_XONXOFF = 0x04,
};

// Modem status byte (high nibble: state; low nibble: changes since last report).
enum : int {
    MS_CTS = 0x10, MS_DSR = 0x20, MS_RING = 0x40, MS_DCD = 0x80,
    MS_CTS_CHANGED = 0x01, MS_DSR_CHANGED = 0x02, MS_RING_SEEN = 0x04, MS_DCD_CHANGED = 0x08,
};

// Line error bits of the line status report.
enum : int { LE_OVERRUN = 1, LE_PARITY = 2, LE_FRAMING = 4, LE_BREAK = 8 };

struct LineStatusReport {
    int overflow = 0;    // 1 when the device's input buffer overflowed
    int line_bits = 0;   // LE_* since the last report
    int modem = 0;       // MS_* state | changes
};

struct PortStatistics {
    unsigned long getc_calls = 0;     // a_getc()
    unsigned long rngput = 0;         // reads issued
    unsigned long bytes_read = 0;
    unsigned long long reads = 0;     // completed reads
    unsigned long pos_count = 0;      // reads that delivered bytes
    unsigned long putc_calls = 0;     // a_putc()
    unsigned long putc_waits = 0;     // a_putc() refused: ring full
};

struct Port;

// The program's key source and interrupt poll, used by waitdata and drainwait; unset
// functions fall back to the keyboard layer (keyavailable, consoleready, interruptpoll).
// Tests may set their own.
struct PortWaitHooks {
    int console_mode = -1;                 // 1 console, 0 pipe/bridge, -1 as the screen layer says
    int key_fd = -1;                       // console input descriptor waited on, -1 when none
    std::function<bool()> key_available;   // keyavailable(): true when a key waits
    std::function<int(int)> console_ready; // consoleready(n) in pipe and bridge mode
    std::function<bool()> interrupt_poll;  // interruptpoll(): true when the interrupt is set
    std::function<bool()> interrupt_flag;  // the interrupt flag, without polling the keyboard
    // Telephony open for "TAPI:" names (text after the prefix, listing?): 0 or a code.
    std::function<int(Port*, const char*, bool)> telephony_open;
    // Gives a telephony line back once the port's device is closed.
    std::function<void(Port*)> telephony_close;
};
PortWaitHooks& port_wait_hooks();

// The port record. Fields keep the driver's own names.
struct Port {
    int fd = -1;                    // the device, -1 when none was opened
    bool is_pty = false;            // a pseudo-terminal: no modem lines, EIO = hang-up
    int ctl_fd = -1;                // hThreadCtl: set (never cleared) to stop both threads
    int rx_restart_fd = -1;         // wakes the reader after receive was stopped
    int kick_fd = -1;               // TKickstart
    int data_fd = -1;               // hHaveData: data arrived, line error, modem change
    int room_fd = -1;               // the writer made room in the transmit ring (waittx)
    std::thread reader, writer;
    std::atomic<bool> reader_running{false}, writer_running{false};

    std::mutex rx_lock, tx_lock;
    bool writer_busy = false;       // under tx_lock
    int tx_inflight = 0;            // under tx_lock: ring bytes the writer is handing to the device
    bool gathering = false;         // under tx_lock: the writer waits for more bytes
    bool push = false;              // under tx_lock: write what is stored without gathering
    bool room_wanted = false;       // under tx_lock: waittx sleeps until the writer makes room
    int room_mark = 0;              // under tx_lock: ... until the ring holds at most this

    // receive ring
    unsigned char* ibuf = nullptr;
    unsigned char* ibufend = nullptr;
    unsigned char* ibufhead = nullptr;   // reader puts here
    unsigned char* ibuftail = nullptr;   // a_getc takes here
    std::atomic<int> icount{0};
    int rxsize = 0, low_mark = 0, high_mark = 0;
    bool receive_stopped = false;        // under rx_lock
    std::atomic<bool> reads_claimed{false};  // set under rx_lock: a consumer reads the device itself
    bool reader_parked = false;          // under rx_lock: the reader thread stands aside
    bool claimed_dry = false;            // the claiming thread's last read found nothing
    std::condition_variable parked_change;
    unsigned purges = 0;                 // under rx_lock: purgerx calls, so a read in flight is dropped
    bool read_pending = false;
    int rx_reserved = 0;                 // under rx_lock: free bytes a read in flight may fill
    int last_read_size = 0;

    // transmit ring (under tx_lock)
    unsigned char* tbegin = nullptr;
    unsigned char* tend = nullptr;
    unsigned char* tput = nullptr;
    unsigned char* tget = nullptr;
    int tcount = 0, txsize = 0;

    int in_flow = 0, out_flow = 0;
    unsigned long baudrate = 0, old_rate = 0;
    int parity = 0, databits = 8, stopbits = 1;
    unsigned luerr[5] = {0, 0, 0, 0, 0};   // overrun, parity, framing, break, discards

    std::atomic<int> status{0};          // sticky error code
    std::atomic<int> line_error_flags{0};  // LE_* and overflow (0x10) since linestatus
    std::atomic<int> modem_change_flags{0};// MS_*_CHANGED since linestatus
    std::atomic<int> modem_bits{0};      // last modem state seen (MS_CTS..MS_DCD)
    bool hang_up_at_close = false;  // portclose restores HUPCL as found (see port_hang_up_at_close)
    std::atomic<bool> hung_up{false};    // the device went away (pty peer closed, EIO)
    bool carrier_watch = true;           // carrierevents()
    int queue_in = 0, queue_out = 0;     // device queue snapshot

    char name[101] = {0};
    uint32_t tapi_call = 0;              // the telephony call whose device fd is, 0 when none
    PortStatistics stats;

    void* net = nullptr;                 // a line over the network (comm/netline.h), else null
    void* saved_termios = nullptr;       // settings found at open, written back at close
    void* working_termios = nullptr;     // settings as set by the driver
};

// Open and close.
Port* portopen(const char* name, unsigned long rate, int parity, int databits, int stopbits,
               int rxsize, int txsize, int flags);
Port* portclose(Port* p);   // returns nullptr
// The port is opened with HUPCL cleared, so closing it (QUIT, UNLINK, the program
// ending or replacing itself) keeps DTR and a call up. Where the session is meant to
// end with a hang-up, this makes portclose put back HUPCL as it was found.
void port_hang_up_at_close(Port* p);

// Byte transfer.
int a_getc(Port* p);
// Puts bytes taken from the ring back in front of it, to be read next (a transfer
// engine hands back what it read past its last packet). 0, or -1 when the ring
// has no room for them.
int a_give_back(Port* p, const void* data, int n);
int a_putc(int ch, Port* p);
int a_write(const void* data, int elemsize, int count, Port* p);
// Block transfer, one lock per call. a_read takes every byte already in the receive
// ring, up to count, and returns how many (0 when none; never waits). a_writeblock
// stores as much of the block as the transmit ring has room for, across its end, and
// returns how many bytes it stored; like a_write it does not check the status.
// Bytes stored as a block (more than one at a time, a_write too) go out without the
// writer's gathering pause; single bytes from a_putc (typed keys) still wait for it.
int a_read(Port* p, void* buf, int count);
// a_read that stops after the first byte whose value masked with mask is stop, leaving
// what follows it in the ring (a reader that hands the line over at a marker).
int a_read_through(Port* p, void* buf, int count, int stop, int mask);
int a_writeblock(Port* p, const void* data, int count);
// a_writeblock for a caller that writes the line from its own thread, as a blocking
// write would: with the ring empty and the writer idle, the device takes the block
// directly and a full device is waited for, at most timeout (units of 100 us); what is
// left then goes to the ring. With bytes in the ring already it stores as a_writeblock
// does, so order is kept. Returns the bytes written or stored.
int a_writeblock_wait(Port* p, const void* data, int count, long timeout);
// While a streaming engine runs, its own thread can read the device (a serial port or a
// pseudo-terminal, not a network line): the reader thread stands aside, and a_getc,
// a_read and waitrx read the device once the ring is empty, so a fast line costs one
// read a block instead of a hand-over between two threads. True when the claim was
// taken (after what the reader had in flight is in the ring). Only the claiming thread
// may read the port until port_release_reads.
bool port_claim_reads(Port* p);
void port_release_reads(Port* p);
int purgetx(Port* p);
// Ends the writer's gathering pause: what is stored goes out now. For callers that
// have finished a message and are about to wait for the answer (protocol engines).
void txpush(Port* p);
int purgerx(Port* p);

// Waiting. Timeouts in units of 100 us.
int waitdata(Port* p, long timeout, int tx_empty_wakes);
void drainwait(Port* p);
// Sleeps at most timeout until received data or a port event (no keys); 1 woken, 0 not.
int waitrx(Port* p, long timeout);
// Sleeps at most timeout until the transmit ring has room (at once when it has);
// 1 room or woken, 0 timed out. For a sender whose block did not fit.
int waittx(Port* p, long timeout);
// Sleeps at most timeout until the transmit ring holds no more than bytes (at once when
// it does); 1 reached or woken, 0 timed out. The device's own queue is not counted. For
// a sender that keeps little queued ahead of a slow line: the writer wakes it.
int waittx_below(Port* p, int bytes, long timeout);
// For a caller that sleeps in its own poll() on several descriptors: the descriptor
// that becomes readable when bytes arrive, a line error or modem change is noted or
// the device goes away (-1 for a null record). port_wait_arm clears that wake-up
// before the caller looks at the port; it answers 1 when something is already there
// (bytes, an error status or news), so the caller must not sleep, and 0 otherwise.
int port_wait_fd(Port* p);
int port_wait_arm(Port* p);
int portsearch(Port* p, const char* text, int length, int mode);

// Control.
int setlineparams(Port* p, unsigned long rate, int parity, int databits, int stopbits);
int setinflow(Port* p, int word);
int setoutflow(Port* p, int word);
int setdtr(Port* p, int on);
void setbreak(Port* p, int on);
int sendbreak(Port* p, int n);   // n in 1/18 s
void carrierevents(Port* p, int on);

// Status and counts.
int portstatus(Port* p);
// The far end went away for good: the peer of a pseudo-terminal closed, or a network
// connection ended. Such a line has no carrier that could come back.
bool port_gone(const Port* p);
int portnews(Port* p);
void linestatus(Port* p, LineStatusReport* report);
int modemstatus(Port* p);
int rxcount(Port* p);
int txpending(Port* p);
int txfree(Port* p);
int rxnearlyfull(Port* p);
unsigned long portrate(Port* p);
const char* portname(Port* p);
const unsigned* errorcounters(Port* p);

// Display operations (ostterm).
int showreceived(Port* p, int n);
void portstats(Port* p);
// Lists the ports of names (space-separated; null: the serial devices of this machine) one
// a line at the cursor, "free" or "busy", with a page pause after every page_lines lines
// (0: none), then the count line. Returns the number listed.
int listports(const char* names, int page_lines);

// The record the last portopen made (the threads' and shutdown's port), or null.
Port* current_port();

}  // namespace ost
