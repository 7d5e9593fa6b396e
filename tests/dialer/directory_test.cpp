// The directory file: fields of a line, and the loader on small files (long lines, growth,
// binary bytes, an empty file, no final newline, no memory, a failed read).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dialer/directory.h"
#include "runtime/errors.h"

namespace ost {
namespace {

// Checks how one directory line becomes an entry, then how whole files become a table. The line
// tests call the parser directly and compare fixed-width fields. The loader tests write their
// content to a file in a temporary folder, load it through hooks that collect notices and entry
// indexes, and inspect the shared table afterwards. Allocation limits and an unreadable stream
// cover the failure paths.
std::string field(const char* f, int width) { return std::string(f, strnlen(f, width)); }
// The name is blank-padded to its full width, so a fixed length is read here instead of stopping
// at a NUL.
std::string name_of(const DialerEntry& e) { return std::string(e.name, kDialerNameLen); }
// s must not be longer than the name field: the subtraction is unsigned and would wrap to a huge
// count.
std::string padded(const std::string& s) { return s + std::string(kDialerNameLen - s.size(), ' '); }

// Each row gives a line and the fields expected from it. Number, baud and settings may be preceded
// by several TABs, but the command field ends at the next TAB, so a doubled TAB before it leaves
// it empty. Overlong values are cut, not refused: "115200" becomes "11520" in the five-character
// baud field.
TEST(DialerLine, FieldsAreSplitAtTabsAndCut) {
    struct Row {
        std::string line;
        std::string name, number, baud, settings, commands;
    } rows[] = {
        {"Home\t\t555-1234\t2400\t8N1\tlogin", "Home", "555-1234", "2400", "8N1", "login"},
        {"Solo", "Solo", "", "", "", ""},
        {"A\t1", "A", "1", "", "", ""},
        {std::string(30, 'n') + "\t1", std::string(25, 'n'), "1", "", "", ""},
        {"A\t" + std::string(40, '9') + "\t300", "A", std::string(30, '9'), "300", "", ""},
        {"A\t555 1234   \t300", "A", "555 1234", "300", "", ""},           // blanks trimmed
        {"A\t1\t115200\t8N1X2\tgo x", "A", "1", "11520", "8N1X", "go x"},  // cut to 5 and 4
        {"A\t1\t2400\t\t\t8N1\tgo", "A", "1", "2400", "8N1", "go"},        // TABs before settings
        {"A\t1\t2400\t8N1\t\tlogin", "A", "1", "2400", "8N1", ""},         // one TAB before commands
        {"A\t1\t2400\t8N1\tlog in  \tjunk", "A", "1", "2400", "8N1", "log in"},
        {"A\t1\t2400\t8N1\t" + std::string(50, 'c'), "A", "1", "2400", "8N1", std::string(35, 'c')},
        {"\t5", "", "5", "", "", ""},
        {"A\t+", "A", "+", "", "", ""},
    };
    for (const Row& r : rows) {
        DialerEntry e;
        dialer_parse_line(r.line.data(), r.line.size(), e);
        SCOPED_TRACE(r.line);
        EXPECT_EQ(e.command, 0);
        EXPECT_EQ(name_of(e), padded(r.name));
        EXPECT_EQ(field(e.body.dial.number, kDialerNumberLen), r.number);
        EXPECT_EQ(field(e.body.dial.baud, kDialerBaudLen), r.baud);
        EXPECT_EQ(field(e.body.dial.settings, kDialerSettingsLen), r.settings);
        EXPECT_EQ(field(e.body.dial.commands, kDialerCommandsLen), r.commands);
    }
}

// A number field starting with "++" turns the rest of the line into command text, TABs included.
// The text is cut at 74 characters, which equals the four dial fields together: 30 + 5 + 4 + 35. A
// bare "++" still makes a command entry, with empty text.
TEST(DialerLine, PlusPlusMakesACommandEntry) {
    struct Row {
        std::string line, name, text;
    } rows[] = {
        {"Office\t++go office", "Office", "go office"},
        {"Office\t\t\t++go office", "Office", "go office"},
        {"X\t++go a\tb", "X", "go a\tb"},  // TABs belong to the command text
        {"X\t++" + std::string(100, 'z'), "X", std::string(74, 'z')},
        {"X\t++", "X", ""},
    };
    for (const Row& r : rows) {
        DialerEntry e;
        dialer_parse_line(r.line.data(), r.line.size(), e);
        SCOPED_TRACE(r.line);
        EXPECT_EQ(e.command, 1);
        EXPECT_EQ(name_of(e), padded(r.name));
        EXPECT_EQ(field(e.body.text, kDialerTextLen), r.text);
    }
}

class DialerLoad : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // is copied to dir_ afterwards.
    void SetUp() override {
        char tmpl[] = "/tmp/ost-dlrload-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Loads content as a directory file into table_; messages are collected.
    int load(const std::string& content) {
        const std::string path = dir_ + "/dialer.dat";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading. Binary mode keeps carriage returns and NUL bytes
        // as given.
        std::ofstream(path, std::ios::binary) << content;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        // A value apart from the expected results, so a file that cannot be opened is not taken
        // for a loader result.
        if (!f) return -999;
        DialerLoadHooks hooks;
        hooks.message = [this](const char* m) { messages_.push_back(m); };
        hooks.entry_read = [this](std::size_t i) { drawn_.push_back(i); };
        const int rc = dialer_load(f, "dialer.dat", static_cast<long long>(content.size()), table_, hooks);
        std::fclose(f);
        return rc;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < table_.count(); ++i) {
            std::string n = name_of(table_[i]);
            // For a name of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0,
            // which yields an empty string.
            out.push_back(n.substr(0, n.find_last_not_of(' ') + 1));
        }
        return out;
    }

