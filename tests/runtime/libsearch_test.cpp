// The library search: current directory, then the library folder from OSTRALE, the
// configuration files or "/ostrale"; extensions, LOWER, compose-only mode, case-blind
// names and the DEBUG libsrch diagnostics.
#include "runtime/libsearch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/state.h"

namespace fs = std::filesystem;
using namespace ost;

namespace {

class LibSearch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-libsearch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        cwd = root / "work";
        lib = root / "lib";
        xdg = root / "xdg";
        fs::create_directories(cwd);
        fs::create_directories(lib);
        fs::create_directories(xdg / "ostrale");
        old_cwd = fs::current_path();
        fs::current_path(cwd);
        for (const char* v : {"OSTRALE", "XDG_CONFIG_HOME", "HOME"}) {
            const char* s = getenv(v);
            saved.emplace_back(v, s ? std::optional<std::string>(s) : std::nullopt);
        }
        unsetenv("OSTRALE");
        setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        lib_set_system_config((root / "etc-ostrale.conf").c_str());
        lib_set_data_folder((root / "nodata").c_str());
        rt() = RuntimeState{};
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        for (auto& [name, value] : saved) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
        lib_set_system_config(nullptr);
        lib_set_data_folder(nullptr);
        rt() = RuntimeState{};
        fs::remove_all(root);
    }

    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    // Runs lib_search; returns the result code, the path in out.
    static int search(std::string& out, const char* name, const char* ext, int options = 0) {
        char dest[kLibPathMax + 1];
        std::memset(dest, '#', sizeof dest);
        int rc = lib_search(dest, name, ext, options);
        out = dest;
        return rc;
    }

    fs::path root, cwd, lib, xdg, old_cwd;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(LibSearch, SourcesAreTriedInOrder) {
    fs::path user_lib = root / "userlib", sys_lib = root / "syslib";
    for (const fs::path& d : {cwd, lib, user_lib, sys_lib}) touch(d / "ostrale.unq");
    write(xdg / "ostrale" / "ostrale.conf", "Unq=" + user_lib.string() + "\n");
    write(root / "etc-ostrale.conf", "Unq=" + sys_lib.string() + "\n");
    setenv("OSTRALE", lib.c_str(), 1);

    std::string path;
    // Current directory first, then each source of the library folder in turn.
    const std::pair<std::function<void()>, fs::path> steps[] = {
        {[] {}, cwd / "ostrale.unq"},
        {[&] { fs::remove(cwd / "ostrale.unq"); }, lib / "ostrale.unq"},
        {[&] { unsetenv("OSTRALE"); }, user_lib / "ostrale.unq"},
        {[&] { fs::remove(xdg / "ostrale" / "ostrale.conf"); }, sys_lib / "ostrale.unq"},
    };
    for (const auto& [change, want] : steps) {
        change();
        EXPECT_EQ(search(path, "", "unq"), 0);
        EXPECT_EQ(path, want.string());
    }
    // A user file without the key falls through to the system file.
    write(xdg / "ostrale" / "ostrale.conf", "# nothing here\nLibrary=/elsewhere\n");
    EXPECT_EQ(search(path, "", "unq"), 0);
    EXPECT_EQ(path, (sys_lib / "ostrale.unq").string());
    // Without XDG_CONFIG_HOME the user file is under $HOME/.config.
    unsetenv("XDG_CONFIG_HOME");
    write(root / ".config" / "ostrale" / "ostrale.conf", "  unq = \"" + user_lib.string() + "\"  \n");
    EXPECT_EQ(search(path, "", "unq"), 0);
    EXPECT_EQ(path, (user_lib / "ostrale.unq").string());
}

TEST_F(LibSearch, FallsBackToFixedFolderAndNamesTheMissingFile) {
    if (fs::exists("/ostrale")) GTEST_SKIP() << "/ostrale exists on this machine";
    std::string path;
    EXPECT_EQ(search(path, "", "unq"), S_NOTFOUND);
    EXPECT_EQ(path, "/ostrale/OSTRALE.unq");
    // A named file that is nowhere keeps its own name for the caller's message.
    EXPECT_EQ(search(path, "login", "ogo"), S_NOTFOUND);
    EXPECT_EQ(path, "login.ogo");
}

