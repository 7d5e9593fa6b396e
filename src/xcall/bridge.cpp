/*
 * Serves requests that a client process leaves in shared memory. attach opens the record, the
 * events segment and two semaphores, which the client has made, and writes its process id once
 * they are open and checked. After that wait_request sleeps on s1, copies and checks the record's
 * header, and either hands a command line to its caller or carries the request out here; reply
 * then writes the results and releases s2, on which the client waits. outstanding_ ties one reply
 * to one request. Beside this exchange, output_notice counts output bytes into the record so that
 * the client can tell whether it has read them.
 */
#include "xcall/bridge.h"

#include <atomic>
#include <cstdarg>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/access.h"
#include "interp/expr.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "interp/program.h"
#include "interp/session.h"
#include "platform/shm.h"
#include "platform/term.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "xcall/record.h"

namespace ost {

namespace plat = ost::platform;

namespace xcall {

// No slash can pass, so the name stays a single component once attach puts "/" in front and
// suffixes such as ".s1" behind. The cast to unsigned char matters because isalnum is undefined
// for negative values.
bool valid_name(const char* name) {
    const std::size_t n = std::strlen(name);
    if (n < 1 || n > 200) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

namespace {
// Strips before folding, so a letter with its top bit set folds too: 0xE1 becomes 0x61 and then
// 0x41.
int fold_byte(int c, bool fold, bool strip) {
    if (strip) c &= 0x7F;
    if (fold && c >= 'a' && c <= 'z') c -= 'a' - 'A';
    return c;
}
}  // namespace

// The match is tested right after a byte is stored and the room only before the next read, so a
// match that ends on the last free byte returns 0, not 12.
int bridge_receive(Ostterm& o, int* count, int max, uint8_t* dst, int32_t* limit, int flags,
                   const std::string& pattern, const std::function<void(int32_t)>& on_limit) {
    *count = 0;
    if (o.link.require_link() != 0) return E_NOTLINKED;
    if (int rc = o.link.line_check(); rc != 0) return rc;
    recompute_rx_mask(o);
    // Mask, fold and strip are taken once and hold for the whole call.
    const int mask = o.session.rx_mask;
    const bool fold = o.rt.toggles.fold, strip = o.rt.toggles.strip;
    const std::size_t plen = pattern.size();
    for (;;) {
        if (*count >= max) return 12;
        const int c = o.link.read_byte_echo();
        // No byte is waiting. Only this branch uses up the limit, so a steady stream of bytes
        // never times out.
        if (c < 0) {
            // A limit of 0 or below has run out already; a step never grows back.
            if (*limit <= 0) return 6;
            // Sleeps at most 1000 units (100 ms) at a time, so the line and the interrupt key are
            // looked at in between. A limit of 2500 goes in steps of 1000, 1000 and 500 and then
            // returns 6.
            const int32_t step = *limit < 1000 ? *limit : 1000;
            sleepticks(step);
            *limit -= step;
            if (on_limit) on_limit(*limit);
            // Checked before the limit, so a line that fails during the last step reports its own
            // code and not a timeout. An interrupt comes after both and loses to them.
            if (int rc = o.link.line_check(); rc != 0) return rc;
            if (*limit <= 0) return 6;
            if ((flags & RECV_INTERRUPTIBLE) && interruptpoll() != 0) {
                clearinterrupt();
                return -1;
            }
            continue;
        }
        const int b = c & mask;
        // The test follows the mask, so 0x80 under a 7-bit mask is dropped as well. A stored zero
        // would end the text early for a reader of the NUL form.
        if ((flags & RECV_NUL) && b == 0) continue;
        dst[(*count)++] = uint8_t(b);
        // Compares only the newest plen bytes, from the back. Folding and stripping apply to the
        // comparison alone; dst keeps the masked bytes. An empty pattern never matches, so the
        // receive then ends by room, limit, interrupt or line failure.
        if (plen > 0 && std::size_t(*count) >= plen) {
            const uint8_t* tail = dst + *count - plen;
            bool same = true;
            for (std::size_t i = plen; i-- > 0;) {
                if (fold_byte(tail[i], fold, strip) != fold_byte(uint8_t(pattern[i]), fold, strip)) {
                    same = false;
                    break;
                }
            }
            if (same) {
                // Happens when the call began with no time left but the matching bytes were
                // already waiting. The 1 keeps this apart from a limit that ran out.
                if (*limit <= 0) {
                    *limit = 1;
                    if (on_limit) on_limit(*limit);
                }
                return 0;
            }
        }
    }
}

}  // namespace xcall

namespace {

using namespace xcall;

// Takes the leading number of the variable if it lies in 0 to 3600. Unset, empty, non-numeric and
// out-of-range values such as 4000 give 30.
long fatal_wait_seconds() {
    const char* v = std::getenv("OSTRALE_XCALL_WAIT");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        const long s = std::strtol(v, &end, 10);
        if (end != v && s >= 0 && s <= 3600) return s;
    }
    return 30;
}

// Where in this file a fatal check sits ("line" of the fatal message).
enum : int {
    // Some labels are shared by several checks: both semaphores report "OpenSemaphore1", and a bad
    // name and a failed open both report "OpenFileMapping". This number tells them apart.
    AT_ARGS = 1, AT_BLANK = 2, AT_SIZE = 3, AT_NAME = 4, AT_RECORD = 5, AT_SEM1 = 6, AT_SEM2 = 7,
    AT_EVENTS = 8, AT_MAP = 9, AT_MODEL = 10, AT_SETEVENT = 11, AT_WAIT = 12,
};

// Owns its descriptors, semaphore handles and mapping, but not the names of the objects: it only
// opens what exists, and the client removes it.
class XcallBridge final : public Bridge {
public:
    explicit XcallBridge(Ostterm& o) : o_(o) {}
    ~XcallBridge() override { close_all(true); }

