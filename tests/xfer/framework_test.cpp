// The transfer framework: option words and dates, file patterns and names,
// the directory walk, received-data writing and the progress display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "runtime/errors.h"
#include "sim_link.h"
#include "xfer/xfer.h"

namespace fs = std::filesystem;
using namespace ost;

namespace {

// Checks the transfer framework piece by piece, without a real link. Option, date and name tests
// call the parsers directly with tables of inputs and wanted results. Tests that need an Xfer take
// it from one side of a simulated wire, call xfer_begin first, and then step through files or draw
// progress. The walk runs over a temporary folder or over a made-up tree put in place of the file
// interface, and a recording screen turns drawing calls into text that can be searched. The parse
// helper presets each value to -1, so an option that was not set can't pass for 0 or 1.
int parse(const OptEntry* table, const char* text, int32_t* values, XferDate* dates) {
    const char* p = text;
    for (int i = 0; i < kOptValues; ++i) values[i] = -1;
    return parse_option_list(&p, table, values, dates, true);
}

}  // namespace

TEST(XferOptions, WordsAbbreviationsAndNegation) {
    // index is the place in the values array that the word must set, and value what it must hold
    // there. Both are ignored when rc reports an error.
    struct Row {
        const OptEntry* table;
        const char* text;
        int rc;
        int index;
        int32_t value;
    } rows[] = {
        {kQdtOptions, "/q", 0, 12, 1},        {kXyOptions, "/q", 0, XY_QUERY, 1},
        {kZmOptions, "/q", 0, 14, 1},         {kQdtOptions, "/z", 0, 12, 1},
        {kQdtOptions, "/d", 0, 7, 1},         {kXyOptions, "/d", E_INVALID, 0, 0},
        {kXyOptions, "/de", 0, XY_DELETE, 1}, {kXyOptions, "/nopath", 0, XY_PATH, 0},
        {kXyOptions, "/NOQ", 0, XY_QUERY, 0}, {kQdtOptions, "/re", E_INVALID, 0, 0},
        {kQdtOptions, "/rep", 0, 19, 1},      {kZmOptions, "/window:4096", 0, 21, 4096},
        {kZmOptions, "/w: 512", 0, 21, 512},  {kXyOptions, "/bogus", E_INVALID, 0, 0},
        {kXyOptions, "/querying", E_INVALID, 0, 0},
    };
    // The same letters can mean different things by table: "/d" is accepted in the first, but in
    // kXyOptions it takes "/de" to name a word. A "no" in front stores 0 instead of 1, and letters
    // beyond the full word, as in "/querying", are refused.
    for (const auto& r : rows) {
        int32_t v[kOptValues];
        XferDate d[3];
        EXPECT_EQ(parse(r.table, r.text, v, d), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(v[r.index], r.value) << r.text;
        }
    }
}