TEST_F(LibSearch, ValueNameFollowsTheExtension) {
    fs::path unq_lib = root / "unqlib", other_lib = root / "otherlib";
    touch(unq_lib / "ostrale.unq");
    touch(unq_lib / "a.ogo");
    touch(other_lib / "ostrale.unq");
    touch(other_lib / "a.ogo");
    write(root / "etc-ostrale.conf", "; system\nUnq=" + unq_lib.string() + "\nLibrary=" + other_lib.string() + "\n");
    std::string path;
    EXPECT_EQ(search(path, "", "UNQ"), 0);
    EXPECT_EQ(path, (unq_lib / "ostrale.unq").string());
    EXPECT_EQ(search(path, "a", "ogo"), 0);
    EXPECT_EQ(path, (other_lib / "a.ogo").string());
    EXPECT_EQ(search(path, "ostrale.unq", "omf"), 0);
    EXPECT_EQ(path, (other_lib / "ostrale.unq").string());
}

TEST_F(LibSearch, CaseBlindLookup) {
    setenv("OSTRALE", lib.c_str(), 1);
    touch(cwd / "LOGIN.OGO");
    touch(lib / "Macros.omf");
    touch(cwd / "both.ogo");
    touch(cwd / "BOTH.ogo");
    touch(cwd / "Twin.ogo");
    touch(cwd / "TWIN.ogo");
    touch(lib / "ostrale.unq");
    struct Case {
        const char* name;
        const char* ext;
        fs::path want;
    };
    const Case cases[] = {
        {"login", "ogo", cwd / "LOGIN.OGO"},
        {"Login.ogo", "ogo", cwd / "LOGIN.OGO"},
        {"macros", "omf", lib / "Macros.omf"},
        {"both", "ogo", cwd / "both.ogo"},   // the exact name wins
        {"twin", "ogo", cwd / "TWIN.ogo"},   // several variants: the first in byte order
        {"", "unq", lib / "ostrale.unq"},    // OSTRALE.unq
    };
    std::string path;
    for (const Case& c : cases) {
        EXPECT_EQ(search(path, c.name, c.ext), 0) << c.name;
        EXPECT_EQ(path, c.want.string()) << c.name;
    }
}

TEST_F(LibSearch, ExtensionRules) {
    setenv("OSTRALE", lib.c_str(), 1);
    touch(cwd / "x.go");
    touch(cwd / "a.b" / "x.ogo");
    touch(lib / "readme");
    touch(lib / "notes.ogo");
    touch(cwd / "scripts.ogo");
    fs::create_directories(cwd / "scripts");
    struct Case {
        const char* name;
        const char* ext;
        int options;
        int rc;
        fs::path want;
    };
    const Case cases[] = {
        {"x.go", "ogo", 0, 0, cwd / "x.go"},                 // own extension kept
        {"a.b/x", "ogo", 0, 0, cwd / "a.b" / "x.ogo"},       // a dot in a folder is no extension
        {"x", "gox", 0, S_NOTFOUND, "x.gox"},                // no "x.go": only three characters
        {"notes", "ogox", 0, 0, lib / "notes.ogo"},
        {"readme", "ogo", LS_TRY_PLAIN, 0, lib / "readme"},  // unchanged name first
        {"readme", "ogo", 0, S_NOTFOUND, "readme.ogo"},
        {"notes", "ogo", LS_TRY_PLAIN, 0, lib / "notes.ogo"},
        {"scripts", "ogo", LS_TRY_PLAIN, 0, cwd / "scripts.ogo"},  // a folder is not a file
    };
    std::string path;
    for (const Case& c : cases) {
        EXPECT_EQ(search(path, c.name, c.ext, c.options), c.rc) << c.name;
        EXPECT_EQ(path, c.want.string()) << c.name;
    }
}

TEST_F(LibSearch, AbsoluteNameIsNeverCombinedWithTheFolder) {
    setenv("OSTRALE", lib.c_str(), 1);
    fs::path abs = root / "absent" / "x.ogo";
    touch(lib.string() + abs.string());  // where folder + name would point
    std::string path;
    EXPECT_EQ(search(path, abs.c_str(), "ogo"), S_NOTFOUND);
    EXPECT_EQ(path, abs.string());
    touch(abs);
    EXPECT_EQ(search(path, abs.c_str(), "ogo"), 0);
    EXPECT_EQ(path, abs.string());
}

