/*
 * Forwards the configuration program's screen, keyboard and pause requests to the runtime's
 * console functions, keeping no state of its own. console_start() installs the control handler
 * before it sets up the console, and console_end() restores the console before it removes the
 * handler.
 */
#include "conf/console_host.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/keyboard.h"
#include "runtime/screen.h"

namespace ost {

// The ost:: prefix is needed: the member hides the free function of the same name.
void ConsoleConfHost::screenctl(int row, int col) { ost::screenctl(row, col); }
void ConsoleConfHost::put(char ch) { putscreen(static_cast<unsigned char>(ch)); }
void ConsoleConfHost::message(int flags, const std::string& text) {
    printmsg(flags, "%s", text.c_str());
}
void ConsoleConfHost::drawscreen(std::string_view text) {
    ost::drawscreen(text.data(), text.size());
}
void ConsoleConfHost::drawbox(int row, int col, int height, int width) {
    ost::drawbox(row, col, height, width);
}
void ConsoleConfHost::beep() { ost::beep(); }
int ConsoleConfHost::getkey() { return ost::getkey(1); }
bool ConsoleConfHost::interrupted() { return interruptpoll() != 0; }
// The pauses that let a message be read; OSTCONF_WAIT=<seconds> caps each one (tests use 0).
void ConsoleConfHost::sleep_ms(int ms) {
    // With OSTCONF_WAIT=2, a 5000 ms pause becomes 2000.
    if (const char* cap = std::getenv("OSTCONF_WAIT"); cap && *cap)
        ms = std::min(ms, std::clamp(std::atoi(cap), 0, 3600) * 1000);
    sleepticks(static_cast<long>(ms) * 10);
}
void ConsoleConfHost::console_start() {
    installctrlhandler();
    consoleinit(0, 0);
}
void ConsoleConfHost::reinstall_handler() { reinstallctrlhandler(); }
void ConsoleConfHost::console_end() {
    consolerestore();
    removectrlhandler();
}

}  // namespace ost