// A year of two digits is placed in a century: 99 gives 1999 but 79 gives 2079. In a time, pm adds
// 12 except at noon, so 2:30pm is 14:30 and 12:00pm stays 12:00. Parts left out in a permitted way
// are 0: "12-31-" has year 0, and "@14:30" has no date at all. A date without its second dash, or
// a time without minutes, is invalid.
TEST(XferOptions, Dates) {
    struct Row {
        const char* text;
        int rc;
        int32_t year;
        int month, day, hour, minute;
    } rows[] = {
        {"/udate:6-1-02@2:30pm", 0, 2002, 6, 1, 14, 30},
        {"/udate:6-1-99", 0, 1999, 6, 1, 0, 0},
        {"/udate:6-1-1985", 0, 1985, 6, 1, 0, 0},
        {"/udate:6-1-79", 0, 2079, 6, 1, 0, 0},
        {"/udate:12-31-", 0, 0, 12, 31, 0, 0},
        {"/udate:@14:30", 0, 0, 0, 0, 14, 30},
        {"/udate:1-2-03@12:00pm", 0, 2003, 1, 2, 12, 0},  // noon stays 12
        {"/udate:1-2-03@11:59PM", 0, 2003, 1, 2, 23, 59},
        {"/udate:6-1", E_INVALID, 0, 0, 0, 0, 0},
        {"/udate:6-", E_INVALID, 0, 0, 0, 0, 0},
        {"/udate:6-1-02@2", E_INVALID, 0, 0, 0, 0, 0},
        {"/udate:6-1-02@2:", E_INVALID, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        int32_t v[kOptValues];
        XferDate d[3];
        // Stops at the first wrong result, since the checks after it read a date that would not
        // have been filled.
        ASSERT_EQ(parse(kQdtOptions, r.text, v, d), r.rc) << r.text;
        if (r.rc) continue;
        // This word stores its value in v[17] and its date in d[2]; the other two dates are not
        // looked at.
        EXPECT_EQ(v[17], 0x2000) << r.text;
        EXPECT_EQ(d[2].year, r.year) << r.text;
        EXPECT_EQ(d[2].month, r.month) << r.text;
        EXPECT_EQ(d[2].day, r.day) << r.text;
        EXPECT_EQ(d[2].hour, r.hour) << r.text;
        EXPECT_EQ(d[2].minute, r.minute) << r.text;
    }
}

TEST(XferOptions, BeginResetsDefaultsAndFindsTheFileList) {
    simlink::Wire w;
    simlink::Side s(w, 0);
    Xfer& x = s.xfer;
    struct Row {
        const char* args;
        uint32_t flags;
        int rc;
        int32_t query, path;
        const char* spec;
        int multi;
    } rows[] = {
        {"/QUERY /PATH FILE.TXT", XB_PARSE | XB_ATTACHED, 0, 1, 1, "FILE.TXT", 0},
        {"/QUERY/NOPATH FILE.TXT", XB_PARSE | XB_ATTACHED, 0, 1, 0, "FILE.TXT", 0},
        {"a.txt b.txt", XB_PARSE, 0, 0, 1, "a.txt b.txt", 1},
        {"*.c", XB_PARSE, 0, 0, 1, "*.c", 1},
        {"one", XB_PARSE | XB_BATCH, 0, 0, 1, "one", 1},
        {"/x one", XB_PARSE, E_INVALID, 0, 0, "", 0},
    };
    for (const auto& r : rows) {
        // A value left over from an earlier command. Rows without a query word must find 0 here,
        // not 7, or options would leak from one command into the next.
        x.values[XY_QUERY] = 7;
        EXPECT_EQ(x.xfer_begin(r.args, r.flags, kXyOptions, nullptr, 0), r.rc) << r.args;
        // After a bad option the other fields are not checked, so callers should not rely on them.
        if (r.rc) continue;
        EXPECT_EQ(x.values[XY_QUERY], r.query) << r.args;
        EXPECT_EQ(x.values[XY_PATH], r.path) << r.args;
        EXPECT_STREQ(x.file_spec(), r.spec) << r.args;
        // Set by more than one name, by a wildcard, or by XB_BATCH even for a single plain name.
        EXPECT_EQ(x.ftx.multi, r.multi) << r.args;
        EXPECT_EQ(x.ftx.retrylimit, 12u);
    }
}

// A star takes the rest of the same part of the source, and a question mark takes the character at
// the same position: "A?C.*" with "XYZ.DOC" gives A, Y, C and then DOC. A folder comes from the
// destination alone. "*." drops the extension, and "*.*" adds no dot to a name that has none.
TEST(XferNames, DestinationPatterns) {
    struct Row {
        const char* dst;
        const char* src;
        const char* want;
    } rows[] = {
        {"*.BAK", "REPORT.TXT", "REPORT.BAK"}, {"A?C.*", "XYZ.DOC", "AYC.DOC"},
        {"*.*", "README", "README"},          {"out/*.*", "DATA.BIN", "out/DATA.BIN"},
        {"NEW", "OLD.TXT", "NEW"},            {"*.", "NAME.EXT", "NAME"},
    };
    for (const auto& r : rows) {
        FilePattern d, s;
        parse_pattern(r.dst, std::strlen(r.dst), kLocalSyntax, 1, &d);
        parse_pattern(r.src, std::strlen(r.src), kLocalSyntax, 1, &s);
        char out[256];
        build_name(d, s, out, sizeof out);
        EXPECT_STREQ(out, r.want) << r.dst << " + " << r.src;
    }
}

TEST(XferNames, PatternFlagsAndQuotes) {
    FilePattern p;
    // The length of 13 counts both quotes. The text between them is kept whole as a literal, with
    // no split into name and extension.
    parse_pattern("'my file.txt'", 13, kLocalSyntax, 0, &p);
    EXPECT_EQ(p.flags, uint32_t{FP_QUOTED});
    EXPECT_STREQ(p.literal, "my file.txt");
    parse_pattern("dir/sub/na?e.*", 14, kLocalSyntax, 1, &p);
    EXPECT_EQ(p.flags, uint32_t{FP_DIR | FP_NAME | FP_EXT | FP_WILD});
    EXPECT_STREQ(p.dir, "dir/sub/");  // folders keep their letter case
    // The question mark is stored as kWild, so it can't be confused with a real character of a
    // name.
    EXPECT_EQ(p.name[2], kWild);
    // A star is stored as a full part of wildcards, which lets names be built position by
    // position.
    EXPECT_EQ(std::strlen(p.ext), kPatternPart);
    // Local names keep the letter case they were typed in, even for receiving commands.
    parse_pattern("My-Report.text", 14, kLocalSyntax, 1, &p);
    EXPECT_STREQ(p.name, "My-Report");
    EXPECT_STREQ(p.ext, "text");
}

TEST(XferNames, ReceivedNamesKeepTheSendersSpelling) {
    const std::string long300(300, 'n');
    // 255 bytes is the longest name kept; the 300-byte name is cut to this and reports bit 4.
    const std::string long255(255, 'n');
    // 254 ASCII bytes then a two-byte letter: the cut may not split the letter.
    const std::string split = std::string(254, 'a') + "\xC3\xA9" + "z";
    struct Row {
        std::string remote;
        std::string want;
        // 1 tells that control characters became underscores, 4 that a folder part was removed or
        // the name was cut. Falling back to NONAME sets no bit of its own: "" gives 0 but "dir/"
        // gives 4 for its folder.
        uint32_t bits;
    } rows[] = {
        {"my-report.text", "my-report.text", 0},
        {"notes", "notes", 0},
        {"data file.txt", "data file.txt", 0},
        {"archive.tar.gz", "archive.tar.gz", 0},
        {"README.md", "README.md", 0},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt", 0},
        {"../../x", "x", 4},
        {"/etc/passwd", "passwd", 4},
        {"..\\..\\win.ini", "win.ini", 4},
        {"bell\x07tab\tesc\x1b" "del\x7f.txt", "bell_tab_esc_del_.txt", 1},
        {"", "NONAME", 0},
        {".", "NONAME", 0},
        {"..", "NONAME", 0},
        {"dir/", "NONAME", 4},
        {"dir/..", "NONAME", 4},
        {"...", "...", 0},
        {".profile", ".profile", 0},
        {long300, long255, 4},
        {split, std::string(254, 'a'), 4},
    };
    for (const auto& r : rows) {
        // Larger than the 255 bytes kept, so the cut comes from the rule for names and not from
        // the buffer.
        char out[262];
        uint32_t bits = convert_received_name(r.remote.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), r.want) << r.remote;
        EXPECT_EQ(bits, r.bits) << r.remote;
        // No separator of the local system survives, so a received name alone can't lead out of
        // the destination folder.
        EXPECT_EQ(std::strchr(out, '/'), nullptr);
    }
    // Through the destination-name step: the name as converted, or the command's pattern
    // filled with it (its "?" and "*" are plain characters there).
    simlink::Wire w;
    simlink::Side s(w, 0);
    s.xfer.xfer_begin("", XB_PARSE, kXyOptions, nullptr, 1);
    // With no file specification the converted name is used directly, without its folders.
    s.xfer.build_received_dstname("../../Notes");
    EXPECT_STREQ(s.xfer.ftx.dstname, "Notes");
    s.xfer.build_received_dstname(long300.c_str());
    EXPECT_EQ(std::string(s.xfer.ftx.dstname), long255);
    s.xfer.xfer_begin("in/*.bak", XB_PARSE, kXyOptions, nullptr, 1);
    // Turns the specification just parsed into the destination pattern, so it has to come after
    // xfer_begin and before the name is built.
    s.xfer.use_spec_as_destination();
    s.xfer.build_received_dstname("My Report?.txt");
    // The folder and "bak" come from the pattern. The question mark from the sender is copied like
    // a letter.
    EXPECT_STREQ(s.xfer.ftx.dstname, "in/My Report?.bak");
}

