// The file opener: LOWER, NOERASE, RENAME, tracing, retries, the last opened path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/state.h"

using namespace ost;
namespace fs = std::filesystem;

namespace {

std::vector<long> g_waits;
void record_wait(long units) { g_waits.push_back(units); }

// Each test runs in a fresh folder that is also the current directory, since made-up
// names are created there.
class OpenFile : public ::testing::Test {
protected:
    void SetUp() override {
        rt() = RuntimeState{};
        reset_unique_names();
        g_waits.clear();
        old_wait_ = set_open_wait(record_wait);
        old_cwd_ = fs::current_path();
        char tmpl[] = "/tmp/ost-open-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }
    void TearDown() override {
        set_open_wait(old_wait_);
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
        rt() = RuntimeState{};
    }

    static void put(const std::string& name, const std::string& text) { std::ofstream(name) << text; }
    static std::string get(const std::string& name) {
        std::ifstream in(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Opens, writes "new" and closes; returns the code.
    static int write_new(const char* path, int flags) {
        std::FILE* f = reinterpret_cast<std::FILE*>(1);
        int rc = open_file(&f, path, "wb", 3, flags);
        if (rc == 0) {
            EXPECT_NE(f, nullptr);
            std::fputs("new", f);
            std::fclose(f);
        } else {
            EXPECT_EQ(f, nullptr);
        }
        return rc;
    }

    fs::path dir_, old_cwd_;
    OpenWait old_wait_ = nullptr;
};

template <typename F>
std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(OpenFile, LowerCaseRules) {
    fs::create_directory("Sub");
    struct Row {
        bool lower;
        int flags;
        const char* given;
        const char* used;
    } rows[] = {
        {false, 0, "README.TXT", "README.TXT"},
        {true, 0, "README.TXT", "readme.txt"},
        {true, 0, "ReadMe.TXT", "ReadMe.TXT"},  // mixed case is meant as written
        {true, 0, "notes.txt", "notes.txt"},
        {false, OF_LOWER, "ReadMe2.TXT", "readme2.txt"},
        {true, OF_LOWER, "MiXed.Dat", "mixed.dat"},
        {true, 0, "DATA.BIN ; comment", "data.bin"},  // first word only
        {false, OF_LOWER, "ONE\tTWO", "one"},
        {true, 0, "Sub/FILE.TXT", "Sub/file.txt"},     // folders keep their case
        {true, 0, "Sub/File.Txt", "Sub/File.Txt"},
    };
    for (const Row& r : rows) {
        rt().toggles.lower = r.lower;
        ASSERT_EQ(write_new(r.given, r.flags), 0) << r.given;
        EXPECT_STREQ(last_opened_path(), r.used) << r.given;
        EXPECT_EQ(get(r.used), "new") << r.given;
    }
}

// Reading looks names up without regard to letter case; writing uses the name as given.
TEST_F(OpenFile, ReadingFindsANameInAnyLetterCase) {
    put("report.txt", "stored");
    struct Row {
        const char* given;
        const char* mode;
        int rc;
        const char* used;
    } rows[] = {
        {"REPORT.TXT", "rb", 0, "report.txt"},
        {"Report.Txt", "r", 0, "report.txt"},
        {"report.txt", "rb", 0, "report.txt"},
        {"MISSING.TXT", "rb", S_NOTFOUND, "MISSING.TXT"},
        {"REPORT.TXT", "wb", 0, "REPORT.TXT"},
    };
    for (const Row& r : rows) {
        std::FILE* f = nullptr;
        EXPECT_EQ(open_file(&f, r.given, r.mode, S_NOTFOUND, 0), r.rc) << r.given << " " << r.mode;
        EXPECT_STREQ(last_opened_path(), r.used) << r.given << " " << r.mode;
        if (f) std::fclose(f);
    }
    EXPECT_EQ(get("report.txt"), "stored");
}

TEST_F(OpenFile, NoEraseRefusesToOverwrite) {
    put("keep.txt", "old");
    rt().toggles.noerase = true;
    EXPECT_EQ(write_new("keep.txt", OF_NOERASE), 4);
    EXPECT_EQ(get("keep.txt"), "old");
    EXPECT_EQ(write_new("fresh.txt", OF_NOERASE), 0);  // a new name is fine
    EXPECT_EQ(get("fresh.txt"), "new");
    EXPECT_EQ(write_new("keep.txt", 0), 0);  // the caller did not ask for the check
    EXPECT_EQ(get("keep.txt"), "new");

    // A name that looks free but is taken (a dangling link) is refused at the open itself,
    // never written through.
    fs::create_symlink("elsewhere.txt", "link.txt");
    EXPECT_EQ(write_new("link.txt", OF_NOERASE), 4);
    EXPECT_FALSE(fs::exists("elsewhere.txt"));

    put("keep.txt", "old");
    rt().toggles.noerase = false;  // the check needs both the flag and the toggle
    EXPECT_EQ(write_new("keep.txt", OF_NOERASE), 0);
    EXPECT_EQ(get("keep.txt"), "new");
}

TEST_F(OpenFile, RenameMakesUniqueNamesInTheCurrentFolder) {
    fs::create_directory("in");
    put("in/data.txt", "old");
    rt().toggles.rename = true;
    std::set<std::string> made;
    const std::regex form("a[a-z][a-z0-9]{6}");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write_new("in/data.txt", OF_RENAME), 0);
        std::string name = last_opened_path();
        EXPECT_TRUE(std::regex_match(name, form)) << name;
        EXPECT_EQ(get(name), "new") << name;  // created in the current folder
        made.insert(name);
    }
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(std::set<char>({(*made.begin())[1], (*made.rbegin())[1]}).size(), 1u);  // fixed letter
    EXPECT_EQ(get("in/data.txt"), "old");

    // The renaming wins over NOERASE; without RENAME, NOERASE still refuses.
    rt().toggles.noerase = true;
    EXPECT_EQ(write_new("in/data.txt", OF_RENAME | OF_NOERASE), 0);
    EXPECT_NE(std::string(last_opened_path()), "in/data.txt");
    rt().toggles.rename = false;
    EXPECT_EQ(write_new("in/data.txt", OF_RENAME | OF_NOERASE), 4);
    // A name that does not exist yet is opened as given.
    rt().toggles.rename = true;
    EXPECT_EQ(write_new("in/other.txt", OF_RENAME), 0);
    EXPECT_STREQ(last_opened_path(), "in/other.txt");
    EXPECT_EQ(get("in/data.txt"), "old");
}

TEST_F(OpenFile, RenamedFileOpensInTheCallersMode) {
    put("log.txt", "old");
    rt().toggles.rename = true;
    std::FILE* f = nullptr;
    ASSERT_EQ(open_file(&f, "log.txt", "ab", 3, OF_RENAME), 0);
    std::fputs("one", f);
    std::fclose(f);
    std::string name = last_opened_path();
    EXPECT_EQ(get(name), "one");
    // Made-up files get the permissions an ordinary new file gets.
    struct stat a, b;
    ASSERT_EQ(::stat(name.c_str(), &a), 0);
    ASSERT_EQ(::stat("log.txt", &b), 0);
    EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777);
}

TEST_F(OpenFile, FailuresBecomeCodes) {
    struct Row {
        const char* path;
        const char* mode;
        int default_code, code;
    } rows[] = {
        {"missing.txt", "rb", 3, 3},
        {"missing.txt", "rb", -46, 3},
        {"nodir/file.txt", "wb", 3, 3},
        {".", "rb", 3, 10},  // a folder is not a file
        {".", "wb", 3, 10},
    };
    for (const Row& r : rows) {
        std::FILE* f = nullptr;
        EXPECT_EQ(open_file(&f, r.path, r.mode, r.default_code, 0), r.code) << r.path << " " << r.mode;
        EXPECT_EQ(f, nullptr);
    }
    std::FILE* f = nullptr;
    EXPECT_EQ(open_file(&f, nullptr, "rb", 3, 0), 1);
    EXPECT_EQ(open_file(nullptr, "x", "rb", 3, 0), 40);
}

TEST_F(OpenFile, LastPathIsBoundedTo255) {
    std::string longname(300, 'q');
    std::FILE* f = nullptr;
    EXPECT_EQ(open_file(&f, longname.c_str(), "rb", 3, 0), 1);  // ENAMETOOLONG
    EXPECT_EQ(std::string(last_opened_path()), longname.substr(0, 255));
}

TEST_F(OpenFile, TraceOnlyWithFlagAndDebugProtocol) {
    std::FILE* f = nullptr;
    EXPECT_EQ(captured([&] { open_file(&f, "gone.txt", "rb", 3, OF_TRACE); }), "");
    rt().set_debug(Debug::Protocol, true);
    std::string out = captured([&] { open_file(&f, "gone.txt", "rb", 3, OF_TRACE); });
    EXPECT_NE(out.find("couldn't open gone.txt: (" + std::to_string(ENOENT) + ") " + std::strerror(ENOENT) + "\n"),
              std::string::npos)
        << out;
    out = captured([&] { open_file(&f, "gone.txt", "rb", 3, 0); });
    EXPECT_EQ(out.find("couldn't open"), std::string::npos) << out;
}

TEST_F(OpenFile, RetriesTenTimesWithRandomWaits) {
    std::FILE* f = nullptr;
    EXPECT_EQ(open_file(&f, "gone.txt", "rb", 3, 0), 3);
    EXPECT_TRUE(g_waits.empty());
    EXPECT_EQ(open_file(&f, "gone.txt", "rb", 3, OF_RETRY), 3);
    ASSERT_EQ(g_waits.size(), 9u);  // waits only between attempts
    for (long w : g_waits) {
        EXPECT_GE(w, 0);
        EXPECT_LT(w, 50000);
    }
    EXPECT_GT(std::set<long>(g_waits.begin(), g_waits.end()).size(), 1u);
    // A success stops the attempts.
    g_waits.clear();
    put("here.txt", "x");
    ASSERT_EQ(open_file(&f, "here.txt", "rb", 3, OF_RETRY), 0);
    std::fclose(f);
    EXPECT_TRUE(g_waits.empty());
}
