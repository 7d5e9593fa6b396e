// Macro expansion and assignment, macro files, and the key translation store with KEY
// SET/SAVE/CLEAR driven through the dispatcher.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "interp/files.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "interp/session.h"
#include "runtime/errors.h"

namespace ost {
namespace {

namespace fs = std::filesystem;

// Each test starts with no macros, an empty key store and its own scratch folder, so an expected
// empty text means that the test itself stored nothing there.
class Macros : public ProgramTest {
protected:
    void SetUp() override {
        interp().running = true;
        clear_macros(o());
        key_store().clear();
        o().macros.quiet_dial = false;
        char tmpl[] = "/tmp/ost-macro-XXXXXX";
        // mkdtemp writes the final name over the X characters in place, so the template must be a
        // writable array and is copied to dir_ only after the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        clear_macros(o());
        key_store().clear();
        fs::remove_all(dir_);
    }
    // Binary mode keeps line ends and high bytes exactly as given. The temporary stream closes at
    // the end of its statement, so the file is complete before its path is returned.
    std::string write(const std::string& name, const std::string& body) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(Macros, Expansion) {
    set_macro(o(), 1, "abc", 3);
    // Macro numbers are hexadecimal digits in a line: 15 is reached as $F or $f.
    set_macro(o(), 15, "F", 1);
    std::snprintf(interp().settings.dial_macro[2], 41, "%s", "ATDT");
    // In the first row $1 gives "abc" and $$ gives a single dollar sign. On an illegal macro the
    // text built so far stays in the output: "x$g" leaves "x", because g is not a hexadecimal
    // digit.
    struct Row {
        const char* in;
        int dial;
        const char* out;
        int rc;
    } rows[] = {
        {"say \"$1$$\"", 0, "say \"abc$\"", 0},
        {"$F$f$2x", 0, "FFx", 0},                    // empty macro gives nothing
        {"$L1 $l2", 0, "$L1 $l2", 0},                 // no dialing macros outside DIAL
        {"$L2 5551234", 1, "ATDT 5551234", 0},
        {"$$1", 0, "$1", 0},                          // not expanded again
        {"x$g", 0, "x", E_MACROILLEGAL},
        {"$L4", 1, "", E_MACROILLEGAL},
        {"a$", 0, "a", E_MACROILLEGAL},
        {"", 0, "", 0},
    };
    for (const Row& r : rows) {
        char out[kCmdLen + 1];
        // Expanding a dialing macro can raise this flag, so it is lowered before each row.
        o().macros.quiet_dial = false;
        EXPECT_EQ(expand_macros(o(), out, r.in, kCmdLen, r.dial), r.rc) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char out[kCmdLen + 1];
    expand_macros(o(), out, "$L2", 100, 1);
    EXPECT_TRUE(o().macros.quiet_dial);
}

TEST_F(Macros, ExpansionStopsAtCapacity) {
    // With "say " in front, one insert makes 83 characters and two make 162, so the test needs a
    // kCmdLen that lies between those lengths.
    set_macro(o(), 0, std::string(79, 'm').c_str(), 79);
    char out[kCmdLen + 1];
    std::string line = "say $0$0";
    EXPECT_EQ(expand_macros(o(), out, line.c_str(), kCmdLen, 0), E_MACROSTOP);
    EXPECT_EQ(std::string(out), "say " + std::string(79, 'm'));   // the whole insert is refused
    // Plain text is cut at the limit, unlike a macro insert, which goes in whole or not at all.
    // The limit leaves out the closing null, so "abc" fits a capacity of 3 exactly.
    EXPECT_EQ(expand_macros(o(), out, "abcdef", 3, 0), E_MACROSTOP);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(expand_macros(o(), out, "abc", 3, 0), 0);
    // The command line does not run when its expansion was cut.
    std::string full = "setmacro 2:x" + std::string(60, ' ') + "$0";
    // The cut line would still be a valid command: with $0 refused, "setmacro 2:x" and its blanks
    // remain and would set macro 2. The expansion result is therefore kept in pending_expansion,
    // where execute_line finds it and returns it instead of running the line.
    interp().pending_expansion = prepare_line(o(), full.c_str());
    EXPECT_EQ(interp().pending_expansion, E_MACROSTOP);
    EXPECT_EQ(execute_line(o(), interp().cmd_buf), E_MACROSTOP);
    EXPECT_STREQ(macro_text(o(), 2), "");
}

TEST_F(Macros, Assignment) {
    // With to_end 0 a blank or comma ends a text unless it stands in angle brackets; with 1 blanks
    // are kept, ">" ends one text and ";" ends the whole list. Assignments made before an error
    // stay: "1:a b" stores "a", then fails on "b". An unclosed "<" reports E_SYNTAX but still
    // stores its text.
    struct Row {
        const char* in;
        int to_end;
        int rc;
        const char* m1;
        const char* m2;
    } rows[] = {
        {"1:hello", 0, 0, "hello", ""},
        {"1:<two words> 2:x", 0, 0, "two words", "x"},
        {"1:a b", 0, E_INVALID, "a", ""},            // "b" is not a macro number
        {"1:<a b", 0, E_SYNTAX, "a b", ""},
        {"1:a b", 1, 0, "a b", ""},                   // end-of-statement stops keep blanks
        {"1:a>2:b", 1, 0, "a", "b"},
        {"1:a,b", 0, E_INVALID, "a", ""},
        {"01:x;2:y", 1, 0, "x", ""},
        {"10:x", 0, E_INVALID, "", ""},               // 0x10 is above 15
        {"1x", 0, E_INVALID, "", ""},
        {"z:1", 0, E_INVALID, "", ""},
        {"  ", 0, 0, "", ""},
        {"1:", 0, 0, "", ""},
    };
    for (const Row& r : rows) {
        // Without this, a text left by the row before would show up where a row expects an empty
        // macro.
        clear_macros(o());
        EXPECT_EQ(assign_macros(o(), r.in, r.to_end), r.rc) << r.in;
        EXPECT_STREQ(macro_text(o(), 1), r.m1) << r.in;
        EXPECT_STREQ(macro_text(o(), 2), r.m2) << r.in;
    }
    clear_macros(o());
    // A text that is too long is cut to kMacroLen and still counts as success.
    std::string longtext = "3:" + std::string(200, 'q');
    EXPECT_EQ(assign_macros(o(), longtext.c_str(), 1), 0);
    EXPECT_EQ(std::string(macro_text(o(), 3)), std::string(kMacroLen, 'q'));
}

TEST_F(Macros, SetmacroThenLineUsesIt) {
    EXPECT_EQ(execute_line(o(), "setmacro 1:<a b>"), 0);
    EXPECT_STREQ(macro_text(o(), 1), "a b");
    // prepare_line leaves the expanded line in cmd_buf, the buffer from which a line is then
    // executed.
    EXPECT_EQ(prepare_line(o(), "say \"$1\""), 0);
    EXPECT_STREQ(interp().cmd_buf, "say \"a b\"");
}

TEST_F(Macros, MacroFileWithGarbageLines) {
    std::string body = "1:one\r\n";
    body += "zz\n";                                 // -8
    body += "2:<open\n";                            // -23
    body += std::string("\x01\xff\x80", 3) + "\n";  // -8
    body += "3:" + std::string(300, 'k') + "\n";    // cut at 80 characters, still good
    body += "4:four";                               // no line end
    auto p = write("m.omf", body);
    // A bad line does not stop the load, and the codes of all bad lines are ORed together. With
    // the -8 and -23 noted above the result is -7, which equals neither code, so callers can test
    // it for nonzero but not compare it with a single error.
    EXPECT_EQ(load_macro_file(o(), p.c_str()), E_INVALID | E_SYNTAX);
    EXPECT_STREQ(macro_text(o(), 1), "one");
    EXPECT_STREQ(macro_text(o(), 2), "open");
    // The 80 characters kept from the line include "3:", which leaves 78 for the text.
    EXPECT_EQ(std::string(macro_text(o(), 3)), std::string(78, 'k'));
    EXPECT_STREQ(macro_text(o(), 4), "four");

    auto good = write("g.omf", "5:five\n");
    EXPECT_EQ(load_macro_file(o(), good.c_str()), 0);
    EXPECT_STREQ(macro_text(o(), 5), "five");
    // MACRO looks the name up with the .omf extension.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The name has no folder, so the lookup depends on the change of directory just before.
    EXPECT_EQ(execute_line(o(), "macro g"), 0);
    EXPECT_EQ(execute_line(o(), "macro missing"), S_NOTFOUND);
}

class Readable : public ProgramTest {};

TEST_F(Readable, Forms) {
    // Control codes show as a caret and the character 64 higher, so 1 gives ^A and 0 gives ^@. A
    // set high bit shows as "%" before the form of the low seven bits: 0xC1 less 0x80 is 0x41,
    // giving "%A".
    struct Row {
        int ch;
        const char* out;
    } rows[] = {{1, "^A"}, {10, "^J\n"}, {27, "ESC"}, {127, "DEL"}, {'a', "a"},
                {0x81, "%^A"}, {0xC1, "%A"}, {0, "^@"}};
    for (const Row& r : rows) EXPECT_EQ(readable(o(), r.ch, true), r.out) << r.ch;
    // The last argument decides whether a line feed is followed by a real line break.
    EXPECT_EQ(readable(o(), 10, false), "^J");
}

class KeyStoreTest : public ProgramTest {};

TEST_F(KeyStoreTest, PackingRemovalAndFull) {
    KeyStore ks;
    EXPECT_EQ(ks.store(65, "\x1b[A", 3), 0);
    EXPECT_EQ(ks.store(66, "xy", 2), 0);
    // An entry is a length byte followed by its text, and index holds the position of the length
    // byte. Positions start at 1 because index 0 means no translation. Key 65 takes bytes 1 to 4,
    // so key 66 starts at 5, and the two use 4 + 3 = 7 bytes.
    EXPECT_EQ(ks.index[65], 1);
    EXPECT_EQ(ks.index[66], 5);
    EXPECT_EQ(ks.area[1], 3);
    EXPECT_EQ(ks.free_space, 1023 - 7);
    EXPECT_TRUE(ks.defined);
    ks.remove(65);
    EXPECT_EQ(ks.index[65], 0);
    // Removal closes the gap: key 66 moves down by the 4 bytes freed, from 5 to 1, and its index
    // must follow.
    EXPECT_EQ(ks.index[66], 1);
    EXPECT_EQ(ks.get(66), "xy");
    EXPECT_EQ(ks.free_space, 1023 - 3);
    ks.remove(65);  // nothing stored: nothing changes
    EXPECT_EQ(ks.free_space, 1023 - 3);

    // Fill with 38-character entries until the area is full.
    ks.clear();
    const std::string t(38, 't');
    int stored = 0;
    while (ks.store(stored, t.data(), 38) == 0) ++stored;
    EXPECT_EQ(stored, 1023 / 39);  // 26 entries of 39 bytes; 9 bytes left
    EXPECT_EQ(ks.free_space, 1023 - stored * 39);
    // A refused store must leave the index at 0, or get would read an entry that was never
    // written.
    EXPECT_EQ(ks.store(500, t.data(), 38), E_TABLEFULL);
    EXPECT_EQ(ks.index[500], 0);
    EXPECT_EQ(ks.store(500, "12345678", 8), 0);    // 8 < 9 still fits
    EXPECT_EQ(ks.store(501, "", 0), E_TABLEFULL);  // free space 0
    ks.remove(3);                                       // 39 bytes free again
    EXPECT_EQ(ks.store(502, (t + "t").data(), 39), E_TABLEFULL);  // needs L < free
    EXPECT_EQ(ks.store(501, t.data(), 38), 0);
    EXPECT_EQ(ks.free_space, 0);
    ks.remove(4);
    EXPECT_EQ(ks.store(502, t.data(), 38), 0);
    EXPECT_EQ(ks.get(501), t);
    EXPECT_EQ(ks.get(502), t);
    for (int k = 0; k < stored; ++k)
        if (k != 3 && k != 4) {
            EXPECT_EQ(ks.get(k), t) << k;
        }
    // This entry began at 1 + 26 * 39 = 1015 and moved down 39 bytes with each of the two
    // removals, to 937, so it shows that text and index moved together.
    EXPECT_EQ(ks.get(500), "12345678");
}

TEST_F(Macros, KeyCommands) {
    struct Row {
        const char* line;
        int rc;
    } rows[] = {
        {"key set 65 \"^27[A\"", 0},
        {"key set 512 \"x\"", E_INVALID},
        {"key set x \"x\"", E_INVALID},
        {"key set 1 \"unterminated", E_QUOTED},
        {"key se 1 \"x\"", E_INVALID},   // "set" needs three letters
        {"key frob", E_INVALID},
        {"key ?", 0},
        {"key help", 0},
    };
    for (const Row& r : rows) EXPECT_EQ(execute_line(o(), r.line), r.rc) << r.line;
    // The number after the Meta character is a decimal character code: ^27 is stored as the single
    // ESC byte.
    EXPECT_EQ(translation_of(o(), 65), "\x1b[A");
    EXPECT_EQ(quoted_translation(o(), 65), "\"^27[A\"");
    // The digit 1 is written as ^49 because it follows a code: "^341" would read back as a
    // different number. A letter after a code needs no such care, as in "^1q" below.
    EXPECT_EQ(quote_text(o(), std::string("a\"1^\xc8 ", 6)), "\"a^34^49^94^200 \"");

    // A text of 40 characters is one too many; a very long one is refused whole.
    EXPECT_EQ(execute_line(o(), ("key set 2 \"" + std::string(40, 'a') + "\"").c_str()), E_QUOTED);
    EXPECT_EQ(execute_line(o(), ("key set 2 \"" + std::string(500, 'a') + "\"").c_str()), E_QUOTED);
    EXPECT_EQ(translation_of(o(), 2), "");
    EXPECT_EQ(execute_line(o(), ("key set 2 \"" + std::string(39, 'a') + "\"").c_str()), 0);

    // SAVE writes a go file that restores the translations.
    ASSERT_EQ(execute_line(o(), "key set 7 \"^1q\"\"\""), 0);
    const std::string file = dir_ + "/k.ogo";
    ASSERT_EQ(execute_line(o(), ("key save " + file).c_str()), 0);
    const std::string saved = slurp(file);
    EXPECT_NE(saved.find("key set 65 \"^27[A\"\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("key set 7 \"^1q^34\"\r\n"), std::string::npos) << saved;
    EXPECT_EQ(execute_line(o(), "key clear"), 0);
    // The store must be empty here, so that the translations checked after the replay can only
    // come from the saved file.
    EXPECT_FALSE(key_store().defined);
    EXPECT_EQ(translation_of(o(), 65), "");
    ASSERT_EQ(push_go_file(o(), file.c_str()), 0);
    while (next_go_command(o(), 0) == NL_LINE) execute_line(o(), interp().cmd_buf);
    EXPECT_EQ(translation_of(o(), 65), "\x1b[A");
    EXPECT_EQ(translation_of(o(), 7), "\x01q\"");
    EXPECT_EQ(translation_of(o(), 2), std::string(39, 'a'));

    // Whatever META is when they are saved, the codes are written with a caret (a caret in
    // the text too), and the file reads back with the default Meta character.
    struct MetaRow {
        int meta;
        const char* set;
        const char* saved;
    };
    // In the first row the doubled "~" stands for one tilde, and the caret is plain text. With
    // META 0 no character introduces a code, so "x^y" is stored as typed.
    const MetaRow meta_rows[] = {
        {'~', "key set 66 \"~27x^~~\"", "key set 66 \"^27x^94^126\"\r\n"},
        {0, "key set 66 \"x^y\"", "key set 66 \"x^94y\"\r\n"},
    };
    for (const MetaRow& r : meta_rows) {
        SCOPED_TRACE(r.set);
        session().meta_key = static_cast<unsigned char>(r.meta);
        ASSERT_EQ(execute_line(o(), "key clear"), 0);
        ASSERT_EQ(execute_line(o(), r.set), 0);
        // The text is taken while the row's META is still set, to be compared with what the replay
        // gives under the default one.
        const std::string stored = translation_of(o(), 66);
        ASSERT_EQ(execute_line(o(), ("key save " + file).c_str()), 0);
        // Only key 66 is defined after the clear, so the whole file must equal this one line.
        EXPECT_EQ(slurp(file), r.saved);
        // The saved codes use carets, so META must be a caret again before the file is replayed.
        session().meta_key = '^';
        ASSERT_EQ(execute_line(o(), "key clear"), 0);
        ASSERT_EQ(push_go_file(o(), file.c_str()), 0);
        while (next_go_command(o(), 0) == NL_LINE) execute_line(o(), interp().cmd_buf);
        EXPECT_EQ(translation_of(o(), 66), stored);
    }

    // A save into a missing folder gives the open code and writes nothing.
    EXPECT_NE(execute_line(o(), ("key save " + dir_ + "/none/k.ogo").c_str()), 0);
}

TEST_F(Macros, KeySetKeepsOldTranslationWhenNewDoesNotFit) {
    KeyStore& ks = key_store();
    const std::string t(38, 't');
    // The loop condition does the storing: keys 0 to 25 take 39 bytes each, and the first refusal
    // leaves 9 bytes free.
    for (int k = 0; ks.store(k, t.data(), 38) == 0; ++k) {}
    ASSERT_EQ(execute_line(o(), "key set 300 \"abcdefg\""), 0);   // 8 bytes of the last 9
    // The new text needs 17 bytes, but only 9 are available even with the old entry's 8 counted as
    // free. The old entry must not be dropped before this is known.
    EXPECT_EQ(execute_line(o(), "key set 300 \"abcdefghijklmnop\""), E_TABLEFULL);
    EXPECT_EQ(translation_of(o(), 300), "abcdefg");
    // Only 1 byte is free and "short" needs 6, so this works only because the 39 bytes of key 0's
    // old entry count as room.
    EXPECT_EQ(execute_line(o(), "key set 0 \"short\""), 0);   // replacing makes room
    EXPECT_EQ(translation_of(o(), 0), "short");
}

// A function key the host defines (ESC Q) replaces the old translation only when the new
// one fits: a full table keeps the old one.
TEST_F(Macros, HostFunctionKeyKeepsOldTranslationWhenNewDoesNotFit) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(execute_line(o(), "emulate vt100"), 0);
    testing::internal::GetCapturedStdout();
    KeyStore& ks = key_store();
    const std::string t(38, 't');
    for (int k = 0; ks.store(k, t.data(), 38) == 0; ++k) {}
    ASSERT_EQ(execute_line(o(), "key set 160 \"abcdefg\""), 0);   // 8 bytes of the last 9
    // The slashes enclose the text, and the 0 after Q selects the function key whose translation
    // is stored under key 160. The 16 characters need 17 bytes, against 9 available with the old
    // entry given up.
    const std::string too_long = "\033Q0/abcdefghijklmnop/";
    emulator().receiveblock(reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size());
    EXPECT_EQ(translation_of(o(), 160), "abcdefg");
    // Three characters need 4 bytes, more than the 1 byte free, so the old entry has to make room
    // here.
    const std::string fits = "\033Q0/xyz/";
    emulator().receiveblock(reinterpret_cast<const uint8_t*>(fits.data()), fits.size());
    EXPECT_EQ(translation_of(o(), 160), "xyz");
}

}  // namespace
}  // namespace ost
