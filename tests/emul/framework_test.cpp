// The emulator framework: the emulation table, descriptors, select/leave, EMSET,
// getmode capture, key prefixes, talk control and the plain receivers.
#include <gtest/gtest.h>

#include <string>

#include "recorder.h"
#include "runtime/state.h"

namespace ost::test {
namespace {

// Tells whether the pair was recorded, not when or how often, so a test that wants the calls of
// one step clears rec.calls first. A negative row such as -5 or -1 is a command to the host and
// not a position.
bool has_call(const Recorder& rec, int row, int col) {
    return std::find(rec.calls.begin(), rec.calls.end(), std::pair{row, col}) != rec.calls.end();
}

void feed(Emulator& e, const std::string& s) {
    e.receiveblock(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Emulate, NamesAndAbbreviations) {
    struct Row { const char* word; const char* name; };
    // Case is ignored and a word may be cut short, but how far depends on the name: s alone means
    // skimwire, so sco has to be spelled out, and vt needs a digit to tell vt100 from vt52.
    const Row rows[] = {
        {"t", "tty"}, {"TTY", "tty"}, {"off", "native"}, {"o", "ostgen"}, {"b", "bbs"},
        {"s", "skimwire"}, {"sco", "sco"}, {"vt1", "vt100"}, {"VT52", "vt52"}, {"wys", "wyse60"},
        {"ostgen", "ostgen"}, {"sk", "skimwire"},
    };
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        EXPECT_EQ(e.emulate(r.word), 0) << r.word;
        EXPECT_STREQ(e.current().name, r.name) << r.word;
    }
    // Words that are too short, a name with an extra digit and the empty word are refused with -8.
    // Each emulator starts in vt52, so a refused word that still switched would show.
    for (const char* bad : {"v", "vt", "sc", "wy", "vt1000", "x", ""}) {
        Recorder rec;
        Emulator e(rec);
        e.emulate("vt52");
        EXPECT_EQ(e.emulate(bad), -8) << bad;
        EXPECT_STREQ(e.current().name, "vt52") << bad;
    }
}

TEST(Emulate, Descriptors) {
    struct Row { Emul emu; const char* name; uint32_t flags; uint8_t mask; const char* keys; int height; const char* answerback; };
    const Row rows[] = {
        {Emul::Tty, "tty", 0, 0xFF, "", 24, ""},
        {Emul::Native, "native", 0, 0xFF, "", 24, ""},
        {Emul::Skimwire, "skimwire", 0, 0xFF, "", 24, ""},
        {Emul::Vt100, "vt100", 0xB1, 0x7F, "an1", 24, ""},
        {Emul::Vt52, "vt52", 0xA2, 0x7F, "an1", 24, ""},
        {Emul::Bbs, "bbs", 0xB5, 0xFF, "an1", 24, ""},
        {Emul::Ostgen, "ostgen", 0, 0xFF, "am1", 24, ""},
        {Emul::Wyse60, "wyse60", 0xF8, 0xFF, "wy1", 24, "60\r"},
        {Emul::Sco, "sco", 0x1F1, 0xFF, "an1", 25, ""},
    };
    for (const Row& r : rows) {
        const Descriptor& d = descriptor(r.emu);
        EXPECT_STREQ(d.name, r.name);
        EXPECT_EQ(d.flags, r.flags) << r.name;
        EXPECT_EQ(d.mask, r.mask) << r.name;
        EXPECT_STREQ(d.key_type, r.keys) << r.name;
        EXPECT_EQ(d.height(), r.height) << r.name;
        EXPECT_STREQ(d.answerback, r.answerback) << r.name;
        // The link is compared by address: sco must point at the very entry that descriptor()
        // returns for tty, the rest at nothing.
        EXPECT_EQ(d.linked, r.emu == Emul::Sco ? &descriptor(Emul::Tty) : nullptr) << r.name;
    }
}

TEST(Emulate, KeyFileAndAnswerback) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("wyse60");
    EXPECT_EQ(rec.key_file_type, "wy1");
    EXPECT_STREQ(e.answerback(), "60\r");
    // wyse60's table has no answerback; the value stays.
    EXPECT_EQ(e.emset("answerback", "x", 1), -8);
    EXPECT_STREQ(e.answerback(), "60\r");
    // Cleared so that a leftover wy1 cannot be taken for tty's result; tty has no key type.
    rec.key_file_type.clear();
    e.emulate("tty");
    EXPECT_EQ(rec.key_file_type, "");
    EXPECT_STREQ(e.answerback(), "");
    e.emulate("vt100");
    EXPECT_EQ(rec.key_file_type, "an1");
    EXPECT_EQ(e.emset("answerback", "965379\x17", 7), 0);
    EXPECT_STREQ(e.answerback(), "965379\x17");
    std::string longer(80, 'a');
    // Text over the limit is cut to its first 49 bytes.
    e.emset("a", longer.data(), longer.size());
    EXPECT_EQ(std::string(e.answerback()), std::string(49, 'a'));
}

TEST(Emulate, ScoSwitchesTo25RowsAndLeavingRestores24) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("sco");
    EXPECT_TRUE(has_call(rec, -5, 25));
    EXPECT_EQ(e.model().height, 25);
    // From here the record holds just the calls made on leaving sco.
    rec.calls.clear();
    e.emulate("vt100");
    EXPECT_TRUE(has_call(rec, -5, 24));
    EXPECT_TRUE(has_call(rec, -1, 81));
    EXPECT_EQ(e.model().height, 24);
}