TEST(XferWrite, ImageConversionAcrossCalls) {
    // Each chunk is one call to write, so a CR LF pair can be split between two calls.
    struct Row {
        std::vector<std::string> chunks;
        bool image;
        std::string want;
    } rows[] = {
        {{"a\nb\r\nc\rd"}, true, "a\r\nb\r\nc\rd"},
        {{"a\nb\r\nc\rd"}, false, "a\nb\r\nc\rd"},
        {{"a\r", "\nb"}, true, "a\r\nb"},
        {{"x\r\r", "y"}, true, "x\r\ry"},
        {{"end\r"}, true, "end\r"},  // a CR held at the end is not lost
        {{std::string(3000, '\n')}, true, [] {
             // Each LF grows to two bytes, so one call with 3000 bytes has to produce 6000.
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "\r\n";
             return s;
         }()},
    };
    for (const auto& r : rows) {
        std::FILE* f = std::tmpfile();
        XferWriter wr;
        // An empty write comes first and must neither put out anything nor disturb the conversion
        // of what follows.
        wr.write(nullptr, 0, f, r.image);
        // The return value counts input bytes taken, not bytes written: "a\nb" would return 3
        // although 4 bytes go to the file in image mode.
        for (const auto& c : r.chunks)
            EXPECT_EQ(wr.write(reinterpret_cast<const uint8_t*>(c.data()), c.size(), f, r.image),
                      c.size());
        // A CR at the end of a chunk waits for the next byte, because an LF after it must not get
        // a second CR. finish writes the one still waiting, so it must be called before the file
        // is read.
        EXPECT_TRUE(wr.finish(f));
        std::fflush(f);
        std::rewind(f);
        std::string got;
        for (int ch; (ch = std::fgetc(f)) != EOF;) got += static_cast<char>(ch);
        std::fclose(f);
        EXPECT_EQ(got, r.want);
    }
}

