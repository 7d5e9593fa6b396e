/*
 * Keeps the emulated screen as cells plus a table that maps row positions to storage lines.
 * Scrolling rotates the table and then blanks the rows that entered, while inserting and deleting
 * characters moves cells inside one line. Line attributes are stored by storage line too, so they
 * travel with their row when it scrolls. Nothing here writes to the console; callers do that
 * themselves.
 */
#include "emul/model.h"

#include <algorithm>
#include <cstring>

namespace ost {

namespace {
// n copies of v from p on: one store, then copies of what is already filled.
void fill_cells(Cell* p, int n, const Cell& v) {
    if (n <= 0) return;
    p[0] = v;
    // The filled part doubles: for n = 10 the copies are 1, 2, 4 and 2 cells. k never exceeds
    // done, so source and destination cannot overlap.
    for (int done = 1; done < n;) {
        int k = std::min(done, n - done);
        std::memcpy(p + done, p, sizeof(Cell) * static_cast<std::size_t>(k));
        done += k;
    }
}
}  // namespace

void ScreenModel::reset_rows() {
    for (int i = 0; i < kModelRows; ++i) {
        order_[i] = static_cast<uint8_t>(i);
        lattr_[i] = 0;
        std::fill(lines_[i], lines_[i] + kModelCols, blank);
    }
}

void ScreenModel::clear_line_attrs() { std::fill(lattr_, lattr_ + kModelRows, 0); }

void ScreenModel::move_to(int r, int c) {
    row = std::clamp(r, 1, height);
    col = std::clamp(c, 1, usable_width(row));
    pending_wrap = false;
}

void ScreenModel::erase(int r, int c1, int c2) {
    if (r < 1 || r > kModelRows) return;
    c1 = std::max(c1, 1);
    c2 = std::min(c2, kModelCols);
    if (c1 > c2) return;
    fill_cells(lines_[order_[r - 1]] + c1 - 1, c2 - c1 + 1, blank);
}

void ScreenModel::erase_rows(int r1, int r2) {
    r1 = std::max(r1, 1);
    r2 = std::min(r2, kModelRows);
    // The first row is filled cell by cell, the others are copies of it.
    for (int r = r1; r <= r2; ++r) {
        Cell* line = lines_[order_[r - 1]];
        if (r == r1) fill_cells(line, kModelCols, blank);
        else std::memcpy(line, lines_[order_[r1 - 1]], sizeof lines_[0]);
        lattr_[order_[r - 1]] = 0;
    }
}

void ScreenModel::scroll_up(int t, int b, int n) {
    t = std::max(t, 1);
    b = std::min(b, kModelRows);
    if (t > b || n <= 0) return;
    n = std::min(n, b - t + 1);
    // With t = 2, b = 5, n = 1, lines a b c d become b c d a; line a is then blanked as the new
    // row 5.
    std::rotate(order_ + t - 1, order_ + t - 1 + n, order_ + b);
    erase_rows(b - n + 1, b);
}

void ScreenModel::scroll_down(int t, int b, int n) {
    t = std::max(t, 1);
    b = std::min(b, kModelRows);
    if (t > b || n <= 0) return;
    n = std::min(n, b - t + 1);
    std::rotate(order_ + t - 1, order_ + b - n, order_ + b);
    erase_rows(t, t + n - 1);
}

void ScreenModel::insert_chars(int r, int c, int n) {
    int w = usable_width(r);
    if (c < 1 || c > w || n <= 0) return;
    // Cells pushed past the usable width are lost: at column 78 of 80, n = 5 becomes 3 and nothing
    // is left to move.
    n = std::min(n, w - c + 1);
    Cell* line = &at(r, 1);
    std::move_backward(line + c - 1, line + w - n, line + w);
    std::fill(line + c - 1, line + c - 1 + n, blank);
}

void ScreenModel::delete_chars(int r, int c, int n) {
    int w = usable_width(r);
    if (c < 1 || c > w || n <= 0) return;
    n = std::min(n, w - c + 1);
    Cell* line = &at(r, 1);
    std::move(line + c - 1 + n, line + w, line + c - 1);
    std::fill(line + w - n, line + w, blank);
}

int ScreenModel::row_text(int r, char* out, int size) const {
    int n = 0;
    // One byte is kept for the terminator, so size 1 gives an empty string and size 0 writes
    // nothing.
    for (int c = 1; c <= width && n + 1 < size; ++c) out[n++] = static_cast<char>(at(r, c).ch);
    if (size > 0) out[n] = '\0';
    return n;
}

}  // namespace ost
