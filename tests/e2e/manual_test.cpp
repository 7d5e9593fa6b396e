// The manual pages: ostterm's covers every command of the table, and make install puts a
// page for each program users run where man finds it, each one formatting cleanly.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Holds the manual to the program from two sides: one test reads the command table and the ostterm
// page from the source tree, the other makes a staged install and looks at the files it leaves.
// Both work on plain text. slurp gives an empty string for a file it cannot open, and run returns
// a command's output with its error output merged in, dropping the exit status.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

TEST(Manual, OsttermPageCoversEveryCommandOfTheTable) {
    const std::string table = slurp(std::string(OST_SOURCE_DIR) + "/src/interp/commands.h");
    const std::string page = slurp(std::string(OST_SOURCE_DIR) + "/docs/ostterm.1");
    ASSERT_FALSE(page.empty());
    // Takes a table row by its shape, so {"baud", 3, cmd_baud} gives baud, which is then looked
    // for on the page as \fBBAUD\fR.
    std::regex entry(R"re(\{"([^"]+)", \d+, cmd_)re");
    int count = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
        std::string word = (*it)[1];
        for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ++count;
        EXPECT_NE(page.find("\\fB" + word + "\\fR"), std::string::npos) << word << " is not in ostterm.1";
    }
    // With an unreadable table or a changed row layout the loop would find no words and check
    // nothing; this floor makes that fail.
    EXPECT_GE(count, 115);
}

TEST(Manual, InstallPutsAPageForEachProgramWhereManFindsIt) {
    char tmpl[] = "/tmp/ost-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dest = tmpl;
    const std::string build = fs::path(OST_BIN_DIR).parent_path().string();
    // DESTDIR goes in front of the prefix, so the files land under the temporary folder and the
    // real /usr/local stays untouched.
    std::string out = run("DESTDIR=" + dest + " cmake --install " + build + " --prefix /usr/local");
    const std::string man1 = dest + "/usr/local/share/man/man1/";
    for (const char* page : {"ostterm", "ostconf", "ostcall", "linesim", "modemsim"}) {
        SCOPED_TRACE(page);
        const std::string file = man1 + page + ".1";
        ASSERT_TRUE(fs::exists(file)) << out;
        // groff's warnings (-ww) on anything malformed; none expected.
        EXPECT_EQ(run("groff -man -Tutf8 -ww -z " + file), "");
        EXPECT_TRUE(fs::exists(dest + "/usr/local/bin/" + page)) << out;
    }
    fs::remove_all(dest);
}
