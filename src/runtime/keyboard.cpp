// Keyboard input on a Linux terminal or on standard input, the interrupt key, the
// type-ahead and the control handler on signals.
#include "runtime/keyboard.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/term.h"
#include "platform/tty.h"
#include "runtime/keydecode.h"
#include "runtime/screen.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {

void screen_resume_after_shell();

namespace {

struct Keyboard {
    std::atomic<int> interrupt{0};
    std::atomic<int> ended{0};
    TypeAhead typeahead;
    KeyDecoder decoder;
    int64_t last_byte_ms = 0;
    int input_mode = -1;  // platform::TERM_*; -1 not set yet
    bool reported_peek = false;
    bool last_text = false;  // getkey's last key was typed text
    KeyboardHooks hooks;
};

Keyboard& kb() {
    static Keyboard* k = new Keyboard();
    return *k;
}

// ---- serialising the control thread's work with the main thread ------------------------
std::mutex g_gate;
std::condition_variable g_gate_cv;
bool g_main_holds = false;   // the main thread is running (not waiting for a key)
bool g_work_pending = false;
bool g_work_running = false;
std::thread::id g_main_id;
std::atomic<unsigned> g_finish_seq{0};  // bumped after each FINISH work

bool is_main() { return g_main_holds && std::this_thread::get_id() == g_main_id; }

// The main thread steps aside while it blocks, and comes back only when no work runs.
struct MainPause {
    bool active;
    MainPause() : active(is_main()) {
        if (!active) return;
        std::lock_guard<std::mutex> l(g_gate);
        g_main_holds = false;
        g_gate_cv.notify_all();
    }
    ~MainPause() {
        if (!active) return;
        std::unique_lock<std::mutex> l(g_gate);
        g_gate_cv.wait(l, [] { return !g_work_pending && !g_work_running; });
        g_main_holds = true;
    }
};

void let_pending_work_run() {
    if (!is_main()) return;
    {
        std::lock_guard<std::mutex> l(g_gate);
        if (!g_work_pending) return;
    }
    MainPause pause;
}

bool pipe_mode() { return screen_mode() != SCR_CONSOLE; }

// ---- standard input as a byte source ----------------------------------------------------------
class StdinSource : public ByteSource {
public:
    int read_byte() override {
        unsigned finish_seen = g_finish_seq.load();
        for (;;) {
            int r;
            {
                MainPause pause;
                r = platform::wait_readable(0, platform::wake_fd(), -1);
            }
            if (r == 2) {
                platform::unwake();
                if (kb().interrupt.load() == 2 || g_finish_seq.load() != finish_seen) return 3;
                continue;
            }
            unsigned char c;
            long n = platform::read_some(0, &c, 1);
            if (n == 1) return c;
            if (n == 0 || n == -EPIPE) return kEnd;
            // A pipe another process made non-blocking, or a passing shortage, is no end
            // of input: wait and read again.
            if (n == -EAGAIN || n == -EWOULDBLOCK || n == -ENOMEM || n == -ENOBUFS) {
                platform::wait_readable(0, -1, 100);
                continue;
            }
            // Anything else means the input is gone (a hung-up terminal, no input at all).
            printmsg(2, "%s", std::strerror(int(-n)));
            return kEnd;
        }
    }
    bool ready() override {
        if (!platform::may_wait(0)) return true;  // a file answers at once
        if (platform::bytes_ready(0) > 0) return true;
        // Bytes of one key written separately still belong together.
        if (platform::wait_readable(0, -1, KeyDecoder::kQuietMs) != 1) return false;
        return platform::bytes_ready(0) > 0;
    }
};

// Moves whatever the terminal has ready into the decoder without waiting.
// Only as many bytes as the decoder has room for are read: the rest wait in the
// terminal's own buffer, so no key is ever dropped.
void pump_console(bool* eof) {
    unsigned char buf[64];
    KeyDecoder& d = kb().decoder;
    while (d.room() > 0 && platform::wait_readable(0, -1, 0) == 1) {
        long n = platform::read_some(0, buf, std::min(sizeof buf, d.room()));
        if (n <= 0) {
            *eof = true;
            return;
        }
        for (long i = 0; i < n; ++i) d.feed(buf[i]);
        kb().last_byte_ms = platform::now_ms();
    }
    if (d.pending() && d.can_time_out() && platform::now_ms() - kb().last_byte_ms >= KeyDecoder::kQuietMs)
        d.timeout();
}

void apply_interrupt_rule(int key) {
    int expected = 0;
    if (key == 3) kb().interrupt.compare_exchange_strong(expected, 1);
}

// ---- the control thread ----------------------------------------------------------------------
// Runs the FINISH work while the main thread stands still; with exit_status >= 0 the
// program then ends from here, still holding the main thread off.
void run_finish(const char* name, int exit_status = -1) {
    {
        std::unique_lock<std::mutex> l(g_gate);
        g_work_pending = true;
        g_gate_cv.wait(l, [] { return !g_main_holds; });
        g_work_pending = false;
        g_work_running = true;
    }
    if (kb().hooks.finish) kb().hooks.finish(name);
    printmsg(2, "Aborted by %s", "SIGQUIT");
    if (exit_status >= 0) fatal_stop(exit_status);
    {
        std::lock_guard<std::mutex> l(g_gate);
        g_work_running = false;
        g_finish_seq.fetch_add(1);
        g_gate_cv.notify_all();
    }
    platform::wake();  // a key wait ends so the main loop sees what the work changed
}

void on_signal(int signo) {
    switch (signo) {
    case SIGINT:
        kb().interrupt.store(2);
        if (screen_mode() != SCR_BRIDGE) platform::write_all(1, "\a", 1);  // the Ctrl-C tone
        platform::wake();
        break;
    case SIGQUIT:
        run_finish("SIGQUIT");
        break;
    case SIGHUP:
    case SIGTERM:
        // The terminal went away or the system is shutting down: the session ends.
        run_finish(signo == SIGHUP ? "SIGHUP" : "SIGTERM", 128 + signo);
        break;
    default: break;
    }
}

}  // namespace

