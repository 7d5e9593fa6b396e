// A server engine fed by a peer that lies: sizes, names, modes, runs and
// garbage. The server answers with a code in bounded time and never leaves
// anything outside its root or a temporary file behind.
#include <gtest/gtest.h>

#include "qdt_pair.h"
#include "runtime/errors.h"

using namespace qdttest;
using namespace ost;
using namespace ost::qdt;

namespace {

// Sets a hand-driven Link, h, on side c of a simulated wire against a real serving Engine on side
// s. A test plays the peer inside the script it passes to run(), normally bid() first and then
// offer() or raw packets, and checks server_rc and the folder tree once run() has returned. Each
// object makes and removes its own tree.
class Hostile {
public:
    Hostile() {
        // The process id keeps test programs running side by side apart. Within one process the
        // path is the same for every object, so two must not be alive at once.
        base = fs::temp_directory_path() / ("qdt-hostile-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "root");
        server.root = (base / "root").string();
        server.wait_forever = false;
        c.xfer.ftx.retrylimit = 6;
        h.attach(&c.xfer);
        h.alloc();
        h.base_timeout = kSecond;
    }
    ~Hostile() { fs::remove_all(base); }

    // Runs the peer's script against the serving engine, then releases it.
    void run(const std::function<void()>& script) {
        simlink::run_pair(
            w,
            [&] {
                // An ASSERT or early return inside the script leaves only the script's own
                // function, so the release below still goes out to the server.
                script();
                static const uint8_t kRelease[17] = {0x7B, 0x00, 0x7B, 0x17, 0x7B, 0x01, 0x01, 0x0D, 0x00,
                                                     0x00, 0x02, 0x7B, 0x03, 0x0A, 0x01, 0x7B, 0x17};
                // Sent straight into the line, past h's queue.
                c.end.send(kRelease, sizeof kRelease);
                // The deadline is an absolute time on the wire's clock, so it is set from w.now
                // just before the wait.
                h.deadline = w.now + 5 * kSecond;
                h.pump(WAIT_PACKET);  // the release's acknowledgement
            },
            [&] { server_rc = server.serve(s.xfer); });
    }

    // Starts over with fresh sequences, which lets a script bid again in the same session. Returns
    // 0 for a BIDACK, -99 for any other packet, or else the code of the failed queue or wait. The
    // fixed-layout test passes 0xBF, which is 0xFF with bit 0x40 cleared.
    int bid(uint8_t attr = 0xFF) {
        h.reset();
        h.reset_sequences();
        const uint8_t b[4] = {attr, 1, 64, 0};
        if (int rc = h.queue(BID, b, 4)) return rc;
        if (int rc = h.pump(WAIT_FLUSH | WAIT_PACKET)) return rc;
        h.peer_attr = 0xFF;
        return h.rx_type() == BIDACK ? 0 : -99;
    }

    // Offers a description; returns the reply's error code (or the wait's).
    int offer(const Desc& d, Desc* reply = nullptr) {
        const Bytes e = encode_desc(d);
        return offer_raw(e, reply);
    }
    // One return value carries several outcomes: a queue, wait or decoding error, -98 for a packet
    // that is not FREPLY, or the code the server put in its reply. *reply is written only when the
    // reply could be decoded, so a caller must not read it after an earlier failure.
    int offer_raw(const Bytes& e, Desc* reply = nullptr) {
        if (int rc = h.queue(FINFO, e.data(), e.size())) return rc;
        if (int rc = h.pump(WAIT_FLUSH | WAIT_PACKET)) return rc;
        if (h.rx_type() != FREPLY) return -98;
        Desc r;
        if (int rc = decode_desc(h.rx_data(), h.rx_length(), &r)) return rc;
        if (reply) *reply = r;
        return static_cast<int>(r.err);
    }

    // Name and size go in unchecked, so a case can offer a size of -1 or a path that leads out of
    // the root.
    static Desc offer_of(const std::string& name, int64_t size) {
        Desc d;
        for (int i = 0; i < 5; ++i) d.sep[i] = kLocalSeparators[i];
        d.spec = name;
        d.size = size;
        d.p = P_CLIENT_SENDS | P_REPLACE_OK;
        d.q = Q_STAMPS;
        return d;
    }

    fs::path base;
    // The wire must be declared before c and s: members are built in this order, and both sides
    // take a reference to it.
    simlink::Wire w;
    simlink::Side c{w, 0}, s{w, 1};
    Link h;
    Engine server;
    // Stays at -99 unless serve() returns, so a check for 0 also proves that the server ended.
    int server_rc = -99;
};

}  // namespace

TEST(QdtHostile, LyingOffersGetACodeAndLeaveNothing) {
    struct Case {
        const char* name;
        Desc offer;
        Bytes data;       // DAT packets' content, sent after an acceptance
        int reply;        // the reply's code
        int after_data;   // the wait's result after the data (0: FILACK)
        const char* kept; // the file that must exist afterwards, or null
    };
    // Works on its own copy of the description and returns it, so a case can change one field
    // inside the table's initializer.
    auto with = [](Desc d, auto&& f) {
        f(d);
        return d;
    };
    // Where the reply is a refusal, no data is sent and after_data is not looked at. The 300 bytes
    // of 'r' leave as 200 and 100, so the first packet alone already passes the 100 offered.
    const Case cases[] = {
        {"more data than offered", Hostile::offer_of("a.bin", 10), Bytes(20, 'x'), 0, E_CHECKCOUNT, nullptr},
        {"run past the offered size", Hostile::offer_of("b.bin", 100), Bytes(300, 'r'), 0, E_CHECKCOUNT, nullptr},
        {"no size", Hostile::offer_of("c.bin", -1), {}, S_BADARG, 0, nullptr},
        {"parent folder", Hostile::offer_of("../evil.bin", 5), {}, S_PROTECTION, 0, nullptr},
        {"absolute", Hostile::offer_of("/tmp/evil.bin", 5), {}, S_PROTECTION, 0, nullptr},
        {"empty name", Hostile::offer_of("", 5), {}, S_BADNAME, 0, nullptr},
        {"honest", Hostile::offer_of("ok.bin", 6), Bytes(6, 'k'), 0, 0, "ok.bin"},
        {"mode 04777", with(Hostile::offer_of("m.bin", 3), [](Desc& d) { d.mode = 04777; }), Bytes(3, 'm'), 0, 0,
         "m.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hostile t;
        // Shows what lies beside the root: a file written through "../evil.bin" would turn up
        // here, while accepted files belong inside the root.
        const auto outside_before = listing(t.base);
        int reply = -99, after = -99;
        t.run([&] {
            ASSERT_EQ(t.bid(), 0);
            reply = t.offer(c.offer);
            if (reply != 0) return;
            for (std::size_t at = 0; at < c.data.size(); at += 200) {
                const std::size_t n = std::min<std::size_t>(200, c.data.size() - at);
                t.h.queue(DAT, c.data.data() + at, n);
            }
            after = t.h.pump(WAIT_FLUSH | WAIT_PACKET);
            // -97 marks a wait that succeeded but brought some other packet, which would otherwise
            // look like the 0 of a FILACK.
            if (after == 0 && t.h.rx_type() != FILACK) after = -97;
        });
        EXPECT_EQ(reply, c.reply);
        if (reply == 0) {
            EXPECT_EQ(after, c.after_data);
        }
        EXPECT_EQ(t.server_rc, 0);
        EXPECT_EQ(listing(t.base), outside_before);
        const auto inside = listing(t.base / "root");
        if (c.kept) {
            // The exact list also proves that no temporary file stayed next to the finished one.
            EXPECT_EQ(inside, std::vector<std::string>{c.kept});
        } else {
            EXPECT_TRUE(inside.empty());
        }
        if (std::string(c.name) == "mode 04777") {
            struct stat st;
            ASSERT_EQ(::stat((t.base / "root" / "m.bin").c_str(), &st), 0);
            // The mask 07777 keeps the set-user-ID bit in the comparison, so 04777 stored
            // unchanged would fail. Unlike the default mode below, an offered mode is expected
            // whole, not reduced by the umask.
            EXPECT_EQ(st.st_mode & 07777, 0777u);
        }
        if (std::string(c.name) == "honest") {
            struct stat st;
            ASSERT_EQ(::stat((t.base / "root" / "ok.bin").c_str(), &st), 0);
            // umask() can only be read by setting it, so it is set to 0 and put back at once. With
            // a mask of 022 the expected mode is 0666 & ~022 = 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);  // no mode offered: the usual default
        }
    }
}

TEST(QdtHostile, MalformedDescriptionsAreRefused) {
    // An element is a letter, a length, a blank and that many characters. "a1 Ac" ends after a
    // bare letter, "c5 12" promises five characters and has two, the long row of nines overflows a
    // length, and "p3 256" does not fit the one byte of flags.
    const char* bad[] = {"a1 Ac", "c5 12", "c99999999999999999999 1", "p3 256", "c3 -5x", "q1 a"};
    for (const char* text : bad) {
        Desc d;
        EXPECT_EQ(decode_desc(reinterpret_cast<const uint8_t*>(text), std::strlen(text), &d), E_CHECKCOUNT) << text;
    }
    // Unknown letters are skipped; a description survives the round trip.
    Desc d = Hostile::offer_of("dir/name.txt", 1234567890123);
    d.mtime = 1700000000;
    d.mode = 0100644;
    d.q = Q_STAMPS | Q_HASH | Q_HAS_HASH;
    d.hash = 0xDEADBEEF;
    d.hcount = 77;
    d.err = -40;
    Bytes e = encode_desc(d);
    // The length lets the decoder step over a letter it does not know: z announces three
    // characters, and "xyz" is passed over.
    const std::string extra = "z3 xyz";
    e.insert(e.end(), extra.begin(), extra.end());
    Desc back;
    ASSERT_EQ(decode_desc(e.data(), e.size(), &back), 0);
    EXPECT_EQ(back.spec, d.spec);
    EXPECT_EQ(back.size, d.size);
    EXPECT_EQ(back.mtime, d.mtime);
    EXPECT_EQ(back.mode, d.mode);
    EXPECT_EQ(back.q, d.q);
    EXPECT_EQ(back.hash, d.hash);
    EXPECT_EQ(back.hcount, d.hcount);
    EXPECT_EQ(back.err, d.err);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back.sep[i], kLocalSeparators[i]);
    // Separators are replaced in one pass; an empty one never matches.
    const std::string peer[5] = {"\\\\", ":", "\\", ".", ""};
    // Both single backslashes match the third entry. The first entry, a double backslash, finds
    // nothing here.
    EXPECT_EQ(translate_name("a\\b\\c.txt", peer), "a/b/c.txt");
}

TEST(QdtHostile, GarbageAndEndlessNaksEndInBoundedTime) {
    Hostile t;
    t.run([&] {
        const Bytes junk = random_bytes(50000, 9);
        // The junk goes out raw ahead of the bid, so the server has to find the start of a real
        // packet after it.
        t.c.end.send(junk.data(), junk.size());
        ASSERT_EQ(t.bid(), 0);
        // NAKs for everything, and ACKs for sequences never sent.
        for (int i = 0; i < 300; ++i) {
            // Even i sends an ACK and odd i a NAK, with i itself as the sequence, up to 299.
            t.h.control(i % 2 ? NAK : ACK, i);
            t.h.pump(0);
        }
        Desc reply;
        // An empty file needs no DAT packet: the FILACK follows the acceptance by itself.
        EXPECT_EQ(t.offer(Hostile::offer_of("x.bin", 0), &reply), 0);
        t.h.pump(WAIT_PACKET);
        EXPECT_EQ(t.h.rx_type(), FILACK);
    });
    EXPECT_EQ(t.server_rc, 0);
    // Measured on the wire's clock, not in real time.
    EXPECT_LT(t.w.now, 200 * kSecond);
    EXPECT_EQ(listing(t.base / "root"), std::vector<std::string>{"x.bin"});
}

TEST(QdtHostile, HashTextModeCountsBareLineFeedsAsPairs) {
    const fs::path dir = fs::temp_directory_path() / ("qdt-hash-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The first text has 14 bytes with three bare line feeds, the second 17 with three pairs. In
    // text mode both must count 17, so a line feed already in a pair is not widened again.
    const std::string unix_text = "one\ntwo\n\nthree", dos_text = "one\r\ntwo\r\n\r\nthree";
    write_file(dir / "u", Bytes(unix_text.begin(), unix_text.end()));
    write_file(dir / "d", Bytes(dos_text.begin(), dos_text.end()));
    uint32_t hu = 0, hd = 0, hb = 0;
    int64_t cu = 0, cd = 0, cb = 0;
    ASSERT_EQ(file_hash((dir / "u").c_str(), true, &hu, &cu), 0);
    ASSERT_EQ(file_hash((dir / "d").c_str(), true, &hd, &cd), 0);
    ASSERT_EQ(file_hash((dir / "u").c_str(), false, &hb, &cb), 0);
    EXPECT_EQ(hu, hd);
    EXPECT_EQ(cu, cd);
    EXPECT_EQ(cd, static_cast<int64_t>(dos_text.size()));
    EXPECT_NE(hb, hu);
    // The customary check string for CRC-32, whose known result is 0xCBF43926. It ties the binary
    // hash to the standard one, not just to itself.
    const std::string check = "123456789";
    write_file(dir / "c", Bytes(check.begin(), check.end()));
    ASSERT_EQ(file_hash((dir / "c").c_str(), false, &hb, &cb), 0);
    EXPECT_EQ(hb, 0xCBF43926u);
    fs::remove_all(dir);
}

TEST(QdtHostile, AFixedLayoutPeerIsAnsweredInKind) {
    Hostile t;
    fs::create_directory(t.base / "root" / "sub");
    write_file(t.base / "root" / "sub" / "GET.TXT", Bytes(70, 'g'));
    int accepted = -99, filack = -99, offered = -99, got = -99, end = -99;
    Desc reply, file;
    t.run([&] {
        ASSERT_EQ(t.bid(0xBF), 0);  // no element form
        // The server answers with its own attributes and does not echo the reduced ones.
        EXPECT_EQ(t.h.rx_data()[0], 0xFF);
        // A file offered in the fixed layout is accepted in it and stored.
        Desc d = Hostile::offer_of("put.dat", 5);
        Bytes e;
        ASSERT_EQ(encode_fixed(d, false, false, &e), 0);
        // The fixed layout travels in DEFX and DFXACK, where the element form uses FINFO and
        // FREPLY.
        t.h.queue(DEFX, e.data(), e.size());
        if (t.h.pump(WAIT_FLUSH | WAIT_PACKET) != 0 || t.h.rx_type() != DFXACK) return;
        accepted = decode_fixed(t.h.rx_data(), t.h.rx_length(), &reply);
        t.h.queue(DAT, reinterpret_cast<const uint8_t*>("hello"), 5);
        filack = t.h.pump(WAIT_FLUSH | WAIT_PACKET) == 0 ? t.h.rx_type() : -1;
        // A request whose text carries option words and a folder.
        ASSERT_EQ(t.bid(0xBF), 0);
        Desc req;
        req.spec = "/TEXT sub/GET.TXT";
        ASSERT_EQ(encode_fixed(req, true, false, &e), 0);
        t.h.queue(DEFX, e.data(), e.size());
        if (t.h.pump(WAIT_FLUSH | WAIT_PACKET) != 0 || t.h.rx_type() != DFXACK) return;
        offered = decode_fixed(t.h.rx_data(), t.h.rx_length(), &file);
        Desc take = file;
        // The server's description goes back with the pending bit cleared, and the data follows
        // that. The change is made on a copy because file is checked after the run.
        take.p &= static_cast<uint8_t>(~P_PENDING);
        ASSERT_EQ(encode_fixed(take, false, false, &e), 0);
        t.h.queue(DFXACK, e.data(), e.size());
        Bytes data;
        // Seventy equal bytes may arrive as a run, so the loop counts expanded bytes, not packet
        // lengths.
        while (data.size() < 70 && t.h.pump(WAIT_FLUSH | WAIT_PACKET) == 0 && t.h.rx_type() == DAT) {
            const uint8_t* plain = nullptr;
            const long n = t.h.expand(&plain);
            if (n <= 0) break;
            data.insert(data.end(), plain, plain + n);
        }
        got = data == Bytes(70, 'g') ? 0 : -1;
        // Only after this acknowledgement does the server send the closing DFXACK, whose flags are
        // kept in end.
        t.h.queue(FILACK, nullptr, 0);
        Desc last;
        end = t.h.pump(WAIT_FLUSH | WAIT_PACKET) == 0 && t.h.rx_type() == DFXACK &&
                      decode_fixed(t.h.rx_data(), t.h.rx_length(), &last) == 0
                  ? last.p
                  : -1;
    });
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(reply.err, 0);
    EXPECT_EQ(reply.p & P_PENDING, 0);
    EXPECT_EQ(filack, FILACK);
    // Offered as "put.dat", but Radix-50 has no lower case, so the stored name is in capitals.
    EXPECT_EQ(read_file(t.base / "root" / "PUT.DAT"), Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(offered, 0);
    EXPECT_EQ(file.spec, "GET.TXT");
    EXPECT_EQ(file.size, 70);
    EXPECT_EQ(file.q & Q_TEXT, Q_TEXT);  // the option word was read
    EXPECT_EQ(got, 0);
    EXPECT_EQ(end & P_END_OF_LIST, P_END_OF_LIST);  // a request with text is a list
    EXPECT_EQ(t.server_rc, 0);
}

TEST(QdtHostile, OptionWordsInARequestAndAbsoluteNames) {
    struct Case {
        const char* spec;
        int reply;
    };
    // S_NOTFOUND shows that /existing was taken as an option, since new.bin is not in the root. In
    // "/hash /tmp/x.bin" the word is removed first, and the name left over is still absolute and
    // refused.
    const Case cases[] = {
        {"/existing new.bin", S_NOTFOUND},  // an option word, then the name
        {"/existing=new.bin", S_NOTFOUND},
        {"/new.bin", S_PROTECTION},         // an absolute name stays one
        {"/existing/new.bin", S_PROTECTION},
        {"/hash /tmp/x.bin", S_PROTECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Hostile t;
        int reply = -99;
        t.run([&] {
            ASSERT_EQ(t.bid(), 0);
            reply = t.offer(Hostile::offer_of(c.spec, 5));
        });
        EXPECT_EQ(reply, c.reply);
        EXPECT_TRUE(listing(t.base / "root").empty());
    }
}
