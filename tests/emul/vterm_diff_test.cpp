// Differential test against libvterm: random streams of text, cursor moves, erases,
// insert/delete and scroll regions must leave the same characters and cursor in our
// model as in libvterm's screen. Line drawing, attributes, origin mode, refused
// margins and CUU/CUD inside a region stay out: there our receiver follows its own
// rules on purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <vterm.h>

#include "recorder.h"

namespace ost::test {
namespace {

std::string random_stream(uint32_t seed, int ops) {
    uint32_t x = seed * 2654435761u + 1;
    auto rnd = [&x](int n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<int>(x % static_cast<uint32_t>(n));
    };
    auto num = [&](int n) { return std::to_string(rnd(n)); };
    std::string s;
    bool region = false;
    // libvterm ignores ICH and DCH outside the scroll region; a terminal of this kind does
    // not, so those two come only with the whole screen as region.
    auto whole_screen = [&] {
        if (region) s += "\033[r\033[" + num(24) + ";" + num(80) + "H";
        region = false;
    };
    for (int i = 0; i < ops; ++i) {
        switch (rnd(24)) {
        case 0: s += "\033[" + num(30) + ";" + num(90) + "H"; break;            // CUP
        // CUU and CUD stop at the region margins here; libvterm lets them pass, so the
        // table tests cover them instead.
        case 3: s += "\033[" + num(12) + "C"; break;                             // CUF
        case 4: s += "\033[" + num(12) + "D"; break;                             // CUB
        case 5: s += "\033[" + num(3) + "K"; break;                              // EL
        case 6: s += "\033[" + num(3) + "J"; break;                              // ED
        // IL and DL put the cursor in column 1 as DEC defines them (libvterm leaves it):
        // a column move follows so that only the lines are compared.
        case 7: s += "\033[" + num(4) + "L\033[" + num(80) + "G"; break;          // IL
        case 8: s += "\033[" + num(4) + "M\033[" + num(80) + "G"; break;          // DL
        case 9: whole_screen(); s += "\033[" + num(5) + "@"; break;              // ICH
        case 10: whole_screen(); s += "\033[" + num(5) + "P"; break;             // DCH
        case 11: s += "\033[" + num(5) + "X"; break;                             // ECH
        case 12: {                                                              // DECSTBM
            // A refused region homes the cursor in libvterm but not here: only valid ones.
            int top = 1 + rnd(12);
            s += "\033[" + std::to_string(top) + ";" + std::to_string(top + 1 + rnd(20)) + "r";
            region = true;
            break;
        }
        case 13: s += "\033M"; break;                                            // RI
        case 14: s += "\033D"; break;                                            // IND
        case 15: s += "\033E"; break;                                            // NEL
        case 16: s += "\t"; break;
        case 17: s += "\r\n"; break;
        case 18: s += "\033[" + num(90) + "G"; break;                            // CHA
        case 19: s += "\033[" + num(30) + "d"; break;                            // VPA
        case 20: s += "\b"; break;
        case 21: s += "\033[" + num(3) + "S"; break;                             // SU
        case 22: s += "\033[" + num(3) + "T"; break;                             // SD
        default: {
            int n = 1 + rnd(40);
            for (int k = 0; k < n; ++k) s.push_back(static_cast<char>('a' + rnd(26)));
            break;
        }
        }
    }
    return s;
}

TEST(VtermDifferential, SameScreenAsLibvterm) {
    // OST_VT_DIFF_OPS makes each stream longer for a deeper run on demand.
    const char* env = std::getenv("OST_VT_DIFF_OPS");
    int ops = env ? std::atoi(env) : 400;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        std::string s = random_stream(seed, ops);
        Recorder rec;
        Emulator e(rec);
        e.choose(Emul::Vt100);
        std::string all = "\033[H" + s;
        e.receiveblock(reinterpret_cast<const uint8_t*>(all.data()), all.size());

        VTerm* vt = vterm_new(24, 80);
        vterm_set_utf8(vt, 0);
        VTermScreen* vs = vterm_obtain_screen(vt);
        vterm_screen_reset(vs, 1);
        vterm_input_write(vt, s.data(), s.size());
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        bool same = true;
        std::string where;
        for (int r = 0; r < 24 && same; ++r) {
            for (int c = 0; c < 80; ++c) {
                VTermScreenCell cell;
                vterm_screen_get_cell(vs, VTermPos{r, c}, &cell);
                char theirs = cell.chars[0] ? static_cast<char>(cell.chars[0]) : ' ';
                char ours = static_cast<char>(e.model().at(r + 1, c + 1).ch);
                if (theirs != ours) {
                    same = false;
                    where = "cell " + std::to_string(r + 1) + "," + std::to_string(c + 1) + " ours '" +
                            ours + "' libvterm '" + theirs + "'";
                    break;
                }
            }
        }
        vterm_free(vt);
        ASSERT_TRUE(same) << "seed " << seed << ": " << where;
        ASSERT_EQ(e.model().row, pos.row + 1) << "seed " << seed;
        ASSERT_EQ(e.model().col, std::min(pos.col + 1, 80)) << "seed " << seed;
    }
}

}  // namespace
}  // namespace ost::test
