// Keyboard input: first plain version reading bytes from standard input.
#include "runtime/keyboard.h"

#include <unistd.h>

#include "runtime/screen.h"

namespace ost {

static int g_interrupt = 0;
static int g_ended = 0;

int readkey() {
    unsigned char c;
    if (::read(0, &c, 1) != 1) { g_ended = 1; return 3; }
    if (c == 3 && g_interrupt == 0) g_interrupt = 1;
    return c;
}
int getkey(int) { return readkey(); }
int rawkey() { return readkey(); }
int consoleready(int) { return 0; }
int keyavailable() { return 0; }
int interruptpoll() { return g_interrupt; }
int interruptflag() { return g_interrupt; }
void clearinterrupt() { g_interrupt = 0; }
int inputended() { return g_ended; }
void set_inputended() { g_ended = 1; }
int askyesno() {
    for (;;) {
        int k = getkey(1);
        if (k == 3) { printmsg(2, "user interrupt"); return 2; }
        if (k == 'n' || k == 'N') { printmsg(0, "N"); screennextline(); return 0; }
        if (k == 'y' || k == 'Y') { printmsg(0, "Y"); screennextline(); return 1; }
    }
}
void showinterruptkey() { printmsg(0, "The interrupt key is ("); printmsg(2, "^C)"); }
void setcbreakmode() {}
void setrawmode() {}
void setlinemode() {}
void installctrlhandler() {}
void reinstallctrlhandler() { g_interrupt = 0; }
void removectrlhandler() {}
KeyboardHooks& keyboard_hooks() { static KeyboardHooks h; return h; }
void keyboard_main_enter() {}
void keyboard_main_leave() {}

}  // namespace ost