    bool attach(const char* b_arg, const char* s_arg) override;
    int wait_request(char* buffer, int max) override;
    void reply(int code, unsigned err_bits) override;
    void detach() override;
    bool stop_requested() override;
    void output_notice(int count) override;

private:
    [[noreturn]] void fatal(int line, const char* label, int err);
    [[noreturn]] void map_failure(int err);
    void close_all(bool keep_s2_too);
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void put_field32(std::size_t off, uint32_t v);
    void put_field16(std::size_t off, uint16_t v);
    void put_event(std::size_t off, uint32_t v);
    uint32_t get_event(std::size_t off);
    // Goes through the mapping because the client changes these words at the same time. Call
    // counters_usable first: touching a page beyond the end of a shortened record raises a signal.
    std::atomic_ref<uint32_t> counter(std::size_t off) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(counters_ + off));
    }
    bool counters_usable();
    int carry_out(const Header& h, char* buffer, int max);
    void receive_into_area(const Header& h);
    void copy_macro(const Header& h);

    Ostterm& o_;
    std::string base_;                 // "/NAME"
    // -1 means closed. wait_request, reply and detach use rec_fd_ to tell whether a record is
    // still attached.
    int rec_fd_ = -1, ev_fd_ = -1;
    plat::NamedSem* s1_ = nullptr;
    plat::NamedSem* s2_ = nullptr;
    uint8_t* counters_ = nullptr;      // the record's first page, for offsets 36 and 40
    // Read from the events segment in attach; wait_request uses it to notice that the client has
    // died.
    pid_t client_pid_ = 0;
    bool outstanding_ = false;         // a request waits for its reply
    // True from attach until the first output notice puts E1 down.
    bool e1_set_ = false;
    bool detached_ = false;
    // Output bytes not yet added to the shared count. They stay here while the counters cannot be
    // reached.
    uint32_t unreported_ = 0;
};

void XcallBridge::trace(const char* format, ...) {
    if (!o_.rt.debug_on(Debug::Xcall)) return;
    char text[300];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printmsg(3, "xcall: %s", text);
}

