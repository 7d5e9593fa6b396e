// The generic emulation's receiver, tty and the pass-through receivers: byte strings in,
// screen calls, status-line text, capture and the end signal out; and a round trip in
// which random screen calls drawn directly on one screen layer and sent through the
// bridge encoder to a second one give the same cells, colours and cursor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recorder.h"
#include "runtime/screenbuf.h"

namespace ost::test {
namespace {

// A recorder whose console also knows its cursor column, new lines and backspaces.
struct Console : Recorder {
    // Kinds 2 and 3 answer with the recorded console's own cursor, counted from 1, so a receiver
    // that asks where it stands sees the effect of earlier output. For the rest Recorder gives 1
    // for kind 6 and 0 otherwise.
    int screenquery(int kind) override {
        if (kind == 2) return crow;
        if (kind == 3) return ccol;
        return Recorder::screenquery(kind);
    }
    // The row stops at rows without scrolling, so output after a new line on the last row
    // overwrites that row. The column goes back to 1 as well, which is why a lone LF in "ab\ncd"
    // puts "cd" at the start of row 2.
    void screennewline() override {
        raw_out.push_back('\n');
        if (crow < rows) ++crow;
        ccol = 1;
    }
    // This override does not pass through screenctl, so it enters the call as (-1, 5) itself; the
    // tty table expects that pair for BS and DEL. At column 1 the cursor stays put, but
    // write_space still blanks that cell.
    void backspace_erase(bool write_space) override {
        calls.emplace_back(-1, 5);
        if (ccol > 1) --ccol;
        if (write_space) {
            screen[crow - 1][ccol - 1] = ' ';
            raw_out.push_back(' ');
        }
    }
    int raw_calls = 0;
    // The byte goes to raw_out but not into the picture, and the count lets a test tell this route
    // from putscreen, which fills the same raw_out.
    void putscreenraw(uint8_t ch) override {
        ++raw_calls;
        raw_out.push_back(static_cast<char>(ch));
    }
};

// rec must stay declared before e: the emulator is built on a reference to it, and members are
// destroyed in reverse order, so the emulator goes first.
struct Term {
    Console rec;
    std::unique_ptr<Emulator> e;
    // Whatever choose sent to the screen is dropped here, so a test compares just what its own
    // bytes cause. The other records, such as key_file_type, are kept.
    explicit Term(Emul emu) : e(std::make_unique<Emulator>(rec)) {
        e->choose(emu);
        rec.calls.clear();
        rec.raw_out.clear();
    }
    void feed(const std::string& s) {
        e->receiveblock(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    bool called(int row, int col) const {
        return std::find(rec.calls.begin(), rec.calls.end(), std::pair{row, col}) != rec.calls.end();
    }
};

// A record is the byte 0x9B followed by the low bytes of row and column. Negative rows wrap:
// rec(-1, 222) is 9B FF DE and rec(-5, 25) is 9B FB 19. A zero column is a real NUL byte in the
// string, so the length has to travel with the data.
std::string rec(int r, int c) { return std::string("\x9b") + char(r & 0xFF) + char(c & 0xFF); }
std::string code(int c) { return rec(-1, c); }

// calls must match the whole list of screen calls in order, while lines checks just the rows it
// names. state and ended are read after the last byte.
struct Case {
    const char* name;
    std::string in;
    std::vector<std::pair<int, int>> calls;         // screen calls, in order
    std::vector<std::pair<int, std::string>> lines;  // console rows (25: status line)
    int state = 0;
    bool ended = false;
};

std::vector<Case> cases() {
    // Three 222 codes in a row lead to state 8, where "xyz" is swallowed and T raises the end
    // signal and returns the state to 0. Text in between breaks the run: after 222, 222, "a", 222
    // the T is ordinary text and row 1 reads "aT".
    const std::string end3 = code(222) + code(222) + code(222);
    // In the status-line cases the byte after code 54 gives the column as its value less 31: '!'
    // (33) gives (25, 2) and 'o' (111) gives (25, 80). An EM before it adds 96, so a space gives
    // (25, 97). After code 130 the byte is consumed but the column is 1. CR closes the line with
    // (-1, 129), and the recorder then returns to the saved cursor, so "ab" and the later "c" join
    // as "abc".
    return {
        {"clear", rec(-1, 0), {{-1, 0}}, {}},
        {"placement", rec(5, 10) + "x", {{5, 10}}, {{5, "         x"}}},
        {"placement outside the screen passes to the screen layer", rec(40, 200), {{40, 200}}, {}},
        {"colours", rec(-2, 4) + rec(-3, 0x16), {{-2, 4}, {-3, 0x16}}, {}},
        {"25 rows", rec(-5, 25), {{-5, 25}}, {}},
        {"other heights are not applied", rec(-5, 0xFB) + rec(-5, 200) + rec(-5, 0), {}, {}},
        {"end signal", end3 + "T", {{-1, 222}, {-1, 222}, {-1, 222}}, {}, 0, true},
        {"end signal waits for T", end3 + "xyz", {{-1, 222}, {-1, 222}, {-1, 222}}, {{1, ""}}, 8},
        {"text between end markers restarts the count", code(222) + code(222) + "a" + code(222) + "T",
         {{-1, 222}, {-1, 222}, {-1, 222}}, {{1, "aT"}}, 0},
        {"status line at a column", "ab" + code(54) + "!xyz\r" + "c",
         {{-1, 54}, {25, 2}, {-1, 129}}, {{1, "abc"}, {25, " xyz"}}},
        {"status line column after EM", code(54) + "\x19" + " " + "q",
         {{-1, 54}, {25, 97}, {-1, 129}}, {}},
        {"status line DEL", code(54) + "\x7f" + "a", {{-1, 54}, {-1, 129}}, {{1, "a"}}},
        {"status line ignores low bytes", code(54) + "\x01" + "!" + "a\x02" "b\r",
         {{-1, 54}, {25, 2}, {-1, 129}}, {{25, " ab"}}},
        {"status line text is bounded", code(54) + "o" + "abcdef",
         {{-1, 54}, {25, 80}, {-1, 129}}, {{1, "def"}, {25, std::string(79, ' ') + "a"}}},
        {"status line from column 1", code(130) + "Zhello\r",
         {{-1, 130}, {25, 1}, {-1, 129}}, {{25, "hello"}}},
        {"skipping a line", code(55) + "Zskipped\r" + "x", {{-1, 55}}, {{1, "x"}}},
        {"skipping a line ends at its width", code(63) + "Z" + std::string(82, 's') + "x", {{-1, 63}}, {{1, "x"}}},
        {"leave status line record", code(54) + code(129) + "x", {{-1, 54}, {-1, 129}}, {{1, "x"}}},
        {"132 columns", code(80), {{-1, 80}}, {}},
        {"record split from its text", rec(3, 4) + "ab" + rec(3, 1) + "c", {{3, 4}, {3, 1}}, {{3, "c  ab"}}},
    };
}

TEST(GenericReceiver, Table) {
    for (const Case& c : cases()) {
        // k = 0 feeds an empty block and then the whole input; each later k cuts it once, also
        // inside a record, so the receiver must carry a half-read record from one block to the
        // next. A case with an empty input would check nothing.
        for (std::size_t k = 0; k < c.in.size(); ++k) {
            Term t(Emul::Ostgen);
            t.feed(c.in.substr(0, k));
            t.feed(c.in.substr(k));
            SCOPED_TRACE(std::string(c.name) + (k ? " split at " + std::to_string(k) : ""));
            EXPECT_EQ(t.rec.calls, c.calls);
            for (auto& [r, text] : c.lines) EXPECT_EQ(t.rec.line(r), text) << "row " << r;
            EXPECT_EQ(t.e->generic_state(), c.state);
            EXPECT_EQ(t.e->emulation_ended(), c.ended);
            // One wrong case would otherwise fail again at nearly every split, so the test stops
            // at the first failing split.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(GenericReceiver, ColourRecordsSetTheModelColours) {
    Term t(Emul::Ostgen);
    // The foreground value 0x14 is expected to arrive in the model as 4, so the higher bit does
    // not count as part of the colour.
    t.feed(rec(-2, 0x14) + rec(-3, 0x02));
    EXPECT_EQ(t.e->fg(), 4);
    EXPECT_EQ(t.e->bg(), 2);
    // Code 81 clears mode 43 and code 80 sets it; testing both directions keeps the result from
    // resting on the starting value.
    t.feed(code(81));
    EXPECT_EQ(t.e->mode(43), 0);
    t.feed(code(80));
    EXPECT_EQ(t.e->mode(43), 1);
}

// Codes 82 and 83 bracket bytes that go to the capture instead of the screen, so row 1 reads "ab"
// as if nothing stood between. CR and LF both arrive unchanged, whereas the text getmode drops the
// CR.
TEST(GenericReceiver, PrinterRecordsSendBytesToTheCapture) {
    Term t(Emul::Ostgen);
    t.rec.capture_is_open = true;
    ASSERT_EQ(t.e->emset_getmode("printer"), 0);
    t.feed("a" + code(82) + "to the printer\r\n" + code(83) + "b");
    EXPECT_EQ(t.rec.capture, "to the printer\r\n");
    EXPECT_EQ(t.rec.line(1), "ab");
    // Without the printer getmode the bytes go nowhere.
    Term raw(Emul::Ostgen);
    raw.rec.capture_is_open = true;
    raw.e->emset_getmode("text");
    raw.feed(code(82) + "lost" + code(83) + "kept");
    EXPECT_EQ(raw.rec.capture, "kept");
}

TEST(GenericReceiver, CaptureTakesEachByteOnce) {
    const std::string in = "ab" + rec(3, 1) + "c\r\nd";
    struct Row { const char* mode; std::string want; };
    // "raw" keeps the input as it came, record bytes included. "text" drops the record and the CR.
    // "all" writes each screen call as <row,col>, so the CR appears as <-1,2> while the LF stays a
    // plain new line.
    const Row rows[] = {{"raw", in}, {"text", "abc\nd"}, {"all", "ab<3,1>c<-1,2>\nd"}};
    for (const auto& r : rows) {
        Term t(Emul::Ostgen);
        t.rec.capture_is_open = true;
        t.e->emset_getmode(r.mode);
        t.feed(in);
        EXPECT_EQ(t.rec.capture, r.want) << r.mode;
    }
}

TEST(GenericReceiver, ResetsLeaveTheEndState) {
    const std::string end3 = code(222) + code(222) + code(222);
    // Builds a terminal in state 8 and checks that it got there, since a reset from state 0 would
    // prove nothing.
    auto ended_state = [&] {
        auto t = std::make_unique<Term>(Emul::Ostgen);
        t->feed(end3);
        EXPECT_EQ(t->e->generic_state(), 8);
        return t;
    };
    auto a = ended_state();
    a->e->emset_reset();
    a->feed("x");
    // In state 8 the "x" would have been swallowed; that it is drawn shows text flows again after
    // the reset.
    EXPECT_EQ(a->e->generic_state(), 0);
    EXPECT_EQ(a->rec.line(1), "x");
    auto b = ended_state();
    b->e->talkcontrol(0);
    EXPECT_EQ(b->e->generic_state(), 0);
    auto c = ended_state();
    c->e->choose(Emul::Ostgen);
    EXPECT_EQ(c->e->generic_state(), 0);
    // The end signal ends one session: the next talk-mode start clears it.
    auto d = ended_state();
    d->feed("T");
    EXPECT_TRUE(d->e->emulation_ended());
    d->e->talkcontrol(5);
    EXPECT_FALSE(d->e->emulation_ended());
}

TEST(GenericReceiver, GenericOnChoosesTheEmulation) {
    Term t(Emul::Tty);
    EXPECT_EQ(t.e->generic("off"), 0);
    EXPECT_STREQ(t.e->current().name, "tty");
    EXPECT_EQ(t.e->generic("on"), 0);
    EXPECT_STREQ(t.e->current().name, "ostgen");
    // The recorder notes the requested key file type and answers -6, yet generic("on") is expected
    // to return 0.
    EXPECT_EQ(t.rec.key_file_type, "am1");
    EXPECT_EQ(t.e->generic("maybe"), -8);
    // ostgen has no answerback sub-command; tty and the pass-through ones only reset and ?.
    EXPECT_EQ(t.e->emset("answerback", "x", 1), -8);
    EXPECT_EQ(t.e->emset("getmode", "text", 4), 0);
    for (Emul emu : {Emul::Tty, Emul::Native, Emul::Skimwire}) {
        Term s(emu);
        EXPECT_EQ(s.e->emset("getmode", "text", 4), -8);
        EXPECT_EQ(s.e->emset("reset", nullptr, 0), 0);
    }
}

TEST(TtyReceiver, Controls) {
    // ccol is the cursor column after the input. calls is compared in full, so the empty lists of
    // the HT rows also show that a tab makes no positioning call: from column 3 the cursor reaches
    // column 9, and "x" then leaves it at 10. From column 9 the next stop is 17.
    struct Row { const char* name; std::string in; std::string line1; int ccol; std::vector<std::pair<int, int>> calls; };
    const Row rows[] = {
        {"HT from column 3", "ab\tx", "ab      x", 10, {}},
        {"HT from column 1", "\tx", "        x", 10, {}},
        {"HT from column 9", "12345678\tx", "12345678        x", 18, {}},
        {"FF", "a\x0c" "b", "ab", 3, {}},
        {"BS", "ab\bc", "ac", 3, {{-1, 5}}},
        {"DEL", "ab\x7f", "a", 2, {{-1, 5}}},
        {"CR", "ab\rc", "cb", 2, {{-1, 2}}},
        {"control bytes go to the screen", "a\x01", "a\x01", 3, {}},
    };
    for (const auto& r : rows) {
        Term t(Emul::Tty);
        t.feed(r.in);
        EXPECT_EQ(t.rec.line(1), r.line1) << r.name;
        EXPECT_EQ(t.rec.ccol, r.ccol) << r.name;
        EXPECT_EQ(t.rec.calls, r.calls) << r.name;
    }
    Term lf(Emul::Tty);
    lf.feed("ab\ncd");
    EXPECT_EQ(lf.rec.line(2), "cd");
}

TEST(TtyReceiver, CaptureTakesEachByteOnce) {
    const std::string in = "ab\tc\r\nd\x7f";
    struct Row { const char* mode; std::string want; };
    // In text mode the tab is captured as the six blanks that lead from column 3 to 9, and CR and
    // DEL leave no trace. In printer mode ordinary received text is not captured.
    const Row rows[] = {{"raw", in}, {"text", "ab      c\nd"}, {"printer", ""}};
    for (const auto& r : rows) {
        Term t(Emul::Tty);
        t.rec.capture_is_open = true;
        t.e->emset_getmode(r.mode);
        t.feed(in);
        EXPECT_EQ(t.rec.capture, r.want) << r.mode;
    }
}

TEST(PassThrough, SkimwireSendsEscapeAsOneByte) {
    Term t(Emul::Skimwire);
    t.feed("\033[2Jx");
    EXPECT_EQ(t.rec.raw_out, "\x9b[2Jx");
    // Just the escape takes the raw route; the bytes after it go through putscreen. Native sends
    // the escape through unchanged and makes no raw call.
    EXPECT_EQ(t.rec.raw_calls, 1);
    EXPECT_TRUE(t.rec.calls.empty());  // nothing is cleared
    Term n(Emul::Native);
    n.feed("\033[2Jx");
    EXPECT_EQ(n.rec.raw_out, "\033[2Jx");
    EXPECT_EQ(n.rec.raw_calls, 0);
}

TEST(PassThrough, EmsetLocalLeavesTheParserInGround) {
    for (Emul emu : {Emul::Tty, Emul::Wyse60, Emul::Ostgen}) {
        Term t(emu);
        // One complete clear followed by an unfinished sequence. local must carry out the first
        // and drop the second, or the leftover "\033[5" would swallow the start of the next
        // received text. The clear is expected under tty and ostgen too.
        const std::string seq = "\033[2J\033[5";
        t.e->local(reinterpret_cast<const uint8_t*>(seq.data()), seq.size());
        EXPECT_TRUE(t.called(-1, 0));
        EXPECT_EQ(t.e->state(), PState::Ground);
    }
}

// ---- round trip through the bridge encoder ----

// An emulation host drawing on a real screen layer.
struct ScreenHost : EmulHost {
    // The screen is borrowed, so it must be declared before the host and outlive it.
    Screen& s;
    explicit ScreenHost(Screen& scr) : s(scr) {}
    void screenctl(int row, int col) override { s.screenctl(row, col); }
    // Passes true just as the round trip does when it draws directly, so a text byte enters both
    // layers the same way.
    void putscreen(uint8_t ch) override { s.putscreen(ch, true); }
    void putscreenraw(uint8_t ch) override { s.putscreen(ch, false); }
    int screenquery(int kind) override { return s.screenquery(kind); }
    int text_rows() override { return s.rows(); }
    int text_columns() override { return s.columns(); }
    void backspace_erase(bool write_space) override { s.backspace_erase(write_space); }
    int send_key(int) override { return 0; }
};

// The sink is set before configure and console_start so that start-up output has somewhere to go,
// and wire is emptied at the end so it collects what the test draws. The sink keeps the pointer,
// so the string must live as long as the screen writes. A null wire discards the output.
void start(Screen& s, int mode, std::string* wire) {
    s.sink = [wire](const char* p, std::size_t n) {
        if (wire) wire->append(p, n);
    };
    s.configure(mode, Screen::Render::Terminal, true, 25, 80);
    s.console_start(true);
    s.init_defaults(false, mode == SCR_BRIDGE);
    if (wire) wire->clear();
}

TEST(GenericReceiver, RoundTripThroughTheBridgeEncoder) {
    // The list leaves out the status-line codes 54, 129 and 130, the printer codes 82 and 83, and
    // 222, so no random draw puts the receiver in a state that takes later text for something
    // else.
    static const int kCodes[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 15, 16, 28, 29, 30, 31, 32, 33, 34, 35,
                                 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 80, 81};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Screen direct, bridge, played;
        std::string wire;
        start(direct, SCR_CONSOLE, nullptr);
        start(bridge, SCR_BRIDGE, &wire);
        start(played, SCR_CONSOLE, nullptr);
        ScreenHost host(played);
        Emulator e(host);
        e.choose(Emul::Ostgen);

        // A small generator with 32-bit wraparound gives the same operations for a seed on every
        // platform. The low 8 bits are shifted away because in a generator of this kind they
        // repeat after short periods.
        uint32_t x = seed * 2654435761u;
        auto next = [&](uint32_t n) {
            x = x * 1103515245 + 12345;
            return (x >> 8) % n;
        };
        std::string log;
        for (int op = 0; op < 300; ++op) {
            int row, col;
            switch (next(5)) {
            // Rows up to 26 and columns up to 140 reach past the screen on purpose, so both paths
            // must treat out-of-range placements alike. Row 0 serves as the mark for text, which
            // takes two of the five draws.
            case 0: row = 1 + int(next(26)); col = 1 + int(next(140)); break;   // placement
            case 1: row = -1; col = kCodes[next(sizeof kCodes / sizeof kCodes[0])]; break;
            case 2: row = -2 - int(next(2)); col = int(next(16)); break;       // colour
            default: row = 0; col = 0x20 + int(next(95)); break;               // text
            }
            if (row == 0) {
                direct.putscreen(col, true);
                bridge.putscreen(col, true);
            } else {
                direct.screenctl(row, col);
                bridge.screenctl(row, col);
            }
            log += "(" + std::to_string(row) + "," + std::to_string(col) + ")";
        }
        // The encoder may still hold output, so it is flushed before the wire is read.
        bridge.flush();
        e.receiveblock(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + log);
        // Codes 80 and 81 can change the width, and the loop below takes its bounds from direct
        // alone, so the widths must agree first.
        ASSERT_EQ(played.columns(), direct.columns());
        for (int r = 1; r <= 25; ++r)
            for (int c = 1; c <= direct.columns(); ++c) {
                const ScreenCell a = direct.cell(r, c), b = played.cell(r, c);
                ASSERT_TRUE(a.ch == b.ch && a.fg == b.fg && a.bg == b.bg)
                    << "cell " << r << "," << c << ": '" << a.ch << "' " << int(a.fg) << "/" << int(a.bg)
                    << " against '" << b.ch << "' " << int(b.fg) << "/" << int(b.bg);
            }
        // Equal cells do not prove equal state: a different cursor or colour would show up only
        // with the next character drawn.
        ASSERT_EQ(played.cursor_row(), direct.cursor_row());
        ASSERT_EQ(played.cursor_col(), direct.cursor_col());
        ASSERT_EQ(played.fg(), direct.fg());
        ASSERT_EQ(played.bg(), direct.bg());
        ASSERT_EQ(played.reverse(), direct.reverse());
        ASSERT_EQ(played.dim(), direct.dim());
    }
}

TEST(GenericReceiver, StatusLineTextThroughTheStatusProtocol) {
    Screen played;
    start(played, SCR_CONSOLE, nullptr);
    ScreenHost host(played);
    Emulator e(host);
    e.choose(Emul::Ostgen);
    // '+' is 43, so the status text starts at column 12, after 11 blanks. The CR must bring the
    // cursor back to row 5 just behind "body", which is where "more" continues.
    const std::string in = rec(5, 10) + "body" + code(54) + "+status text\r" + "more";
    e.receiveblock(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_EQ(played.row_text(25).substr(0, 22), "           status text");
    EXPECT_EQ(played.row_text(5).substr(0, 17), "         bodymore");
    EXPECT_FALSE(played.in_status());
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

// On the console, skimwire's 0x9B is a cell byte shown as its code-page glyph: the user's
// terminal never receives a raw C1 control byte.
TEST(PassThrough, SkimwireEscapeIsACellOnTheConsole) {
    for (bool utf8 : {true, false}) {
        Screen s;
        std::string wire;
        s.sink = [&](const char* p, std::size_t n) { wire.append(p, n); };
        s.configure(SCR_CONSOLE, Screen::Render::Terminal, utf8, 25, 80);
        s.console_start(true);
        s.init_defaults(false, false);
        wire.clear();
        ScreenHost host(s);
        Emulator e(host);
        e.choose(Emul::Skimwire);
        // Cleared again because choose may write to the terminal too; the search for 0x9B should
        // cover the received bytes alone.
        wire.clear();
        const std::string in = "\033[2Jx";
        e.receiveblock(reinterpret_cast<const uint8_t*>(in.data()), in.size());
        s.flush();
        // The row is taken from the cursor, so the test does not depend on where start-up left it.
        // The five bytes fill columns 1 to 5 of that row, the first keeping the value 0x9B in the
        // cell.
        const int row = s.cursor_row();
        EXPECT_EQ(s.cell(row, 1).ch, 0x9B) << utf8;
        EXPECT_EQ(s.row_text(row).substr(1, 4), "[2Jx") << utf8;
        EXPECT_EQ(wire.find('\x9b'), std::string::npos) << utf8;
    }
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

TEST(GenericReceiver, TalkEndLeavesAnOpenStatusLine) {
    // The four ways to be inside a status line: waiting for the column byte, in the middle of the
    // text, opened by 130 with its column byte read, and waiting after EM.
    for (const std::string& open : {code(54), code(54) + "!ab", code(130) + "Z", code(54) + "\x19"}) {
        Term t(Emul::Ostgen);
        t.feed(open);
        // Emptied so that a 129 found below can only come from talkcontrol.
        t.rec.calls.clear();
        t.e->talkcontrol(6);
        EXPECT_TRUE(t.called(-1, 129));
        EXPECT_EQ(t.e->generic_state(), 0);
    }
    Term closed(Emul::Ostgen);
    // The CR has already sent 129, so ending talk mode must not send a second one.
    closed.feed(code(54) + "!ab\r");
    closed.rec.calls.clear();
    closed.e->talkcontrol(6);
    EXPECT_FALSE(closed.called(-1, 129));
}

}  // namespace
}  // namespace ost::test