TEST_F(LibSearch, LowerAppliesToNamedFilesOnly) {
    setenv("OSTRALE", lib.c_str(), 1);
    rt().toggles.lower = true;
    std::string path;
    EXPECT_EQ(search(path, "MyFile", "OGO"), S_NOTFOUND);
    EXPECT_EQ(path, "myfile.OGO");
    EXPECT_EQ(search(path, "", "unq"), S_NOTFOUND);
    EXPECT_EQ(path, (lib / "OSTRALE.unq").string());
}

// LOWER lowers the file's own name, never the folders above it.
TEST_F(LibSearch, LowerLeavesTheFoldersAsTheyAre) {
    rt().toggles.lower = true;
    const fs::path mixed = root / "Mixed" / "Case";
    touch(mixed / "login.ogo");
    touch(cwd / "Sub" / "dial.ogo");
    struct Case {
        std::string name;
        int options;
        int rc;
        fs::path want;
    };
    const Case cases[] = {
        {(mixed / "LOGIN").string(), 0, 0, mixed / "login.ogo"},
        {"Sub/DIAL", 0, 0, cwd / "Sub" / "dial.ogo"},
        {(mixed / "NEW.LOG").string(), LS_COMPOSE, S_NOTFOUND, mixed / "new.log"},
    };
    std::string path;
    for (const Case& c : cases) {
        EXPECT_EQ(search(path, c.name.c_str(), "ogo", c.options), c.rc) << c.name;
        EXPECT_EQ(path, c.want.string()) << c.name;
    }
    // A folder named with capitals gets the composed path too.
    setenv("OSTRALE", (root / "Lib").c_str(), 1);
    EXPECT_EQ(search(path, "Sub/Calls", "phn", LS_COMPOSE), 0);
    EXPECT_EQ(path, (root / "Lib" / "Sub" / "calls.phn").string());
}

TEST_F(LibSearch, ComposeOnly) {
    touch(cwd / "ostrale.phn");
    std::string path;
    // No folder from the environment or the configuration: nothing to compose with.
    EXPECT_EQ(search(path, "ostrale", "phn", LS_COMPOSE), S_NOTFOUND);
    EXPECT_EQ(path, "ostrale.phn");
    // With a folder the path is composed without looking at the current directory
    // or testing for existence.
    setenv("OSTRALE", (lib.string() + "/").c_str(), 1);
    EXPECT_EQ(search(path, "calls", "phn", LS_COMPOSE), 0);
    EXPECT_EQ(path, (lib / "calls.phn").string());
    EXPECT_EQ(search(path, "Notes.TXT", "phn", LS_COMPOSE), 0);
    EXPECT_EQ(path, (lib / "Notes.TXT").string());
    unsetenv("OSTRALE");
    EXPECT_EQ(search(path, "", "unq", LS_COMPOSE), 0);
    EXPECT_EQ(path, "/ostrale/OSTRALE.unq");
}

TEST_F(LibSearch, RelativeFolderAndOverlongPaths) {
    touch(cwd / "rel" / "ostrale.unq");
    setenv("OSTRALE", "rel", 1);
    std::string path;
    EXPECT_EQ(search(path, "", "unq"), 0);
    EXPECT_EQ(path, "rel/ostrale.unq");
    fs::remove(cwd / "rel" / "ostrale.unq");
    EXPECT_NE(search(path, "", "unq"), 0);
    EXPECT_EQ(path, (cwd / "rel" / "OSTRALE.unq").string());  // full path of the last candidate

    // A path longer than the limit is never found, and dest stays terminated.
    std::string deep(300, 'd');
    setenv("OSTRALE", ("/" + deep).c_str(), 1);
    EXPECT_NE(search(path, "", "unq"), 0);
    EXPECT_EQ(path.size(), kLibPathMax);
    EXPECT_NE(search(path, deep.c_str(), "ogo"), 0);
    EXPECT_LE(path.size(), kLibPathMax);
}

