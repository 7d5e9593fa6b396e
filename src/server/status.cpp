/*
 * Shows the server's state in two ways: StatusScreen paints fixed labels once and then rewrites
 * the values beside them, while StatusLog writes a flushed line for each event. start comes first
 * on the screen, since it draws the labels that later calls leave in place.
 */
#include "server/status.h"

#include "runtime/screen.h"

namespace ost::server {

namespace {
// Rows match the position of each label in kLines, counted from 1; moving a line there means
// changing these.
constexpr int kPortRow = 4, kSpeedRow = 5, kReceivedRow = 7, kSentRow = 8, kCommandRow = 10, kMessageRow = 12;
constexpr int kCommandCol = 22;
}  // namespace

StatusScreen::StatusScreen() { consoleinit(0, 0); }

StatusScreen::~StatusScreen() {
    // Leaves the cursor two rows below the message before the console is restored.
    screenctl(kMessageRow + 2, 1);
    screen_flush();
    consolerestore();
}

void StatusScreen::at(int row, int col, const std::string& text) {
    screenctl(row, col);
    screenctl(SC_CODE, SC_EOL);
    putsscreen(text.c_str());
}

void StatusScreen::start(const std::string& port, long speed) {
    clear_screen(1, 0, 1);
    static const char* const kLines[] = {
        "     Tarvo allows remote users to transfer files using QDT protocol",
        "            which is supported by Quandrel Ostrale program",
        "",
        "Modem port: ",
        "Baud rate: ",
        "",
        "Files received: ",
        "Files transmitted: ",
        "",
        "Last remote command:  ",
        "                         Press interrupt key to end",
    };
    int row = 1;
    for (const char* l : kLines) {
        screenctl(row++, 1);
        putsscreen(l);
    }
    // The values follow their labels.
    at(kPortRow, 13, port);
    at(kSpeedRow, 12, std::to_string(speed));
    show_counters(0, 0);
}

void StatusScreen::show_command(const std::string& line) {
    // 56 characters from column 23 end at column 78, so a long command stays on its row.
    at(kCommandRow, kCommandCol + 1, line.substr(0, 56));
    screen_flush();
}

void StatusScreen::show_counters(unsigned long received, unsigned long sent) {
    at(kReceivedRow, 17, std::to_string(received));
    at(kSentRow, 20, std::to_string(sent));
    // The cursor goes back to the command field after each update.
    screenctl(kCommandRow, kCommandCol + 1);
    screen_flush();
}

void StatusScreen::message(const std::string& text) {
    at(kMessageRow, 1, text.substr(0, 79));
    screenctl(kCommandRow, kCommandCol + 1);
    screen_flush();
}

void StatusScreen::beep() { ost::beep(); }

void StatusLog::line(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void StatusLog::start(const std::string& port, long speed) {
    line("Modem port: " + port);
    line("Baud rate: " + std::to_string(speed));
}

void StatusLog::show_command(const std::string& text) { line("Last remote command: " + text); }

void StatusLog::show_counters(unsigned long received, unsigned long sent) {
    // The totals arrive after every QDT session, so unchanged ones are not logged again.
    if (received == received_ && sent == sent_) return;
    received_ = received;
    sent_ = sent;
    line("Files received: " + std::to_string(received) + ", files transmitted: " + std::to_string(sent));
}

void StatusLog::message(const std::string& text) { line(text); }

}  // namespace ost::server