TEST(Emulate, SelectResetsModesPerFlags) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt52");
    EXPECT_EQ(e.mode(42), 0);
    EXPECT_EQ(e.mode(47), 1);
    EXPECT_FALSE(e.ansi_table());
    e.emulate("vt100");
    EXPECT_EQ(e.mode(42), 1);
    EXPECT_EQ(e.mode(47), 1);
    EXPECT_TRUE(e.ansi_table());
    // A newly selected vt100 has its cursor on the bottom row, which is why tests that expect text
    // on row 1 feed ESC [ H first.
    EXPECT_EQ(e.model().row, 24);
    EXPECT_EQ(e.getmode(), GM_RAW);
    EXPECT_FALSE(e.wrap_control());
    e.emulate("tty");
    EXPECT_TRUE(e.wrap_control());
}

TEST(Emulate, Generic) {
    Recorder rec;
    Emulator e(rec);
    // The word differs in sense from the one emulate() takes: off gives tty here, but native
    // there.
    EXPECT_EQ(e.generic("off"), 0);
    EXPECT_STREQ(e.current().name, "tty");
    EXPECT_EQ(e.generic("on"), 0);
    EXPECT_STREQ(e.current().name, "ostgen");
    EXPECT_EQ(e.generic("maybe"), -8);
}

TEST(Emset, SubCommandTables) {
    struct Row { const char* emu; const char* sub; bool ok; };
    const Row rows[] = {
        {"vt100", "answerback", true}, {"vt100", "w", true}, {"vt100", "?", true},
        {"sco", "answerback", false}, {"sco", "getmode", true}, {"wyse60", "local", true},
        {"tty", "getmode", false}, {"tty", "reset", true}, {"tty", "?", true}, {"off", "width", false},
        {"vt52", "bogus", false},
    };
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        e.emulate(r.emu);
        // match_word() gives an index, or a negative number when the word is not in the table.
        // This is the lookup alone, so no sub-command runs: tty has reset, for example, but no
        // getmode.
        EXPECT_EQ(match_word(e.current().emset, r.sub) >= 0, r.ok) << r.emu << " " << r.sub;
    }
}

TEST(Emset, Getmode) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    struct Row { const char* word; int mode; };
    for (Row r : {Row{"text", GM_TEXT}, Row{"ALL", GM_ALL}, Row{"p", GM_PRINTER}, Row{"raw", GM_RAW}}) {
        EXPECT_EQ(e.emset_getmode(r.word), 0);
        EXPECT_EQ(e.getmode(), r.mode);
    }
    // The mode is moved off raw first, so the check after the help shows that ? prints and changes
    // nothing.
    e.emset_getmode("all");
    testing::internal::CaptureStdout();
    EXPECT_EQ(e.emset_getmode("?"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.getmode(), GM_ALL);
    EXPECT_EQ(out,
              "raw      All data goes to disk. Default setting.\n"
              "text     Only text character go to disk.\n"
              "all      text and screen control sequences go to disk.\n"
              "printer  Printer data is sent to terminal's aux port.\n"
              "?        This help screen.\n");
    EXPECT_EQ(e.emset_getmode("bogus"), -8);
    EXPECT_EQ(e.emset_getmode(nullptr), -9);
}

