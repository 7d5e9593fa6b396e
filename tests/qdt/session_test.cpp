// Client and server engines wired together over a simulated line: whole
// commands, both directions, clean and damaged lines, refusals and names.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "qdt_pair.h"
#include "runtime/errors.h"

using namespace qdttest;
using namespace ost;

namespace {

Bytes cat_bytes(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Sized {
    // Not owned: it points into the static list that sample_files keeps.
    const char* name;
    Bytes data;
};

std::vector<Sized> sample_files() {
    std::vector<Sized> v;
    // 243 and 4083 are 256 and 4096 less the 13 framing bytes. The sizes around them end a file
    // just below, at and just above a full packet, and 0 covers the empty file.
    for (std::size_t n : {0, 1, 242, 243, 244, 4082, 4083, 4084})
        v.push_back({nullptr, random_bytes(n, static_cast<unsigned>(n) + 1)});
    v.push_back({nullptr, random_bytes(300000, 7)});
    // One long run of the escape byte itself, so the pattern byte has to be doubled in each run
    // that is sent.
    v.push_back({nullptr, Bytes(20000, 0x7B)});
    // Run lengths from 0 to 299 fall on both sides of the shortest run that is compressed and of
    // the 256 copies that one count byte can express. About one run in four is made of 0x7B.
    Bytes runs;
    std::mt19937 g(3);
    while (runs.size() < 50000) runs.insert(runs.end(), g() % 300, static_cast<uint8_t>(g() % 4 ? g() : 0x7B));
    v.push_back({nullptr, runs});
    // Static because the returned entries keep pointers into these strings. The next call clears
    // the list, so an earlier result must not be used after it.
    static std::vector<std::string> names;
    names.clear();
    for (std::size_t i = 0; i < v.size(); ++i) names.push_back("f" + std::to_string(i) + ".bin");
    // A second loop, because push_back may move the strings and leave pointers taken earlier
    // dangling. The names are complete before the first c_str is stored.
    for (std::size_t i = 0; i < v.size(); ++i) v[i].name = names[i].c_str();
    return v;
}

struct LineCase {
    const char* name;
    // Chance of damage on the line; 0 leaves it clean.
    double ber;
    // Simulated time in steps of 0.1 ms: 500 is 50 ms, and a byte_time of 1 gives 10000 bytes a
    // second.
    int64_t latency;
    int64_t byte_time;
};

const LineCase kLines[] = {
    {"clean", 0, 5, 1},
    {"latency 50 ms", 0, 500, 1},
    {"ber 1e-5", 1e-5, 5, 1},
};

}  // namespace

TEST(QdtSession, TransmitThenReceiveEverySizeOnEachLine) {
    const auto files = sample_files();
    for (const LineCase& line : kLines) {
        SCOPED_TRACE(line.name);
        Pair p("sizes");
        p.w.ber = line.ber;
        p.w.latency = line.latency;
        p.w.byte_time = line.byte_time;
        for (const auto& f : files) write_file(p.base / "src" / f.name, f.data);
        std::vector<int> sent, got;
        // All commands share one run, so the engines keep their state from file to file. The
        // results are collected inside and compared after run has returned.
        p.run([&] {
            for (const auto& f : files) sent.push_back(p.transmit(f.name));
            // These files reached the server's root through the transmits just above, so each one
            // makes the full trip out and back.
            for (const auto& f : files) got.push_back(p.receive(f.name));
            EXPECT_EQ(p.release(), 0);
        });
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].name);
            EXPECT_EQ(sent[i], 0);
            EXPECT_EQ(got[i], 0);
            EXPECT_EQ(read_file(p.base / "root" / files[i].name), files[i].data);
            EXPECT_EQ(read_file(p.base / "in" / files[i].name), files[i].data);
        }
        // The server was started once, kept for every command and released at the end.
        EXPECT_EQ(p.starts, 1);
        // serves goes up only when serve returns, so 1 also shows that the release ended the
        // server's loop.
        EXPECT_EQ(p.serves, 1);
        EXPECT_EQ(p.server_rc, 0);
        EXPECT_EQ(p.server.files_received, files.size());
        EXPECT_EQ(p.server.files_sent, files.size());
        EXPECT_EQ(listing(p.base / "in").size(), files.size());  // no temporary file left
    }
}

