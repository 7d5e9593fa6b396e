// KERMIT, KTRANSMIT and KRECEIVE at the command line: sub-command words and their
// abbreviations, SET ranges, and no transfer without a linked port.
#include <gtest/gtest.h>

#include "interp/interp.h"
#include "runtime/errors.h"
#include "runtime/state.h"
#include "xfer/kermit.h"

namespace ost {

TEST(KermitCommand, WordsRangesAndTheLinkedPort) {
    reset_interp();
    interp().running = true;
    rt().show_messages = false;
    const KermitSettings saved = kermit_config().set;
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
    for (const auto& r : rows) EXPECT_EQ(execute_line(r.line), r.rc) << r.line;
    EXPECT_EQ(kermit_config().set.timeout, 20);
    EXPECT_EQ(kermit_config().set.packetsize, 200);
    kermit_config().set = saved;
    rt().show_messages = true;
    reset_interp();
}

}  // namespace ost