KeyboardHooks& keyboard_hooks() { return kb().hooks; }

int rawkey() {
    Keyboard& k = kb();
    unsigned finish_seen = g_finish_seq.load();
    for (;;) {
        if (k.decoder.has_key()) return k.decoder.pop();
        if (k.ended.load()) return 3;
        int timeout = -1;
        if (k.decoder.pending()) {
            int64_t left = KeyDecoder::kQuietMs - (platform::now_ms() - k.last_byte_ms);
            timeout = left > 0 ? int(left) : 0;
        }
        int r;
        {
            MainPause pause;
            r = platform::wait_readable(0, platform::wake_fd(), timeout);
        }
        if (r == 0) {
            k.decoder.timeout();
            continue;
        }
        if (r == 2) {
            platform::unwake();
            // A Ctrl-C event or the FINISH work ends the wait as the interrupt key.
            if (k.interrupt.load() == 2 || g_finish_seq.load() != finish_seen) return 3;
            continue;
        }
        if (r < 0) {
            k.ended.store(1);
            return 3;
        }
        unsigned char buf[64];
        long n = platform::read_some(0, buf, std::min(sizeof buf, k.decoder.room()));
        if (n <= 0) {
            // End of input on the console: nothing more will come.
            if (n < 0) printmsg(2, "%s", std::strerror(int(-n)));
            k.ended.store(1);
            return 3;
        }
        for (long i = 0; i < n; ++i) k.decoder.feed(buf[i]);
        k.last_byte_ms = platform::now_ms();
    }
}

int readkey() {
    int key;
    if (pipe_mode() && kb().ended.load()) {
        // Input ended for good (broken pipe, the bridge's stop event): every read is
        // the interrupt character, never a wait for bytes that will not come.
        key = 3;
    } else if (pipe_mode()) {
        StdinSource src;
        bool ended = false;
        key = pipe_readkey(src, &ended);
        if (ended) kb().ended.store(1);
    } else {
        key = rawkey();
    }
    // Back from a shell: its output stays in view until this key has been pressed.
    screen_resume_after_shell();
    apply_interrupt_rule(key);
    return key;
}

int getkey(int take_typeahead) {
    Keyboard& k = kb();
    k.last_text = false;
    if (take_typeahead == 1 && !k.typeahead.empty()) return k.typeahead.take();
    k.typeahead.clear();
    const int key = readkey();
    k.last_text = !pipe_mode() && k.decoder.last_was_text();
    return key;
}

bool last_key_was_text() { return kb().last_text; }

int keyavailable() {
    Keyboard& k = kb();
    // Piped input is read by readkey straight from standard input: it must stay there,
    // not go into the console's decoder, where no read would ever find it.
    if (pipe_mode()) return consoleready(0);
    if (k.decoder.has_key()) return 1;
    bool eof = false;
    pump_console(&eof);
    if (eof && !k.decoder.has_key()) {
        k.ended.store(1);
        return 1;  // the next read reports the end
    }
    return k.decoder.has_key() ? 1 : 0;
}

int wait_key_or(const int* fds, int nfds, int timeout_ms) {
    Keyboard& k = kb();
    if (k.interrupt.load() != 0 || k.ended.load() != 0 || consoleready(1) != 0) return 1;
    constexpr int kMaxFds = 6;
    nfds = std::clamp(nfds, 0, kMaxFds);
    int all[kMaxFds + 2] = {0, platform::wake_fd()};
    short ev[kMaxFds + 2], rev[kMaxFds + 2] = {};
    for (int i = 0; i < nfds; ++i) all[i + 2] = fds[i];
    for (short& e : ev) e = plat::EV_IN;
    int timeout = timeout_ms < 0 ? -1 : timeout_ms;
    if (k.decoder.pending()) {
        const int64_t left = KeyDecoder::kQuietMs - (platform::now_ms() - k.last_byte_ms);
        const int quiet = left > 0 ? static_cast<int>(left) : 0;
        if (timeout < 0 || quiet < timeout) timeout = quiet;
    }
    int r;
    {
        MainPause pause;
        r = plat::wait_fds(all, ev, rev, nfds + 2, timeout);
    }
    if (r < 0) return 1;  // a signal: the caller looks around and comes back
    if (rev[1] != 0) platform::unwake();
    return r > 0 || k.decoder.pending() ? 1 : 0;
}

