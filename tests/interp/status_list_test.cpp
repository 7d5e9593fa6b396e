// The README's status list names exactly the commands whose handler still answers -47.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "interp/commands.h"

namespace ost {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Readme, StatusListMatchesPendingHandlers) {
    const std::string stubs = slurp(std::string(OST_SOURCE_DIR) + "/src/interp/not_available.cpp");
    std::set<std::string> pending;
    std::regex stub(R"(int (cmd_[a-z0-9_]+)\(\) \{ return E_NOFEATURE; \})");
    for (std::sregex_iterator it(stubs.begin(), stubs.end(), stub), end; it != end; ++it) {
        pending.insert((*it)[1]);
    }
    std::set<std::string> expected;
    const std::string table = slurp(std::string(OST_SOURCE_DIR) + "/src/interp/commands.h");
    std::regex entry(R"re(\{"([^"]+)", \d+, (cmd_[a-z0-9_]+),)re");
    for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
        if (pending.count((*it)[2])) {
            std::string w = (*it)[1];
            for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            expected.insert(w);
        }
    }
    const std::string readme = slurp(std::string(OST_SOURCE_DIR) + "/README.md");
    const auto from = readme.find("## Status");
    ASSERT_NE(from, std::string::npos);
    const auto to = readme.find("\n## ", from + 1);
    std::istringstream section(readme.substr(from, to == std::string::npos ? to : to - from));
    std::set<std::string> listed;
    std::string line;
    while (std::getline(section, line)) {
        if (line.rfind("    ", 0) != 0) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) listed.insert(w);
    }
    EXPECT_EQ(listed, expected) << "run scripts/readme-status after building a command";
}

}  // namespace
}  // namespace ost