// Passing false keeps s2 open, because reply and detach must give up the record first and still
// release s2 afterwards. Fields are reset as they are closed, so repeated calls are allowed.
void XcallBridge::close_all(bool close_s2) {
    if (counters_ != nullptr) plat::unmap(counters_, OFF_DATA);
    counters_ = nullptr;
    plat::close_fd(rec_fd_);
    rec_fd_ = -1;
    plat::close_fd(ev_fd_);
    ev_fd_ = -1;
    plat::sem_close_handle(s1_);
    s1_ = nullptr;
    if (close_s2) {
        plat::sem_close_handle(s2_);
        s2_ = nullptr;
    }
}

// Flushes stdio before writing to descriptor 1 directly, so the message comes after earlier
// output. The objects are closed before the wait, which leaves the text readable for a while: 30
// seconds are 300 sleeps of 100 ms.
void XcallBridge::fatal(int line, const char* label, int err) {
    char text[400];
    std::snprintf(text, sizeof text, "\nXCALL OSTRAL.%s (line %d) (%s) error: %s.\n", "ostcor", line, label,
                  err != 0 ? std::strerror(err) : "");
    std::fflush(stdout);
    plat::write_all(1, text, std::strlen(text));
    close_all(true);
    const long seconds = fatal_wait_seconds();
    for (long t = 0; t < seconds * 10; ++t) plat::sleep_us(100000);
    fatal_stop(1);
}

// Ends the process like fatal, but without the wait.
void XcallBridge::map_failure(int err) {
    char text[300];
    std::snprintf(text, sizeof text, "Cannot MapView shared file:%s\n", std::strerror(err));
    std::fflush(stdout);
    plat::write_all(1, text, std::strlen(text));
    close_all(true);
    fatal_stop(1);
}

// Writes through the descriptor and not through the mapping, so trouble with the record comes back
// as an error code instead of a signal.
void XcallBridge::put_field32(std::size_t off, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    if (int e = plat::write_at(rec_fd_, b, 4, int64_t(off)); e != 0) map_failure(e);
}

void XcallBridge::put_field16(std::size_t off, uint16_t v) {
    uint8_t b[2];
    put16(b, v);
    if (int e = plat::write_at(rec_fd_, b, 2, int64_t(off)); e != 0) map_failure(e);
}

// A failed write is ignored here, unlike one to the record: a lost flag does not end the session.
void XcallBridge::put_event(std::size_t off, uint32_t v) {
    if (ev_fd_ < 0) return;
    uint8_t b[4];
    put32(b, v);
    plat::write_at(ev_fd_, b, 4, int64_t(off));
}

// An unreadable flag counts as not set.
uint32_t XcallBridge::get_event(std::size_t off) {
    uint8_t b[4] = {};
    if (ev_fd_ < 0 || plat::read_at(ev_fd_, b, 4, int64_t(off)) != 0) return 0;
    return get32(b);
}

// Asks for the size anew at each call, since another process can shorten the record after it was
// mapped.
bool XcallBridge::counters_usable() {
    int64_t size = 0;
    return counters_ != nullptr && rec_fd_ >= 0 && plat::fd_size(rec_fd_, &size) == 0 && size >= int64_t(OFF_TAKEN + 4);
}

