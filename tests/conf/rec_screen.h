// A recording screen for the form editor and ostconf: a 25 x 80 character grid with a
// cursor, the control codes the editor uses, the messages, beeps and waits, and a queue
// of keys.
#pragma once
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "conf/fed.h"
#include "conf/ostconf.h"

// Stands in for the console so that tests can script the input and read back the output. Printed
// text reaches put() directly, through message(), or through drawscreen(), which decodes position
// and box codes on the way; all of it shares one cursor and one grid. Boxes, control codes, sleeps
// and console events are just logged. Keys are queued before the code under test runs, and
// getkey() takes them in order.
class RecScreen : public ost::ConfHost {
public:
    // 26 rows are allocated so that screen rows 1 to 25 index the grid directly; row 0 stays
    // blank.
    RecScreen() : grid(26, std::string(80, ' ')) {}

    // A row of 1 or more moves the cursor without a range check, since put() does the clipping.
    // Row -1 makes c a control code; row 0 and other negative rows are ignored.
    void screenctl(int r, int c) override {
        if (r >= 1) {
            row = r;
            col = c;
            return;
        }
        if (r != -1) return;
        codes.push_back(c);
        if (c == 0) {
            // Clearing stops at row 24, so text on row 25 survives it.
            for (int k = 1; k <= 24; ++k) grid[k].assign(80, ' ');
            row = col = 1;
        } else if (c == 5 && col > 1) {
            --col;
        } else if (c == 6 && col < 80) {
            ++col;
        } else if (c == 9 && row >= 1 && row <= 25) {
            for (int k = col; k <= 80; ++k) grid[row][k - 1] = ' ';
        }
    }
    void put(char ch) override {
        // A character outside the grid is dropped, but the column still advances: there is no wrap
        // to the next row.
        if (row >= 1 && row <= 25 && col >= 1 && col <= 80) grid[row][col - 1] = ch;
        ++col;
    }
    void message(int flags, const std::string& t) override {
        messages.push_back(t);
        if (flags & 1) newline();
        for (char ch : t) put(ch);
        if (flags & 2) newline();
    }
    void drawscreen(std::string_view s) override {
        std::size_t i = 0;
        // Reads an optional minus sign and digits at i. With no digits there, out becomes 0.
        auto num = [&](int& out) {
            std::size_t st = i;
            bool neg = i < s.size() && s[i] == '-';
            if (neg) ++i;
            int v = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
            out = neg ? -v : v;
            return i > st;
        };
        auto nums = [&](int* out, int n) {
            for (int k = 0; k < n; ++k) {
                // The '!' between numbers is optional, so "12!5" gives 12 and 5, and a missing
                // number gives 0.
                if (k && i < s.size() && s[i] == '!') ++i;
                num(out[k]);
            }
        };
        while (i < s.size()) {
            unsigned char b = static_cast<unsigned char>(s[i++]);
            int v[4] = {0, 0, 0, 0};
            if (b == 0xA0) {
                nums(v, 2);
                screenctl(v[0], v[1]);
            } else if (b == 0xA1 || b == 0xA2) {
                // The third number is read just to move past it; otherwise its digits would be
                // printed as text.
                nums(v, 3);
                screenctl(v[0], v[1]);
            } else if (b == 0xA4) {
                nums(v, 4);
                drawbox(v[0], v[1], v[2], v[3]);
            } else if (b >= 0xA3 && b <= 0xA7) {
            } else {
                put(static_cast<char>(b));
            }
        }
    }
    void drawbox(int r, int c, int h, int w) override { boxes.push_back({r, c, h, w}); }
    void beep() override { ++beeps; }
    int getkey() override {
        // Markers are used up before a real key is looked for, so they never reach the caller.
        while (!keys.empty() && keys.front() == kSnap) {  // the screen as it is now
            snapshot = grid;
            keys.pop_front();
        }
        if (keys.empty()) {
            ++overrun;
            return 3;
        }
        int k = keys.front();
        keys.pop_front();
        return k;
    }
    bool interrupted() override { return false; }
    void sleep_ms(int ms) override { sleeps.push_back(ms); }
    void console_start() override { events.push_back("start"); }
    void reinstall_handler() override { events.push_back("reinstall"); }
    void console_end() override { events.push_back("end"); }

    void type(std::string_view s) {
        for (char ch : s) keys.push_back(static_cast<unsigned char>(ch));
    }
    std::string text(int r, int c, int n) const { return grid[r].substr(c - 1, n); }
    std::string snap(int r, int c, int n) const { return snapshot[r].substr(c - 1, n); }
    std::string line(int r) const {
        std::string l = grid[r];
        while (!l.empty() && l.back() == ' ') l.pop_back();
        return l;
    }
    bool said(std::string_view part) const {
        for (const auto& m : messages)
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

    // type() queues values from 0 to 255, so -1 cannot clash with typed text.
    static constexpr int kSnap = -1;  // in the key queue: copy the grid to snapshot
    std::vector<std::string> grid;  // rows 1..25
    std::vector<std::string> snapshot = std::vector<std::string>(26, std::string(80, ' '));
    int row = 1, col = 1;
    std::deque<int> keys;
    int overrun = 0;  // keys asked for after the queue ran dry (answered with Ctrl-C)
    std::vector<std::string> messages;
    std::vector<int> codes;
    std::vector<std::vector<int>> boxes;
    int beeps = 0;
    std::vector<int> sleeps;
    std::vector<std::string> events;

private:
    void newline() {
        // The cursor stays on row 24 at the bottom; nothing scrolls.
        if (row < 24) ++row;
        col = 1;
    }
};