    std::string dir_;
    DialerTable table_;
    std::vector<std::string> messages_;
    std::vector<std::size_t> drawn_;
};

TEST_F(DialerLoad, SmallFiles) {
    using V = std::vector<std::string>;
    // Far beyond the limit of 122 characters that the rows below establish. A carriage return does
    // not count towards that limit, and a line that is too long still counts in the line numbers
    // of the notices.
    const std::string long_line(1000, 'x');
    struct Row {
        const char* what;
        std::string content;
        V names;
        V messages;
    } rows[] = {
        {"empty file", "", {}, {}},
        {"no final newline", "A\t1\nB\t2", {"A", "B"}, {}},
        {"carriage returns ignored", "A\t1\r\nB\r\t2\r\n", {"A", "B"}, {}},
        {"blank lines are no entries", "\n\nA\t1\n\r\n\n", {"A"}, {}},
        {"a 1000-character line is skipped whole", "A\t1\n" + long_line + "\nB\t2\n", {"A", "B"},
         {"dialer.dat line:2 too long - ignored"}},
        {"a long last line without newline", "A\t1\n" + long_line, {"A"},
         {"dialer.dat line:2 too long - ignored"}},
        {"122 characters fit", std::string(122, 'y') + "\n", {std::string(25, 'y')}, {}},
        {"123 do not", std::string(123, 'y') + "\nB\n", {"B"}, {"dialer.dat line:1 too long - ignored"}},
        {"122 characters and a CR fit", std::string(122, 'y') + "\r\n", {std::string(25, 'y')}, {}},
        {"high bits removed", "\xC1\xE2\x63\t1\n", {"Abc"}, {}},
        {"control bytes shown as ?", std::string("A\x01\x08\x1b\x7f", 5) + "\t1\n", {"A????"}, {}},
        {"NUL bytes", std::string("A\0B\t1\n\0\n", 8), {"A?B", "?"}, {}},
    };
    // In the high-bit row, 0xC1 and 0xE2 lose their top bit and become 0x41 and 0x62, so the name
    // reads "Abc". A line holding a single NUL byte is not blank: it becomes an entry named "?".
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share the fixture's table and lists, so leftovers from the previous row must go
        // before the next load.
        table_.release();
        messages_.clear();
        drawn_.clear();
        EXPECT_EQ(load(r.content), 0);
        EXPECT_EQ(names(), r.names);
        EXPECT_EQ(messages_, r.messages);
        EXPECT_EQ(drawn_.size(), r.names.size()) << "each entry is reported as it is read";
    }
}

