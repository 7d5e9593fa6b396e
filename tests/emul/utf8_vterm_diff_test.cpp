// Differential test against libvterm with UTF-8 on: random streams of UTF-8 text
// (accents, box drawing, CJK, emoji, combining marks) mixed with cursor moves, erases,
// line feeds and scroll regions must leave the same characters on every row of our
// model as on libvterm's screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <vterm.h>

#include "recorder.h"

namespace ost::test {
namespace {

std::string random_utf8_stream(uint32_t seed, int ops) {
    uint32_t x = seed * 2654435761u + 7;
    auto rnd = [&x](int n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<int>(x % static_cast<uint32_t>(n));
    };
    auto num = [&](int n) { return std::to_string(rnd(n)); };
    static const char* const kText[] = {
        "a", "b", "z", " ", "\xC3\xA9", "\xC3\xBC", "\xE2\x95\x94", "\xE2\x95\x90", "\xE2\x9C\x93",
        "\xE2\x97\x8F", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xEA\xB0\x80", "\xF0\x9F\x98\x80",
        "\xF0\x9F\x8E\x89", "\xEF\xBC\xA1",
    };
    std::string s;
    for (int i = 0; i < ops; ++i) {
        switch (rnd(16)) {
        case 0: s += "\033[" + num(30) + ";" + num(90) + "H"; break;            // CUP
        case 1: s += "\033[" + num(12) + "C"; break;                             // CUF
        case 2: s += "\033[" + num(12) + "D"; break;                             // CUB
        case 3: s += "\033[" + num(3) + "K"; break;                              // EL
        case 4: s += "\033[" + num(3) + "J"; break;                              // ED
        case 5: s += "\r\n"; break;
        case 6: s += "\033D"; break;                                             // IND
        case 7: s += "\033M"; break;                                             // RI
        case 8: {                                                               // DECSTBM
            int top = 1 + rnd(12);
            s += "\033[" + std::to_string(top) + ";" + std::to_string(top + 1 + rnd(20)) + "r";
            break;
        }
        case 9: s += "\033[" + num(90) + "G"; break;                             // CHA
        default: {
            // A combining mark only straight after a character, where both join it.
            int n = 1 + rnd(30);
            for (int k = 0; k < n; ++k) {
                s += kText[rnd(std::size(kText))];
                if (rnd(8) == 0) s += "\xCC\x81";  // U+0301
            }
            break;
        }
        }
    }
    return s;
}

// One row as a terminal shows it. A wide character whose other half was overwritten
// shows as a blank, as on xterm or tmux (libvterm keeps the stale half, and our model
// leaves it for its redraw to blank).
struct RowCell {
    std::string text;  // empty: the right half of a wide character
    bool wide = false;
    bool tail = false;
};

std::string terminal_row(std::vector<RowCell> cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const bool whole = cells[c].wide && c + 1 < cells.size() && cells[c + 1].tail;
        if (cells[c].wide && !whole) cells[c] = RowCell{" "};
        if (cells[c].tail && !(c > 0 && cells[c - 1].wide)) cells[c] = RowCell{" "};
        if (whole) ++c;
    }
    std::string s;
    for (const RowCell& c : cells) s += c.tail ? "" : c.text;
    return s;
}

RowCell model_cell(const Cell& c) {
    RowCell r;
    if (c.flags & CELL_WIDE_TAIL) {
        r.tail = true;
    } else if (c.flags & CELL_CHAR) {
        append_utf8(r.text, c.uc);
        if (c.mark) append_utf8(r.text, c.mark);
        r.wide = char_width(c.uc) == 2;
    } else {
        r.text.push_back(static_cast<char>(c.ch));
    }
    return r;
}

RowCell vterm_cell(const VTermScreenCell& cell) {
    RowCell r;
    if (cell.chars[0] == 0xFFFFFFFF) {
        r.tail = true;
        return r;
    }
    if (!cell.chars[0]) r.text = " ";
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) append_utf8(r.text, cell.chars[k]);
    r.wide = char_width(cell.chars[0]) == 2;  // libvterm narrows a character that lost its right half
    return r;
}

TEST(Utf8VtermDifferential, SameCharactersAsLibvterm) {
    const char* env = std::getenv("OST_VT_DIFF_OPS");
    int ops = env ? std::atoi(env) : 300;
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        const std::string s = random_utf8_stream(seed, ops);
        Recorder rec;
        Emulator e(rec);
        e.choose(Emul::Vt100);
        e.set_charset(Charset::Utf8);
        const std::string all = "\033[H" + s;
        // In pieces of seven bytes: sequences are cut across blocks.
        for (std::size_t i = 0; i < all.size(); i += 7)
            e.receiveblock(reinterpret_cast<const uint8_t*>(all.data()) + i, std::min<std::size_t>(7, all.size() - i));

        VTerm* vt = vterm_new(24, 80);
        vterm_set_utf8(vt, 1);
        VTermScreen* vs = vterm_obtain_screen(vt);
        vterm_screen_reset(vs, 1);
        vterm_input_write(vt, s.data(), s.size());
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        for (int r = 0; r < 24; ++r) {
            std::vector<RowCell> theirs, ours;
            for (int c = 0; c < 80; ++c) {
                VTermScreenCell cell;
                vterm_screen_get_cell(vs, VTermPos{r, c}, &cell);
                theirs.push_back(vterm_cell(cell));
                ours.push_back(model_cell(e.model().at(r + 1, c + 1)));
            }
            ASSERT_EQ(terminal_row(ours), terminal_row(theirs)) << "seed " << seed << " row " << r + 1;
        }
        vterm_free(vt);
        ASSERT_EQ(e.model().row, pos.row + 1) << "seed " << seed;
        // A wide character in the last two columns leaves libvterm's cursor on its left half.
        if (e.model().pending_wrap) ASSERT_GE(pos.col + 1, 79) << "seed " << seed;
        else ASSERT_EQ(e.model().col, pos.col + 1) << "seed " << seed;
    }
}

}  // namespace
}  // namespace ost::test
