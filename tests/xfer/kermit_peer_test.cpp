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

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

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
        int rc = run_peer(peer, [&](Xfer& x) {
            KermitEngine e(x, cfg, kline);
            return ours(e);
        }, std::move(line_args), std::move(setup), console);
        last_ = cfg.last;
        return rc;
    }
    KermitLast last_;  // what the last run agreed
};

}  // namespace

// The files of the matrix: edge sizes, every byte value, runs of 1 to 200 equal
// bytes, and (in some rows) 1 MB of random data.
struct FileSet {
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> data;
    std::string list(bool big) const {
        std::string l;
        for (const auto& n : names)
            if (big || n != "big.bin") l += " " + n;
        return l;
    }
};

FileSet make_files(const fs::path& a, const fs::path& b) {
    FileSet s;
    for (std::size_t n : {0, 1, 93, 94, 95, 1023, 1024, 1025}) {
        s.names.push_back("s" + std::to_string(n) + ".bin");
        s.data.push_back(random_bytes(n, static_cast<unsigned>(n + 5)));
    }
    std::vector<uint8_t> all;
    for (int i = 0; i < 512; ++i) all.push_back(static_cast<uint8_t>(i));
    s.names.push_back("all.bin");
    s.data.push_back(all);
    std::vector<uint8_t> runs;
    for (int k = 1; k <= 200; ++k) runs.insert(runs.end(), static_cast<std::size_t>(k), static_cast<uint8_t>(k * 37));
    s.names.push_back("runs.bin");
    s.data.push_back(runs);
    s.names.push_back("big.bin");
    s.data.push_back(random_bytes(1 << 20, 77));
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        write_file(a / s.names[i], s.data[i]);
        write_file(b / s.names[i], s.data[i]);
    }
    return s;
}

const char* kCk = "kermit -Y -q -i";
const char* kGk = "gkermit -q -P -i";

// Every size both ways with both peers: block checks 1, 2, 3, packet sizes 94 and
// 1024 (the peers offer more), compression off, and 1 MB in some rows.
TEST_F(KermitPeer, EverySizeBothWaysBothPeers) {
    FileSet files = make_files(peer(""), us(""));
    struct Row {
        const char* label;
        const char* peer;
        bool sending;
        int check, size;
        bool nocompress, big;
    } rows[] = {
        {"gr94", kGk, false, 3, 94, false, true},   {"gr1k", kGk, false, 3, 1024, false, true},
        {"gs1", kGk, true, 1, 94, false, false},    {"gs3k", kGk, true, 3, 1024, false, true},
        {"gsnc", kGk, true, 3, 94, true, false},    {"cr94", kCk, false, 3, 94, false, true},
        {"cr1k", kCk, false, 3, 1024, false, true}, {"crnc", kCk, false, 3, 1024, true, false},
        {"cs1", kCk, true, 1, 94, false, false},    {"cs2", kCk, true, 2, 94, false, false},
        {"cs3k", kCk, true, 3, 1024, false, true},  {"csnc", kCk, true, 2, 1024, true, false},
    };
    std::vector<std::function<int()>> jobs;
    for (const auto& r : rows) {
        fs::create_directory(r.sending ? peer(r.label) : us(r.label));
        KermitConfig cfg;
        cfg.set.blockcheck = r.check;
        cfg.set.packetsize = r.size;
        KermitLine line{false, r.nocompress};
        std::string list = files.list(r.big);
        if (r.sending) {
            std::string cmd = std::string("sh -c 'cd ") + r.label + " && exec " + r.peer + " -r'";
            jobs.push_back([=, this] {
                return run(cmd, [&](KermitEngine& e) { return e.send_command(list.c_str()); }, cfg, line);
            });
        } else {
            std::string cmd = std::string(r.peer) + " -s" + list;
            std::string dest = std::string(r.label) + "/*.*=";
            jobs.push_back([=, this] {
                return run(cmd, [&](KermitEngine& e) { return e.receive_command(dest.c_str()); }, cfg, line);
            });
        }
    }
    std::vector<int> rcs = run_all(jobs, 4);
    for (std::size_t j = 0; j < std::size(rows); ++j) {
        const Row& r = rows[j];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(rcs[j], 0);
        if (std::getenv("OST_XFER_DEBUG"))
            for (auto& e : fs::directory_iterator(r.sending ? peer(r.label) : us(r.label)))
                std::fprintf(stderr, "%s %s %ld\n", r.label, e.path().filename().c_str(), long(fs::file_size(e.path())));
        for (std::size_t i = 0; i < files.names.size(); ++i) {
            if (!r.big && files.names[i] == "big.bin") continue;
            // C-Kermit sends names in upper case.
            std::string name = files.names[i];
            if (!r.sending && r.peer == kCk)
                for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            fs::path got = r.sending ? peer(r.label) / files.names[i] : us(r.label) / name;
            EXPECT_TRUE(read_file(got) == files.data[i]) << got;
        }
    }
}

