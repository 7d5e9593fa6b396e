// ZMODEM interop with lrzsz (sz/rz) over the line simulator: both directions,
// the edge sizes, lrzsz's option variants, windows, recovery, bit errors and a
// remote command that must not run.
#include <sys/stat.h>

#include "lrzsz_fixture.h"
#include "xfer/zmodem.h"

namespace {

class ZmLrzsz : public Lrzsz {
protected:
    int zsend(const std::string& peer_cmd, const std::string& args, std::vector<std::string> line = kFast,
              std::function<void(Xfer&)> setup = {}) {
        return run_with(peer_cmd, [&](Xfer& x) { return ZmEngine(x).send_command(args.c_str()); }, line, setup);
    }
    int zreceive(const std::string& peer_cmd, const std::string& args, std::vector<std::string> line = kFast,
                 std::function<void(Xfer&)> setup = {}) {
        return run_with(peer_cmd, [&](Xfer& x) { return ZmEngine(x).receive_command(args.c_str()); }, line, setup);
    }
    // A peer command run in a sub-folder of the peer's folder.
    static std::string in(const std::string& folder, const std::string& cmd) {
        return "sh -c 'cd " + folder + " && exec " + cmd + "'";
    }
};

const std::size_t kZSizes[] = {0, 1, 1023, 1024, 1025, 100000};

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Every edge size both ways in one batch, with times and modes kept; then lrzsz's
// variants on one file: CRC-16 (-o), escaped control characters (-e), a window
// (-w), short subpackets (-L), 8 KB subpackets (-8, which we refuse as too long:
// intact or a transfer code), and our WINDOW 1, WINDOW:100 and CRC16 to rz.
TEST_F(ZmLrzsz, SizesAndVariantsBothWays) {
    std::vector<std::vector<uint8_t>> data;
    std::string list;
    for (std::size_t i = 0; i < std::size(kZSizes); ++i) {
        std::string name = "z" + std::to_string(kZSizes[i]) + ".bin";
        data.push_back(random_bytes(kZSizes[i], static_cast<unsigned>(i) + 21));
        for (const fs::path& p : {peer(name), us(name)}) {
            write_file(p, data.back());
            set_mtime(p, 1400000000 + static_cast<std::time_t>(i) * 60);
            fs::permissions(p, i % 2 ? fs::perms(0640) : fs::perms(0604));
        }
        list += " " + name;
    }
    const std::string one = "z100000.bin";
    const auto& onedata = data.back();
    struct Row {
        const char* label;
        bool sending;     // we send
        std::string peer;  // command (our receives: run in the peer folder)
        std::string ours;  // our options
        bool batch;
        bool may_fail;
    } rows[] = {
        {"from-sz", false, "sz -q" + list, "", true, false},
        {"to-rz", true, "rz -q", list, true, false},
        {"sz-o", false, "sz -q -o " + one, "", false, false},
        {"sz-e", false, "sz -q -e " + one, "", false, false},
        {"sz-w", false, "sz -q -w 4096 " + one, "", false, false},
        {"sz-L", false, "sz -q -L 256 " + one, "", false, false},
        {"sz-8", false, "sz -q -8 " + one, "", false, true},
        {"rz-e", true, "rz -q -e", one, false, false},
        {"win1", true, "rz -q", "/window " + one, false, false},
        {"win100", true, "rz -q", "/window:100 " + one, false, false},
        {"crc16", true, "rz -q", "/crc16 " + one, false, false},
    };
    std::vector<std::function<int()>> jobs;
    for (const Row& r : rows) {
        fs::create_directory(r.sending ? peer(r.label) : us(r.label));
        if (r.sending) {
            std::string cmd = in(r.label, r.peer);
            std::string args = r.ours;
            jobs.push_back([=, this] { return zsend(cmd, args); });
        } else {
            std::string dest = std::string(r.label) + "/*.*";
            std::string cmd = r.peer;
            jobs.push_back([=, this] { return zreceive(cmd, dest); });
        }
    }
    std::vector<int> rcs = run_all(jobs, 6);
    for (std::size_t j = 0; j < std::size(rows); ++j) {
        const Row& r = rows[j];
        SCOPED_TRACE(r.label);
        if (r.may_fail && rcs[j] != 0) {
            EXPECT_TRUE(rcs[j] == E_RETRIES || rcs[j] == E_BATCHCANCEL || rcs[j] == E_XFERCANCEL) << rcs[j];
            continue;
        }
        EXPECT_EQ(rcs[j], 0);
        auto where = [&](const std::string& name) {
            return r.sending ? peer(r.label) / name : us(r.label) / name;
        };
        if (!r.batch) {
            EXPECT_EQ(read_file(where(one)), onedata);
            continue;
        }
        for (std::size_t i = 0; i < std::size(kZSizes); ++i) {
            fs::path got = where("z" + std::to_string(kZSizes[i]) + ".bin");
            EXPECT_EQ(read_file(got), data[i]) << got;
            if (!fs::exists(got)) continue;
            EXPECT_EQ(mtime_of(got), 1400000000 + static_cast<std::time_t>(i) * 60) << got;
            // sz sends the mode: it is kept (less the umask, which leaves these alone).
            if (!r.sending) {
                EXPECT_EQ(mode_of(got), i % 2 ? 0640u : 0604u) << got;
            }
        }
    }
}

// Bit errors at 115200 bit/s on fixed seeds, both directions: intact, or a transfer
// code with nothing but good data stored.
TEST_F(ZmLrzsz, BitErrorsIntactOrCode) {
    auto data = random_bytes(20000, 31);
    write_file(peer("e.bin"), data);
    write_file(us("e.bin"), data);
    struct Row {
        bool sending;
        const char* ber;
    } rows[] = {{false, "1e-5"}, {true, "1e-5"}, {false, "1e-4"}, {true, "1e-4"}};
    // (sz keeps about a second of data queued ahead of the line: each error costs
    // that second, so the noisy rows stay small.)
    std::vector<std::function<int()>> jobs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row r = rows[i];
        std::vector<std::string> noisy = {"--rate", "115200", "--latency", "0.5", "--ber", r.ber, "--seed",
                                          std::to_string(i + 40)};
        std::string folder = "n" + std::to_string(i);
        fs::create_directory(r.sending ? peer(folder) : us(folder));
        jobs.push_back([=, this] {
            return r.sending ? zsend(in(folder, "rz -q"), "e.bin", noisy)
                             : zreceive("sz -q e.bin", folder + "/*.*", noisy);
        });
    }
    std::vector<int> rcs = run_all(jobs, 4);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(::testing::Message() << (rows[i].sending ? "to rz " : "from sz ") << rows[i].ber);
        std::string folder = "n" + std::to_string(i);
        auto got = read_file(rows[i].sending ? peer(folder) / "e.bin" : us(folder) / "e.bin");
        if (rcs[i] == 0) {
            EXPECT_EQ(got, data);
        } else {
            EXPECT_TRUE(rcs[i] == E_RETRIES || rcs[i] == E_BATCHCANCEL || rcs[i] == E_XFERCANCEL) << rcs[i];
            if (!rows[i].sending) {
                ASSERT_LE(got.size(), data.size());
                EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
            }
        }
    }
}

