// ostconf on the real console: the screen and keyboard layers of the runtime.
#pragma once
#include "conf/ostconf.h"

namespace ost {

class ConsoleConfHost : public ConfHost {
public:
    void screenctl(int row, int col) override;
    void put(char ch) override;
    void message(int flags, const std::string& text) override;
    void drawscreen(std::string_view text) override;
    void drawbox(int row, int col, int height, int width) override;
    void beep() override;
    int getkey() override;
    bool interrupted() override;
    void sleep_ms(int ms) override;
    void console_start() override;
    void reinstall_handler() override;
    void console_end() override;
};

}  // namespace ost