// Returns only on success; a failed check ends the process through fatal. With "-bjob1" the
// objects are /job1, /job1.s1, /job1.s2 and /job1.ev.
bool XcallBridge::attach(const char* b_arg, const char* s_arg) {
    if (std::strlen(b_arg) < 2 || std::tolower(static_cast<unsigned char>(b_arg[1])) != 'b' ||
        std::strlen(s_arg) < 2 || std::tolower(static_cast<unsigned char>(s_arg[1])) != 's')
        fatal(AT_ARGS, "-b -s arguments required", 0);
    const char* name = b_arg + 2;
    if (*name == '\0') fatal(AT_BLANK, "-b argument was blank", 0);
    // The value is only tested for being nonzero. The real size is taken from the record itself
    // further down.
    if (std::strtol(s_arg + 2, nullptr, 10) == 0) fatal(AT_SIZE, "-s argument was zero", 0);
    // A command request runs any command, so the objects must be this user's alone.
    if (!valid_name(name)) fatal(AT_NAME, "OpenFileMapping", EINVAL);
    base_ = std::string("/") + name;

    if (int e = plat::shm_open_rw(base_.c_str(), &rec_fd_); e != 0) fatal(AT_RECORD, "OpenFileMapping", e);
    if (int e = plat::fd_private(rec_fd_); e != 0) fatal(AT_RECORD, "OpenFileMapping", e);
    for (int i = 0; i < 2; ++i) {
        const std::string sn = base_ + (i == 0 ? ".s1" : ".s2");
        // A reference to the member, so a handle that is already open can be closed by fatal when
        // a later step fails.
        plat::NamedSem*& s = i == 0 ? s1_ : s2_;
        if (int e = plat::sem_private(sn.c_str()); e != 0) fatal(i == 0 ? AT_SEM1 : AT_SEM2, "OpenSemaphore1", e);
        if (int e = plat::sem_open_existing(sn.c_str(), &s); e != 0)
            fatal(i == 0 ? AT_SEM1 : AT_SEM2, "OpenSemaphore1", e);
    }
    const std::string ev = base_ + ".ev";
    if (int e = plat::shm_open_rw(ev.c_str(), &ev_fd_); e != 0) fatal(AT_EVENTS, "OpenEvent", e);
    if (int e = plat::fd_private(ev_fd_); e != 0) fatal(AT_EVENTS, "OpenEvent", e);
    {
        uint8_t evb[EV_SIZE];
        if (int e = plat::read_at(ev_fd_, evb, EV_SIZE, 0); e != 0) fatal(AT_EVENTS, "OpenEvent", e);
        // A segment with another layout is refused before its process id is used.
        if (get32(evb + EV_MAGIC) != kEventsMagic || get32(evb + EV_VERSION) != kEventsVersion)
            fatal(AT_EVENTS, "OpenEvent", EINVAL);
        client_pid_ = pid_t(get32(evb + EV_CLIENT_PID));
    }

    int64_t size = 0;
    if (int e = plat::fd_size(rec_fd_, &size); e != 0) fatal(AT_MAP, "MapViewOfFile", e);
    // The header read, the mapping and the later field writes below OFF_DATA rely on this minimum.
    if (size < int64_t(OFF_DATA)) fatal(AT_MAP, "MapViewOfFile", EINVAL);
    uint8_t head[kHeaderSize];
    if (int e = plat::read_at(rec_fd_, head, kHeaderSize, 0); e != 0) fatal(AT_MAP, "MapViewOfFile", e);
    if (get32(head + OFF_MODEL) != kModel) fatal(AT_MODEL, "mismatched IPC memory models", 0);
    counters_ = static_cast<uint8_t*>(plat::map_shared(rec_fd_, OFF_DATA));
    if (counters_ == nullptr) fatal(AT_MAP, "MapViewOfFile", errno);

    uint8_t pid[4];
    put32(pid, uint32_t(plat::own_pid()));
    uint8_t one[4];
    put32(one, 1);
    // This must stay after the opening and checking: the client's start returns as soon as it sees
    // a nonzero process id, and may post a request at once.
    if (plat::write_at(ev_fd_, pid, 4, EV_OSTTERM_PID) != 0 || plat::write_at(ev_fd_, one, 4, EV_E1) != 0)
        fatal(AT_SETEVENT, "SetEvent", errno);
    e1_set_ = true;
    o_.interp.show_messages = false;
    o_.interp.trace = false;
    return true;
}