namespace {

// Each test gets an empty temporary folder and makes it the current one, so that patterns and
// results can be short relative names.
class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-walk-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The current folder belongs to the whole process, so it has to be put back for later
        // tests.
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the folder before removing it, so the process is never left in a deleted folder.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // An mtime of 0 means the time is left as the file system set it.
    static void touch(const std::string& p, std::time_t mtime = 0) {
        std::ofstream(p) << "x";
        if (mtime)
            fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                                       std::chrono::system_clock::from_time_t(mtime)));
    }
    // Starts a send command and collects source names until xfer_next_send returns false. The wire
    // and side are new for each call, so no option or list position is carried over. answers are
    // the keys given to the query prompts, in order.
    std::vector<std::string> walk(const char* args, uint32_t flags,
                                  std::vector<int> answers = {}) {
        simlink::Wire w;
        simlink::Side s(w, 0);
        s.console.answers = std::move(answers);
        std::vector<std::string> got;
        EXPECT_EQ(s.xfer.xfer_begin(args, XB_PARSE | XB_ATTACHED, kXyOptions, nullptr, 0), 0);
        while (s.xfer.xfer_next_send(flags)) {
            got.push_back(s.xfer.ftx.srcname);
            // The destination name is overwritten for each file, so only the last one is left
            // after the loop.
            last_dst_ = s.xfer.ftx.dstname;
        }
        // A folder is read in no fixed order, so names are sorted before they are compared.
        std::sort(got.begin(), got.end());
        return got;
    }
    std::string last_dst_;
    fs::path dir_, old_;
};

// Builds times in the local zone, in which the filters are expected to compare days. tm counts
// years from 1900 and months from 0, and -1 lets mktime work out daylight saving itself.
std::time_t local_time(int y, int mo, int d, int h, int mi) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

