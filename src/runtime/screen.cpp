// The screen functions of screen.h: each forwards to the current Screen object; this file
// also owns start-up and restore of the real terminal.
#include "runtime/screen.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/term.h"
#include "runtime/keyboard.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {

namespace {

// One write for the whole flush (stdio would cut it into pieces of its buffer's size);
// what went through stdio before stays first.
void stdout_sink(const char* data, std::size_t len) {
    std::fflush(stdout);
    platform::write_all(1, data, len);
}

Screen& program_screen() {
    static Screen* s = [] {
        auto* p = new Screen();  // lives for the whole program; never destroyed mid-exit
        p->sink = stdout_sink;
        return p;
    }();
    return *s;
}

// Null selects the program's own screen; otherwise the functions below act on the Screen set here.
Screen* g_current = nullptr;

// The first consoleinit sets inited and terminal. A shell escape then runs through the other
// flags: consolerestore sets suspended, consoleinit(1) adds resume_pending, and
// screen_resume_after_shell clears both.
struct ConsoleState {
    bool inited = false;
    bool terminal = false;       // console mode on a real terminal
    bool suspended = false;      // consolerestore ran: the user's own screen is showing
    bool resume_pending = false; // consoleinit(1) ran while suspended
    // Compared with the running count of size changes, so several changes between two operations
    // cost one size query.
    unsigned winch_seen = 0;
    bool atexit_set = false;
} g_con;

// A window-size change is picked up by the next operation on the main thread.
Screen& scr() {
    Screen& s = current_screen();
    if (&s == &program_screen() && g_con.terminal && !g_con.suspended) {
        unsigned w = platform::winch_count();
        if (w != g_con.winch_seen) {
            // Stored before the size is asked for, so a failed query is not repeated on every
            // operation but waits for the next change.
            g_con.winch_seen = w;
            int r = 0, c = 0;
            if (platform::window_size(1, &r, &c)) s.set_terminal_size(r, c);
        }
    }
    return s;
}

// Runs at exit for a program that ends without consolerestore. It writes straight to the
// descriptor: attributes off, ASCII character set, full scroll region, cursor shown, alternate
// screen left. After consolerestore suspended is already set, so the sequence is not sent a second
// time, while the input modes are restored in either case.
void emergency_restore() {
    if (g_con.terminal && !g_con.suspended) {
        static const char seq[] = "\x1b[0m\x1b(B\x1b[r\x1b[?25h\x1b[?1049l";
        std::fflush(stdout);
        platform::write_all(1, seq, sizeof seq - 1);
        g_con.suspended = true;
    }
    platform::term_restore(0);
}

}  // namespace

Screen& current_screen() { return g_current ? *g_current : program_screen(); }
void set_current_screen(Screen* s) { g_current = s; }

int vprintmsg(int flags, const char* format, va_list ap) {
    char buf[700];
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the whole text would need, so 900 is cut to the 699 characters
    // buf really holds.
    if (n >= int(sizeof buf)) n = int(sizeof buf) - 1;
    scr().printmsg_text(flags, buf, std::size_t(n));
    return 1;
}

int printmsg(int flags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintmsg(flags, format, ap);
    va_end(ap);
    return 1;
}

void screenctl(int row, int col) { scr().screenctl(row, col); }

// The refused codes include SC_DELETE_LINE (15) and SC_INSERT_LINE (16). Any number outside the
// list gives 1, even one with no SC_ name.
int supportscode(int code) {
    return !(code == 7 || code == 8 || (code >= 13 && code <= 20) || code == 30 || code == 79);
}

void drawscreen(const char* text) { scr().drawscreen(text, std::strlen(text)); }
void drawscreen(const char* text, std::size_t len) { scr().drawscreen(text, len); }
void drawbox(int row, int col, int height, int width) { scr().drawbox(row, col, height, width); }
void putscreen(int ch) { scr().putscreen(ch, true); }
void putscreenraw(int ch) { scr().putscreen(ch, false); }
void putscreen_run(const uint8_t* bytes, std::size_t n) { scr().putscreen_run(bytes, n, true); }
void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n) { scr().putchar_unicode(ch, raw, n, true); }
void putsscreen(const char* text) { scr().putsscreen(text, std::strlen(text)); }
void screenwrite(const char* text, int flags) { scr().screenwrite(text, std::strlen(text), flags); }
void screenwrite(const char* text, std::size_t len, int flags) { scr().screenwrite(text, len, flags); }
void screennewline(int row) { scr().screennewline(row); }
void scrollup() { scr().scrollup(); }
void screennextline() { scr().screennextline(); }
void backspace_erase(int write_space) { scr().backspace_erase(write_space); }
void line_up() { scr().line_up(); }
void spaces(int n) { scr().spaces(n); }