TEST(Emset, Width) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    // The words speak of the characters, not the screen: narrow gives 132 columns and w gives 80.
    // Mode 43 follows the width.
    EXPECT_EQ(e.emset_width("narrow"), 0);
    EXPECT_EQ(e.model().width, 132);
    EXPECT_EQ(e.mode(43), 1);
    EXPECT_EQ(e.emset_width("w"), 0);
    EXPECT_EQ(e.model().width, 80);
    EXPECT_EQ(e.mode(43), 0);
    EXPECT_EQ(e.emset_width("132"), 0);
    EXPECT_EQ(e.model().width, 132);
    // Back to 80 so that the last check means something: with a host that cannot show 132 columns
    // the request is refused and the width has to stay at 80.
    EXPECT_EQ(e.emset_width("80"), 0);
    EXPECT_EQ(e.emset_width("100"), -8);
    rec.support_132 = false;
    EXPECT_EQ(e.emset_width("132"), -8);
    EXPECT_EQ(e.model().width, 80);
}

TEST(Emset, HelpTexts) {
    for (const char* emu : {"vt100", "ostgen"}) {
        Recorder rec;
        Emulator e(rec);
        e.emulate(emu);
        testing::internal::CaptureStdout();
        e.emset("help", nullptr, 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::string want = "Emulator EMSET Options\n";
        if (std::string(emu) == "vt100") want += "Answerback     (e.g. ANS \"965379^W\"\n";
        want +=
            "GetMode        All, Printer, Raw, Text to Get file\n"
            "Help           See this help screen\n"
            "Local\"\"        Send control sequence to terminal\n"
            "Printkey \"key\" Defines TALK mode hot print key\n"
            "Reset          Reset terminal to power on settings\n"
            "Charset        Far end's characters: UTF-8, CP437, Latin-1, ASCII\n";
        EXPECT_EQ(out, want) << emu;
    }
}

TEST(Emset, Show) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("off");
    testing::internal::CaptureStdout();
    e.emset_show();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Emulation is native\nGetmode: raw\nPrintkey is \"\"\nWidth: 80\nCharset: cp437\n");
    e.emulate("vt100");
    // Control characters are shown with a caret and the character 64 higher: 0x10 + 0x40 is 0x50,
    // P, and 0x01 gives A.
    e.set_printkey(0x10);
    e.set_answerback("ab\x01", 3);
    e.emset_getmode("text");
    testing::internal::CaptureStdout();
    e.emset_show();
    std::string out = testing::internal::GetCapturedStdout();
    std::string want = "Emulation is vt100\nGetmode: text\nPrintkey is \"^P\"\nWidth: 80\nCharset: cp437\n"
                       "Answerback \"ab^A\"\nTab stops defined\n";
    // ASSERT ends the test here if the head is wrong, since substr() below throws when the output
    // is shorter than want.
    ASSERT_EQ(out.substr(0, want.size()), want);
    std::string ruler = "1234567890";
    std::string rest = out.substr(want.size());
    EXPECT_EQ(rest.substr(0, 80), "1234567890123456789012345678901234567890123456789012345678901234567890123456789" "0");
    std::string marks = rest.substr(81, 80);
    // Stops stand at every eighth column counted from 1: 1, 9, 17 and so on up to 73.
    for (int c = 1; c <= 80; ++c) EXPECT_EQ(marks[c - 1], (c - 1) % 8 == 0 ? 't' : ' ') << c;
}