TEST_F(WalkTest, PatternsListsQuotedNamesAndMissingFiles) {
    touch("a.txt");
    touch("b.txt");
    touch("c.dat");
    touch("with blank.txt");
    fs::create_directory("sub");
    touch("sub/d.txt");
    using V = std::vector<std::string>;
    EXPECT_EQ(walk("*.txt", 0), (V{"a.txt", "b.txt", "with blank.txt"}));
    EXPECT_EQ(walk("a.txt,c.dat", 0), (V{"a.txt", "c.dat"}));
    // Without the quotes the blank would split this into two names.
    EXPECT_EQ(walk("'with blank.txt'", 0), (V{"with blank.txt"}));
    EXPECT_EQ(walk("sub/*", 0), (V{"sub/d.txt"}));
    // A file specification that matches nothing is offered once, whole.
    EXPECT_EQ(walk("sub/missing.txt", 0), (V{"sub/missing.txt"}));
    // A bare star passes over the folder "sub" and the file in it, because descending was not
    // asked for.
    EXPECT_EQ(walk("*", 0), (V{"a.txt", "b.txt", "c.dat", "with blank.txt"}));
}

TEST_F(WalkTest, QueryAsksForEachFile) {
    touch("a.txt");
    touch("b.txt");
    touch("c.txt");
    // One answer is used for each file: yes, no, yes leaves two of the three.
    EXPECT_EQ(walk("/q *.txt", WK_QUERY, {'Y', 'N', 'Y'}).size(), 2u);
    // The interrupt key ends the list.
    EXPECT_EQ(walk("/q *.txt", WK_QUERY, {'Y', -1}).size(), 1u);
}

TEST_F(WalkTest, DescendsTwentyLevelsAndNoFurther) {
    std::string path = "top";
    fs::create_directory(path);
    touch(path + "/f0");
    // Makes 22 levels with one file each, two more than the walk may enter, so the limit itself is
    // reached.
    for (int i = 1; i <= 22; ++i) {
        path += "/d" + std::to_string(i);
        fs::create_directory(path);
        touch(path + "/f" + std::to_string(i));
    }
    auto got = walk("top/*", WK_DESCEND);
    // top/f0 is level 0; files of directories up to 20 levels down are found.
    EXPECT_EQ(got.size(), 21u);
    std::set<std::string> names;
    // The paths are long, so only the part after the last slash is kept.
    for (auto& g : got) names.insert(g.substr(g.rfind('/') + 1));
    EXPECT_TRUE(names.count("f20"));
    EXPECT_FALSE(names.count("f21"));
    EXPECT_TRUE(walk("top/*", 0) == std::vector<std::string>{"top/f0"});
}

TEST_F(WalkTest, DateFilters) {
    touch("old", local_time(2002, 5, 31, 10, 0));
    touch("same", local_time(2002, 6, 1, 9, 0));
    touch("new", local_time(2002, 6, 2, 10, 0));
    using V = std::vector<std::string>;
    // With no direction word the day must be the same. The hour is ignored, as the date gave no
    // time.
    EXPECT_EQ(walk("/udate:6-1-02 *", WK_UDATE), (V{"same"}));
    // The named day itself belongs to both directions, so "same" passes here and with /before as
    // well.
    EXPECT_EQ(walk("/udate:6-1-02 /after *", WK_UDATE | WK_AFTER), (V{"new", "same"}));
    EXPECT_EQ(walk("/udate:6-1-02 /before *", WK_UDATE | WK_BEFORE), (V{"old", "same"}));
    // With a time the hour and minute decide on the same day.
    EXPECT_EQ(walk("/udate:6-1-02@9:00 *", WK_UDATE), (V{"same"}));
    // One minute off is enough to fail, as the file was written at 9:00.
    EXPECT_EQ(walk("/udate:6-1-02@9:01 *", WK_UDATE), (V{}));
    // A date word without a date lets only AFTER pass dated files.
    EXPECT_EQ(walk("/udate *", WK_UDATE), (V{}));
    // The missing date counts as earlier than each of these files.
    EXPECT_EQ(walk("/udate /after *", WK_UDATE | WK_AFTER), (V{"new", "old", "same"}));
}

namespace {

// A made-up folder tree: paths ("" the current folder, "d/" a subfolder) to entries.
class MadeUpFiles : public XferFiles {
public:
    std::map<std::string, std::vector<DirFound>> folders;
    // One "folder|pattern" entry for each search, so a test can see what the walk asked for.
    std::vector<std::string> searched;

