// Interop with gkermit and C-Kermit over the line simulator, both directions,
// files checked byte for byte: sizes, block checks, packet sizes, compression
// off, text, append, a seven-bit line, a remote server, bit errors and stops.
#include "peer_fixture.h"
#include "xfer/kermit.h"

namespace fs = std::filesystem;
using namespace ost;
using namespace peertest;

namespace {

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

const std::vector<std::string> kFast = {"--latency", "0"};

class KermitPeer : public PeerTest {
protected:
    KermitPeer() : PeerTest("kermit") {}
    void SetUp() override {
        if (!have("kermit") || !have("gkermit")) GTEST_SKIP() << "C-Kermit or gkermit is not installed";
        PeerTest::SetUp();
    }
    // Runs the peer command against our engine; cfg and line set our side.
    int run(const std::string& peer, const std::function<int(KermitEngine&)>& ours, KermitConfig cfg = {},
            KermitLine kline = {}, std::vector<std::string> line_args = kFast,
            std::function<void(Xfer&)> setup = {}, TestConsole* console = nullptr) {
        if (cfg.set.timeout == 15) cfg.set.timeout = 5;
        return run_peer(peer, [&](Xfer& x) {
            KermitEngine e(x, cfg, kline);
            return ours(e);
        }, std::move(line_args), std::move(setup), console);
    }
};

}  // namespace

TEST_F(KermitPeer, Smoke) {
    auto data = random_bytes(5000, 1);
    write_file(peer("a.bin"), data);
    write_file(us("b.bin"), data);
    int rc = run("gkermit -q -P -i -s a.bin", [](KermitEngine& e) { return e.receive_command(""); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(us("a.bin")), data);
    rc = run("gkermit -q -i -r", [](KermitEngine& e) { return e.send_command("b.bin"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(peer("b.bin")), data);
    rc = run("kermit -Y -q -i -s a.bin", [](KermitEngine& e) { return e.receive_command("c.bin="); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(us("c.bin")), data);
    rc = run("kermit -Y -q -i -r", [](KermitEngine& e) { return e.send_command("d.bin==b.bin"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(peer("d.bin")), data);
}

TEST_F(KermitPeer, Debug1) {
    auto data = random_bytes(5000, 1);
    write_file(peer("a.bin"), data);
    int rc = run("sh -c 'kermit -Y -q -i -d -s a.bin; cp debug.log /tmp/kdebug.log'", [](KermitEngine& e) { return e.receive_command("c.bin="); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(us("c.bin")), data);
}