TEST(Emset, LocalFeedsTheReceiverWithoutSendingAnything) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    feed(e, "hello");
    std::string clear = "\033[2J\033[Hx";
    EXPECT_EQ(e.emset("local", clear.data(), clear.size()), 0);
    EXPECT_EQ(model_line(e, 1), "x");
    EXPECT_EQ(rec.keys, "");
    // At most 150 bytes are taken.
    std::string many(300, 'y');
    e.emset("l", many.data(), many.size());
    // The x left in column 1 takes one of the 80 columns, so 79 of the y's fill row 1 and 71 wrap
    // to row 2, 150 in all.
    EXPECT_EQ(model_line(e, 1) + model_line(e, 2), "x" + std::string(150, 'y'));
}

TEST(Emset, ResetRestoresPowerOnState) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    // Disturbs what the checks below look at: scroll region, origin mode, attributes, tab stops,
    // text, and the parser, which ESC P leaves inside an open device control string.
    feed(e, "\033[5;10r\033[?6h\033[1;7m\033[3gabc\033P");
    e.emset("reset", nullptr, 0);
    EXPECT_EQ(e.state(), PState::Ground);
    EXPECT_EQ(e.attr(), 0);
    EXPECT_EQ(e.model().top, 1);
    EXPECT_EQ(e.model().bottom, 24);
    EXPECT_EQ(e.mode(46), 0);
    EXPECT_TRUE(e.tab_stop(9));
    EXPECT_EQ(model_line(e, 1), "");
    // Reset homes the cursor, unlike selecting the emulation, which leaves it on row 24.
    EXPECT_EQ(e.model().row, 1);
    EXPECT_EQ(e.model().col, 1);
}

TEST(TranslateKey, PrefixesAndPrintKey) {
    struct Row { std::string setup; int key; std::string sent; };
    const Row rows[] = {
        {"", 252, "\033O"},
        {"\033[?2l", 252, "\033?"},
        {"", 253, "\033O"},
        {"\033[?2l", 253, "\033"},
        {"", 254, "\033["},
        {"\033=", 254, "\033["},
        {"\033[?1h", 254, "\033["},
        {"\033=\033[?1h", 254, "\033O"},
        {"\033[?2l", 254, "\033"},
        {"", 'a', "a"},
    };
    // Keys 252 to 254 send only the start of a sequence, chosen by the modes the setup has set.
    // 254 gives ESC O only when both ESC = and ESC [ ?1h are in force; either one alone gives ESC
    // [, and ESC [ ?2l switches to the VT52 forms.
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        e.emulate("vt100");
        feed(e, r.setup);
        rec.keys.clear();
        e.translatekey(r.key);
        EXPECT_EQ(rec.keys, r.sent) << r.key << " after " << r.setup.substr(1);
    }
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    rec.capture_is_open = true;
    e.emset_getmode("printer");
    e.emset("printkey", "\x10", 1);
    feed(e, "\033[Hline one\r\nline two\033[2;3H");
    rec.keys.clear();
    EXPECT_EQ(e.translatekey(0x10), 0);
    EXPECT_EQ(rec.keys, "");
    std::string want = "line two\r\n";
    // Printing runs from the cursor's row to the bottom. Row 1 is left out, row 2 is taken whole
    // although the cursor is in column 3, and the blank rows 3 to 24 each give an empty line.
    for (int r = 3; r <= 24; ++r) want += "\r\n";
    EXPECT_EQ(rec.capture, want);
    EXPECT_TRUE(has_call(rec, -1, 7));
    EXPECT_TRUE(has_call(rec, -1, 8));
    EXPECT_EQ(e.model().row, 2);
    EXPECT_EQ(e.model().col, 3);
}