// Returns NL_LINE with a command in buffer, NL_TALK for a talk request, and NL_NONE when the
// request was carried out or refused here or the session is ending. Results are left in err0 and
// err1. buffer needs max + 1 bytes, for the terminator.
int XcallBridge::wait_request(char* buffer, int max) {
    // Also the way out after a final reply, which has closed these objects: it is treated as the
    // end of input.
    if (s1_ == nullptr || rec_fd_ < 0) {
        set_inputended();
        finish_session(o_);
        return NL_NONE;
    }
    // Everything shown so far is on its way before the client may be told anything.
    screen_flush_frame();
    // Waits in slices of one second so that a stopped session or a dead client is noticed. The
    // keyboard is entered again before the result is looked at, so the leave and enter calls stay
    // paired on every way out.
    for (;;) {
        keyboard_main_leave();
        const int e = plat::sem_wait_ms(s1_, 1000);
        keyboard_main_enter();
        if (e == 0) break;
        if (e != ETIMEDOUT) fatal(AT_WAIT, "waitrequest", e);
        if (!o_.interp.running) return NL_NONE;
        if (!plat::process_alive(client_pid_)) {
            // The client is gone: as at the end of keyboard input.
            trace("client %d gone", int(client_pid_));
            set_inputended();
            finish_session(o_);
            return NL_NONE;
        }
    }
    // Set before the checks, because a refused request needs its reply too: the client is already
    // waiting on s2.
    outstanding_ = true;

    uint8_t head[kHeaderSize];
    // Works on a private copy, so the header values that were checked are the ones used, even if
    // the record changes meanwhile.
    if (int err = plat::read_at(rec_fd_, head, kHeaderSize, 0); err != 0) map_failure(err);
    int64_t size = 0;
    if (int err = plat::fd_size(rec_fd_, &size); err != 0) map_failure(err);
    // Cut below its fixed part, the record can no longer be read as one.
    if (size < int64_t(OFF_DATA)) map_failure(EIO);
    const Header h = parse_header(head);
    Interp& in = o_.interp;
    in.err0 = 0;
    in.err1 = 0;
    trace("request %u (%s)", h.kind, kind_name(h.kind));
    const char* why = "";
    // A wrong model skips check_request, since the other fields cannot be relied on then.
    int bad = h.model != kModel ? -8 : check_request(h, size, &why);
    if (h.model != kModel) why = "memory model is not 2";
    if (bad != 0) {
        trace("refused: %s", why);
        in.err0 = bad;
        return NL_NONE;
    }

    setcbreakmode();
    // A zero in either field leaves the position alone. Larger values are cut to the screen, or to
    // 24 by 80 if its size is unknown: row 60 on 24 rows becomes 24.
    if (h.row != 0 && h.col != 0) {
        const int rows = screen_rows() > 0 ? screen_rows() : 24;
        const int cols = screen_columns() > 0 ? screen_columns() : 80;
        screenctl(h.row > rows ? rows : h.row, h.col > cols ? cols : h.col);
    }
    set_bridge_colours(h.fg & 15, h.bg & 15);
    return carry_out(h, buffer, max);
}

// Command and talk requests are only passed on to the caller of wait_request; the other kinds are
// finished here.
int XcallBridge::carry_out(const Header& h, char* buffer, int max) {
    Interp& in = o_.interp;
    std::string data;
    // For the receive kinds and the macro kind the area is output only. A send-and-receive must
    // read its text now, because the received bytes overwrite it.
    if (uses_data(h.kind) && h.kind != KIND_RECEIVE && h.kind != KIND_IRECEIVE && h.kind != KIND_MACRO) {
        std::vector<uint8_t> area(h.data_size);
        if (int e = plat::read_at(rec_fd_, area.data(), area.size(), OFF_DATA); e != 0) map_failure(e);
        bool oversize = false;
        data = area_text(area.data(), h.data_size, h.data_form, &oversize);
        if (oversize) printmsg(3, "%%COUNT,B,2, exceeds unformatted area size");
    }
    switch (h.kind) {
    case KIND_COMMAND: {
        // The command ends at the first carriage return, so "quit\rabc" runs as "quit"; what
        // exceeds max is cut off.
        std::size_t n = data.find('\r');
        if (n == std::string::npos) n = data.size();
        if (n > std::size_t(max)) n = std::size_t(max);
        std::memcpy(buffer, data.data(), n);
        buffer[n] = '\0';
        trace("command \"%s\"", buffer);
        return NL_LINE;
    }
    case KIND_TALK:
        return NL_TALK;
    case KIND_STATUS: {
        // attach switched messages off, so they are turned on for the status display and then put
        // back as they were.
        const bool saved = in.show_messages;
        in.show_messages = true;
        show_status(o_, true);
        in.show_messages = saved;
        break;
    }
    case KIND_SEND:
    case KIND_SENDRECV:
        in.err1 = 0;
        in.err0 = send_text(o_, data.data(), int(data.size()));
        // Runs whatever send_text returned, and its result replaces err0.
        if (h.kind == KIND_SENDRECV) receive_into_area(h);
        break;
    case KIND_RECEIVE:
    case KIND_IRECEIVE:
        receive_into_area(h);
        break;
    case KIND_MACRO:
        copy_macro(h);
        break;
    default:
        break;
    }
    trace("result %d, %u", int(in.err0), unsigned(in.err1));
    return NL_NONE;
}

