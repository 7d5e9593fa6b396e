// Attributes as the console shows them: the receiver driving the real screen layer, whose
// dim and reverse steps work on the colours it has at that moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emul/emulator.h"
#include "runtime/screen.h"
#include "runtime/screenbuf.h"

namespace ost::test {
namespace {

// A host that hands every screen call to the screen layer.
struct ConsoleHost : EmulHost {
    void screenctl(int row, int col) override { ost::screenctl(row, col); }
    void putscreen(uint8_t ch) override { ost::putscreen(ch); }
    int supportscode(int code) override { return ost::supportscode(code); }
    int screenquery(int kind) override { return ost::screenquery(kind); }
    void restore_default_colours() override {
        foreground_default();
        background_default();
    }
    int send_key(int) override { return 0; }
};

struct Console {
    Screen s;
    ConsoleHost host;
    Emulator e{host};
    Console() {
        s.sink = [](const char*, std::size_t) {};
        s.configure(SCR_CONSOLE, Screen::Render::Terminal, true, 25, 80);
        set_current_screen(&s);
        s.console_start(true);
        s.init_defaults(false, false);
        e.choose(Emul::Vt100);
        feed("\033[H");
    }
    ~Console() { set_current_screen(nullptr); }
    void feed(const std::string& bytes) {
        e.receiveblock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
};

TEST(ConsoleAttributes, DimAndReverseCombineInAnyOrder) {
    enum Look { Normal, Dim, Reverse, DimReverse };
    struct Row {
        const char* sgr;  // applied before the letter
        Look look;
    };
    // The order of vttest's rendition pattern, then bold and reverse set and cleared
    // one at a time in both orders.
    const std::vector<Row> rows = {
        {"0;7", Reverse}, {"0;1;7", DimReverse}, {"0;4;7", Reverse}, {"0;5;7", Reverse},
        {"0;1;4;7", DimReverse}, {"0", Normal}, {"1", Dim}, {"7", DimReverse}, {"22", Reverse},
        {"1", DimReverse}, {"27", Dim}, {"0", Normal}, {"7", Reverse}, {"2", DimReverse},
        {"0", Normal}, {"1;7", DimReverse}, {"0", Normal},
    };
    Console con;
    std::string in;
    for (std::size_t i = 0; i < rows.size(); ++i) in += std::string("\033[") + rows[i].sgr + "m" + char('A' + i);
    con.feed(in);
    const ScreenCell plain = screen_cell(1, 1 + static_cast<int>(rows.size()) + 5);  // untouched cell
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ScreenCell c = screen_cell(1, 1 + static_cast<int>(i));
        int fg = plain.fg, bg = plain.bg;
        if (rows[i].look == Dim || rows[i].look == DimReverse) fg &= ~8;
        if (rows[i].look == Reverse || rows[i].look == DimReverse) {
            fg ^= 15;
            bg ^= 15;
        }
        EXPECT_EQ(c.ch, 'A' + i);
        EXPECT_EQ(int(c.fg), fg) << "letter " << char('A' + i) << " after ESC [ " << rows[i].sgr << " m";
        EXPECT_EQ(int(c.bg), bg) << "letter " << char('A' + i) << " after ESC [ " << rows[i].sgr << " m";
    }
}

}  // namespace
}  // namespace ost::test