// Prompts on the last text row, clearing it first with SC_EOL (9). Under TERSE it returns at once,
// without prompt or wait.
void pausescreen() {
    if (rt().toggles.terse) return;
    Screen& s = scr();
    s.screenctl(s.rows(), 1);
    s.screenctl(-1, 9);
    printmsg(0, "Press any key to resume : ");
    getkey(1);
}

void screen_resume_after_shell();

// The pause comes first because the shell's output is still showing; resuming before it would take
// that output away unread.
void restore_after_shell() {
    pausescreen();
    screen_resume_after_shell();
    showcommandmode();
    Screen& s = scr();
    s.screenctl(s.rows(), 1);
}

void showcommandmode() { scr().showcommandmode(); }
void clearstatusline() { scr().clearstatusline(); }

void showtalkmode() {
    Screen& s = scr();
    // An unset hook gives an empty name, as calling an empty std::function would throw.
    std::string name = s.hooks.change_key_name ? s.hooks.change_key_name() : std::string();
    s.showtalkmode(name);
}

void beep() { scr().beep(); }
void alarmbeep() {
    if (rt().toggles.alarm) beep();
}
void longbeep() { beep(); }

void sleepticks(long n) {
    if (n <= 0) return;
    // The division comes first, so delays are whole milliseconds: 25 units sleep 2000 us, and 1 to
    // 9 units give 0.
    platform::sleep_us((n / 10) * 1000);
}

int screenquery(int kind) { return scr().screenquery(kind); }

// The first call fixes the output mode, saves the terminal state and registers the exit handler;
// later calls skip that part and only start or resume the screen. The restart argument tells a
// return from a shell from a fresh start, which clears the screen.
void consoleinit(int restart, int bridged) {
    Screen& s = scr();
    bool own = &s == &program_screen();
    if (!g_con.inited) {
        g_con.inited = true;
        int mode = SCR_CONSOLE;
        if (std::getenv("SKWCTL_TTY")) mode = SCR_PIPE;
        // Tested last, so a bridged start wins even when SKWCTL_TTY is set.
        if (bridged) mode = SCR_BRIDGE;
        int r = 25, c = 80;
        bool tty = own && mode == SCR_CONSOLE && platform::is_tty(1);
        if (tty) platform::window_size(1, &r, &c);
        s.configure(mode, tty ? Screen::Render::Terminal : Screen::Render::Plain,
                    platform::locale_utf8(), r, c);
        g_con.terminal = tty;
        g_con.winch_seen = platform::winch_count();
        // Has to come before setcbreakmode below, so that term_restore brings back the modes the
        // program was started with.
        if (platform::is_tty(0)) platform::term_save(0);
        if (!g_con.atexit_set) {
            g_con.atexit_set = true;
            std::atexit(emergency_restore);
            // A handler already installed by the program is kept.
            if (!rt().restore_console) rt().restore_console = [] { consolerestore(); };
        }
        // Sent once, on the first call; consolerestore sends the matching SC_PIPE_STOP (241).
        if (mode == SCR_PIPE) s.screenctl(-1, 240);
    }
    if (s.mode() == SCR_BRIDGE) {
        if (!restart) s.screenctl(-1, 0);
    } else if (s.mode() == SCR_CONSOLE) {
        if (g_con.terminal) {
            // A restart while the program's screen is still up starts it again at once; only a
            // suspended one waits for the user.
            if (!restart || !g_con.suspended) {
                s.console_start(true);
                g_con.suspended = false;
            } else {
                // Back from a shell: the user reads its output first; restore_after_shell
                // (or the next key read) brings the screen back.
                g_con.resume_pending = true;
            }
        }
    } else if (!restart) {
        s.screenctl(-1, 0);
    }
    setcbreakmode();
    s.init_defaults(restart != 0, bridged != 0);
}

// Brings the program's screen back after a shell escape (no-op otherwise).
void screen_resume_after_shell() {
    if (!g_con.resume_pending) return;
    g_con.resume_pending = false;
    g_con.suspended = false;
    Screen& s = program_screen();
    s.out += "\r\n";  // the user's screen: the next program's output starts on a line of its own
    s.set_render(Screen::Render::Terminal);
    int r = 0, c = 0;
    // The size is read again because scr() ignores window changes while the screen is suspended.
    if (platform::window_size(1, &r, &c)) s.set_terminal_size(r, c);
    s.console_start(false);
}

