// The receiver gives the same result however the stream is cut: the whole stream in one
// block, byte by byte, and in random pieces (fixed seed) must leave the same cells and
// cursor in the model and in the screen layer, send the same replies, and what the screen
// layer wrote to the terminal must show the same picture (checked by feeding it to
// libvterm). Runs of plain text take a faster path than single bytes; this is its check.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <vterm.h>

#include "emul/emulator.h"
#include "runtime/screen.h"
#include "runtime/screenbuf.h"

namespace ost::test {
namespace {

// The real screen layer behind the receiver, as in the program: runs go in as runs.
struct ScreenHost : EmulHost {
    Screen& s;
    std::string replies;
    bool capturing = false;
    std::string captured;
    explicit ScreenHost(Screen& scr) : s(scr) {}
    bool capture_open() override { return capturing; }
    void capture_write(const char* p, std::size_t n) override { captured.append(p, n); }
    void screenctl(int row, int col) override { s.screenctl(row, col); }
    void putscreen(uint8_t ch) override { s.putscreen(ch, false); }
    void putscreen_run(const uint8_t* b, std::size_t n) override { s.putscreen_run(b, n, false); }
    int supportscode(int code) override { return ost::supportscode(code); }
    int screenquery(int kind) override { return s.screenquery(kind); }
    void set_deferred_flush(bool on) override { s.deferred = s.batch = on; }
    bool hold_output = false;   // flushes only at the end, as talk mode does between frames
    void flush_output() override {
        if (!hold_output) s.flush();
    }
    void restore_default_colours() override {
        s.foreground_default();
        s.background_default();
    }
    int send_key(int key) override {
        replies.push_back(static_cast<char>(key));
        return 0;
    }
};

// Interleaved: random pieces, taken alternately as blocks and byte by byte, with nothing
// flushed until the end, so cells noted in a block meet single bytes drawn at once.
enum class Cut { Whole, Bytes, Random, Interleaved };

struct Feed {
    Screen scr;
    ScreenHost host{scr};
    Emulator emu{host};
    std::string terminal;   // everything the screen layer wrote
    // getmode: a GET capture in that mode is open while the stream comes in (nullptr: none).
    Feed(Emul which, const std::string& stream, Cut cut, uint32_t seed, const char* getmode = nullptr) {
        scr.sink = [this](const char* p, std::size_t n) { terminal.append(p, n); };
        scr.configure(SCR_CONSOLE, Screen::Render::Terminal, true, 25, 80);
        set_current_screen(&scr);
        scr.console_start(true);
        scr.init_defaults(false, false);
        emu.choose(which);
        if (getmode) {
            emu.emset_getmode(getmode);
            host.capturing = true;
        }
        const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
        switch (cut) {
        case Cut::Whole: emu.receiveblock(b, stream.size()); break;
        case Cut::Bytes:
            for (std::size_t i = 0; i < stream.size(); ++i) emu.receive(b[i]);
            scr.flush();
            break;
        case Cut::Random:
        case Cut::Interleaved: {
            std::mt19937 rng(seed);
            host.hold_output = cut == Cut::Interleaved;
            bool block = true;
            for (std::size_t i = 0; i < stream.size();) {
                std::size_t n = std::min<std::size_t>(1 + rng() % 97, stream.size() - i);
                if (block) emu.receiveblock(b + i, n);
                else for (std::size_t k = 0; k < n; ++k) emu.receive(b[i + k]);
                if (cut == Cut::Interleaved) block = !block;
                i += n;
            }
            break;
        }
        }
        scr.flush();
        set_current_screen(nullptr);
    }
};

// What the terminal shows after the screen layer's output: characters, one string per row.
std::vector<std::string> shown(const std::string& terminal) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt, terminal.data(), terminal.size());
    std::vector<std::string> rows;
    for (int r = 0; r < 25; ++r) {
        std::string row;
        for (int c = 0; c < 80; ++c) {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{r, c}, &cell);
            uint32_t ch = cell.chars[0] ? cell.chars[0] : ' ';
            row += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : "<" + std::to_string(ch) + ">";
            row += static_cast<char>('0' + (cell.attrs.reverse ? 1 : 0) + (cell.attrs.bold ? 2 : 0));
        }
        rows.push_back(row);
    }
    vterm_free(vt);
    return rows;
}

void expect_same(const Feed& a, const Feed& b, const char* what) {
    SCOPED_TRACE(what);
    const ScreenModel& ma = a.emu.model();
    const ScreenModel& mb = b.emu.model();
    for (int r = 1; r <= kModelRows; ++r)
        for (int c = 1; c <= kModelCols; ++c)
            ASSERT_TRUE(ma.at(r, c) == mb.at(r, c)) << "model cell " << r << "," << c;
    EXPECT_EQ(ma.row, mb.row);
    EXPECT_EQ(ma.col, mb.col);
    EXPECT_EQ(ma.pending_wrap, mb.pending_wrap);
    EXPECT_EQ(a.emu.state(), b.emu.state());
    for (int r = 1; r <= Screen::kMaxRows; ++r)
        for (int c = 1; c <= Screen::kMaxCols; ++c) {
            ScreenCell x = a.scr.cell(r, c), y = b.scr.cell(r, c);
            ASSERT_TRUE(x.ch == y.ch && x.fg == y.fg && x.bg == y.bg) << "screen cell " << r << "," << c;
        }
    EXPECT_EQ(a.scr.cursor_row(), b.scr.cursor_row());
    EXPECT_EQ(a.scr.cursor_col(), b.scr.cursor_col());
    EXPECT_EQ(a.host.replies, b.host.replies);
    EXPECT_EQ(a.host.captured, b.host.captured);
    EXPECT_EQ(shown(a.terminal), shown(b.terminal));
}