    // Holds its own copy of the entries, so an open search doesn't depend on the map it came from.
    class Folder : public XferFolder {
    public:
        Folder(std::vector<DirFound> entries, std::string pattern)
            : entries_(std::move(entries)), pattern_(std::move(pattern)) {}
        // Knows just the two patterns that match everything, and exact names; tests over this tree
        // must not use others such as "*.c". The position moves on past entries that don't match,
        // and at the end each further call returns false.
        bool next(DirFound* found) override {
            while (at_ < entries_.size()) {
                const DirFound& e = entries_[at_++];
                if (pattern_ == "*.*" || pattern_ == "*" || pattern_ == e.name) {
                    *found = e;
                    return true;
                }
            }
            return false;
        }

    private:
        std::vector<DirFound> entries_;
        std::string pattern_;
        std::size_t at_ = 0;
    };

    std::unique_ptr<XferFolder> search(const char* dir, const char* pattern) override {
        searched.push_back(std::string(dir) + "|" + pattern);
        auto it = folders.find(dir);
        // Null stands for a folder that can't be read, which differs from an empty one: that would
        // give a Folder with nothing in it.
        if (it == folders.end()) return nullptr;
        return std::make_unique<Folder>(it->second, pattern);
    }
};

DirFound entry(const char* name, bool is_dir, std::time_t ctime, std::time_t mtime) {
    DirFound f{};
    // Cuts a name that is too long for the field and still ends it with a NUL.
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.is_dir = is_dir;
    f.ctime = ctime;
    f.mtime = mtime;
    return f;
}

}  // namespace