// Names given on our side: "x=" names the received file, "r==l" the sent one.
TEST_F(KermitPeer, NamesGivenOnOurSide) {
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


// A C-Kermit server: GET of one file and of a wildcard, DIR, CWD then GET, DELETE,
// a disabled command (its text, our code), FINISH; then BYE on a new server.
TEST_F(KermitPeer, RemoteServerCommands) {
    fs::create_directory(peer("sub"));
    write_file(peer("one.txt"), bytes_of("first file\n"));
    write_file(peer("two.txt"), bytes_of("second file\n"));
    write_file(peer("gone.txt"), bytes_of("to be deleted\n"));
    auto deep = random_bytes(3000, 9);
    write_file(peer("sub/deep.bin"), deep);
    std::string shown;
    auto capture = [&shown](Xfer& x) {
        x.io.settings.show_messages = true;
        x.io.message = [&shown](int, const char* t) { shown += t; shown += "\n"; };
    };
    // The server drops what arrives while it ends a transaction: short waits.
    KermitConfig quick;
    quick.set.timeout = 1;
    std::vector<int> rcs;
    bool finish_left_it_running = false;
    int rc = run("kermit -Y -q -i -C \"enable all, disable mkdir, server\"", [&](KermitEngine& e) {
        rcs.push_back(e.get_command("one.txt"));
        rcs.push_back(e.get_command("t*.txt"));
        rcs.push_back(e.server_command('D', "*.txt"));
        rcs.push_back(e.server_command('C', "sub"));
        rcs.push_back(e.get_command("deep.bin"));
        rcs.push_back(e.server_command('C', ".."));
        rcs.push_back(e.server_command('E', "gone.txt"));
        int r = e.server_command('F', "");
        // FINISH ends the server, not the program: it is back at its prompt.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finish_left_it_running = peer_pid_ > 0 && kill(peer_pid_, 0) == 0;
        if (finish_left_it_running) kill(peer_pid_, SIGTERM);
        return r;
    }, quick, {}, kFast, capture);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rcs, std::vector<int>(7, 0));
    // C-Kermit sends names in upper case.
    EXPECT_EQ(read_file(us("ONE.TXT")), bytes_of("first file\n"));
    EXPECT_EQ(read_file(us("TWO.TXT")), bytes_of("second file\n"));
    EXPECT_EQ(read_file(us("DEEP.BIN")), deep);
    EXPECT_FALSE(fs::exists(peer("gone.txt")));
    EXPECT_NE(shown.find("one.txt"), std::string::npos) << shown;
    EXPECT_TRUE(finish_left_it_running);

    rc = run("kermit -Y -q -i -C \"disable delete, server\"", [&](KermitEngine& e) {
        shown.clear();
        int r = e.server_command('E', "one.txt");
        EXPECT_EQ(r, E_XFERMISC);
        EXPECT_NE(shown.find("Kermit transfer aborting with the following error: "), std::string::npos) << shown;
        return e.server_command('L', "");
    }, quick, {}, kFast, capture);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(peer("one.txt")));
    EXPECT_TRUE(peer_ended_);
}

