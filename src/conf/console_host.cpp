#include "conf/console_host.h"

#include "runtime/keyboard.h"
#include "runtime/screen.h"

namespace ost {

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
void ConsoleConfHost::sleep_ms(int ms) { sleepticks(static_cast<long>(ms) * 10); }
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
