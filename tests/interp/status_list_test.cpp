// The README's status list names exactly the commands whose handler still answers -47.
#include <gtest/gtest.h>

#include "handler_fixture.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "interp/commands.h"
#include "interp/program.h"
#include "runtime/errors.h"

namespace ost {
namespace {

// Compares two sets of command names: those whose handler returns E_NOFEATURE when called, and
// those listed in the Status section of the README. The first is built by calling handlers from
// kCommandTable, the second by reading indented lines. slurp returns an empty string for a file it
// can't open, which then fails at the search for the heading.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Readme : public ProgramTest {};

TEST_F(Readme, StatusListMatchesPendingHandlers) {
    // The commands that still answer -47 on a fresh program: those whose subsystem's
    // service is still the null object.
    std::set<std::string> expected;
    // An entry with an empty name ends the table.
    for (const Command* c = kCommandTable; c->name[0] != '\0'; ++c) {
        const bool service = c->handler == cmd_kermit || c->handler == cmd_kreceive ||
                             c->handler == cmd_ktransmit || c->handler == cmd_receive ||
                             c->handler == cmd_release || c->handler == cmd_transmit ||
                             c->handler == cmd_zreceive || c->handler == cmd_ztransmit;
        // Other handlers are skipped before the call, so none of their effects take place.
        if (!service) continue;
        // A new program for each command keeps one handler's changes away from the next.
        Ostterm fresh;
        ProgramScope scope(fresh);
        Cursor none = "";
        if (c->handler(fresh, none) != E_NOFEATURE) continue;
        std::string w = c->name;
        for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        expected.insert(w);
    }
    const std::string readme = slurp(std::string(OST_SOURCE_DIR) + "/README.md");
    const auto from = readme.find("## Status");
    ASSERT_NE(from, std::string::npos);
    const auto to = readme.find("\n## ", from + 1);
    std::istringstream section(readme.substr(from, to == std::string::npos ? to : to - from));
    std::set<std::string> listed;
    std::string line;
    while (std::getline(section, line)) {
        // Names are taken only from lines indented by four spaces; prose is passed over.
        if (line.rfind("    ", 0) != 0) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) listed.insert(w);
    }
    EXPECT_EQ(listed, expected) << "the README's Status list names the commands not built yet";
}

}  // namespace
}  // namespace ost