// The skipped line is full of TABs and ends in "++rm". If its tail were parsed as a line of its
// own, a third entry would appear; if its pieces stayed behind, the Office entry would be damaged.
TEST_F(DialerLoad, FieldsOfTheLinesAfterALongLineAreIntact) {
    ASSERT_EQ(load("Home\t\t555-1234\t2400\t8N1\tlogin\n" + std::string(1000, '\t') + "++rm\n" +
                   "Office\t++go office\n"),
              0);
    ASSERT_EQ(table_.count(), 2u);
    EXPECT_EQ(field(table_[0].body.dial.number, kDialerNumberLen), "555-1234");
    EXPECT_EQ(table_[1].command, 1);
    EXPECT_EQ(field(table_[1].body.text, kDialerTextLen), "go office");
    EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(DialerLoad, EveryByteValueLoadsWithoutHarm) {
    std::string content;
    // 7 is odd, so b * 7 runs through all 256 byte values in each round, and the round offset
    // shifts where the sequence starts. The content is 2048 bytes long.
    for (int round = 0; round < 8; ++round)
        for (int b = 0; b < 256; ++b) content.push_back(static_cast<char>((b * 7 + round * 31) & 0xFF));
    ASSERT_EQ(load(content), 0);
    ASSERT_GT(table_.count(), 0u);
    for (std::size_t i = 0; i < table_.count(); ++i) {
        const DialerEntry& e = table_[i];
        for (char c : std::string(e.name, kDialerNameLen)) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "entry " << i << " byte " << int(c);
        }
        // The whole body is scanned through text for both kinds of entry. Zero bytes are accepted
        // as unused space, and TABs because command text may contain them.
        const char* body = e.body.text;
        for (int k = 0; k < kDialerTextLen; ++k) {
            const unsigned char c = static_cast<unsigned char>(body[k]);
            EXPECT_TRUE(c == 0 || c == '\t' || (c >= 0x20 && c < 0x7F)) << "entry " << i;
        }
    }
}

TEST_F(DialerLoad, RandomFilesLoadWithinTheirFields) {
    // Bytes drawn mostly from what the format gives meaning to.
    const char kMeaningful[] = {'\t', '\n', '\r', '+', ' ', 'a', '\0', '\x80', '\x8a', '\xff'};
    // A fixed seed makes every run produce the same files, so a failing round can be repeated.
    unsigned seed = 12345;
    // Unsigned overflow wraps by definition. The upper bits of the state are returned, as the low
    // bits of such a generator repeat quickly.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 300; ++round) {
        std::string content;
        const unsigned len = next() % 3000;
        for (unsigned i = 0; i < len; ++i) {
            const unsigned r = next();
            // About one byte in three is arbitrary and the rest come from the list. There, 0x8a is
            // a newline and 0x80 a NUL once the high bit is removed.
            content.push_back(r % 3 == 0 ? static_cast<char>(r >> 3) : kMeaningful[(r >> 2) % sizeof kMeaningful]);
        }
        table_.release();
        messages_.clear();
        ASSERT_EQ(load(content), 0) << "round " << round;
        for (std::size_t i = 0; i < table_.count(); ++i) {
            const DialerEntry& e = table_[i];
            ASSERT_TRUE(e.command == 0 || e.command == 1);
            for (char c : std::string(e.name, kDialerNameLen)) ASSERT_TRUE(c >= 0x20 && c < 0x7F);
        }
    }
}

