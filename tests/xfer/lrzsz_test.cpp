// Interop with lrzsz (sx/rx/sb/rb) over the line simulator, both directions,
// files checked byte for byte; bit errors; cancels from either side.
//
// Every transfer gets a line of its own. The engines reach the port through the
// program's one linked port, so transfers that may run side by side each run in
// a child process (run_all); lrzsz spends most of a short transfer waiting (it
// confirms every EOT with a second of silence), so this keeps the matrix quick.
#include "lrzsz_fixture.h"

// The exact-size matrix: every edge size and 1 MB of random data, both directions,
// XMODEM with checksum, CRC and 1K blocks, YMODEM batches with 1K and 128-byte
// blocks (sizes and times kept) and YMODEM-G, on a fast line. lrzsz streams only
// in YMODEM (sb answering "G"): its sx has no XMODEM-G and rb never asks for "G".
TEST_F(Lrzsz, EverySizeEveryModeBothWays) {
    std::vector<std::vector<uint8_t>> data;
    std::string list;
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        std::string name = "x" + size_name(kSizes[i]) + ".bin";
        data.push_back(random_bytes(kSizes[i], static_cast<unsigned>(kSizes[i]) + 11));
        for (const fs::path& p : {peer(name), us(name)}) {
            write_file(p, data.back());
            set_mtime(p, 1500000000 + static_cast<std::time_t>(i) * 3600);
        }
        list += " " + name;
    }
    struct XFrom { const char* label; const char* peer; bool xcrc; };
    const XFrom from_sx[] = {{"fs", "sx -q", false}, {"fc", "sx -q", true}, {"fk", "sx -q -k", true}};
    struct XTo { const char* label; const char* peer; bool x1k; };
    const XTo to_rx[] = {{"ts", "rx -q -t 10", false}, {"tc", "rx -q -t 10 -c", false}, {"tk", "rx -q -t 10 -c", true}};
    struct Batch { const char* label; const char* peer; bool sending; bool x1k; uint32_t flags; };
    const Batch batches[] = {
        {"b1k", "sb -q -k", false, false, XY_BATCH},
        {"b128", "sb -q", false, false, XY_BATCH},
        {"bg", "sb -q", false, false, XY_BATCH | XY_STREAM},
        {"r1k", "rb -q -t 10", true, true, XY_BATCH},
        {"r128", "rb -q -t 10", true, false, XY_BATCH},
    };

    std::vector<std::function<int()>> jobs;
    std::vector<std::string> labels;
    for (const auto& b : batches) {
        fs::create_directory(b.sending ? peer(b.label) : us(b.label));
        labels.push_back(b.label);
        if (b.sending) {
            std::string cmd = std::string("sh -c 'cd ") + b.label + " && exec " + b.peer + "'";
            jobs.push_back([=, this] {
                return run(cmd, [&](XyEngine& e, Xfer&) { return e.send_command(list.c_str(), b.flags); }, kFast,
                           [&](Xfer& x) { x.io.settings.x1k = b.x1k; });
            });
        } else {
            std::string dest = std::string(b.label) + "/*.*";
            jobs.push_back([=, this] {
                return run(std::string(b.peer) + list,
                           [&](XyEngine& e, Xfer&) { return e.receive_command(dest.c_str(), b.flags); }, kFast);
            });
        }
    }
    for (std::size_t n : kSizes) {
        std::string src = "x" + size_name(n) + ".bin";
        for (const auto& m : from_sx) {
            std::string dst = std::string(m.label) + size_name(n) + ".bin";
            labels.push_back(std::string(m.peer) + (m.xcrc ? " crc " : " sum ") + dst);
            jobs.push_back([=, this] {
                return run(std::string(m.peer) + " " + src,
                           [&](XyEngine& e, Xfer&) { return e.receive_command(dst.c_str(), 0); }, kFast,
                           [&](Xfer& x) { x.io.settings.xcrc = m.xcrc; });
            });
        }
        for (const auto& m : to_rx) {
            std::string dst = std::string(m.label) + size_name(n) + ".bin";
            labels.push_back(std::string(m.peer) + (m.x1k ? " 1k " : " ") + dst);
            jobs.push_back([=, this] {
                return run(std::string(m.peer) + " " + dst,
                           [&](XyEngine& e, Xfer&) { return e.send_command(src.c_str(), 0); }, kFast,
                           [&](Xfer& x) { x.io.settings.x1k = m.x1k; });
            });
        }
    }
    std::vector<int> rcs = run_all(jobs, 6);

    std::size_t j = 0;
    for (const auto& b : batches) {
        SCOPED_TRACE(b.label);
        EXPECT_EQ(rcs[j++], 0);
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            std::string name = "x" + size_name(kSizes[i]) + ".bin";
            fs::path got = b.sending ? peer(b.label) / name : us(b.label) / name;
            EXPECT_EQ(read_file(got), data[i]) << got;
            if (fs::exists(got)) {
                EXPECT_EQ(mtime_of(got), 1500000000 + static_cast<std::time_t>(i) * 3600) << got;
            }
        }
    }
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        std::size_t n = kSizes[i];
        for (const auto& m : from_sx) {
            SCOPED_TRACE(labels[j]);
            EXPECT_EQ(rcs[j++], 0);
            auto got = read_file(us(std::string(m.label) + size_name(n) + ".bin"));
            // sx sends nothing but EOT for an empty file.
            if (n == 0) EXPECT_LE(got.size(), 1024u);
            else expect_padded(got, data[i]);
        }
        for (const auto& m : to_rx) {
            SCOPED_TRACE(labels[j]);
            EXPECT_EQ(rcs[j++], 0);
            expect_padded(read_file(peer(std::string(m.label) + size_name(n) + ".bin")), data[i]);
        }
    }
}

