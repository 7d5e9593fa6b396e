// Command-word and keyword matching, skip_equals.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <cstring>
#include <string>

#include "interp/commands.h"
#include "interp/interp.h"
#include "runtime/match.h"

namespace ost {
namespace {

// Runs the word matchers over the real command table and two small keyword tables. A matcher takes
// the address of a cursor: a match moves it past the word, a failure leaves it where it was, so
// the tests check both the entry found and the text left over. match_command also writes the
// matched command's attributes into the program, which is why it needs a program object and
// find_command does not. skip_equals stands apart and works on plain text.
class CommandTable : public ProgramTest {};

TEST_F(CommandTable, ShapeAndSharedHandlers) {
    // The count leaves out the closing entry with the empty name, which sits at index 115. A
    // command added to the table changes this number too.
    EXPECT_EQ(kCommandCount, 115);
    EXPECT_STREQ(kCommandTable[kCommandCount].name, "");
    EXPECT_STREQ(kCommandTable[kCommandCount - 3].name, "?");
    EXPECT_STREQ(kCommandTable[kCommandCount - 2].name, "!");
    EXPECT_STREQ(kCommandTable[kCommandCount - 1].name, ":");
    for (int i = 0; i < kCommandCount; ++i) {
        const Command& c = kCommandTable[i];
        SCOPED_TRACE(c.name);
        // A minimum longer than the name could not be met even by the whole word.
        EXPECT_GE(c.min, 1);
        EXPECT_LE(c.min, static_cast<int>(std::strlen(c.name)));
        EXPECT_NE(c.handler, nullptr);
        // Every full name selects its own entry.
        const char* p = c.name;
        const Command* m = find_command(kCommandTable, &p, true);
        ASSERT_NE(m, nullptr);
        // Compares addresses, not names, so a full word caught by another entry's abbreviation
        // would show up, for example "goto" landing on "go".
        EXPECT_EQ(m, &c);
    }
    auto find = [](const char* w) {
        const char* p = w;
        return find_command(kCommandTable, &p, false);
    };
    // Equal handlers mean two words do the same work, although the loop above has shown that each
    // word has its own entry.
    EXPECT_EQ(find("amos")->handler, find("system")->handler);
    EXPECT_EQ(find("amos")->handler, find("!")->handler);
    EXPECT_EQ(find("commands")->handler, find("?")->handler);
    EXPECT_EQ(find("data")->handler, find("word")->handler);
}

class MatchCommand : public ProgramTest {};

TEST_F(MatchCommand, Abbreviations) {
    struct Row {
        const char* input;
        const char* expect;  // nullptr: no match
        const char* rest;    // where the cursor is left
    } rows[] = {
        {"go", "go", ""},
        {"got", "goto", ""},
        {"GOTO loop", "goto", " loop"},
        {"GoTo", "goto", ""},
        {"g", nullptr, nullptr},
        {"ch", nullptr, nullptr},
        {"cha", nullptr, nullptr},
        {"chai x", "chain", " x"},
        {"chan", "change", ""},
        {"cd", "cd", ""},
        {"c", nullptr, nullptr},
        {"k", "kermit", ""},
        {"ke", "kermit", ""},
        {"key", "key", ""},
        {"ml", "mlt", ""},
        {"mo", "modem", ""},
        {"q", "quit", ""},
        {"f", "finish", ""},
        {"fk", nullptr, nullptr},
        {"x1k", "x1k", ""},
        {"set=5", "set", "=5"},
        {"abort,1", "abort", ",1"},
        {"say;x", "say", ";x"},
        {"abort:1", nullptr, nullptr},   // ':' does not end a command word
        {"gox", nullptr, nullptr},       // longer than every name it starts
        {"wo", nullptr, nullptr},
        {"!dir", "!", "dir"},
        {"! ls", "!", " ls"},
        {"!", "!", ""},
        {"?", "?", ""},
        {":x", ":", "x"},
        {"", nullptr, nullptr},
        {" go", nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        // A new program for each row keeps the attributes set by one match out of the next.
        Ostterm fresh;
        const char* p = r.input;
        const Command* c = match_command(fresh, kCommandTable, &p, true);
        if (r.expect == nullptr) {
            EXPECT_EQ(c, nullptr);
            // Compares the pointer itself: after a failure the caller can still read the word from
            // its start.
            EXPECT_EQ(p, r.input);
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_STREQ(c->name, r.expect);
            // "cha" begins both "chain" and "change" and is refused; the fourth letter decides, so
            // "chai x" gives "chain" and leaves " x".
            EXPECT_STREQ(p, r.rest);
        }
    }
}

TEST_F(MatchCommand, NodelimOnlyWhenHonoured) {
    const char* p = "!dir";
    // With the last argument false, "!" needs a delimiter after it like other words, so "!dir" is
    // one unknown word.
    EXPECT_EQ(match_command(o(), kCommandTable, &p, false), nullptr);
    EXPECT_STREQ(p, "!dir");
}

TEST_F(MatchCommand, SetsTheAttributeLatches) {
    Interp& in = interp();
    const char* p = "kreceive x";
    ASSERT_NE(match_command(o(), kCommandTable, &p, true), nullptr);
    EXPECT_TRUE(in.latch_arg);
    EXPECT_TRUE(in.latch_rawargs);
    EXPECT_TRUE(in.latch_missing_ok);
    EXPECT_TRUE(rt().cmd_missing_ok);
    EXPECT_FALSE(in.latch_keepstatus);
    p = "set x";
    // The second match must replace the attributes of the first: what "kreceive" turned on and
    // "set" lacks has to be off again.
    ASSERT_NE(match_command(o(), kCommandTable, &p, true), nullptr);
    EXPECT_TRUE(in.latch_arg);
    EXPECT_TRUE(in.latch_keepstatus);
    EXPECT_FALSE(in.latch_rawargs);
    EXPECT_FALSE(in.latch_missing_ok);
}

// Each row holds the name, the shortest accepted length and the value returned. "on" and "off"
// both need two letters, so a lone "o" fits neither.
constexpr Keyword kWords[] = {
    {"on", 2, 1}, {"off", 2, 0}, {"true", 1, 1}, {"false", 1, 0}, {"input", 1, 7}, {"", 0, 0},
};
constexpr Keyword kWithEmpty[] = {{"xon", 3, 8}, {"off", 0, 0}, {"", 0, 0}};

class MatchKeyword : public ProgramTest {};

TEST_F(MatchKeyword, Table) {
    struct Row {
        const Keyword* table;
        const char* input;
        const char* delims;
        int32_t expect;
        const char* rest;
    } rows[] = {
        {kWords, "on", kKeywordDelims, 1, ""},
        {kWords, "ON=x", kKeywordDelims, 1, "=x"},
        {kWords, "of", kKeywordDelims, 0, ""},
        {kWords, "o", kKeywordDelims, -8, "o"},
        {kWords, "t", kKeywordDelims, 1, ""},
        {kWords, "Fals;", kKeywordDelims, 0, ";"},
        {kWords, "falsey", kKeywordDelims, -8, "falsey"},
        {kWords, "in rts", kKeywordDelims, 7, " rts"},
        {kWords, "on:1", kKeywordDelims, 1, ":1"},
        {kWords, "on:1", " ", -8, "on:1"},     // ':' not in the caller's set
        {kWords, "", kKeywordDelims, -8, ""},
        {kWithEmpty, "", kKeywordDelims, 0, ""},   // minimum 0 matches an empty word
        {kWithEmpty, " x", kKeywordDelims, 0, " x"},
        {kWithEmpty, "xo", kKeywordDelims, -8, "xo"},
        {kWithEmpty, "o", kKeywordDelims, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        const char* p = r.input;
        // A failed match returns -8. The delimiters come from the caller: "on:1" gives 1 with the
        // default set, but with a set holding just a blank the word is "on:1" and fails.
        EXPECT_EQ(match_keyword(r.table, &p, r.delims), r.expect);
        EXPECT_STREQ(p, r.rest);
    }
    char buf[] = "OFF rest";
    char* q = buf;
    // Covers the call with a writable cursor and no delimiter argument. "OFF" has three letters,
    // so the cursor stops on the blank at buf + 3.
    EXPECT_EQ(match_keyword(kWords, &q), 0);
    EXPECT_EQ(q, buf + 3);
}

class SkipEquals : public ProgramTest {};

TEST_F(SkipEquals, Forms) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"=on", "on"}, {"= \t on", "on"}, {"on", "on"}, {"==on", "=on"}, {"", ""}, {"=", ""},
    };
    // One '=' at most is dropped, together with the blanks after it, so "==on" still leaves "=on".
    for (const Row& r : rows) EXPECT_STREQ(skip_equals(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace ost