// The walk reads folders and file times only through the transfer's file interface,
// so a made-up tree can give files creation dates no real file system lets a test set.
TEST(XferWalk, MadeUpFolderWithCreationDates) {
    // Shared, because every walk gives the same tree to a new side while the test keeps it to look
    // at the searches.
    auto files = std::make_shared<MadeUpFiles>();
    const std::time_t may31 = local_time(2002, 5, 31, 10, 0), jun1 = local_time(2002, 6, 1, 9, 0),
                      jun2 = local_time(2002, 6, 2, 10, 0);
    // Creation and last-write times are made to disagree: "old" was created on May 31 but written
    // on June 2. A filter that read the wrong one would pick other files. The "." entry must be
    // neither sent nor entered.
    files->folders[""] = {entry("old", false, may31, jun2), entry("same", false, jun1, jun2),
                          entry("d", true, may31, may31), entry(".", true, 0, 0)};
    files->folders["d/"] = {entry("new", false, jun2, may31)};
    auto walk = [&](const char* args, uint32_t flags) {
        simlink::Wire w;
        simlink::Side s(w, 0);
        // Put in place before the walk starts, so that no real folder is read.
        s.xfer.io.files = files;
        std::vector<std::string> got;
        EXPECT_EQ(s.xfer.xfer_begin(args, XB_PARSE | XB_ATTACHED, kXyOptions, nullptr, 0), 0);
        while (s.xfer.xfer_next_send(flags)) got.push_back(s.xfer.ftx.srcname);
        std::sort(got.begin(), got.end());
        return got;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(walk("*", 0), (V{"old", "same"}));
    EXPECT_EQ(walk("/cdate:6-1-02 *", WK_CDATE), (V{"same"}));
    // The file in "d" counts by its own creation date, June 2; that the folder dates from May 31
    // does not keep the walk out of it.
    EXPECT_EQ(walk("/cdate:6-1-02 /after *", WK_CDATE | WK_AFTER | WK_DESCEND), (V{"d/new", "same"}));
    EXPECT_EQ(walk("/cdate:6-1-02 /before *", WK_CDATE | WK_BEFORE), (V{"old", "same"}));
    // Creation and last-write dates are separate tests.
    EXPECT_EQ(walk("/udate:6-2-02 *", WK_UDATE), (V{"old", "same"}));
    // Without a folder in the specification the walk searches under the empty name, the key used
    // for the current folder.
    EXPECT_EQ(files->searched.back(), "|*");
    // A folder that cannot be read offers the name as given, once, as a missing file does.
    EXPECT_EQ(walk("nowhere/x", 0), (V{"nowhere/x"}));
}

TEST_F(WalkTest, RemoteNamesFromPatternsAndLiterals) {
    touch("report.txt");
    // One equals sign makes the left side a pattern: the star takes "report" and the extension
    // becomes "bak". Two signs, as in the next call, take it literally, blanks and capitals
    // included.
    walk("*.bak=report.txt", 0);
    EXPECT_EQ(last_dst_, "report.bak");
    walk("REMOTE NAME==report.txt", 0);
    EXPECT_EQ(last_dst_, "REMOTE NAME");
}

namespace {

// Records screen operations as text: "@r,c" placements, "#n" codes, "<c>" colours.
class Recorder : public XferScreen {
public:
    void screenctl(int row, int col) override {
        // A row of -1 marks the column argument as a character or control code instead of a
        // position.
        if (row == -1) log += "#" + std::to_string(col) + " ";
        else log += "@" + std::to_string(row) + "," + std::to_string(col) + " ";
    }
    void write(const char* t) override { log += std::string("[") + t + "] "; }
    void colour(int a) override { log += "<" + std::to_string(a) + "> "; }
    void newline() override { log += "NL "; }
    int columns() override { return cols; }
    // A fixed row, so that the place of the bar can be written into the expected text.
    int cursor_row() override { return 20; }
    std::string log;
    int cols = 80;
};

}  // namespace

TEST(XferDisplay, BarGraphGeometryAndProgress) {
    simlink::Wire w;
    simlink::Side s(w, 0);
    Recorder rec;
    s.xfer.io.screen = &rec;
    s.xfer.io.settings.show_messages = true;
    s.xfer.io.settings.bargraph = true;
    Xfer& x = s.xfer;
    x.xfer_begin("", 0, kXyOptions, nullptr, 0);
    x.ftx.filsiz = 1000;
    x.ftx.pktsize = 128;
    x.xfer_show_start(SS_BARALLOWED | SS_BAR);
    // 80 columns give four segments of 18 cells. With the five marks around and between them that
    // is 4 * 18 + 5 = 77 cells, from column 2 to column 78.
    EXPECT_EQ(x.disp.segwidth, 18);
    EXPECT_EQ(x.disp.barwidth, 77);
    EXPECT_EQ(x.disp.barindent, 1);
    // Scale: indent 1, corner in column 2, tees and cross at 21, 40 and 59.
    std::string scale = rec.log.substr(rec.log.find("[ ]"));
    std::vector<int> glyphs;
    for (std::size_t p = 0; (p = scale.find('#', p)) != std::string::npos; ++p)
        glyphs.push_back(std::stoi(scale.substr(p + 1)));
    // glyph i (0-based) sits in column 2 + i
    std::vector<int> cols;
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        if (glyphs[i] == XS_G_TOPTEE || glyphs[i] == XS_G_CROSS) cols.push_back(static_cast<int>(i) + 2);
    // Marks are 19 columns apart, 18 cells and the mark itself: 2 + 19 = 21, then 40 and 59.
    EXPECT_EQ(cols, (std::vector<int>{21, 40, 59}));
    EXPECT_EQ(glyphs[0], XS_G_TOPLEFT);
    // The last of the 77 glyphs, in column 78.
    EXPECT_EQ(glyphs[76], XS_G_TOPRIGHT);
    EXPECT_NE(rec.log.find("[      1000 bytes]"), std::string::npos);
    // Half way: 38 cells, the first one drawn in column 2.
    rec.log.clear();
    x.ftx.filepos = 500;
    // No second has this value, so the next tick draws instead of waiting for the clock to move
    // on.
    x.ftx.tshown = -1;
    x.xfer_tick();
    EXPECT_NE(rec.log.find("@20,2 <2> "), std::string::npos) << rec.log;
    std::size_t blocks = 0;
    // The blank after the number keeps longer codes that begin with 49 out of the count.
    for (std::size_t p = 0; (p = rec.log.find("#49 ", p)) != std::string::npos; ++p) ++blocks;
    // 500 of 1000 bytes over 77 cells is 38.5, and the half cell is not drawn.
    EXPECT_EQ(blocks, 38u);
    EXPECT_NE(rec.log.find("[       500 bytes to go,]"), std::string::npos) << rec.log;
}

TEST(XferDisplay, TextModePercentAndUnknownSize) {
    simlink::Wire w;
    simlink::Side s(w, 0);
    Recorder rec;
    s.xfer.io.screen = &rec;
    s.xfer.io.settings.show_messages = true;
    s.xfer.io.settings.terse = true;
    Xfer& x = s.xfer;
    x.xfer_begin("", 0, kXyOptions, nullptr, 0);
    // A size of 0 that is known differs from an unknown size: the file counts as complete, and no
    // percentage may be divided by it.
    x.ftx.filsiz = 0;
    x.ftx.pktsize = 128;
    x.xfer_show_start(SS_BARALLOWED | SS_BAR);
    EXPECT_EQ(x.disp.bargraph, 0);  // BARGRAPH off with TERSE on
    EXPECT_NE(rec.log.find("[100% complete  128 byte packets]"), std::string::npos) << rec.log;
    rec.log.clear();
    // Starts a second file on the same Xfer; its size and packet fields are filled in afterwards.
    x.per_file_reset();
    x.ftx.sizeunknown = 1;
    x.ftx.pktsize = 1024;
    // The settings now allow a bar, so only the unknown size can keep it off.
    s.xfer.io.settings.bargraph = true;
    s.xfer.io.settings.terse = false;
    x.xfer_show_start(SS_BARALLOWED | SS_BAR);
    EXPECT_EQ(x.disp.bargraph, 0);  // never a bar without a size
    x.ftx.filepos = 4096;
    x.ftx.tshown = -1;
    x.xfer_tick();
    EXPECT_NE(rec.log.find("file size is unknown"), std::string::npos);
    EXPECT_NE(rec.log.find("[      4096 completed,"), std::string::npos) << rec.log;
}

// The count of a file without a known size is drawn at most once a second; the end of the
// file shows the final count, not the one of the last tick drawn.
TEST(XferDisplay, UnknownSizeShowsTheFinalCountAtTheEnd) {
    simlink::Wire w;
    simlink::Side s(w, 0);
    Recorder rec;
    s.xfer.io.screen = &rec;
    s.xfer.io.settings.show_messages = true;
    Xfer& x = s.xfer;
    x.xfer_begin("", 0, kXyOptions, nullptr, 0);
    x.per_file_reset();
    x.ftx.sizeunknown = 1;
    x.ftx.pktsize = 1024;
    x.xfer_show_start(SS_BARALLOWED | SS_BAR);
    x.ftx.filepos = 2944;
    // Forces this one draw; the next tick is then held back by the second recorded here.
    x.ftx.tshown = -1;
    x.xfer_tick();
    ASSERT_NE(rec.log.find("[      2944 completed,"), std::string::npos) << rec.log;
    x.ftx.filepos = 5120;
    x.xfer_tick();  // the same second: not drawn
    EXPECT_EQ(rec.log.find("5120 completed"), std::string::npos) << rec.log;
    // Has to draw without regard to the second already shown, or 2944 would stay on the screen as
    // the final count.
    x.xfer_file_end();
    EXPECT_NE(rec.log.find("[      5120 completed,"), std::string::npos) << rec.log;
}

TEST(XferDisplay, FileEndAndTotals) {
    simlink::Wire w;
    simlink::Side s(w, 0);
    s.xfer.io.settings.show_messages = true;
    Xfer& x = s.xfer;
    x.xfer_begin("a b", XB_PARSE, kXyOptions, nullptr, 0);
    // 20000 bytes in the 10 seconds set here are 2000 bytes a second. The rate of 20000 bps
    // therefore counts ten bits for each byte.
    x.ftx.filepos = 20000;
    x.ftx.tstart = 100;
    x.ftx.tend = 110;
    x.xfer_file_end();
    // Clears what belongs to one file but must keep the running totals, which are read after the
    // second file.
    x.per_file_reset();
    // The second file fails, so it gets a message of its own and adds neither bytes, time nor a
    // file to the totals.
    x.ftx.errcode = E_RETRIES;
    x.xfer_file_end();
    x.xfer_totals();
    EXPECT_NE(s.messages.find("Elapsed time was 0:00:10, effective transfer rate was 20000 bps."),
              std::string::npos)
        << s.messages;
    EXPECT_NE(s.messages.find("File not transferred - "), std::string::npos);
    EXPECT_NE(s.messages.find("A total of 20000 bytes in 1 file transferred."), std::string::npos);
    EXPECT_NE(s.messages.find("Total transfer time was 0:00:10"), std::string::npos);
}