TEST_F(LibSearch, DebugDiagnostics) {
    std::string path;
    testing::internal::CaptureStdout();
    search(path, "", "unq");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    rt().set_debug(Debug::Libsrch, true);
    testing::internal::CaptureStdout();
    search(path, "", "unq");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string want =
        "libfil=, ext=unq, options=0\n"
        "path=OSTRALE.unq\n"
        "trying1 " + (cwd / "OSTRALE.unq").string() + "\n"
        "didn't work: " + (cwd / "OSTRALE.unq").string() + "\n"
        "Trying registry key Unq yields no match.\n"
        "found env1=\n"
        "found env2=/ostrale\n"
        "path2=OSTRALE.unq\n"
        "trying2 /ostrale/OSTRALE.unq\n";
    if (!fs::exists("/ostrale")) {
        EXPECT_EQ(out, want);
    }

    touch(lib / "go.ogo");
    write(xdg / "ostrale" / "ostrale.conf", "Library=" + lib.string() + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(search(path, "go", "ogo"), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Trying registry key Library yields " + lib.string() + ".\n"), std::string::npos) << out;
    EXPECT_NE(out.find("trying2 " + (lib / "go.ogo").string() + "\n"), std::string::npos) << out;
}

// The installed data folder comes after a library folder that is set and before
// "/ostrale"; only existing files are taken from it, and a miss there changes nothing.
TEST_F(LibSearch, DataFolderAfterTheLibraryFolderBeforeTheFixedOne) {
    if (fs::exists("/ostrale")) GTEST_SKIP() << "/ostrale exists on this machine";
    const fs::path data = root / "share" / "ostrale";
    lib_set_data_folder(data.c_str());
    touch(data / "OSTRALE.unq");
    touch(data / "keys.an1");
    touch(data / "ostterm.1");
    std::string path;
    struct Case {
        std::function<void()> change;
        const char* name;
        const char* ext;
        int want_rc;
        fs::path want;
    };
    const Case cases[] = {
        // Nothing set: the data folder before /ostrale, with the extension added or not.
        {[] {}, "", "unq", 0, data / "OSTRALE.unq"},
        {[] {}, "keys.an1", "an1", 0, data / "keys.an1"},
        {[] {}, "ostterm", "1", 0, data / "ostterm.1"},
        // The current directory still comes first.
        {[&] { touch(cwd / "ostrale.unq"); }, "", "unq", 0, cwd / "ostrale.unq"},
        // A library folder without the file: the data folder's copy.
        {[&] { fs::remove(cwd / "ostrale.unq"); setenv("OSTRALE", lib.c_str(), 1); }, "", "unq", 0,
         data / "OSTRALE.unq"},
        // A library folder with the file wins.
        {[&] { touch(lib / "ostrale.unq"); }, "", "unq", 0, lib / "ostrale.unq"},
        // A file that is nowhere is named where the library search would have put it.
        {[] {}, "login", "ogo", S_NOTFOUND, "login.ogo"},
        {[&] { fs::remove(data / "OSTRALE.unq"); fs::remove(lib / "ostrale.unq"); }, "", "unq", S_NOTFOUND,
         lib / "OSTRALE.unq"},
        {[] { unsetenv("OSTRALE"); }, "", "unq", S_NOTFOUND, "/ostrale/OSTRALE.unq"},
        // Nothing is ever composed in the data folder, and an absolute name stays itself.
        {[] {}, "calls", "phn", S_NOTFOUND, "calls.phn"},
        {[] {}, "/x/keys.an1", "an1", S_NOTFOUND, "/x/keys.an1"},
    };
    for (const Case& c : cases) {
        c.change();
        const int options = std::string(c.ext) == "phn" ? LS_COMPOSE : 0;
        SCOPED_TRACE(std::string(c.name) + "." + c.ext);
        EXPECT_EQ(search(path, c.name, c.ext, options), c.want_rc);
        EXPECT_EQ(path, c.want.string());
    }
}

TEST_F(LibSearch, FoldersSearchedForMessages) {
    const fs::path data = root / "share" / "ostrale";
    lib_set_data_folder(data.c_str());
    using V = std::vector<std::string>;
    EXPECT_EQ(lib_search_folders("unq"), (V{cwd.string(), "/ostrale"}));  // no data folder yet
    fs::create_directories(data);
    EXPECT_EQ(lib_search_folders("unq"), (V{cwd.string(), data.string(), "/ostrale"}));
    write(root / "etc-ostrale.conf", "Unq=" + lib.string() + "\n");
    EXPECT_EQ(lib_search_folders("unq"), (V{cwd.string(), lib.string(), data.string()}));
    setenv("OSTRALE", data.c_str(), 1);
    EXPECT_EQ(lib_search_folders("unq"), (V{cwd.string(), data.string()}));
}

TEST_F(LibSearch, BuildTreeLibraryFolderHoldsTheSettingsFile) {
    setenv("OSTRALE", OST_LIB_DIR, 1);
    std::string path;
    EXPECT_EQ(search(path, "", "unq"), 0);
    EXPECT_EQ(path, std::string(OST_LIB_DIR) + "/ostrale.unq");
}

}  // namespace