// Bit errors at 115200 bit/s, both directions, both peers: every file arrives
// intact, or the command fails with a transfer code and no file is claimed complete.
TEST_F(KermitPeer, BitErrorsGiveIntactFilesOrTheCode) {
    auto data = random_bytes(30000, 6);
    write_file(peer("n.bin"), data);
    write_file(us("n.bin"), data);
    struct Row { const char* peer; bool sending; const char* ber; const char* where; } rows[] = {
        {kGk, false, "1e-5", "g5"}, {kGk, true, "1e-5", "g5s"}, {kCk, false, "1e-5", "c5"},
        {kCk, true, "1e-5", "c5s"}, {kGk, false, "1e-4", "g4"}, {kCk, true, "1e-4", "c4s"},
    };
    std::vector<std::function<int()>> jobs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row r = rows[i];
        std::vector<std::string> noisy = {"--rate", "115200", "--latency", "0.5", "--ber", r.ber,
                                          "--seed", std::to_string(i + 11)};
        fs::create_directory(r.sending ? peer(r.where) : us(r.where));
        std::string cmd = r.sending ? std::string("sh -c 'cd ") + r.where + " && exec " + r.peer + " -r'"
                                    : std::string(r.peer) + " -s n.bin";
        std::string dest = std::string(r.where) + "/*.*=";
        KermitConfig cfg;
        cfg.set.timeout = 2;
        jobs.push_back([=, this] {
            return run(cmd, [&](KermitEngine& e) {
                return r.sending ? e.send_command("n.bin") : e.receive_command(dest.c_str());
            }, cfg, {}, noisy);
        });
    }
    std::vector<int> rcs = run_all(jobs, std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(std::string(r.peer) + " " + r.where);
        fs::path got = r.sending ? peer(std::string(r.where) + "/n.bin")
                                 : us(std::string(r.where) + (r.peer == kCk ? "/N.BIN" : "/n.bin"));
        if (rcs[i] == 0) {
            EXPECT_EQ(read_file(got), data);
        } else {
            EXPECT_TRUE(rcs[i] == E_RETRIES || rcs[i] == E_XFERMISC) << rcs[i];
            if (!r.sending) {
                EXPECT_FALSE(fs::exists(got));
            }
        }
        if (std::string(r.ber) == "1e-5") {
            EXPECT_EQ(rcs[i], 0);
        }
    }
}

// Our interrupt key stops the peer (it gets our E packet), the peer's E packet stops
// us with the remote's code, and a peer that dies leaves no file behind.
TEST_F(KermitPeer, StopsFromEitherSide) {
    auto data = random_bytes(400000, 8);
    write_file(us("c.bin"), data);
    write_file(peer("d.bin"), data);
    const std::vector<std::string> slow = {"--rate", "115200", "--latency", "0.5"};
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "we send to gkermit" : "we receive from C-Kermit");
        Xfer* xp = nullptr;
        TestConsole console;
        console.pressed = [&xp] { return xp && xp->ftx.filepos > 20000; };
        auto t0 = Clock::now();
        int rc = run(sending ? std::string(kGk) + " -r" : std::string(kCk) + " -s d.bin",
                     [&](KermitEngine& e) { return sending ? e.send_command("c.bin") : e.receive_command(""); },
                     {}, {}, slow, [&xp](Xfer& x) { xp = &x; }, &console);
        EXPECT_EQ(rc, E_INTERRUPT);
        EXPECT_TRUE(peer_ended_);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
        if (!sending) {
            EXPECT_FALSE(fs::exists(us("D.BIN")));
        }
    }
    // The peer dies mid-file: its time limit (7 s, from its S) and our retries bound the wait.
    {
        Xfer* xp = nullptr;
        bool sent = false;
        TestConsole console;
        console.pressed = [&] {
            if (!sent && xp && xp->ftx.filepos > 20000 && peer_pid_ > 0) {
                kill(peer_pid_, SIGKILL);
                sent = true;
            }
            return false;
        };
        auto t0 = Clock::now();
        KermitConfig cfg;
        cfg.set.retries = 2;
        int rc = run(std::string(kGk) + " -s d.bin", [&](KermitEngine& e) { return e.receive_command("e.bin="); },
                     cfg, {}, slow, [&xp](Xfer& x) { xp = &x; }, &console);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(rc == E_RETRIES || rc == E_CARRIER) << rc;
        EXPECT_FALSE(fs::exists(us("e.bin")));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(40));
    }
}