TEST(QdtSession, WildcardReceiveEndsOnTheEndOfListReply) {
    Pair p("wild");
    write_file(p.base / "root" / "a1.txt", random_bytes(100, 1));
    write_file(p.base / "root" / "a2.txt", random_bytes(5000, 2));
    write_file(p.base / "root" / "b.txt", random_bytes(10, 3));
    fs::create_directory(p.base / "root" / "a3.txt");  // a folder is never offered
    // The start value matches no expected result, so a command that is never reached cannot pass
    // for a success.
    int rc = -99;
    p.run([&] {
        rc = p.receive("a*.txt");
        p.release();
    });
    EXPECT_EQ(rc, 0);
    // b.txt does not match the pattern. An exact listing also catches a temporary file left
    // behind.
    EXPECT_EQ(listing(p.base / "in"), (std::vector<std::string>{"a1.txt", "a2.txt"}));
    EXPECT_EQ(p.client_side.xfer.ftx.filecount, 2);
}

TEST(QdtSession, RefusalsAndReplacing) {
    struct Case {
        const char* name;
        const char* args;     // TRANSMIT options
        bool exists;          // destination present on the server
        // When false, the old file has the same length but other bytes, so only the content can
        // tell the two apart.
        bool same;            // with the same content
        int expect;
        // True when the server must end up with the client's content, whether or not a file was
        // there before.
        bool replaced;
    };
    const Case cases[] = {
        {"new file", "", false, false, 0, true},
        {"replace with delete (default)", "", true, false, 0, true},
        {"nodelete keeps it", "/nodelete ", true, false, S_EXISTS, false},
        {"existing, missing", "/existing ", false, false, S_NOTFOUND, false},
        {"existing, present", "/existing ", true, false, 0, true},
        {"hash, same", "/hash ", true, true, E_SAMEHASH, false},
        {"hash, different", "/hash ", true, false, 0, true},
        {"hash text, same", "/hash/text ", true, true, E_SAMEHASH, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p("decide");
        const Bytes mine = random_bytes(3000, 11);
        const Bytes old = c.same ? mine : random_bytes(3000, 12);
        write_file(p.base / "src" / "x.bin", mine);
        if (c.exists) write_file(p.base / "root" / "x.bin", old);
        int rc = -99;
        p.run([&] {
            // The options carry their own trailing space, so they can be put directly in front of
            // the name.
            rc = p.transmit(std::string(c.args) + "x.bin");
            p.release();
        });
        EXPECT_EQ(rc, c.expect);
        if (c.replaced) {
            EXPECT_EQ(read_file(p.base / "root" / "x.bin"), mine);
        } else if (c.exists) {
            EXPECT_EQ(read_file(p.base / "root" / "x.bin"), old);
        } else {
            EXPECT_FALSE(fs::exists(p.base / "root" / "x.bin"));
        }
        // One file at the end in each case but "/existing" without a destination, where the root
        // stays empty. A refused transfer must not leave a partial file either.
        EXPECT_EQ(listing(p.base / "root").size(), c.exists || c.replaced ? 1u : 0u);
    }
}

TEST(QdtSession, ReceiveRefusalsOnTheClient) {
    Pair p("crefuse");
    const Bytes a = random_bytes(2000, 1);
    write_file(p.base / "root" / "same.bin", a);
    write_file(p.base / "in" / "same.bin", a);
    write_file(p.base / "root" / "keep.bin", random_bytes(10, 2));
    write_file(p.base / "in" / "keep.bin", random_bytes(10, 3));
    int same = -99, keep = -99, missing = -99;
    // The three refusals follow each other in one run, so each also shows that the refusal before
    // it left both engines ready for another command.
    p.run([&] {
        same = p.receive("/hash same.bin");
        keep = p.receive("/nodelete keep.bin");
        missing = p.receive("nothere.bin");
        p.release();
    });
    EXPECT_EQ(same, E_SAMEHASH);
    EXPECT_EQ(keep, S_EXISTS);
    EXPECT_EQ(missing, S_NOTFOUND);
    EXPECT_EQ(read_file(p.base / "in" / "keep.bin").size(), 10u);
    EXPECT_EQ(listing(p.base / "in"), (std::vector<std::string>{"keep.bin", "same.bin"}));
}

TEST(QdtSession, NamesFromThePeerStayInTheirFolder) {
    Pair p("names");
    fs::create_directory(p.base / "root" / "sub");
    // Links that lead out of the root: their names look harmless, so checking the text of a name
    // for ".." would not be enough.
    fs::create_symlink("/", p.base / "root" / "out");
    fs::create_symlink("/etc/passwd", p.base / "root" / "pw");
    ::mkfifo((p.base / "root" / "fifo").c_str(), 0600);
    struct Case {
        const char* remote;
        int expect;
    };
    // "sub/../../x" goes down one level and up two, and "out/tmp/x" leaves through the link
    // without any "..". The fifo and the folder lie beneath the root but are not regular files,
    // and they get a different code from an escape. "sub/ok.bin" does not exist yet and is still
    // accepted, as a file to be created must be.
    const Case cases[] = {
        {"../x", S_PROTECTION},     {"/tmp/x", S_PROTECTION}, {"sub/../../x", S_PROTECTION},
        {"out/tmp/x", S_PROTECTION}, {"pw", S_PROTECTION},    {"fifo", 12},
        {"sub", 12},                {"sub/ok.bin", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        std::string path;
        const int rc = qdt::resolve_beneath(p.server.root, c.remote, &path);
        EXPECT_EQ(rc, c.expect);
        if (rc == 0) {
            // The result is the resolved folder plus the last part, so the expectation needs
            // canonical too: the temporary folder may itself be reached through a link.
            EXPECT_EQ(path, fs::canonical(p.base / "root" / "sub").string() + "/ok.bin");
        }
    }
    // Received names: only the last part is kept; empty, "." and ".." are refused.
    struct Leaf {
        const char* remote;
        const char* local;
    };
    // "a/." ends in "." and "d/" in an empty part, so both are refused although a usable folder
    // name comes first.
    const Leaf leaves[] = {{"a/b/c.txt", "c.txt"}, {"../../etc/x", "x"}, {"..", nullptr}, {"a/.", nullptr},
                           {"", nullptr},          {"d/", nullptr}};
    for (const Leaf& l : leaves) {
        std::string out;
        const int rc = qdt::received_leaf(l.remote, &out);
        if (l.local) {
            EXPECT_EQ(rc, 0) << l.remote;
            EXPECT_EQ(out, l.local);
        } else {
            EXPECT_EQ(rc, S_BADNAME) << l.remote;
        }
    }
    // And through the protocol: a request for a name outside is answered with the code.
    int rc = -99, rc2 = -99;
    p.run([&] {
        rc = p.receive("../qdt-escape");
        rc2 = p.receive("out/etc/hostname");
        p.release();
    });
    EXPECT_EQ(rc, S_PROTECTION);
    EXPECT_EQ(rc2, S_PROTECTION);
    // A refused request must not create an empty file under the requested name.
    EXPECT_TRUE(listing(p.base / "in").empty());
}

// The server's current folder (its CD): relative names start there, every name
// still stays beneath the root.
TEST(QdtSession, ServerCurrentFolder) {
    Pair p("cwd");
    fs::create_directories(p.base / "root" / "sub");
    write_file(p.base / "root" / "sub" / "here.bin", random_bytes(300, 1));
    write_file(p.base / "root" / "top.bin", random_bytes(200, 2));
    write_file(p.base / "src" / "up.bin", random_bytes(100, 3));
    // Given relative to the root and set before the server starts to serve.
    p.server.cwd = "sub";
    int sent = -99, here = -99, parent = -99, escape = -99;
    p.run([&] {
        sent = p.transmit("up.bin");
        here = p.receive("here.bin");
        // top.bin exists and lies inside the root, yet the climb out of the current folder is
        // refused all the same. The next request would leave the root altogether.
        parent = p.receive("../top.bin");
        escape = p.receive("../../x");
        p.release();
    });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(read_file(p.base / "root" / "sub" / "up.bin"), random_bytes(100, 3));
    // The file must be stored in sub alone, not in the root as well.
    EXPECT_FALSE(fs::exists(p.base / "root" / "up.bin"));
    EXPECT_EQ(here, 0);
    EXPECT_EQ(read_file(p.base / "in" / "here.bin"), random_bytes(300, 1));
    EXPECT_EQ(parent, S_PROTECTION);
    EXPECT_EQ(escape, S_PROTECTION);
}

TEST(QdtSession, InterruptMidFileLeavesNothingAndTheNextCommandWorks) {
    Pair p("intr");
    p.w.byte_time = 10;  // 1000 bytes/s: the file takes minutes
    const Bytes big = random_bytes(200000, 5);
    const Bytes small = random_bytes(700, 6);
    write_file(p.base / "src" / "big.bin", big);
    write_file(p.base / "src" / "small.bin", small);
    write_file(p.base / "root" / "big.bin", Bytes(5, 'o'));  // an old copy must survive
    // At 1000 bytes a second the 200000 bytes need at least 200 s, so the interrupt falls well
    // inside the transfer.
    p.client_side.console.intr_at = 30 * 10000;              // 30 s in
    int first = -99, second = -99;
    p.run([&] {
        first = p.transmit("big.bin");
        // The interrupt is taken back before the second command so that it cannot stop that one
        // too; the line is then made ten times faster.
        p.client_side.console.intr_at = -1;
        p.w.byte_time = 1;
        second = p.transmit("small.bin");
        p.release();
    });
    EXPECT_EQ(first, E_INTERRUPT);
    EXPECT_EQ(second, 0);
    // The old five bytes are still there, so the incoming data cannot have been written over the
    // destination before the transfer was complete.
    EXPECT_EQ(read_file(p.base / "root" / "big.bin"), Bytes(5, 'o'));
    EXPECT_EQ(read_file(p.base / "root" / "small.bin"), small);
    // The exact listing shows that the server removed its partial file after the interrupt.
    EXPECT_EQ(listing(p.base / "root"), (std::vector<std::string>{"big.bin", "small.bin"}));
}

TEST(QdtSession, ReleaseThenTheStartTextAgain) {
    Pair p("release");
    write_file(p.base / "src" / "a.bin", random_bytes(100, 1));
    int r1 = -99, r2 = -99, r3 = -99;
    p.run([&] {
        r1 = p.transmit("a.bin");
        // Set by the first command and kept between commands; the release clears it.
        EXPECT_TRUE(p.client.qdt_mode);
        EXPECT_EQ(p.release(), 0);
        EXPECT_FALSE(p.client.qdt_mode);
        r2 = p.transmit("a.bin");
        // Follows r2 without a release and so needs no new start text. That is why three transmits
        // count two starts.
        r3 = p.transmit("a.bin");
        p.release();
    });
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(p.starts, 2);
}

TEST(QdtSession, SilentFarEndCountsAsStartedAndAFailedBidStartsOver) {
    // Nobody at the far end: the start is taken as done (no echo of "J"), the BID
    // gets no answer, and QDT mode is cleared so that the next command starts again.
    simlink::Wire w;
    simlink::Side a(w, 0);
    qdt::Engine e;
    // Few retries and a short timeout, so that the engine gives up well within the time limit
    // checked at the end.
    a.xfer.io.settings.retries = 2;
    a.xfer.io.settings.timeout = 10000;
    Bytes f = random_bytes(10, 1);
    fs::path dir = fs::temp_directory_path() / ("qdt-silent-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto old = fs::current_path();
    fs::current_path(dir);
    write_file(dir / "a.bin", f);
    int rc = -99;
    w.join();
    std::thread t([&] {
        rc = e.transmit(a.xfer, "a.bin");
        w.leave();
    });
    // The thread must be finished before the current folder is put back, because transmit opens
    // "a.bin" relative to it and the folder belongs to the whole process. Only then may rc and the
    // engine be read.
    t.join();
    fs::current_path(old);
    fs::remove_all(dir);
    EXPECT_EQ(rc, E_RETRIES);
    EXPECT_FALSE(e.qdt_mode);
    // Simulated time, 120 s at 10000 steps a second; the test itself does not wait that long.
    EXPECT_LT(w.now, 120 * 10000);
}

TEST(QdtSession, QuotedLinesCarryEveryByteAndAvoidWhatTheLineEats) {
    for (qdt::Quote mode : {qdt::Quote::Strip, qdt::Quote::Xnet}) {
        SCOPED_TRACE(mode == qdt::Quote::Strip ? "strip" : "xnet");
        Pair p("quoted");
        // Keeps the bytes sent by each side, which the loop at the end goes through.
        p.w.record = true;
        // Only the client is told the mode. The far end takes its own from the start text: "/7"
        // selects Strip and "/x" selects Xnet.
        p.client.link.quote = mode;
        Bytes all;
        // Each byte value occurs 16 times in ascending order, so the control characters and the
        // high half are certain to be in the file; the random part adds other neighbours.
        for (int i = 0; i < 4096; ++i) all.push_back(static_cast<uint8_t>(i % 256));
        const Bytes data = cat_bytes(all, random_bytes(10000, 4));
        write_file(p.base / "src" / "q.bin", data);
        write_file(p.base / "root" / "r.bin", data);
        int t = -99, r = -99, rel = -99;
        p.run([&] {
            t = p.transmit("q.bin");
            r = p.receive("r.bin");
            rel = p.release();
        });
        EXPECT_EQ(t, 0);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(rel, 0);
        EXPECT_EQ(p.serves, 1);  // the release reached the server
        EXPECT_EQ(read_file(p.base / "root" / "q.bin"), data);
        EXPECT_EQ(read_file(p.base / "in" / "r.bin"), data);
        // After the start text and its answer, nothing the line would damage.
        for (int side = 0; side < 2; ++side) {
            const Bytes& line = p.w.sent[side];
            // The server's answer is two bytes, the second being '=' with the high bit set, which
            // would fail the 7-bit check below.
            const std::size_t skip = side == 0 ? 12 : 2;
            for (std::size_t i = skip; i < line.size(); ++i) {
                const uint8_t b = line[i];
                if (mode == qdt::Quote::Strip) {
                    ASSERT_EQ(b & 0x80, 0) << side << " at " << i;
                } else {
                    // NUL, XON and XOFF, the latter two also with the high bit set, since a line
                    // may look at the low seven bits only.
                    ASSERT_TRUE(b != 0 && b != 0x11 && b != 0x13 && b != 0x91 && b != 0x93) << side << " at " << i;
                }
            }
        }
    }
}

TEST(QdtSession, VersionHeadersDecideWhetherAFileIsReplaced) {
    auto with_version = [](uint32_t v, unsigned seed) {
        // The version is stored high word first, each word low byte first: 0x00010002 follows FE
        // FF as 01 00 02 00.
        Bytes b = {0xFE, 0xFF, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24),
                   static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        const Bytes rest = random_bytes(500, seed);
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    struct Case {
        const char* name;
        uint32_t theirs;
        int expect;
    };
    for (const Case& c : {Case{"same version", 0x00010002, E_SAMEVERSION}, Case{"other version", 0x00010003, 0}}) {
        SCOPED_TRACE(c.name);
        Pair p("version");
        // The bytes behind the headers come from different seeds, so the files differ even when
        // the versions agree. A refusal can then only come from the version.
        const Bytes mine = with_version(0x00010002, 1), old = with_version(c.theirs, 2);
        // The comma operator writes the file first and then passes its path, so file_version reads
        // what has just been stored.
        EXPECT_EQ(qdt::file_version((write_file(p.base / "src" / "v.bin", mine), (p.base / "src" / "v.bin").c_str())),
                  0x00010002u);
        write_file(p.base / "root" / "v.bin", old);
        int rc = -99;
        p.run([&] {
            rc = p.transmit("/version v.bin");
            p.release();
        });
        EXPECT_EQ(rc, c.expect);
        // A refused file must leave the server's own copy as it was, header and content.
        EXPECT_EQ(read_file(p.base / "root" / "v.bin"), c.expect == 0 ? mine : old);
    }
}

TEST(QdtSession, FixedLayoutWithAPeerWithoutTheElementForm) {
    // Either end may be the one that lacks it; the other answers in kind.
    for (const bool server_lacks : {true, false}) {
        SCOPED_TRACE(server_lacks ? "server" : "client");
        Pair p("fixed");
        (server_lacks ? p.server : p.client).element_form = false;
        const Bytes data = random_bytes(3000, 21);
        write_file(p.base / "src" / "x.bin", data);
        fs::permissions(p.base / "src" / "x.bin", fs::perms(0640));
        // 26666667 * 60, a whole minute, so a layout that carries no seconds loses nothing here.
        const int64_t minute = 1600000020;
        struct timespec ts[2] = {{minute, 0}, {minute, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (p.base / "src" / "x.bin").c_str(), ts, 0), 0);
        // These names are already in upper case and fit six and three characters, so they come
        // back unchanged. "x.bin" does not, and arrives as X.BIN.
        write_file(p.base / "root" / "R.TXT", random_bytes(5000, 22));
        write_file(p.base / "root" / "W1.TXT", random_bytes(10, 23));
        write_file(p.base / "root" / "W2.TXT", random_bytes(4100, 24));
        int sent = -99, same = -99, one = -99, wild = -99, missing = -99;
        p.run([&] {
            sent = p.transmit("x.bin");
            // Refused only if the hash is compared with the file stored as X.BIN, so the changed
            // name must be applied before the comparison too.
            same = p.transmit("/hash x.bin");
            one = p.receive("R.TXT");
            wild = p.receive("W*.TXT");
            missing = p.receive("NONE.TXT");
            p.release();
        });
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(same, E_SAMEHASH);
        EXPECT_EQ(one, 0);
        EXPECT_EQ(wild, 0);
        EXPECT_EQ(missing, S_NOTFOUND);
        // Names travel in Radix-50: upper case, six and three characters.
        EXPECT_EQ(read_file(p.base / "root" / "X.BIN"), data);
        struct stat st;
        ASSERT_EQ(::stat((p.base / "root" / "X.BIN").c_str(), &st), 0);
        // The permissions of the source survive in the fixed layout as well.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(st.st_mtime, minute - minute % 60);
        EXPECT_EQ(listing(p.base / "in"), (std::vector<std::string>{"R.TXT", "W1.TXT", "W2.TXT"}));
        EXPECT_EQ(read_file(p.base / "in" / "W2.TXT"), read_file(p.base / "root" / "W2.TXT"));
        EXPECT_EQ(read_file(p.base / "in" / "R.TXT"), read_file(p.base / "root" / "R.TXT"));
        EXPECT_EQ(p.server_rc, 0);
    }
}

namespace {

// A disk that fills up just as a received file is made durable.
class FullAtSync : public XferFiles {
public:
    // The stream is closed here, as the real operation would do, so that no handle leaks. The
    // error number is then returned in place of success.
    int sync_close(std::FILE* f) override {
        std::fclose(f);
        ++calls;
        return ENOSPC;
    }
    int calls = 0;
};

}  // namespace

TEST(QdtSession, AFailedSyncKeepsTheOldFileOnEitherSide) {
    Pair p("sync");
    auto server_disk = std::make_shared<FullAtSync>();
    auto client_disk = std::make_shared<FullAtSync>();
    // Each side gets its own disk, so the counters show which end tried to finish a file. Both are
    // put in place before the engines run.
    p.server_side.xfer.io.files = server_disk;
    p.client_side.xfer.io.files = client_disk;
    const Bytes old = random_bytes(100, 31), mine = random_bytes(5000, 32);
    write_file(p.base / "src" / "s.bin", mine);
    write_file(p.base / "root" / "s.bin", old);
    write_file(p.base / "in" / "s.bin", old);
    int sent = -99, got = -99;
    p.run([&] {
        sent = p.transmit("s.bin");
        got = p.receive("s.bin");
        p.release();
    });
    // The sync fails on the server, so the code has to travel back to the client; in the receive
    // it arises on the client itself.
    EXPECT_EQ(sent, S_FULL);
    EXPECT_EQ(got, S_FULL);
    // One call on each side: the receiving end tries once and does not repeat it, and the sending
    // end does not call it for the file it reads.
    EXPECT_EQ(server_disk->calls, 1);
    EXPECT_EQ(client_disk->calls, 1);
    EXPECT_EQ(read_file(p.base / "root" / "s.bin"), old);
    EXPECT_EQ(read_file(p.base / "in" / "s.bin"), old);
    // The partial file must be gone as well, not only kept from replacing the old one.
    EXPECT_EQ(listing(p.base / "root"), std::vector<std::string>{"s.bin"});
    EXPECT_EQ(listing(p.base / "in"), std::vector<std::string>{"s.bin"});
}

// TRANSMIT offers each file under its own name, the last part of the local
// path, whichever way the path was given; the server stores it in its folder.
TEST(QdtSession, TransmitOffersTheLastPartOfTheLocalPath) {
    struct Case {
        const char* name;
        std::string args;
        // Names expected in the root, in sorted order, because listing sorts what it finds.
        std::vector<std::string> stored;
    };
    Pair p("names");
    fs::create_directories(p.base / "src" / "dir" / "sub");
    write_file(p.base / "src" / "dir" / "sub" / "f.bin", random_bytes(700, 1));
    write_file(p.base / "src" / "dir" / "sub" / "g.bin", random_bytes(5000, 2));
    write_file(p.base / "src" / "dir" / "h.txt", random_bytes(30, 3));
    const Case cases[] = {
        {"relative path", "dir/sub/f.bin", {"f.bin"}},
        {"from the current folder", "./dir/h.txt", {"h.txt"}},
        // Quoted: a leading "/" would start an option word.
        {"absolute path", "'" + (p.base / "src" / "dir" / "sub" / "g.bin").string() + "'", {"g.bin"}},
        {"wildcard in a folder", "dir/sub/*.bin", {"f.bin", "g.bin"}},
        {"up and down again", "dir/sub/../h.txt", {"h.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One Pair serves all the cases, so the root is emptied first; a file left by an earlier
        // case would show up in the listing.
        for (const auto& e : fs::directory_iterator(p.base / "root")) fs::remove_all(e.path());
        int rc = -99;
        // run may be called again on the same Pair: each release ends the serving, and the next
        // case sends the start text anew.
        p.run([&] {
            rc = p.transmit(c.args);
            p.release();
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(listing(p.base / "root"), c.stored);
        for (const auto& name : c.stored) {
            // h.txt lies one folder above the other two, so its source has to be looked up there.
            const fs::path dir = name == "h.txt" ? p.base / "src" / "dir" : p.base / "src" / "dir" / "sub";
            const fs::path local = dir / name;
            EXPECT_EQ(read_file(p.base / "root" / name), read_file(local)) << name;
        }
    }
}

// On a line that damages nothing no packet is sent twice, early or late: not
// when a file in large packets follows small control packets, nor 50 ms away.
TEST(QdtSession, ACleanLineSendsEveryPacketOnce) {
    for (const int64_t latency : {int64_t{5}, int64_t{500}}) {
        SCOPED_TRACE(latency);
        Pair p("once");
        p.w.latency = latency;
        p.w.byte_time = 1;
        write_file(p.base / "src" / "a.bin", random_bytes(200000, 1));
        write_file(p.base / "src" / "b.bin", random_bytes(200000, 2));
        write_file(p.base / "root" / "c.bin", random_bytes(200000, 3));
        write_file(p.base / "src" / "t.bin", random_bytes(10, 4));
        std::vector<int> rc;
        p.run([&] {
            // The 200000 bytes take many packets, which gives the packet size time to grow to the
            // 4096 checked below.
            rc.push_back(p.transmit("a.bin"));
            // Small packets only: their round trips are short.
            for (int i = 0; i < 3; ++i) rc.push_back(p.transmit("t.bin"));
            rc.push_back(p.transmit("b.bin"));  // starts in the packet size the first one reached
            rc.push_back(p.receive("c.bin"));
            // The second copy replaces the first, which is the default when no option forbids it.
            rc.push_back(p.receive("c.bin"));
            p.release();
        });
        EXPECT_EQ(rc, (std::vector<int>{0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(p.client.link.cur_size, 4096u);
        // Both links are checked because each side sends data in one direction and replies in the
        // other.
        for (const auto* l : {&p.client.link, &p.server.link}) {
            EXPECT_EQ(l->resends, 0u);
            // Counted apart from the ordinary resends: a packet repeated too soon would still
            // arrive intact and leave the file correct, so only the counter can show it.
            EXPECT_EQ(l->early_resends, 0u);
            EXPECT_EQ(l->naks_sent, 0u);
        }
    }
}
