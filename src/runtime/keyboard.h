// Keyboard input: key codes, the three input modes, type-ahead, the interrupt key and
// the control handler (signals on Linux).
//
// Key codes: 1..126 typed characters (Ctrl-C is 3), 127 and 129..207 special keys,
// 0 no key. A typed byte of 128 or more comes back as that code.
#pragma once
#include <functional>

namespace ost {

// Special key codes.
enum : int {
    KEY_NONE = 0, KEY_INTERRUPT = 3, KEY_BEL = 7, KEY_ESC = 27, KEY_DELETE = 127,
    KEY_ALT_LEFT = 129, KEY_ALT_RIGHT = 130, KEY_ALT_UP = 131, KEY_ALT_DOWN = 132,
    KEY_END = 133, KEY_ALT_INSERT = 134, KEY_LEFT = 136, KEY_DOWN = 138, KEY_UP = 139,
    KEY_RIGHT = 140, KEY_ALT_ENTER = 141, KEY_PGUP = 146, KEY_PGDN = 148, KEY_ALT_HOME = 149,
    KEY_ALT_PGUP = 150, KEY_CTRL_DOWN = 151, KEY_INSERT = 156, KEY_BACKTAB = 157,
    KEY_HOME = 158,
    KEY_F1 = 160,        // F1..F10 = 160..169, F11 = 170, F12 = 171
    KEY_ALT_F1 = 170,    // Alt+F1..F6 = 170..175
    KEY_SHIFT_F1 = 192,  // Shift+F1..F10 = 192..201, Shift+F11 = 202, Shift+F12 = 203
    KEY_ALT_SHIFT_F1 = 202,  // Alt+Shift+F1..F6 = 202..207
};

// Blocks for the next key. take_typeahead 1 hands out stored type-ahead first.
int getkey(int take_typeahead);
// The last key read was a plain byte above 0x7F from the terminal: a piece of typed text
// (a UTF-8 terminal sends a character so), not a function or cursor key's code.
bool last_key_was_text();
int readkey();
int rawkey();
// 1 when a key can be read without waiting (check_typeahead 1 counts type-ahead).
int consoleready(int check_typeahead);
int keyavailable();
// The main thread's one sleep on a console while it waits for several things: returns
// when a key can be read (type-ahead counts), the input ended, the control handler woke
// the program (a Ctrl-C event, FINISH work done), one of fds became readable or hung up,
// or timeout_ms passed (< 0: no limit). The control thread's work may run meanwhile.
// A partly typed key sequence limits the sleep to its quiet time. 1 woken, 0 timed out.
int wait_key_or(const int* fds, int nfds, int timeout_ms);
// Forgets keys typed ahead (printing the screen must not send them afterwards).
void discard_typeahead();
// The next key typed ahead, left for whoever reads keys next (a key waiting on the
// terminal is collected into the type-ahead first, as interruptpoll does); 0 when none.
int peek_typeahead();
// Notices the interrupt key and collects type-ahead; returns the interrupt flag
// (0 none, 1 typed Ctrl-C, 2 Ctrl-C event from the system).
int interruptpoll();
int interruptflag();
void clearinterrupt();
// 1 once standard input (pipe/bridge mode) broke or the bridge's stop event came.
int inputended();
void set_inputended();
// 1 yes, 0 no, 2 interrupted.
int askyesno();
void showinterruptkey();

void setcbreakmode();
void setrawmode();
void setlinemode();

// Control handler: SIGINT = Ctrl-C event, SIGQUIT = Ctrl-Break, SIGHUP = log-off,
// SIGTERM = shutdown. Handlers only record; the work runs on a thread of ours,
// serialised with the main thread through keyboard_lock().
void installctrlhandler();
void reinstallctrlhandler();
void removectrlhandler();

struct KeyboardHooks {
    // The FINISH work (end the remote session, close the port, unwind go files, stop
    // QDT), run serialised with the main thread; sig_name is "SIGQUIT", "SIGHUP", ...
    std::function<void(const char* sig_name)> finish;
    // The XCALL bridge's stop event: true when signalled.
    std::function<bool()> bridge_stop;
    // The bridge is attached (keyboard-hit test instead of the console queue).
    std::function<bool()> bridge_active;
    // FKEY setting: pipe mode announces raw key reading with codes 242/243.
    std::function<bool()> fkey_on;
    // Printable (control-prefix) form of a character, as SHOW prints it.
    std::function<const char*(int ch)> char_name;
};
KeyboardHooks& keyboard_hooks();

// Held by the main thread while it runs; released while it blocks for a key. The
// control thread takes it before running the FINISH work. Long loops that do not read
// keys call interruptpoll(), which lets pending work run.
void keyboard_main_enter();   // the main thread takes the lock (done by installctrlhandler)
void keyboard_main_leave();

}  // namespace ost