// Collects into a private buffer and copies it to the record once at the end, so bytes received
// before a timeout or a failure are delivered as well.
void XcallBridge::receive_into_area(const Header& h) {
    Interp& in = o_.interp;
    const bool nul = nul_form(h.data_form);
    const uint8_t zero[2] = {0, 0};
    // Empties the area in either form first: a terminator at the start, or a count of zero.
    if (int e = plat::write_at(rec_fd_, zero, h.data_size < 2 ? h.data_size : 2, OFF_DATA); e != 0) map_failure(e);
    std::string pattern;
    if (uses_match(h)) {
        std::vector<uint8_t> m(h.match_size);
        if (int e = plat::read_at(rec_fd_, m.data(), m.size(), OFF_MATCH); e != 0) map_failure(e);
        bool oversize = false;
        pattern = area_text(m.data(), h.match_size, h.match_form, &oversize);
        if (oversize) printmsg(3, "%%COUNT,B,2, exceeds unformatted area size");
    }
    // In NUL form the terminator always has its place.
    const int room = int(nul ? h.data_size - 1 : area_room(h.data_size, h.data_form));
    // The extra byte takes the terminator when the room is filled completely.
    std::vector<uint8_t> got(std::size_t(room) + 1);
    int count = 0;
    int32_t limit = h.limit;
    const int flags = (h.kind == KIND_IRECEIVE ? RECV_INTERRUPTIBLE : 0) | (nul ? RECV_NUL : 0);
    const int rc = bridge_receive(o_, &count, room, got.data(), &limit, flags, pattern,
                                  [this](int32_t left) { put_field32(OFF_LIMIT, uint32_t(left)); });
    // 6 (limit) and 12 (room) are ordinary ends for a send-and-receive, which reports 0. The plain
    // receives report them as -100 with the reason in err1: a timeout gives err0 -100 and err1 6.
    if (rc > 0) {
        if (h.kind == KIND_SENDRECV) {
            in.err0 = 0;
        } else {
            in.err1 = uint32_t(rc);
            in.err0 = -100;
        }
    } else {
        in.err0 = rc;
    }
    if (nul) {
        got[std::size_t(count)] = 0;
        if (int e = plat::write_at(rec_fd_, got.data(), std::size_t(count) + 1, OFF_DATA); e != 0) map_failure(e);
    } else {
        // The text goes in before its count. Five bytes lie at OFF_DATA + 2 to + 6, with 5 at
        // OFF_DATA; forms that take no count keep the zeros written at the start.
        if (count > 0)
            if (int e = plat::write_at(rec_fd_, got.data(), std::size_t(count), OFF_DATA + 2); e != 0) map_failure(e);
        if (writes_length(h.data_form)) put_field16(OFF_DATA, uint16_t(count));
    }
}

// A number above 15 gives E_MACROILLEGAL and an empty area; a macro without text gives an empty
// text and no error.
void XcallBridge::copy_macro(const Header& h) {
    Interp& in = o_.interp;
    if (h.macro > 15) {
        in.err0 = E_MACROILLEGAL;
        in.err1 = 0;
        const uint8_t zero[2] = {0, 0};
        if (int e = plat::write_at(rec_fd_, zero, h.data_size < 2 ? h.data_size : 2, OFF_DATA); e != 0) map_failure(e);
        return;
    }
    const char* text = macro_text(o_, int(h.macro));
    std::size_t n = text ? std::strlen(text) : 0;
    if (nul_form(h.data_form)) {
        // Cuts the text to leave a place for the terminator: an area of 10 takes 9 characters
        // here, and 8 in the counted form below.
        if (n > h.data_size - 1) n = h.data_size - 1;
        std::vector<uint8_t> out(n + 1, 0);
        if (n > 0) std::memcpy(out.data(), text, n);
        if (int e = plat::write_at(rec_fd_, out.data(), out.size(), OFF_DATA); e != 0) map_failure(e);
    } else {
        // The text goes after the count, within the area.
        if (n > h.data_size - 2) n = h.data_size - 2;
        if (n > 0)
            if (int e = plat::write_at(rec_fd_, text, n, OFF_DATA + 2); e != 0) map_failure(e);
        if (writes_length(h.data_form)) put_field16(OFF_DATA, uint16_t(n));
    }
}