// The order matters: colours and status line are dealt with while the screen is still rendered,
// then the console stops and rendering turns plain, then held output is flushed, and the input
// modes go back last. A second call finds suspended set and does not stop the console again.
void consolerestore() {
    Screen& s = scr();
    // Saved colours are left alone when a bridge is attached or is the output mode.
    if (!(s.hooks.bridge_active && s.hooks.bridge_active()) && s.mode() != SCR_BRIDGE)
        s.restore_saved_colours();
    s.clearstatusline();
    if (s.mode() == SCR_PIPE) s.screenctl(-1, 241);
    if (&s == &program_screen() && g_con.terminal && !g_con.suspended) {
        s.console_stop();
        s.set_render(Screen::Render::Plain);
        g_con.suspended = true;
        g_con.resume_pending = false;
    }
    s.flush();
    platform::term_restore(0);
}

void cursor_visible(int on) {
    Screen& s = scr();
    s.cursor_visible(on != 0);
    // Flushed here so that the change shows now and does not wait for later text.
    s.flush();
}
void cursor_hidden() { cursor_visible(0); }
void clear_screen(int fg, int bg, int all) {
    Screen& s = scr();
    s.clear(fg, bg, all);
    s.flush();
}
void erase_eol() {
    Screen& s = scr();
    s.erase_eol();
    s.flush();
}

int accent1_colour() {
    static constexpr int t[16] = {7, 7, 0, 1, 6, 0, 4, 1, 15, 15, 8, 9, 15, 8, 12, 9};
    // The mask keeps the index within 0..15. Default background 4 gives accent 6 here and 0 in
    // accent2_colour.
    return t[scr().default_bg() & 15];
}
int accent2_colour() {
    static constexpr int t[16] = {6, 6, 4, 4, 0, 1, 0, 0, 14, 14, 12, 4, 8, 9, 8, 8};
    return t[scr().default_bg() & 15];
}
void dim_on() { scr().dim_on(); }
void dim_off() { scr().dim_off(); }
void blink_on() { scr().blink(true); }
void blink_off() { scr().blink(false); }
void foreground_default() { scr().foreground_default(); }
void background_default() { scr().background_default(); }
void foreground_accent(int which) { scr().foreground_accent(which); }
void apply_settings_colours(int fg, int bg, int locked) { scr().apply_settings_colours(fg, bg, locked); }
void set_bridge_colours(int fg, int bg) { scr().set_bridge_colours(fg, bg); }

ScreenOptions& screen_options() { return current_screen().opt; }
ScreenHooks& screen_hooks() { return current_screen().hooks; }

void set_deferred_flush(bool on) {
    Screen& s = scr();
    s.deferred = on;
    // Turning deferral off pushes out what was held and then gives notice, so nothing stays
    // behind.
    if (!on) {
        s.flush();
        s.notice(0);
    }
}
void screen_batch(bool on) {
    Screen& s = scr();
    s.deferred = on;
    // Batch drawing is for the console alone; in the other modes only the deferral takes effect.
    s.batch = on && s.mode() == SCR_CONSOLE;
}
void screen_flush() { scr().flush(); }
void screen_flush_frame() {
    Screen& s = scr();
    // A bridge is told of every block's output as it happens; only a console waits.
    if (s.mode() != SCR_CONSOLE || s.hooks.bridge_notice) {
        s.flush();
        s.notice(0);
        return;
    }
    s.flush_frame();
}
int screen_flush_wait_ms() {
    Screen& s = scr();
    // In these cases screen_flush_frame has already flushed in full, so there is nothing to wait
    // for.
    if (s.mode() != SCR_CONSOLE || s.hooks.bridge_notice) return 0;
    return std::max(0, s.frame_wait_ms());
}
void set_screen_log(std::FILE* log) { current_screen().log = log; }
std::FILE* screen_log() { return current_screen().log; }
// These queries use current_screen(), not scr(), so a pending window-size change is not applied by
// asking; the next screen operation does that.
int screen_mode() { return current_screen().mode(); }
int screen_rows() { return current_screen().rows(); }
int screen_columns() { return current_screen().columns(); }
int screen_status_row() { return current_screen().status_row(); }
ScreenCell screen_cell(int row, int col) { return current_screen().cell(row, col); }
std::string screen_row_text(int row) { return current_screen().row_text(row); }

}  // namespace ost
