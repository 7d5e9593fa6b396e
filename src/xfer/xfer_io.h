// The narrow interfaces through which the transfer engines reach the outside:
// the line, the keyboard and clock, the progress screen, the file opener and the
// files and folders.
// The interpreter adapts the real port and console to them; tests wire two
// engines together in memory or put a pseudo-terminal behind them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <vector>

#include "platform/dir_search.h"
#include "platform/file_ops.h"

namespace ost {

// Results of XferLine::wait_byte other than a byte (the port access helpers' values).
enum : int {
    kWaitTimeout = -1,    // the limit ran out
    kWaitCarrier = -3,    // nothing waiting and the carrier is gone
    kWaitInterrupt = -4,  // the interrupt key is pending
};

// Time limits are in units of 100 us (10 000 per second).
class XferLine {
public:
    virtual ~XferLine() = default;
    // The next received byte (0..255) within limit units, or a kWait* value.
    virtual int wait_byte(long limit, bool interruptible) = 0;
    // Queues bytes for sending; 0, or -1 when the transmitter is stuck, or a port code.
    virtual int send(const uint8_t* data, std::size_t length) = 0;
    // Drops everything received so far.
    virtual void discard_input() = 0;
    // Set once a byte could not be queued for 120 s; later sends fail at once.
    virtual bool output_stuck() = 0;
    // A monotonic clock in the same units.
    virtual int64_t clock() = 0;
    // Waits (briefly) until queued bytes have left; called before a command returns.
    virtual void drain_output() {}
    // Sends a break signal.
    virtual void send_break() {}
    // Waits limit units without reading the line.
    virtual void pause(long limit) { (void)limit; }
    // Drops bytes queued for sending that have not left yet.
    virtual void purge_output() {}
    // Takes up to max bytes that have already arrived, without waiting; 0 when none
    // wait (or the line cannot read in blocks: wait_byte then reads them one by one).
    virtual std::size_t read_available(uint8_t* buffer, std::size_t max) {
        (void)buffer;
        (void)max;
        return 0;
    }
    // Waits at most limit units until no more than `bytes` wait to be sent.
    virtual void wait_output_below(std::size_t bytes, long limit) {
        (void)bytes;
        (void)limit;
    }
    // Hands queued bytes to the line now, without the port writer's gathering pause.
    virtual void push_output() {}
    // A streaming engine on a fast line: from now on its own thread reads and writes
    // the line (the port's reader thread stands aside and its writer idles until the
    // line object ends), as a program with a blocking terminal does.
    virtual void take_line() {}
    // Bytes an engine took in a block beyond its last packet (a shell prompt after the
    // transfer), put back so that what reads the line next sees them.
    virtual void give_back(const uint8_t* data, std::size_t length) {
        (void)data;
        (void)length;
    }
};

class XferConsole {
public:
    virtual ~XferConsole() = default;
    virtual bool interrupt_pending() = 0;
    virtual void clear_interrupt() {}
    // A waiting key, or -1 when none waits.
    virtual int read_key() = 0;
    // 'Y', 'N', or -1 for the interrupt key.
    virtual int ask_yes_no() { return 'Y'; }
    // Wall-clock seconds.
    virtual std::time_t now() = 0;
    // Beep for ALARM.
    virtual void beep() {}
};

// The progress lines: screen operations in the screen layer's terms.
class XferScreen {
public:
    virtual ~XferScreen() = default;
    // row >= 1: cursor to (row, col); row == -1: screen control code col.
    virtual void screenctl(int row, int col) = 0;
    // Text at the cursor without a copy to the session log.
    virtual void write(const char* text) = 0;
    // 0 the normal colour, 1 or 2 the accent colours of the default background.
    virtual void colour(int accent) = 0;
    // New line (scrolls at the bottom of the scroll region).
    virtual void newline() = 0;
    // The screen's transfer-area mark.
    virtual void transfer_mark(bool on) { (void)on; }
    virtual int columns() { return 80; }
    virtual int cursor_row() { return 1; }
    virtual bool talk_mode() { return false; }
};

// Screen control codes used by the progress display.
enum : int {
    XS_COLUMN1 = 2, XS_CURSOR_UP = 3, XS_CURSOR_DOWN = 4, XS_CURSOR_LEFT = 5,
    XS_ERASE_EOL = 9, XS_ERASE_EOS = 10, XS_CURSOR_ON = 28, XS_CURSOR_OFF = 29,
    XS_G_TOPLEFT = 38, XS_G_TOPRIGHT = 39, XS_G_TOPTEE = 42, XS_G_HLINE = 46, XS_G_CROSS = 48,
    XS_G_BLOCK = 49,
};

// One folder search of the walk: the matching entries, one a call.
class XferFolder {
public:
    virtual ~XferFolder() = default;
    // The next entry; false at the end.
    virtual bool next(DirFound* found) = 0;
};

// The files and folders a transfer walks, examines and replaces. The base class is
// the machine's own file system; a test gives a transfer a made-up folder.
class XferFiles {
public:
    virtual ~XferFiles() = default;
    // Entries of dir (empty: the current folder) matching pattern (shell wildcards,
    // case-blind, "*.*" every name); null when the folder cannot be read.
    virtual std::unique_ptr<XferFolder> search(const char* dir, const char* pattern);
    // Size and last-write time; false when the file cannot be examined.
    virtual bool status(const char* path, uint64_t* size, std::time_t* mtime);
    // True when path names a regular file (symlinks followed).
    virtual bool is_regular(const char* path);
    virtual bool set_mtime(const char* path, std::time_t mtime);
    // Permission bits only, less the umask.
    virtual bool set_mode(const char* path, unsigned mode);
    // A temporary beside path that replaces it in one step when committed; 0 or a code.
    virtual int open_replacement(const char* path, std::FILE** out, std::string* temp);
    virtual int commit_replacement(const std::string& temp, const char* path);
    virtual void drop_replacement(const std::string& temp);