// Crash recovery with lrzsz both ways: a good partial goes on from its size (the
// CRC of the prefix is checked with sz first), a partial with one byte changed is
// received anew.
TEST_F(ZmLrzsz, RecoveryBothWays) {
    auto data = random_bytes(200000, 32);
    write_file(peer("r.bin"), data);
    write_file(us("r.bin"), data);
    std::vector<uint8_t> part(data.begin(), data.begin() + 80000);
    std::vector<uint8_t> bad = part;
    bad[1000] ^= 0x20;
    fs::create_directory(us("good"));
    fs::create_directory(us("bad"));
    fs::create_directory(peer("good"));
    write_file(us("good/r.bin"), part);
    write_file(us("bad/r.bin"), bad);
    write_file(peer("good/r.bin"), part);
    std::vector<std::function<int()>> jobs = {
        [this] { return zreceive("sz -q -r r.bin", "/recovery good/*.*"); },
        [this] { return zreceive("sz -q -r r.bin", "/recovery bad/*.*"); },
        [this] { return zsend(in("good", "rz -q -r"), "/recovery r.bin"); },
    };
    std::vector<int> rcs = run_all(jobs, 3);
    EXPECT_EQ(rcs[0], 0);
    EXPECT_EQ(rcs[1], 0);
    EXPECT_EQ(rcs[2], 0);
    EXPECT_EQ(read_file(us("good/r.bin")), data);
    EXPECT_EQ(read_file(us("bad/r.bin")), data);
    EXPECT_EQ(read_file(peer("good/r.bin")), data);
}