// The non-streaming variants at a bit-error rate of 1e-5 at 115200 bit/s: every
// file arrives intact, or the command fails with a transfer code and what was
// stored is good data only.
TEST_F(Lrzsz, BitErrorsAt115200GiveIntactFilesOrTheCode) {
    auto data = random_bytes(20000, 6);
    write_file(peer("n.bin"), data);
    write_file(us("n.bin"), data);
    // `where`: the received file's name, or the folder a batch goes into.
    struct Row {
        const char* peer;
        const char* where;
        bool sending, batch, x1k, xcrc;
    } rows[] = {
        {"sx -q n.bin", "s1.bin", false, false, false, false},
        {"sx -q n.bin", "s2.bin", false, false, false, true},
        {"sx -q -k n.bin", "s3.bin", false, false, false, true},
        {"sb -q -k n.bin", "s4", false, true, false, false},
        {"rx -q -t 10", "r1.bin", true, false, false, false},
        {"rx -q -t 10 -c", "r2.bin", true, false, false, false},
        {"rx -q -t 10 -c", "r3.bin", true, false, true, false},
        {"rb -q -t 10", "r4", true, true, true, false},
    };
    std::vector<std::function<int()>> jobs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row r = rows[i];
        std::vector<std::string> noisy = {"--rate", "115200", "--latency", "0.5", "--ber", "1e-5",
                                          "--seed", std::to_string(i + 3)};
        std::string cmd = r.peer, dst = r.where;
        if (r.batch && r.sending) {
            fs::create_directory(peer(r.where));
            cmd = std::string("sh -c 'cd ") + r.where + " && exec " + r.peer + "'";
        } else if (r.batch) {
            fs::create_directory(us(r.where));
            dst += "/*.*";
        } else if (r.sending) {
            cmd += std::string(" ") + r.where;
        }
        uint32_t flags = r.batch ? uint32_t{XY_BATCH} : 0u;
        jobs.push_back([=, this] {
            return run(cmd, [&](XyEngine& e, Xfer&) {
                return r.sending ? e.send_command("n.bin", flags) : e.receive_command(dst.c_str(), flags);
            }, noisy, [&](Xfer& x) {
                x.io.settings.x1k = r.x1k;
                x.io.settings.xcrc = r.xcrc;
            });
        });
    }
    std::vector<int> rcs = run_all(jobs, std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(std::string(r.peer) + " " + r.where);
        fs::path got = r.sending ? peer(r.batch ? std::string(r.where) + "/n.bin" : r.where)
                                 : us(r.batch ? std::string(r.where) + "/n.bin" : r.where);
        if (rcs[i] == 0) {
            if (r.batch) EXPECT_EQ(read_file(got), data);
            else expect_padded(read_file(got), data);
        } else {
            EXPECT_TRUE(is_failure_code(rcs[i])) << rcs[i];
            if (!r.sending) expect_prefix(read_file(got), data);
        }
    }
}

// The interrupt key mid-file on our side sends the cancel sequence, and lrzsz,
// receiving or sending, stops by itself.
TEST_F(Lrzsz, OurInterruptKeyStopsThePeer) {
    auto data = random_bytes(300000, 8);
    write_file(us("c.bin"), data);
    write_file(peer("d.bin"), data);
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "we send to rb" : "we receive from sb");
        // The key goes down once 10 KB have moved.
        Xfer* xp = nullptr;
        TestConsole console;
        console.pressed = [&xp] { return xp && xp->ftx.filepos > 10000; };
        int rc = run(sending ? "rb -q -t 100" : "sb -q d.bin",
                     [&](XyEngine& e, Xfer&) {
                         return sending ? e.send_command("c.bin", XY_BATCH) : e.receive_command("", XY_BATCH);
                     },
                     {"--rate", "115200", "--latency", "0.5"}, [&xp](Xfer& x) { xp = &x; }, &console);
        EXPECT_EQ(rc, E_INTERRUPT);
        // The peer saw the cancel sequence and ended long before its own time
        // limits (10 s) would have ended it, and long before the file (26 s).
        EXPECT_TRUE(peer_ended_);
        auto got = read_file(sending ? peer("c.bin") : us("d.bin"));
        EXPECT_LT(got.size(), data.size());
    }
}

// lrzsz cancelling mid-file (its interrupt key) ends our command with "file
// transfer cancelled", in either direction.
TEST_F(Lrzsz, PeerCancelEndsOurSideWithCancelled) {
    auto data = random_bytes(300000, 9);
    write_file(peer("j.bin"), data);
    write_file(us("k.bin"), data);
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "rb is interrupted" : "sb is interrupted");
        // lrzsz gets its interrupt once 10 KB have moved (asked from the engine's waits).
        Xfer* xp = nullptr;
        bool sent = false;
        TestConsole console;
        console.pressed = [&] {
            if (!sent && xp && xp->ftx.filepos > 10000 && peer_pid_ > 0) {
                kill(peer_pid_, SIGINT);
                sent = true;
            }
            return false;
        };
        auto t0 = Clock::now();
        int rc = run(sending ? "rb -q -t 100" : "sb -q j.bin",
                     [&](XyEngine& e, Xfer&) {
                         return sending ? e.send_command("k.bin", XY_BATCH) : e.receive_command("", XY_BATCH);
                     },
                     {"--rate", "115200", "--latency", "0.5"}, [&xp](Xfer& x) { xp = &x; }, &console);
        EXPECT_TRUE(sent);
        EXPECT_EQ(rc, E_XFERCANCEL);
        // The whole file takes about 26 s at this rate: the cancel must end it long before
        // (the margin holds on a loaded machine).
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
    }
}
