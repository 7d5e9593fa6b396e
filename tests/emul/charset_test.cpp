// The far end's character set: what the receivers make of bytes above 0x7F under each
// set, sequences cut across blocks, captures, the defaults, EMSET CHARSET and typed
// characters on their way out.
#include <gtest/gtest.h>

#include <string>

#include "recorder.h"

namespace ost::test {
namespace {

// Row r of the model as text: characters and marks as UTF-8, each wide character once,
// code-page bytes as they are.
std::string model_row(const Emulator& e, int r) {
    std::string s;
    for (int c = 1; c <= e.model().width; ++c) {
        const Cell& cell = e.model().at(r, c);
        // The cell before a wide tail has already given the whole character; without this skip the
        // second column would add text of its own.
        if (cell.flags & CELL_WIDE_TAIL) continue;
        if (cell.flags & CELL_CHAR) {
            append_utf8(s, cell.uc);
            if (cell.mark) append_utf8(s, cell.mark);
        } else {
            s.push_back(static_cast<char>(cell.ch));
        }
    }
    // Trailing blanks go, so the tests need not pad to the screen width. On an all-blank row the
    // search gives npos, npos + 1 wraps to 0 and the whole string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

void feed(Emulator& e, const std::string& bytes) {
    e.receiveblock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Charset, ReceiversDecodeTheFarEndsText) {
    struct Row {
        Emul emul;
        Charset cs;
        std::string in;
        std::string shown;
    } rows[] = {
        {Emul::Vt100, Charset::Utf8, "h\xC3\xA9llo \xE2\x97\x8F \xE2\x9C\x93 caf\xC3\xA9", "h\xC3\xA9llo \xE2\x97\x8F \xE2\x9C\x93 caf\xC3\xA9"},
        {Emul::Vt100, Charset::Utf8, "\xE4\xB8\xAD|\xF0\x9F\x98\x80|e\xCC\x81|", "\xE4\xB8\xAD|\xF0\x9F\x98\x80|e\xCC\x81|"},
        {Emul::Vt100, Charset::Utf8, "a\xFF" "b\xC3" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
        // A cut sequence shows before the control that cut it.
        {Emul::Vt100, Charset::Utf8, "x\xE2\x9C\033[1my", "x\xEF\xBF\xBDy"},
        // The 7-bit mask is for controls: without UTF-8 vt100 shows C3 A9 as "C)".
        {Emul::Vt100, Charset::Cp437, "h\xC3\xA9", "hC)"},
        {Emul::Vt52, Charset::Utf8, "\033Y  \xC3\xBC\033Y\"\"\xC3\xA9", "\xC3\xBC"},
        {Emul::Tty, Charset::Utf8, "h\xC3\xA9llo \xE4\xB8\xAD", "h\xC3\xA9llo \xE4\xB8\xAD"},
        {Emul::Native, Charset::Utf8, "\xE2\x95\x94\xE2\x95\x90", "\xE2\x95\x94\xE2\x95\x90"},
        {Emul::Vt100, Charset::Latin1, "caf\xE9 \xA3", "caf\xC3\xA9 \xC2\xA3"},
        {Emul::Vt100, Charset::Ascii, "a\xE9" "b", "a\xEF\xBF\xBD" "b"},
        {Emul::Wyse60, Charset::Utf8, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const Row& r : rows) {
        // Whole, then split at every offset: a sequence cut between two blocks joins.
        for (std::size_t cut = 0; cut <= r.in.size(); ++cut) {
            Recorder rec;
            Emulator e(rec);
            e.choose(r.emul);
            e.set_charset(r.cs);
            // Selecting vt100 leaves the cursor on the bottom row, so it is homed to put the text
            // on row 1. The vt52 row positions the cursor itself.
            if (r.emul == Emul::Vt100) feed(e, "\033[H\033[2J");
            if (r.emul == Emul::Wyse60) feed(e, "\x1E");  // home
            // The first block is empty at cut 0 and the second at cut size(), so the receiver also
            // gets blocks of length zero.
            feed(e, r.in.substr(0, cut));
            feed(e, r.in.substr(cut));
            if (r.emul == Emul::Tty || r.emul == Emul::Native) {
                // These leave the cells to the screen layer: what it was given is the text.
                EXPECT_EQ(rec.raw_out, r.in) << int(r.emul) << " cut " << cut;
                // The column counts screen columns, not bytes: the tty text is six narrow
                // characters and one wide one, 6 + 2 = 8 columns, so the cursor stands at 9
                // although 10 bytes came in. The two native line characters take 6 bytes and leave
                // it at 3.
                EXPECT_EQ(e.model().col, r.emul == Emul::Tty ? 9 : 3) << int(r.emul);
            } else {
                EXPECT_EQ(model_row(e, 1), r.shown) << int(r.emul) << " cut " << cut;
                if (r.emul == Emul::Vt52) {
                    // ESC Y takes row and column as characters offset by 32: a quote mark is 34,
                    // so 34 - 32 + 1 = 3 for both, which puts the second letter in row 3 after two
                    // blanks.
                    EXPECT_EQ(model_row(e, 3), "  \xC3\xA9") << "cut " << cut;
                }
            }
        }
    }
}

// A UTF-8 terminal does not move bbs off code page 437, whose C9, CD and BB are line-drawing
// characters. The bytes stay as they are in ch.
TEST(Charset, BbsStillDrawsCodePageBytes) {
    Recorder rec;
    Emulator e(rec);
    e.set_terminal_utf8(true);
    e.choose(Emul::Bbs);
    EXPECT_EQ(e.charset(), Charset::Cp437);
    feed(e, "\033[H\xC9\xCD\xBB");
    EXPECT_EQ(e.model().at(1, 1).ch, 0xC9);
    // The flags are compared whole, so a cell that also carried CELL_CHAR, as decoded text does,
    // would fail here.
    EXPECT_EQ(e.model().at(1, 1).flags, CELL_ALTCHAR);
    EXPECT_EQ(e.model().at(1, 3).ch, 0xBB);
}

TEST(Charset, CapturesKeepTheLineBytes) {
    const std::string text = "\xC3\xA9\xFF" "a\xE4\xB8\xAD";
    for (const char* mode : {"raw", "text"}) {
        Recorder rec;
        Emulator e(rec);
        e.choose(Emul::Vt100);
        e.set_charset(Charset::Utf8);
        e.emset_getmode(mode);
        feed(e, "\033[H");
        rec.capture_is_open = true;
        feed(e, text);
        // FF is not valid UTF-8 and shows as a replacement character on screen, yet the capture
        // must hold the byte that arrived.
        EXPECT_EQ(rec.capture, text) << mode;
        EXPECT_EQ(model_row(e, 1).substr(0, 2), "\xC3\xA9");
    }
}

TEST(Charset, DefaultsFollowTheTerminalAndThePreference) {
    struct Row {
        Emul emul;
        bool utf8_terminal;
        Charset want;
    } rows[] = {
        {Emul::Tty, true, Charset::Utf8},      {Emul::Native, true, Charset::Utf8},
        {Emul::Vt100, true, Charset::Utf8},    {Emul::Vt52, true, Charset::Utf8},
        {Emul::Bbs, true, Charset::Cp437},     {Emul::Sco, true, Charset::Cp437},
        {Emul::Wyse60, true, Charset::Cp437},  {Emul::Ostgen, true, Charset::Cp437},
        {Emul::Tty, false, Charset::Cp437},    {Emul::Vt100, false, Charset::Cp437},
    };
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        e.set_terminal_utf8(r.utf8_terminal);
        e.choose(r.emul);
        EXPECT_EQ(e.charset(), r.want) << int(r.emul) << " " << r.utf8_terminal;
    }
    Recorder rec;
    Emulator e(rec);
    e.set_terminal_utf8(true);
    e.set_preferred_charset(int(Charset::Latin1));
    e.choose(Emul::Vt100);
    // The same terminal and emulation gave Utf8 in the table above, so Latin1 here shows that the
    // preference outranks the default.
    EXPECT_EQ(e.charset(), Charset::Latin1);
}

TEST(Charset, EmsetCharsetWord) {
    for (const char* emu : {"tty", "vt100", "wyse60", "ostgen", "sco"}) {
        Recorder rec;
        Emulator e(rec);
        e.emulate(emu);
        EXPECT_EQ(e.emset("charset", "utf-8", 5), 0) << emu;
        EXPECT_EQ(e.charset(), Charset::Utf8);
        // Both words may be shortened, the sub-command to ch or c and the value to a or cp. Each
        // accepted call asks for a set other than the one in force, so one that did nothing would
        // be noticed.
        EXPECT_EQ(e.emset("ch", "latin1", 6), 0) << emu;
        EXPECT_EQ(e.charset(), Charset::Latin1);
        EXPECT_EQ(e.emset("c", "a", 1), 0) << emu;
        EXPECT_EQ(e.charset(), Charset::Ascii);
        EXPECT_EQ(e.emset("charset", "cp", 2), 0) << emu;
        EXPECT_EQ(e.charset(), Charset::Cp437);
        // An unknown set gives -8 and a missing one -9; the check after both shows that a refused
        // call keeps the set already chosen.
        EXPECT_EQ(e.emset("charset", "ebcdic", 6), -8) << emu;
        EXPECT_EQ(e.emset("charset", nullptr, 0), -9) << emu;
        EXPECT_EQ(e.charset(), Charset::Cp437);
    }
}

TEST(Charset, SwitchingSetsDropsAHalfSequence) {
    Recorder rec;
    Emulator e(rec);
    e.choose(Emul::Vt100);
    e.set_charset(Charset::Utf8);
    feed(e, "\033[H\xE4\xB8");
    // Naming the same set again is enough to drop the two bytes waiting for a third. Were they
    // kept, x would cut the sequence and a replacement character would stand in front of it.
    e.set_charset(Charset::Utf8);
    feed(e, "x");
    EXPECT_EQ(model_row(e, 1), "x");
}

TEST(Charset, TypedCharactersInTheFarEndsSet) {
    struct Row {
        Charset cs;
        char32_t ch;
        std::string bytes;  // empty: the set has no byte for it
    } rows[] = {
        {Charset::Utf8, U'\u00E9', "\xC3\xA9"},   {Charset::Latin1, U'\u00E9', "\xE9"},
        {Charset::Cp437, U'\u00E9', "\x82"},      {Charset::Ascii, U'\u00E9', ""},
        {Charset::Latin1, U'\u20AC', ""},         {Charset::Cp437, U'\u2554', "\xC9"},
        {Charset::Utf8, U'\U0001F600', "\xF0\x9F\x98\x80"}, {Charset::Ascii, U'a', "a"},
        {Charset::Latin1, U'\u0085', ""},
    };
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        e.set_charset(r.cs);
        char out[4];
        // The count is 0 when the set cannot carry the character: U+20AC is not in Latin-1, and
        // the control U+0085 is refused there too.
        const int n = e.encode_key(r.ch, out);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), r.bytes) << int(r.cs) << " U+" << std::hex << unsigned(r.ch);
    }
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

TEST(Charset, TypedUtf8BytesBecomeTheFarEndsBytes) {
    struct Row {
        Charset cs;
        std::string typed;   // bytes from the user's UTF-8 terminal
        std::string sent;    // what goes to the far end
        int bells;           // characters the set cannot carry
    } rows[] = {
        {Charset::Utf8, "\xC3\xA9", "\xC3\xA9", 0},
        {Charset::Latin1, "\xC3\xA9", "\xE9", 0},
        {Charset::Cp437, "\xC3\xA9\xE2\x95\x94", "\x82\xC9", 0},
        {Charset::Ascii, "\xC3\xA9", "", 1},
        {Charset::Latin1, "\xE4\xB8\xAD\xC3\xBC", "\xFC", 1},
        // A broken sequence is no character; the one after it still goes.
        {Charset::Utf8, "\xE4\xB8\xC3\xA9", "\xC3\xA9", 1},
    };
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        e.set_charset(r.cs);
        std::string sent;
        int bells = 0;
        for (unsigned char b : r.typed) {
            char out[4];
            // The result has three cases: above 0 is the number of bytes to send, 0 means a
            // character that cannot be sent, and below 0 means more bytes are needed. For C3 A9
            // under Latin-1 the first byte gives a negative count and the second gives 1 with E9.
            const int n = e.typed_byte(b, out);
            if (n == 0) ++bells;
            if (n > 0) sent.append(out, static_cast<std::size_t>(n));
        }
        // In the broken row, C3 arrives where the third byte of E4 B8 is due. That costs one bell,
        // but C3 is kept as the start of the next character, so A9 completes it.
        EXPECT_EQ(sent, r.sent) << int(r.cs) << " " << r.typed;
        EXPECT_EQ(bells, r.bells) << int(r.cs) << " " << r.typed;
    }
}

}  // namespace
}  // namespace ost::test