// Long lines and wraps at every column, text around every kind of sequence.
std::string mixed_stream(uint32_t seed, int ops) {
    std::mt19937 rng(seed);
    auto rnd = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto num = [&](int n) { return std::to_string(1 + rnd(n)); };
    std::string s;
    for (int i = 0; i < ops; ++i) {
        switch (rnd(20)) {
        case 0: s += "\033[" + num(26) + ";" + num(82) + "H"; break;
        case 1: s += "\033[" + std::to_string(rnd(2)) + ";3" + std::to_string(rnd(8)) + ";4" + std::to_string(rnd(8)) + "m"; break;
        case 2: s += rnd(2) ? "\033[K" : "\033[1K"; break;
        case 3: s += "\033(0lqqk\033(B"; break;
        case 4: s += "\033[" + num(5) + ";" + std::to_string(14 + rnd(10)) + "r\033[24;1H\n\n\033[r"; break;
        case 5: s += "\r\n"; break;
        case 6: s += rnd(2) ? "\033[?7l" : "\033[?7h"; break;     // autowrap off and on
        case 7: s += "\033#6"; break;                             // double width line
        case 8: s += "\033#5"; break;
        case 9: s += "\016ab\017"; break;                         // shift out and in
        case 10: s += "\033[5n\033[6n"; break;                    // replies
        case 11: s += "\033[7m"; break;
        case 12: s += std::string(1, static_cast<char>(0xC1 + rnd(20))); break;  // 8-bit byte
        case 13: s += "\033[" + num(4) + "@\033[" + num(4) + "P"; break;
        case 14: s += "\033[12m"; s += "xyz"; s += "\033[10m"; break;
        case 15: s += "\t\b"; break;
        case 16: s += "\033)0\016qq\017"; break;
        default: {
            int n = 1 + rnd(120);
            for (int k = 0; k < n; ++k) s.push_back(static_cast<char>(0x20 + rnd(95)));
            break;
        }
        }
    }
    return s;
}

TEST(ReceiveSplit, WholeBytewiseAndRandomPiecesLeaveTheSameScreen) {
    struct Row {
        const char* name;
        Emul which;
        std::string stream;
        const char* getmode = nullptr;
    };
    const std::string long_line(300, 'w');
    const std::vector<Row> rows = {
        {"plain text with wraps", Emul::Vt100, "\033[H" + long_line + "\r\n" + long_line},
        {"wrap off", Emul::Vt100, "\033[?7l\033[H" + long_line + "\r\nend"},
        {"132 columns", Emul::Vt100, "\033[?3h" + long_line + "\033[?3l" + long_line},
        {"double width rows", Emul::Vt100, "\033[5;1H\033#6" + long_line + "\033#5tail"},
        {"bottom scroll", Emul::Vt100, "\033[24;1H" + long_line + long_line + long_line},
        {"vt52", Emul::Vt52, "\033H" + long_line + "\033Y%%text\033Fabc\033Gdef"},
        {"bbs 8-bit", Emul::Bbs, "\033[H" + long_line + "\xC4\xC4\xB3 text \xDB" + long_line},
        {"sco", Emul::Sco, "\033[H" + long_line + "\033[=5Fcoloured" + long_line},
        {"mixed vt100 1", Emul::Vt100, mixed_stream(1, 600)},
        {"mixed vt100 2", Emul::Vt100, mixed_stream(2, 600)},
        {"mixed vt100 3", Emul::Vt100, mixed_stream(3, 600)},
        {"mixed bbs", Emul::Bbs, mixed_stream(4, 600)},
        {"capture text", Emul::Vt100, mixed_stream(5, 300), "text"},
        {"capture all", Emul::Vt100, mixed_stream(6, 300), "all"},
        {"capture raw", Emul::Vt100, mixed_stream(7, 300), "raw"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Feed whole(row.which, row.stream, Cut::Whole, 0, row.getmode);
        Feed bytes(row.which, row.stream, Cut::Bytes, 0, row.getmode);
        expect_same(whole, bytes, "whole against byte by byte");
        for (uint32_t seed : {11u, 12u}) {
            Feed pieces(row.which, row.stream, Cut::Random, seed, row.getmode);
            expect_same(whole, pieces, "whole against random pieces");
            Feed mixed(row.which, row.stream, Cut::Interleaved, seed, row.getmode);
            expect_same(whole, mixed, "whole against blocks and single bytes unflushed");
        }
    }
}

}  // namespace
}  // namespace ost::test
