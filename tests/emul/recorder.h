// A recording host for the emulator tests: keeps the replies sent as keys, the
// capture, every screen call, and a small console of its own that carries out the
// screen-layer calls, so a test can compare what the console shows with the model.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "emul/emulator.h"

namespace ost::test {

struct Recorder : EmulHost {
    // Row 25 is the status row and 133 is one column more than the wide screen needs. Rows and
    // columns are counted from 1 in all calls, so cell (r, c) is screen[r - 1][c - 1].
    static constexpr int R = 25, C = 133;
    std::string keys;      // replies and key output
    std::string capture;   // GET file
    bool capture_is_open = false;
    std::vector<std::pair<int, int>> calls;  // every screenctl
    std::string raw_out;                      // bytes written with putscreen/putscreenraw
    std::vector<std::pair<int, std::string>> defined;  // define_key
    int beeps = 0;
    // rows limits the erase and line-moving codes; cols limits just what line() returns, not where
    // put() may write.
    int rows = 24, cols = 80;
    bool duplex = true;
    bool support_ich = false;
    bool support_132 = true;
    std::string key_file_type;
    int discarded = 0;

    // The console picture.
    char screen[R][C];
    int crow = 1, ccol = 1;
    bool alt = false;
    bool in_status = false;        // codes 54/130 to 129: writing the status row
    int saved_row = 1, saved_col = 1;

    Recorder() { clear_all(); }

    // Blanks the status row too, but leaves in_status and the saved cursor as they are.
    void clear_all() {
        for (auto& line : screen) std::fill(line, line + C, ' ');
        crow = ccol = 1;
    }
    // A character outside the picture is dropped, for example after a placement at (40, 200).
    // There is no wrap: at column 133 the cursor stays and later characters overwrite that cell.
    void put(char ch) {
        if (crow >= 1 && crow <= R && ccol >= 1 && ccol <= C) screen[crow - 1][ccol - 1] = ch;
        if (ccol < C) ++ccol;
    }
    // r runs from 1 to 25. A blank row gives an empty string, because find_last_not_of returns
    // npos and npos + 1 is 0.
    std::string line(int r) const {
        std::string s(screen[r - 1], std::min(cols, C));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }

    // Placements are stored without clamping. Rows -2 and -3 are recorded but change nothing here,
    // since the picture holds no colours.
    void screenctl(int row, int col) override {
        calls.emplace_back(row, col);
        if (row >= 1) {
            crow = row;
            ccol = col;
            return;
        }
        if (row == -5) {
            rows = col;
            clear_all();
            return;
        }
        if (row != -1) return;
        switch (col) {
        // Clears rows 1 to 24 whatever rows is, so the status row survives.
        case 0: for (int r = 0; r < R - 1; ++r) std::fill(screen[r], screen[r] + C, ' '); crow = ccol = 1; break;
        case 2: ccol = 1; break;
        case 9: std::fill(screen[crow - 1] + ccol - 1, screen[crow - 1] + C, ' '); break;
        case 10:
            std::fill(screen[crow - 1] + ccol - 1, screen[crow - 1] + C, ' ');
            // Index crow is the row below the cursor, because crow counts from 1.
            for (int r = crow; r < rows; ++r) std::fill(screen[r], screen[r] + C, ' ');
            break;
        case 15:
            // Copies from the top down so each row is read before it is overwritten: with the
            // cursor on row 5 of 24, row 6 moves to 5 and so on, and row 24 becomes blank.
            for (int r = crow; r < rows; ++r) std::copy(screen[r], screen[r] + C, screen[r - 1]);
            std::fill(screen[rows - 1], screen[rows - 1] + C, ' ');
            break;
        case 16:
            // The opposite move, and so from the bottom up; the last row is lost.
            for (int r = rows - 1; r >= crow; --r) std::copy(screen[r - 1], screen[r - 1] + C, screen[r]);
            std::fill(screen[crow - 1], screen[crow - 1] + C, ' ');
            break;
        case 18:
            // The ranges overlap with the target to the right, so the copy must run backward. The
            // last cell falls off and the cursor does not move.
            std::copy_backward(screen[crow - 1] + ccol - 1, screen[crow - 1] + C - 1, screen[crow - 1] + C);
            screen[crow - 1][ccol - 1] = ' ';
            break;
        case 30: case 31: case 66: case 77: put(' '); break;
        case 54: case 130:
            // A second opening code must not save the status row as the place to return to.
            if (!in_status) {
                in_status = true;
                saved_row = crow;
                saved_col = ccol;
                crow = R;
                ccol = 1;
            }
            break;
        case 129:
            if (in_status) {
                in_status = false;
                crow = saved_row;
                ccol = saved_col;
            }
            break;
        case 178: alt = true; break;
        case 179: alt = false; break;
        default:
            // These codes fill one cell with the code number itself, so code 45 appears as '-' in
            // line().
            if ((col >= 38 && col <= 53) || (col >= 64 && col <= 76) || col == 78 ||
                (col >= 163 && col <= 172))
                put(static_cast<char>(col));
            break;
        }
    }
    void putscreen(uint8_t ch) override {
        raw_out.push_back(static_cast<char>(ch));
        put(static_cast<char>(ch));
    }
    void beep() override { ++beeps; }
    int supportscode(int code) override {
        // Code 18 shifts the row right in screenctl above, and tests can switch its support on or
        // off; the same goes for 80.
        if (code == 18) return support_ich;
        if (code == 80) return support_132;
        return EmulHost::supportscode(code);
    }
    int screenquery(int kind) override { return kind == 6 ? 1 : 0; }
    int text_rows() override { return rows; }
    int text_columns() override { return cols; }
    bool duplex_full() override { return duplex; }
    void set_duplex_full(bool on) override { duplex = on; }
    int send_key(int key) override {
        keys.push_back(static_cast<char>(key));
        return 0;
    }
    int define_key(int key, const char* text, std::size_t n) override {
        defined.emplace_back(key, std::string(text, n));
        return 0;
    }
    // Keeps only the latest type and reports failure, as no key file is run.
    int run_key_file(const char* type) override {
        key_file_type = type;
        return -6;
    }
    void discard_pending_keys() override { ++discarded; }
    bool capture_open() override { return capture_is_open; }
    void capture_write(const char* s, std::size_t n) override { capture.append(s, n); }
};

// Model row r as text without trailing blanks.
inline std::string model_line(const Emulator& e, int r) {
    char buf[kModelCols + 1];
    int n = e.model().row_text(r, buf, sizeof buf);
    std::string s(buf, n);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

}  // namespace ost::test