// A seven-bit line (linesim --strip clears bit 7 both ways): C-Kermit with even
// parity and gkermit, our side with eighth-bit prefixing asked for (XNET); binary data
// arrive intact both ways through "&", with long packets and a window too.
TEST_F(KermitPeer, SevenBitLineThroughTheEighthBitPrefix) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 3000; ++i) all.push_back(static_cast<uint8_t>(i * 7));
    write_file(peer("p.bin"), all);
    write_file(us("q.bin"), all);
    const std::vector<std::string> stripped = {"--latency", "0", "--strip"};
    KermitLine seven{true, false};
    struct Row { const char* peer; bool sending; int size, window; } rows[] = {
        {"kermit -Y -q -i -p e", false, 94, 1},   {"kermit -Y -q -i -p e", true, 94, 1},
        {"kermit -Y -q -i -p e -v 4", false, 1024, 4}, {"kermit -Y -q -i -p e -v 4", true, 1024, 4},
        {kGk, false, 94, 1},                      {kGk, true, 94, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.peer) + (r.sending ? " -r" : " -s"));
        KermitConfig cfg;
        cfg.set.packetsize = r.size;
        cfg.set.window = r.window;
        fs::remove(us("p.bin"));
        fs::remove(peer("q.bin"));
        int rc = r.sending ? run(std::string(r.peer) + " -r", [](KermitEngine& e) { return e.send_command("q.bin"); },
                                 cfg, seven, stripped)
                           : run(std::string(r.peer) + " -s p.bin",
                                 [](KermitEngine& e) { return e.receive_command("p.bin="); }, cfg, seven, stripped);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(last_.qbin_on);
        EXPECT_EQ(read_file(r.sending ? peer("q.bin") : us("p.bin")), all);
    }
}

// Startup strings typed to a shell on the far end: KRECEIVE with AUTORECEIVE and
// KTRANSMIT with AUTOSEND, the default strings (a KERMIT wrapper on the shell's PATH)
// and strings in lower case.
TEST_F(KermitPeer, StartupStringsStartTheRemoteKermit) {
    fs::create_directory(peer("bin"));
    {
        std::ofstream w(peer("bin/KERMIT"));
        w << "#!/bin/sh\nexec kermit -Y -q -i\n";
    }
    fs::permissions(peer("bin/KERMIT"), fs::perms::owner_all);
    auto data = random_bytes(4000, 12);
    write_file(peer("r.bin"), data);
    write_file(us("s.bin"), data);
    const std::string shell = "env PATH=" + peer("bin").string() + ":/usr/bin:/bin PS1=$ bash --norc -i";
    struct Row { bool lower, sending; } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.lower ? "lower case " : "default ") + (r.sending ? "AUTOSEND" : "AUTORECEIVE"));
        KermitConfig cfg;
        cfg.set.autoreceive = cfg.set.autosend = true;
        if (r.lower) {
            cfg.set.apc_receive = std::string("kermit -Y -q -i\r\xFF\xFF", 18) + "send ";
            cfg.set.apc_send = std::string("kermit -Y -q -i\r\xFF\xFF", 18) + "receive\r";
        }
        fs::remove(us("R.BIN"));
        fs::remove(peer("s.bin"));
        int rc = run(shell, [&](KermitEngine& e) {
            int result = r.sending ? e.send_command("s.bin") : e.receive_command("r.bin");
            if (peer_pid_ > 0) kill(peer_pid_, SIGKILL);  // the shell and its Kermit stay otherwise
            return result;
        }, cfg);
        EXPECT_EQ(rc, 0);
        if (r.sending) {
            EXPECT_EQ(read_file(peer("s.bin")), data);
        } else {
            EXPECT_EQ(read_file(us("R.BIN")), data);
        }
    }
}