void discard_typeahead() {
    kb().typeahead.clear();
}

int consoleready(int check_typeahead) {
    Keyboard& k = kb();
    if (check_typeahead == 1 && !k.typeahead.empty()) return 1;
    if (!pipe_mode()) return keyavailable();
    if (k.hooks.bridge_stop && k.hooks.bridge_stop()) {
        k.ended.store(1);
        return 1;
    }
    if (k.ended.load()) return 1;
    // A file or /dev/null is read, never peeked at: a read answers at once, with a byte
    // or the end of the input.
    if (!platform::may_wait(0)) return 1;
    int n = platform::bytes_ready(0);
    if (n > 0) return 1;
    if (n < 0) {
        printmsg(2, "wepeeked=%d", 0);
        printmsg(2, "consoleready: %s", std::strerror(-n));
        return 0;
    }
    if (platform::wait_readable(0, -1, 0) == 1 && platform::bytes_ready(0) == 0) {
        // Readable with nothing in it: the writer closed its end.
        if (!k.reported_peek) {
            k.reported_peek = true;
            printmsg(2, "wepeeked=%d", 0);
        }
        k.ended.store(1);
        return 1;
    }
    return 0;
}

int interruptpoll() {
    let_pending_work_run();
    Keyboard& k = kb();
    if (k.interrupt.load() == 0 && k.typeahead.full()) {
        // No room for more type-ahead: the keys stay queued, but the interrupt key among
        // them still counts (and, as always, ends the type-ahead before it).
        if (!pipe_mode()) {
            bool eof = false;
            pump_console(&eof);
            if (k.decoder.take_through(3)) {
                k.typeahead.clear();
                k.interrupt.store(1);
            }
        }
    } else if (k.interrupt.load() == 0 && consoleready(0)) {
        int key = readkey();
        if (key == 3) {
            k.typeahead.clear();
            k.interrupt.store(1);
        } else if (key != 0) {
            k.typeahead.append(key);
        }
    }
    return k.interrupt.load();
}

int peek_typeahead() {
    Keyboard& k = kb();
    if (k.typeahead.empty()) interruptpoll();
    return k.typeahead.peek();
}

int interruptflag() { return kb().interrupt.load(); }
void clearinterrupt() { kb().interrupt.store(0); }
int inputended() { return kb().ended.load(); }
void set_inputended() {
    kb().ended.store(1);
    platform::wake();
}

int askyesno() {
    for (;;) {
        alarmbeep();
        int key = getkey(1);
        if (key == 3) {
            printmsg(2, "user interrupt");
            return 2;
        }
        if (key == 'n' || key == 'N') {
            printmsg(0, "N");
            screennextline();
            return 0;
        }
        if (key == 'y' || key == 'Y') {
            printmsg(0, "Y");
            screennextline();
            return 1;
        }
        beep();
    }
}

void showinterruptkey() {
    printmsg(0, "The interrupt key is (");
    const char* name = kb().hooks.char_name ? kb().hooks.char_name(3) : "^C";
    printmsg(0, "%s", name ? name : "^C");
    printmsg(2, ")");
}

namespace {
void set_mode(int mode, const char* what) {
    Keyboard& k = kb();
    bool fkey = k.hooks.fkey_on && k.hooks.fkey_on() && screen_mode() == SCR_PIPE;
    if (fkey && mode == platform::TERM_RAW && k.input_mode != platform::TERM_RAW) screenctl(-1, SC_RAWKEYS_ON);
    if (fkey && mode != platform::TERM_RAW && k.input_mode == platform::TERM_RAW) screenctl(-1, SC_RAWKEYS_OFF);
    k.input_mode = mode;
    if (!platform::is_tty(0)) return;
    platform::term_save(0);
    int err = platform::term_set_mode(0, mode);
    if (err && pipe_mode()) printmsg(2, "%s: %s", what, std::strerror(err));
}
}  // namespace

void setcbreakmode() { set_mode(platform::TERM_CBREAK, "setcbreakmode"); }
void setrawmode() { set_mode(platform::TERM_RAW, "setrawmode"); }
void setlinemode() { set_mode(platform::TERM_LINE, "setrawmode"); }

void keyboard_main_enter() {
    std::lock_guard<std::mutex> l(g_gate);
    g_main_id = std::this_thread::get_id();
    g_main_holds = true;
}

void keyboard_main_leave() {
    std::lock_guard<std::mutex> l(g_gate);
    g_main_holds = false;
    g_gate_cv.notify_all();
}

void installctrlhandler() {
    keyboard_main_enter();
    if (platform::signals_start(on_signal) != 0) printmsg(2, "SetConsoleCtrlHandler failed.");
}

void reinstallctrlhandler() {
    if (!platform::signals_running()) platform::signals_start(on_signal);
    clearinterrupt();
}

void removectrlhandler() {
    keyboard_main_leave();
    platform::signals_stop();
}

}  // namespace ost