// The content is 4280 bytes, so at 3 entries per 100 bytes the first table holds 128. Growing by
// half each time gives 192, 288, 432 and 648, so the entries have to survive several moves.
TEST_F(DialerLoad, TableGrowsPastItsFirstCapacity) {
    std::string content;
    for (int i = 0; i < 500; ++i) content += "N" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    ASSERT_EQ(load(content), 0);
    ASSERT_EQ(table_.count(), 500u);
    EXPECT_GE(table_.capacity(), 500u);
    for (std::size_t i = 0; i < 500; ++i) {
        ASSERT_EQ(names()[i], "N" + std::to_string(i));
        ASSERT_EQ(field(table_[i].body.dial.number, kDialerNumberLen), std::to_string(i));
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(DialerLoad, FirstCapacityFollowsTheFileSize) {
    std::string content;
    for (int i = 0; i < 3; ++i) content += "N\t1\n";
    // The 12 bytes of real lines are filled up with newlines, which raise the file size without
    // adding entries.
    content.resize(1000, '\n');  // 1000 bytes: room for 30 entries at once
    ASSERT_EQ(load(content), 0);
    EXPECT_EQ(table_.count(), 3u);
    EXPECT_EQ(table_.capacity(), 30u);
}

// Number of allocations that limited_alloc still grants. It is a global because a plain function
// has no state of its own; each test part sets it before loading.
int g_allocs_left = 0;
void* limited_alloc(std::size_t n) {
    if (g_allocs_left <= 0) return nullptr;
    --g_allocs_left;
    return std::malloc(n);
}
void plain_free(void* p) { std::free(p); }

TEST_F(DialerLoad, NoMemoryKeepsTheEntriesReadSoFar) {
    // Ten lines of 5 bytes and thirty of 6 make 230 bytes.
    std::string content;
    for (int i = 0; i < 40; ++i) content += "N" + std::to_string(i) + "\t1\n";  // ~6 bytes a line
    // Both functions are replaced together because limited_alloc takes its memory from malloc,
    // which must be matched by free.
    table_.alloc = limited_alloc;
    table_.free = plain_free;
    g_allocs_left = 2;  // the first table and one growth
    ASSERT_EQ(load(content), 0);
    // Repeats the loader's sizing: 230 * 3 / 100 gives 6 entries, and one growth by half adds 3.
    // The third allocation fails, so 9 entries stay and the last is N8.
    const std::size_t first = content.size() * 3 / 100;
    const std::size_t kept = first + std::max<std::size_t>(2, first / 2);
    ASSERT_LT(kept, 40u);
    EXPECT_EQ(table_.count(), kept);
    EXPECT_EQ(messages_, std::vector<std::string>{"Not enough memory for full database!"});
    EXPECT_EQ(names().back(), "N" + std::to_string(kept - 1));

    // The second part starts from an empty table; running out of memory before the first entry
    // still returns 0 and gives the same notice.
    table_.release();
    messages_.clear();
    g_allocs_left = 0;  // not even the first table
    ASSERT_EQ(load(content), 0);
    EXPECT_EQ(table_.count(), 0u);
    EXPECT_EQ(messages_, std::vector<std::string>{"Not enough memory for full database!"});
}

TEST_F(DialerLoad, AFailedReadReleasesTheTable) {
    std::FILE* f = std::fopen(dir_.c_str(), "rb");  // a folder: opening works, reading fails
    ASSERT_NE(f, nullptr);
    DialerLoadHooks hooks;
    // The size of 5000 is made up. It calls for a table before the first read fails, so the zero
    // capacity below shows that the table was given back.
    const int rc = dialer_load(f, dir_.c_str(), 5000, table_, hooks);
    std::fclose(f);
    EXPECT_EQ(rc, code_from_errno(EISDIR, S_DEVERROR));
    EXPECT_TRUE(is_failure(rc, 0, 0));
    EXPECT_EQ(table_.count(), 0u);
    EXPECT_EQ(table_.capacity(), 0u);
}

}  // namespace
}  // namespace ost