// WINDOW 8 with C-Kermit offering a window of 8 (and 4000-byte packets): agreed and
// used both ways, intact through bit errors and lost bytes (fixed seeds); gkermit has
// no windows, so the same setting falls back to stop and wait.
TEST_F(KermitPeer, SlidingWindowsWithCKermitFallBackWithGkermit) {
    auto data = random_bytes(120000, 21);
    write_file(peer("w.bin"), data);
    write_file(us("w.bin"), data);
    struct Row { const char* peer; bool sending; const char* ber; const char* drop; int agreed; const char* where; } rows[] = {
        {"kermit -Y -q -i -v 8 -e 4000", false, "0", "0", 8, "cr"},
        {"kermit -Y -q -i -v 8 -e 4000", true, "0", "0", 8, "cs"},
        {"kermit -Y -q -i -v 8 -e 4000", false, "1e-5", "1e-5", 8, "crb"},
        {"kermit -Y -q -i -v 8 -e 4000", true, "1e-5", "1e-5", 8, "csb"},
        {kGk, false, "0", "0", 1, "gr"},
        {kGk, true, "0", "0", 1, "gs"},
    };
    std::vector<std::function<int()>> jobs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row r = rows[i];
        std::vector<std::string> line = {"--rate", "230400", "--latency", "20", "--ber", r.ber, "--drop", r.drop,
                                         "--seed", std::to_string(i + 31)};
        fs::create_directory(r.sending ? peer(r.where) : us(r.where));
        std::string cmd = r.sending ? std::string("sh -c 'cd ") + r.where + " && exec " + r.peer + " -r'"
                                    : std::string(r.peer) + " -s w.bin";
        std::string dest = std::string(r.where) + "/w.bin=";
        KermitConfig cfg;
        cfg.set.timeout = 2;
        cfg.set.window = 8;
        cfg.set.packetsize = 1024;
        jobs.push_back([=, this] {
            int rc = run(cmd, [&](KermitEngine& e) {
                return r.sending ? e.send_command("w.bin") : e.receive_command(dest.c_str());
            }, cfg, {}, line);
            if (rc == 0 && last_.window != r.agreed) rc = 100 + last_.window;
            return rc;
        });
    }
    std::vector<int> rcs = run_all(jobs, std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.where);
        EXPECT_EQ(rcs[i], 0);
        fs::path got = r.sending ? peer(std::string(r.where) + "/w.bin") : us(std::string(r.where) + "/w.bin");
        EXPECT_EQ(read_file(got), data);
    }
}

// PREFIXING MINIMAL: control bytes other than the few a line needs go unprefixed;
// both peers take them, and what they send us decodes either way (all byte values).
TEST_F(KermitPeer, MinimalPrefixingWithBothPeers) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 2048; ++i) all.push_back(static_cast<uint8_t>(i ^ (i >> 8)));
    write_file(peer("m.bin"), all);
    write_file(us("m.bin"), all);
    struct Row { const char* peer; bool sending; const char* where; } rows[] = {
        {kCk, true, "cs"}, {kCk, false, "cr"}, {kGk, true, "gs"}, {kGk, false, "gr"},
    };
    std::vector<std::function<int()>> jobs;
    for (const auto& r : rows) {
        fs::create_directory(r.sending ? peer(r.where) : us(r.where));
        std::string cmd = r.sending ? std::string("sh -c 'cd ") + r.where + " && exec " + r.peer + " -r'"
                                    : std::string(r.peer) + " -s m.bin";
        std::string dest = std::string(r.where) + "/m.bin=";
        KermitConfig cfg;
        cfg.set.minimal = true;
        cfg.set.packetsize = 1024;
        jobs.push_back([=, this] {
            return run(cmd, [&](KermitEngine& e) {
                return r.sending ? e.send_command("m.bin") : e.receive_command(dest.c_str());
            }, cfg);
        });
    }
    std::vector<int> rcs = run_all(jobs, std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].where);
        EXPECT_EQ(rcs[i], 0);
        fs::path got = rows[i].sending ? peer(std::string(rows[i].where) + "/m.bin")
                                       : us(std::string(rows[i].where) + "/m.bin");
        EXPECT_EQ(read_file(got), all);
    }
}