// A remote command is refused: -35, and nothing runs here.
TEST_F(ZmLrzsz, RemoteCommandIsRefused) {
    int rc = zreceive("sz -q -c 'touch x'", "");
    EXPECT_EQ(rc, E_XFERMISC);
    EXPECT_FALSE(fs::exists(us("x")));
    EXPECT_FALSE(fs::exists(peer("x")));
}

// sz sending names with folders: only the name arrives, in our folder.
TEST_F(ZmLrzsz, FolderNamesAreDropped) {
    fs::create_directory(peer("sub"));
    write_file(peer("sub/f.txt"), random_bytes(500, 33));
    int rc = zreceive("sz -q -f " + peer("sub/f.txt").string() + " sub/f.txt", "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(us("f.txt")), read_file(peer("sub/f.txt")));
    EXPECT_FALSE(fs::exists(us("sub")));
}

// lrzsz's management options against a local file that is older and shorter than
// the incoming one, both ways: what is stored and our code.
TEST_F(ZmLrzsz, ManagementOptionsBothWays) {
    auto incoming = random_bytes(6000, 34);
    auto local = random_bytes(2000, 35);
    write_file(peer("m.bin"), incoming);
    write_file(us("m.bin"), incoming);
    set_mtime(peer("m.bin"), 1600000000);
    set_mtime(us("m.bin"), 1600000000);
    std::vector<uint8_t> text = {'a', '\n', 'b', '\n'};
    write_file(peer("t.txt"), text);
    enum Want { Replaced, Kept, Appended, Renamed };
    struct Row {
        const char* label;
        bool sending;
        const char* peer;
        int rc;
        Want want;
    } rows[] = {
        {"sz+", false, "sz -q -+ m.bin", 0, Appended},
        {"szn", false, "sz -q -n m.bin", 0, Replaced},
        {"szN", false, "sz -q -N m.bin", 0, Replaced},
        {"szp", false, "sz -q -p m.bin", S_EXISTS, Kept},
        {"szy", false, "sz -q -y m.bin", 0, Replaced},
        {"szY", false, "sz -q -Y m.bin", 0, Replaced},
        {"szE", false, "sz -q -E m.bin", 0, Renamed},
        {"rzp", true, "rz -q -p", E_XFERCANCEL, Kept},
        {"rzy", true, "rz -q -y", 0, Replaced},
        {"rzE", true, "rz -q -E", 0, Renamed},
    };
    std::vector<std::function<int()>> jobs;
    for (const Row& r : rows) {
        fs::path folder = r.sending ? peer(r.label) : us(r.label);
        fs::create_directory(folder);
        fs::path existing = folder / (r.sending ? "m.bin" : "m.bin");
        write_file(existing, local);
        set_mtime(existing, 1500000000);
        if (r.sending) {
            std::string cmd = in(r.label, r.peer);
            jobs.push_back([=, this] { return zsend(cmd, "m.bin"); });
        } else {
            std::string dest = std::string(r.label) + "/*.*", cmd = r.peer;
            jobs.push_back([=, this] { return zreceive(cmd, dest); });
        }
    }
    fs::create_directory(us("text"));
    jobs.push_back([this] { return zreceive("sz -q -a t.txt", "text/*.*"); });
    std::vector<int> rcs = run_all(jobs, 6);
    for (std::size_t j = 0; j < std::size(rows); ++j) {
        const Row& r = rows[j];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(rcs[j], r.rc);
        fs::path folder = r.sending ? peer(r.label) : us(r.label);
        auto got = read_file(folder / (r.sending ? "m.bin" : "m.bin"));
        std::vector<uint8_t> appended = local;
        appended.insert(appended.end(), incoming.begin(), incoming.end());
        switch (r.want) {
        case Replaced: EXPECT_EQ(got, incoming); break;
        case Kept: EXPECT_EQ(got, local); break;
        case Appended: EXPECT_EQ(got, appended); break;
        case Renamed: {
            EXPECT_EQ(got, local);
            int copies = 0;
            for (auto& e : fs::directory_iterator(folder)) copies += read_file(e.path()) == incoming;
            EXPECT_EQ(copies, 1);
            break;
        }
        }
    }
    // Text from sz -a is stored with the local line ends.
    EXPECT_EQ(rcs.back(), 0);
    EXPECT_EQ(read_file(us("text/t.txt")), (std::vector<uint8_t>{'a', '\r', '\n', 'b', '\r', '\n'}));
}

// The far end stopping mid-file: sz interrupted (SIGINT), rz killed outright, and our
// interrupt key; each ends in bounded time with the expected code and no file claimed.
TEST_F(ZmLrzsz, CancelsAndDeadPeers) {
    auto data = random_bytes(300000, 36);
    write_file(peer("c.bin"), data);
    write_file(us("c.bin"), data);
    struct Row {
        const char* label;
        bool sending;
        int signal;  // sent to the peer once 20 KB moved; 0: our interrupt key
        std::vector<int> codes;
    } rows[] = {
        {"sz killed", false, SIGTERM, {E_BATCHCANCEL, E_RETRIES}},
        {"rz SIGINT", true, SIGINT, {E_BATCHCANCEL}},
        {"rz killed", true, SIGKILL, {E_RETRIES, E_CARRIER}},
        {"our key receiving", false, 0, {E_INTERRUPT}},
        {"our key sending", true, 0, {E_INTERRUPT}},
    };
    // Each row on a line of its own, side by side (a child process each).
    std::vector<std::function<int()>> jobs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        std::string box = "inbox" + std::to_string(i), dest = "got" + std::to_string(i);
        fs::create_directory(r.sending ? peer(box) : us(dest));
        jobs.push_back([&r, box, dest, this] {
            Xfer* xp = nullptr;
            bool fired = false;
            TestConsole console;
            console.pressed = [&] {
                if (!xp || xp->ftx.filepos < 20000) return false;
                if (r.signal == 0) return true;
                if (!fired && peer_pid_ > 0) {
                    kill(peer_pid_, r.signal);
                    fired = true;
                }
                return false;
            };
            return run_with(r.sending ? in(box, "rz -q") : "sz -q c.bin",
                            [&](Xfer& x) {
                                ZmEngine e(x);
                                return r.sending ? e.send_command("c.bin") : e.receive_command((dest + "/*.*").c_str());
                            },
                            {"--rate", "115200", "--latency", "0.5"},
                            [&xp](Xfer& x) {
                                xp = &x;
                                x.io.settings.retries = 4;
                            },
                            &console);
        });
    }
    auto t0 = Clock::now();
    std::vector<int> rcs = run_all(jobs, std::size(rows));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), rcs[i]), r.codes.end()) << rcs[i];
        if (r.sending) {
            EXPECT_NE(read_file(peer("inbox" + std::to_string(i) + "/c.bin")), data);
        } else {
            EXPECT_LT(read_file(us("got" + std::to_string(i) + "/c.bin")).size(), data.size());
        }
    }
}

// ZTRANSMIT to a far end that is a shell: "rz" and Return start the receiver there.
TEST_F(ZmLrzsz, RzIsStartedInAFarEndShell) {
    auto data = random_bytes(5000, 37);
    write_file(us("s.bin"), data);
    fs::create_directory(peer("sh"));
    int rc = run_with(in("sh", "bash --norc --noprofile -i"), [&](Xfer& x) {
        int r = ZmEngine(x).send_command("s.bin");
        if (peer_pid_ > 0) kill(peer_pid_, SIGKILL);  // the shell stays otherwise
        return r;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(peer("sh/s.bin")), data);
}
