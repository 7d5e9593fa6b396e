// KERMIT, KTRANSMIT and KRECEIVE at the command line: sub-command words and their
// abbreviations, SET ranges, and no transfer without a linked port.
#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "interp/interp.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/kermit.h"

namespace ost {

class KermitCommand : public ProgramTest {};

TEST_F(KermitCommand, WordsRangesAndTheLinkedPort) {
    interp().running = true;
    rt().show_messages = false;
    struct Row { const char* line; int rc; } rows[] = {
        {"kermit set timeout 0", E_INVALID},   {"kermit set timeout 256", E_INVALID},
        {"kermit set timeout 20", 0},          {"kermit set packetsize 200", 0},
        {"kermit s", 0},                       // SHOW: SEND and SET need three letters
        {"kermit ?", 0},                       {"kermit se", E_INVALID},
        {"kermit d x", E_INVALID},             // DIR needs two letters, DELETE three
        {"kermit sen x", E_NOTLINKED},         {"kermit r", E_NOTLINKED},
        {"kermit get x", E_NOTLINKED},         {"kermit fi", E_NOTLINKED},
        {"kermit di", E_NOTLINKED},            {"ktransmit x", E_NOTLINKED},
        {"kreceive x", E_NOTLINKED},           {"kreceive", E_NOARG},  // KERMIT RECEIVE takes none
    };
    for (const auto& r : rows) EXPECT_EQ(execute_line(o(), r.line), r.rc) << r.line;
    // SHOW reports what SET stored, and only in this program.
    rt().show_messages = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(execute_line(o(), "kermit show"), 0);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("Timeout in seconds: 20"), std::string::npos) << shown;
    EXPECT_NE(shown.find("packet size: 200"), std::string::npos) << shown;
    Ostterm other;
    ProgramScope scope(other);
    testing::internal::CaptureStdout();
    EXPECT_EQ(execute_line(other, "kermit show"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Timeout in seconds: 20"), std::string::npos);
}

}  // namespace ost