// Does nothing unless a request is outstanding, so a second call has no effect. The fields must be
// complete before s2 is released, because the client reads them as soon as it wakes.
void XcallBridge::reply(int code, unsigned err_bits) {
    if (!outstanding_ || rec_fd_ < 0) return;
    outstanding_ = false;
    screen_flush_frame();
    const bool stopped = !o_.interp.running;
    put_field32(OFF_STOPPED, stopped ? 1 : 0);
    put_field32(OFF_ERR0, uint32_t(code));
    put_field32(OFF_ERR1, err_bits);
    put_field16(OFF_ROW, uint16_t(screenquery(8)));
    put_field16(OFF_COL, uint16_t(screenquery(3)));
    trace("reply %d, %u%s", code, err_bits, stopped ? ", stopped" : "");
    // Lets go of the record before the client learns of the end; s2 stays open for the release
    // below.
    if (stopped) close_all(false);
    // If the release fails the client cannot be told anything more, so the objects are closed and
    // the next wait_request ends the session.
    if (int e = plat::sem_release(s2_); e != 0) {
        char text[300];
        std::snprintf(text, sizeof text, "ReleaseSemaphore error:%s\n", std::strerror(e));
        plat::write_all(1, text, std::strlen(text));
        close_all(true);
    }
}

// Leaves kEnded and the stopped mark in the record for a client that still waits. After a final
// reply the record is already closed and only s2 remains to be closed.
void XcallBridge::detach() {
    if (detached_) return;
    detached_ = true;
    if (rec_fd_ >= 0) {
        uint8_t b[4];
        put32(b, 1);
        plat::write_at(rec_fd_, b, 4, OFF_STOPPED);
        put32(b, uint32_t(kEnded));
        plat::write_at(rec_fd_, b, 4, OFF_ERR0);
        put32(b, 0);
        plat::write_at(rec_fd_, b, 4, OFF_ERR1);
        close_all(false);
        // With no request waiting, the release stays in the semaphore and the client's next
        // request is answered at once with kEnded.
        if (s2_ != nullptr) plat::sem_release(s2_);
    }
    close_all(true);
}

// Reads the flag without clearing it, so it stays raised once the client has set it.
bool XcallBridge::stop_requested() { return get_event(EV_E3) != 0; }

// Flushes stdout first, so bytes are on their way before they are counted. A count of 0 adds
// nothing but retries what is still unreported.
void XcallBridge::output_notice(int count) {
    if (count > 0) unreported_ += uint32_t(count);
    if (ev_fd_ < 0) return;
    std::fflush(stdout);
    if (e1_set_ && (count > 0 || unreported_ > 0)) {
        put_event(EV_E1, 0);
        e1_set_ = false;
    }
    if (unreported_ == 0 || !counters_usable()) return;
    const uint32_t total = counter(OFF_OUT_COUNT).fetch_add(unreported_) + unreported_;
    unreported_ = 0;
    // E2 means that output is waiting to be read: with a total of 120 and 100 taken it goes up.
    // Only equality is tested, so the counts may wrap.
    if (total != counter(OFF_TAKEN).load()) put_event(EV_E2, 1);
}

}  // namespace

// The bridge keeps a reference to o, which must outlive it, and is of no use until attach has been
// called.
std::unique_ptr<Bridge> make_bridge_service(Ostterm& o) { return std::make_unique<XcallBridge>(o); }

}  // namespace ost