    // For engines that keep a folder's names to themselves (the QDT server):
    // what path is (follow false: a symlink itself); false when it cannot be examined.
    virtual bool examine(const char* path, bool follow, platform::PathInfo* info);
    // The canonical absolute path, symlinks resolved; empty (errno set) when none.
    virtual std::string real_path(const char* path);
    // True when the user may write path.
    virtual bool may_write(const char* path);
    // A folder's entries without "." and ".."; false when it cannot be read.
    virtual bool list(const char* dir, std::vector<std::string>* names);
    // Opens for reading (a FIFO does not hold it up); info tells what was opened. 0 or errno.
    virtual int open_read(const char* path, std::FILE** out, platform::PathInfo* info);
    // A new file, created exclusively and never through a symlink, with permission
    // bits mode, open for writing. 0 or errno.
    virtual int create_new(const char* path, unsigned mode, std::FILE** out);
    // Flushes, syncs and closes (closed either way). 0 or errno.
    virtual int sync_close(std::FILE* f);
    // Exactly these permission bits (no umask).
    virtual bool set_permissions(const char* path, unsigned mode);
    virtual bool set_times(const char* path, std::time_t atime, std::time_t mtime);
    // Renames from over to in one step. 0 or errno.
    virtual int rename_over(const char* from, const char* to);
    virtual bool remove(const char* path);
    // The file-creation mask, and a number that tells our temporary files from
    // another process's.
    virtual unsigned creation_mask();
    virtual unsigned process_tag();
};

// open_file's contract: (out, path, mode, default_code, flags) -> code.
using XferOpener = std::function<int(std::FILE**, const char*, const char*, int, int)>;
// The name finally opened by the last successful XferOpener call.
using XferOpenedName = std::function<const char*()>;

// Settings the engines read when a command starts.
struct XferSettings {
    uint32_t retries = 12;        // settings record `retries`
    long timeout = 100000;        // TIMEOUT in 100 us units (10 s)
    bool x1k = false, xcrc = false, image = false, bargraph = false, terse = false;
    bool noerase = false, rename = false, alarm = false, lower = false;
    bool show_messages = true, debug = false;
    int packetsize = 256;         // PACKETSIZE: the starting subpacket length (0: by baud rate)
    bool packet_freeze = false;   // PACKETSIZE's FREEZE: the length never adapts
    uint32_t zwindow = 0;         // settings record `zmodem_window`
    long baud = 0;                // the line's rate; 0 when not known
};

// Everything an engine needs from outside, gathered once per command.
struct XferIo {
    XferLine* line = nullptr;
    XferConsole* console = nullptr;
    XferScreen* screen = nullptr;  // null: no progress display
    XferOpener open;
    XferOpenedName opened_name;
    XferSettings settings;
    // Debug output (DEBUG protocol); null drops it.
    std::function<void(const char*)> debug;
    // Informational messages (printmsg with flags); null drops them.
    std::function<void(int, const char*)> message;
    // Files and folders; never null.
    std::shared_ptr<XferFiles> files = std::make_shared<XferFiles>();
};

}  // namespace ost
