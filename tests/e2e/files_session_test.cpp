// The local file commands run for real: ostterm on go files against a far end over
// linesim. CAPTURE, POST and TEXTSEND checked byte for byte at the other end of the line,
// the GET file's IMAGE and HEXGET forms from received text, KEY SAVE restored by GO in a
// new session, and bad input that must leave the open files and translations as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../common/linesim.h"
#include "../common/ostterm_run.h"

namespace {

namespace fs = std::filesystem;
using ost::testing::has;
using ost::testing::slurp;

class FilesSession : public ost::testing::OsttermRun {};

// Every byte value but the EOF key's (26), with line ends of all kinds among them.
std::string binary_body() {
    std::string body = "first\r\nsecond\nthird\r";
    for (int round = 0; round < 3; ++round)
        for (int c = 0; c < 256; ++c)
            if (c != 26) body += static_cast<char>(c);
    return body;
}

TEST_F(FilesSession, CaptureKeepsExactlyTheBytesBeforeTheEofKey) {
    const std::string body = binary_body();
    write("body.bin", body);
    ost::testing::LineSim line({"--exec", far_end("sleep 1\ncat " + path("body.bin") +
                                                  "\nprintf '\\032after'\nsleep 8\n")});
    ASSERT_TRUE(line.ok());
    write("s.ogo",
          "link " + line.a() + "\n"
          "get g.txt\n"
          "capture cap.bin\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "note get \"x\"\n"        // the capture ended the GET file
          ":<-c->\n"
          "show err0\n"
          ":<-d->\n"
          "until \"after\" 5\n"      // what followed the EOF key is still to be read
          ":<-e->\n"
          "show err0\n"
          ":<-f->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_TRUE(has(r.out, "-c-\n16-d-")) << r.out;
    EXPECT_TRUE(has(r.out, "-e-\n0-f-")) << r.out;
    const std::string got = slurp(path("cap.bin"));
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the capture file differs from what was sent";
    EXPECT_TRUE(fs::exists(path("g.txt")));
    EXPECT_EQ(slurp(path("g.txt")), "");
}

TEST_F(FilesSession, PostAndTextsendDeliverExactBytes) {
    const std::string body = binary_body();
    write("post.bin", body);
    write("send.txt", "xxlologinyyloginlog");
    std::string want = body + "\x1a";           // POST ends with the EOF key's character
    for (char c : body + "\x1a")                 // with IMAGE the file's line feeds stay home
        if (c != '\n') want += c;
    want += "xxlo" "y" "y" "log";                // TEXTSEND up to each match, then the rest
    ost::testing::LineSim line({"--exec", far_end("head -c " + std::to_string(want.size()) + " > " +
                                                  path("got") + "\nprintf 'done'\nsleep 8\n")});
    ASSERT_TRUE(line.ok());
    write("s.ogo",
          "link " + line.a() + "\n"
          "post post.bin\n"
          "image on\n"
          "post post.bin\n"
          "image off\n"
          "send send.txt\n"
          "textsend \"login\"\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "textsend \"\"\n"          // one character
          "textsend \"login\"\n"
          "textsend \"login\"\n"     // the end of the file: what was held back goes out
          ":<-c->\n"
          "show err0\n"
          ":<-d->\n"
          "textsend \"login\"\n"     // still at its end
          ":<-e->\n"
          "show err0\n"
          ":<-f->\n"
          "until \"done\" 10\n"
          ":<-g->\n"
          "show err0\n"
          ":<-h->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "post.bin file transferred.")) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_TRUE(has(r.out, "-c-\n228-d-")) << r.out;   // -28 end of file
    EXPECT_TRUE(has(r.out, "-e-\n228-f-")) << r.out;
    EXPECT_TRUE(has(r.out, "-g-\n0-h-")) << r.out;
    const std::string got = slurp(path("got"));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(static_cast<int>(static_cast<unsigned char>(got[i])),
                  static_cast<int>(static_cast<unsigned char>(want[i])))
            << "first difference at byte " << i;
    }
}

TEST_F(FilesSession, GetFileFormsOfReceivedText) {
    ost::testing::LineSim line({"--exec", far_end("sleep 1\n"
                                                  "printf 'a\\rb\\nc\\r\\nEND1\\033AZ\\nEND2x\\033yEND3'\n"
                                                  "sleep 8\n")});
    ASSERT_TRUE(line.ok());
    write("s.ogo",
          "link " + line.a() + "\n"
          "image on\n"
          "get img.txt\n"
          "until \"END1\" 5\n"
          "image off\n"
          "hexget on\n"
          "get hex.txt\n"
          "until \"END2\" 5\n"
          "control on\n"
          "get ctl.txt\n"
          "until \"END3\" 5\n"
          "close\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_EQ(r.status, 0) << r.out;
    // IMAGE: CR alone, LF alone and CR LF all become CR LF.
    EXPECT_EQ(slurp(path("img.txt")), "a\r\nb\r\nc\r\nEND1");
    // HEXGET: two upper-case digits per byte.
    EXPECT_EQ(slurp(path("hex.txt")), "1B415A0A454E4432");
    // CONTROL with HEXGET: the escape shown in readable form is stored as "1B".
    EXPECT_EQ(slurp(path("ctl.txt")), "781B79454E4433");
}

TEST_F(FilesSession, KeySaveIsRestoredByGoInANewSession) {
    write("s.ogo",
          "key set 65 \"^27[A\"\n"
          "key set 120 \"a\"\"b^^9\"\n"
          "key set 300 \"\"\n"
          "key save k.ogo\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "Saving key translations in k.ogo")) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_EQ(slurp(path("k.ogo")),
              "key set 65 \"^27[A\"\r\n"
              "key set 120 \"a^34b^94^57\"\r\n"
              "key set 300 \"\"\r\n");

    // A new session: GO restores them, KEY TEST shows them for the keys pressed.
    write("t.ogo",
          "go k\n"
          "key test\n"
          ":<-c->\n"
          "quit\n");
    r = run("-t t", "Axb   quit\n");
    r.out = ost::testing::pipe_text(r.out);
    EXPECT_TRUE(has(r.out, "Press 3 successive space characters to exit key test")) << r.out;
    EXPECT_TRUE(has(r.out, "Key    Number  \"Translation\"\nA      65      \"^27[A\"")) << r.out;
    EXPECT_TRUE(has(r.out, "x      120     \"a^34b^94^57\"")) << r.out;
    EXPECT_TRUE(has(r.out, "b      98      \n")) << r.out;   // no translation
    EXPECT_TRUE(has(r.out, "-c-")) << r.out;
}

TEST_F(FilesSession, BadMacroFilesAndKeyTextsChangeNothingElse) {
    write("m.omf",
          "1:one\r\n"
          "zz\n"                                  // no macro number: -8
          "2:<open\n"                             // no closing ">": -23
          "\x01\xff\x80\n"                        // -8
          "3:" + std::string(300, 'k') + "\n"     // cut at 80 characters, still good
          "4:four");                              // no line end
    const std::string longtext(500, 'z');
    write("s.ogo",
          "key set 65 \"keep\"\n"
          "macro m\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          ":<[$1][$2][$4]>\n"
          "key set 65 \"" + longtext + "\"\n"
          ":<-c->\n"
          "show err0\n"
          ":<-d->\n"
          "key set 66 \"" + longtext + "\"\n"
          "macro nosuchfile\n"
          ":<-e->\n"
          "show err0\n"
          ":<-f->\n"
          ":<$g>\n"
          ":<-g->\n"
          "show err0\n"
          ":<-h->\n"
          "key test\n"
          "quit\n");
    Result r = run("-t s", "AB   quit\n");
    r.out = ost::testing::pipe_text(r.out);
    EXPECT_TRUE(has(r.out, "Macro file syntax error - zz")) << r.out;
    EXPECT_TRUE(has(r.out, "Macro file syntax error - 2:<open")) << r.out;
    EXPECT_TRUE(has(r.out, "Macro file syntax error - ^A%DEL%^@\n")) << r.out;
    EXPECT_TRUE(has(r.out, "syntax error in macro load expression.")) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n249-b-")) << r.out;   // -8 | -23 = -7
    EXPECT_TRUE(has(r.out, "[one][open][four]")) << r.out;
    EXPECT_TRUE(has(r.out, "-c-\n234-d-")) << r.out;   // -22: quoted string had bad form
    EXPECT_TRUE(has(r.out, "-e-\n3-f-")) << r.out;     // file not found
    EXPECT_TRUE(has(r.out, "?Illegal macro expression::<$g>?")) << r.out;
    EXPECT_TRUE(has(r.out, "-g-\n231-h-")) << r.out;   // -25, and the line did not run
    EXPECT_TRUE(has(r.out, "A      65      \"keep\"")) << r.out;
    EXPECT_TRUE(has(r.out, "B      66      \n")) << r.out;
}

TEST_F(FilesSession, FailedOpensLeaveTheSessionFilesAsTheyWere) {
    ost::testing::LineSim line({"--exec", far_end("sleep 8\n")});
    ASSERT_TRUE(line.ok());
    write("keep.txt", "precious");
    // A path nobody may create a file on: a read-only folder, or for root the sysfs tree.
    std::string ro = "/sys/kernel/ost-capture.bin";
    if (::geteuid() != 0) {
        fs::create_directory(path("ro"));
        ::chmod(path("ro").c_str(), 0500);
        ro = path("ro/c.bin");
    }
    write("s.ogo",
          "link " + line.a() + "\n"
          "logfile s.log\n"
          "note log \"one\"\n"
          "get g.txt\n"
          "note get \"G\"\n"
          "capture " + ro + "\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "logfile missing/new.log\n"
          ":<-c->\n"
          "show err0\n"
          ":<-d->\n"
          "note log \"two\"\n"
          "noerase on\n"
          "get keep.txt\n"
          ":<-e->\n"
          "show err0\n"
          ":<-f->\n"
          "noerase off\n"
          "note get \"H\"\n"
          ":<-g->\n"
          "show err0\n"
          ":<-h->\n"
          "close\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "-a-\n10-b-")) << r.out;   // access denied
    EXPECT_TRUE(has(r.out, "-c-\n3-d-")) << r.out;    // file not found
    EXPECT_TRUE(has(r.out, "-e-\n4-f-")) << r.out;    // file already exists
    EXPECT_TRUE(has(r.out, "-g-\n0-h-")) << r.out;
    EXPECT_FALSE(fs::exists(ro));
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_EQ(slurp(path("keep.txt")), "precious");
    EXPECT_EQ(slurp(path("g.txt")), "GH");            // the GET file went on
    const std::string log = slurp(path("s.log"));     // and so did the session log
    EXPECT_TRUE(has(log, "one")) << log;
    EXPECT_TRUE(has(log, "two")) << log;
    EXPECT_LT(log.find("one"), log.find("two")) << log;
    EXPECT_TRUE(has(log, "file already exists")) << log;   // the screen's copy
}

}  // namespace

TEST_F(FilesSession, DirectListsNamesAndRunsNothingElse) {
    write("a.txt", "a");
    write("b.txt", "b");
    write("s.ogo",
          "direct *.txt\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "direct $$(touch made-by-direct)\n"    // "$$" is one dollar after macro expansion
          ":<-c->\n"
          "show err0\n"
          ":<-d->\n"
          "direct `touch made-by-direct`\n"
          "direct nosuchfile\n"
          ":<-e->\n"
          "show err0\n"
          ":<-f->\n"
          "quit\n");
    Result r = run("-t s", "    quit\n");   // keys for the page pauses
    r.out = ost::testing::pipe_text(r.out);
    EXPECT_TRUE(has(r.out, "a.txt")) << r.out;
    EXPECT_TRUE(has(r.out, "b.txt")) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_TRUE(has(r.out, "-c-\n3-d-")) << r.out;   // refused: no command runs
    EXPECT_TRUE(has(r.out, "-e-\n3-f-")) << r.out;
    EXPECT_FALSE(fs::exists(path("made-by-direct")));
}

// DIRECT lists with dir: names in columns, and the arguments may be its options.
TEST_F(FilesSession, DirectIsDirWithItsOptions) {
    write(".hidden", "h");
    write("shown.txt", "s");
    write("s.ogo",
          "direct -a\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "quit\n");
    Result r = run("-t s", "    quit\n");   // keys for the page pauses
    r.out = ost::testing::pipe_text(r.out);
    EXPECT_TRUE(has(r.out, ".hidden")) << r.out;
    EXPECT_TRUE(has(r.out, "shown.txt")) << r.out;
    EXPECT_TRUE(has(r.out, "-a-\n0-b-")) << r.out;
    EXPECT_FALSE(has(r.out, "-rw-")) << r.out;   // no long listing
}

TEST_F(FilesSession, CaptureEndsWhenTheLineGoes) {
    ost::testing::LineSim line({"--once", "--exec", far_end("sleep 1\nprintf 'partial'\nsleep 1\n")});
    ASSERT_TRUE(line.ok());
    write("s.ogo",
          "link " + line.a() + "\n"
          "capture cap.bin\n"
          ":<-a->\n"
          "show err0\n"
          ":<-b->\n"
          "quit\n");
    Result r = run("-t s");
    EXPECT_TRUE(has(r.out, "-a-\n252-b-")) << r.out;   // -4: loss of carrier
    EXPECT_EQ(slurp(path("cap.bin")), "partial");
}
