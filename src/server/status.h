// The server's own console: the status screen on a terminal, or one line per
// event on standard output when it runs headless (under a service manager the
// lines go to its journal).
#pragma once
#include <cstdio>
#include <string>

#include "server/commands.h"

namespace ost::server {

class StatusScreen : public ServerConsole {
public:
    StatusScreen();
    ~StatusScreen() override;
    void start(const std::string& port, long speed) override;
    void show_command(const std::string& line) override;
    void show_counters(unsigned long received, unsigned long sent) override;
    void message(const std::string& text) override;
    void beep() override;

private:
    void at(int row, int col, const std::string& text);
};

class StatusLog : public ServerConsole {
public:
    explicit StatusLog(std::FILE* out) : out_(out) {}
    void start(const std::string& port, long speed) override;
    void show_command(const std::string& line) override;
    void show_counters(unsigned long received, unsigned long sent) override;
    void message(const std::string& text) override;

private:
    void line(const std::string& text);
    std::FILE* out_;
    unsigned long received_ = 0, sent_ = 0;
};

}  // namespace ost::server