TEST(Getmode, CaptureForms) {
    struct Row { const char* mode; std::string in; std::string captured; };
    const Row rows[] = {
        {"raw", "a\033[1mb\r\n", "a\033[1mb\r\n"},
        {"text", "a\033[1mb\r\n", "ab\n"},
        {"text", "a\033[1mb\f", "ab\f\n"},
        {"all", "a\033[3;4Hb\r\n", "a<3,4>b<-1,2>\n<4,1>"},
        {"printer", "a\033[5ixy\033[4ib", "xy"},
    };
    for (const Row& r : rows) {
        Recorder rec;
        Emulator e(rec);
        e.emulate("vt100");
        // Homed before the capture opens, so the sequence stays out of it and the starting
        // position is known.
        feed(e, "\033[H");
        rec.capture_is_open = true;
        e.emset_getmode(r.mode);
        // In text mode control sequences are dropped and CR LF becomes one line feed. In all mode
        // screen calls appear as row and column pairs, so the line feed from row 3 ends with 4,1.
        // In printer mode only what stands between ESC [5i and ESC [4i is kept.
        feed(e, r.in);
        EXPECT_EQ(rec.capture, r.captured) << r.mode;
    }
    // Text capture breaks a line that grows past the screen width.
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    rec.capture_is_open = true;
    e.emset_getmode("text");
    feed(e, std::string(85, 'x'));
    EXPECT_EQ(rec.capture, std::string(80, 'x') + "\r\n" + std::string(5, 'x'));
    // A carriage return restarts the count.
    rec.capture.clear();
    // Five columns were already counted. Without the restart a break would come after 75 of the
    // y's; with it all 80 fit, and no break is written until a further character needs it.
    feed(e, "\r" + std::string(80, 'y'));
    EXPECT_EQ(rec.capture, std::string(80, 'y'));
}

TEST(Getmode, DebugCrtShowsTokensInsteadOfDrawing) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    rt().set_debug(Debug::Crt, true);
    rec.calls.clear();
    rec.capture_is_open = true;
    feed(e, "\033[3;4H\x01");
    // The flag lives in rt(), outside this test's own objects, so it is turned off again; left on,
    // it would keep later tests from drawing.
    rt().set_debug(Debug::Crt, false);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_NE(rec.raw_out.find("<3,4>"), std::string::npos);
    // ESC is 0x1B, and 0x1B + 0x40 is 0x5B, an opening bracket, so it is written as ^[ with the
    // sequence's own bracket after it.
    EXPECT_EQ(rec.capture, "^[[3;4H^A");
}

TEST(TalkControl, StartAndEnd) {
    Recorder rec;
    Emulator e(rec);
    e.emulate("vt100");
    feed(e, "\033[Hhello\033[?3h");
    rec.calls.clear();
    // Wipes the recorder's screen but not the model, so text found there after talkcontrol(5) was
    // redrawn from the model.
    rec.clear_all();
    e.talkcontrol(5);
    EXPECT_TRUE(has_call(rec, -1, 80));
    EXPECT_EQ(rec.line(1), "");  // the 132-column switch cleared the screen
    rec.calls.clear();
    e.talkcontrol(6);
    EXPECT_TRUE(has_call(rec, -1, 80));
    feed(e, "\033[?3lhi");
    rec.clear_all();
    e.talkcontrol(5);  // vt100 redraws the whole screen from the model
    EXPECT_EQ(rec.line(1), "hi");
    rec.calls.clear();
    e.talkcontrol(6);
    EXPECT_TRUE(has_call(rec, -1, 81));
    e.talkcontrol(0);
    EXPECT_EQ(e.model().row, 1);
    EXPECT_EQ(rec.line(1), "hi");
}

TEST(PlainReceivers, TtyNativeSkimwire) {
    {
        Recorder rec;
        Emulator e(rec);
        e.emulate("tty");
        feed(e, "ab\tc\fd\r\x07" "\x7f");
        // The tab goes out as six blanks, filling columns 3 to 8 after ab. The form feed puts
        // nothing between c and d, and the bell counts as a beep.
        EXPECT_EQ(rec.raw_out, "ab      cd ");
        EXPECT_EQ(rec.beeps, 1);
        EXPECT_TRUE(has_call(rec, -1, 2));
    }
    {
        Recorder rec;
        Emulator e(rec);
        e.emulate("off");
        feed(e, "a\033[2Jb");
        EXPECT_EQ(rec.raw_out, "a\033[2Jb");
    }
    {
        Recorder rec;
        Emulator e(rec);
        e.emulate("skimwire");
        rec.capture_is_open = true;
        feed(e, "a\033[Hb");
        // ESC reaches the screen with its high bit set, 0x1B | 0x80 = 0x9B, while the capture
        // keeps the byte as it came.
        EXPECT_EQ(rec.raw_out, "a\x9b[Hb");
        EXPECT_EQ(rec.capture, "a\033[Hb");
    }
}

}  // namespace
}  // namespace ost::test
