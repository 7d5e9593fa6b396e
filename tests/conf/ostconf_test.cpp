// ostconf driven by scripted keys on a recording screen, with real settings files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "conf/ostconf.h"
#include "rec_screen.h"
#include "runtime/libsearch.h"
#include "runtime/settings.h"

using namespace ost;
namespace fs = std::filesystem;

namespace {

// These are std::string rather than char so that + can append them to a literal. Adjacent literals
// are joined before any + is applied, so "\r" "ATDT1" + kEsc is one literal followed by one
// append.
const std::string kUp = "\x8b", kDown = "\x8a", kEsc = "\x1b";

// Gives each test its own temporary folder and a path in it for a settings file. A test usually
// writes that file with make_file, runs ostconf on scripted keys, then checks the recording in scr
// and the file through read_back or bytes_of.
class OstconfTest : public ::testing::Test {
protected:
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal. Only the folder is created here; file names a path that does not
    // exist until a test or ostconf writes it.
    void SetUp() override {
        char tmpl[] = "/tmp/ostconf-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/my.unq";
    }
    void TearDown() override {
        // The error_code overloads keep the clean-up from throwing when file was never created or
        // has been moved. Owner rights are given back because one test makes the file read-only.
        std::error_code ec;
        fs::permissions(file, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // Runs ostconf on the scripted keys with the given arguments; returns the exit status.
    int run(const std::string& keys) { return run_args(keys, {file}); }
    // A fresh screen for each call means that beeps, messages and events from an earlier run
    // cannot leak into later checks. The screen stays in the fixture, so it can still be examined
    // after prog is gone. argv only points into args, which must outlive the run.
    int run_args(const std::string& keys, const std::vector<std::string>& args) {
        scr = std::make_unique<RecScreen>();
        scr->type(keys);
        std::vector<const char*> argv = {"ostconf"};
        for (const auto& a : args) argv.push_back(a.c_str());
        Ostconf prog(*scr);
        int status = prog.run(static_cast<int>(argv.size()), argv.data());
        entry = prog.password_entry();
        return status;
    }
    // Binary mode matters because the result is compared byte for byte. A file that cannot be
    // opened gives an empty string, just as an empty file does.
    std::string bytes_of(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ostconf can read it. Existing content is replaced.
    void write_file(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary) << data;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // read the test therefore goes on with whatever the record holds.
    settings_record read_back() {
        settings_record rec;
        settings_new(rec);
        EXPECT_EQ(settings_read(rec, file.c_str()), 0);
        return rec;
    }
    // Starts from the default record, so a test states only the fields it cares about. A failed
    // ASSERT in here leaves just this helper, not the test that called it.
    void make_file(const std::function<void(settings_record&)>& change) {
        settings_record rec;
        settings_new(rec);
        change(rec);
        // Set after the caller's change so that every prepared file carries the same known stamp,
        // which the restore test later expects to find untouched.
        rec.stamp = 12345;
        ASSERT_EQ(settings_write(rec, file.c_str()), 0);
    }

    std::string dir, file, entry;
    std::unique_ptr<RecScreen> scr;
};

}  // namespace

// A new file: install, one change on every screen (a refused colour number on the way),
// save; the file then reads back with exactly those changes.
TEST_F(OstconfTest, NewFileEveryScreenSaved) {
    std::string keys = "I";
    // The bar starts on the dialing entry, so Enter alone opens it. A new record has no password,
    // so "pw" lands in the form's password field and the next text in $L0.
    keys += "\r" "pw\r" "ATDT555" + kEsc;                    // Modem Dialing Settings
    // A control key is entered as a caret and a character, and stored as the character's code less
    // 64: ^B is 66 - 64 = 2 and ^] is 93 - 64 = 29.
    keys += "k\r" "^B\r" "^]" + kEsc;                        // Special Keys
    // The timeout field takes three digits, so the 4 of 1234 beeps and 123 is stored. Ctrl-Z
    // empties the next field before 5 is typed. The literal is split after \x1a because a hex
    // escape would otherwise take in the digit 5.
    keys += "f\r" "1234\r" "\x1a" "5" + kEsc;                       // File Transfer Settings
    // 8 is above the highest colour number, 7, and brings up the retry message. The lone Enter
    // dismisses it, then 4 becomes the foreground and 2 the background.
    keys += "o\r" "Y\r" "8\r" "\r" "4\r" "2" + kEsc;         // Color Settings
    keys += "p\r" "N\r" "\x1a" "calls.phn\r";                // Phone Log File Settings
    keys += "s\r";                                           // Save
    EXPECT_EQ(run(keys), 0);
    EXPECT_EQ(scr->overrun, 0);
    // Each screen must take exactly its share of the script. A form that ended early or late would
    // pass its keys on to the wrong screen.
    EXPECT_TRUE(scr->keys.empty());
    EXPECT_TRUE(scr->said("OSTCONF ver 1.12"));
    EXPECT_TRUE(scr->said("value too high - press return to retry."));
    EXPECT_EQ(scr->beeps, 1) << "the fourth timeout digit";
    EXPECT_EQ(fs::file_size(file), 428u);

    settings_record rec = read_back();
    EXPECT_STREQ(rec.dial_password, "pw");
    EXPECT_STREQ(rec.dial_macro[0], "ATDT555");
    EXPECT_STREQ(rec.dial_macro[1], "");
    EXPECT_EQ(rec.break_key, 2);
    EXPECT_EQ(rec.change_key, 29);
    EXPECT_EQ(rec.copy_key, 31);  // Ctrl-_, the default
    EXPECT_EQ(rec.packet_timeout, 123);
    EXPECT_EQ(rec.retries, 5);
    EXPECT_EQ(rec.smallest_packet, 64);
    // The field has the opposite sense to the question on screen: answering Y to letting the
    // program set colors stores 0, and N stores 1.
    EXPECT_EQ(rec.keep_colors, 0);
    EXPECT_EQ(rec.foreground, 4);
    EXPECT_EQ(rec.background, 2);
    EXPECT_EQ(rec.phone_log, 0);
    EXPECT_STREQ(rec.phone_log_file, "calls.phn");
    EXPECT_STREQ(rec.version, "1.12");
    EXPECT_EQ(rec.x1k, 1);
    EXPECT_EQ(scr->events, (std::vector<std::string>{"start", "reinstall", "end"}));
}

TEST_F(OstconfTest, ScreensShowTheirTextsAndFields) {
    make_file([](settings_record& r) { r.packet_timeout = 30; });
    // Open each form and stop in it with the key queue empty (Ctrl-C ends it).
    struct Row {
        // The expected texts include the padding of the fields. A timeout of 30 in a field three
        // wide gives "30 " and then " seconds", hence two blanks; a window size of 0 in a field
        // four wide gives four.
        std::string keys;
        int row, col;
        const char* text;
    } rows[] = {
        {"k\r", 15, 12, "Break  [^@  ]"},
        {"k\r", 16, 20, "^]  "},  // the Change key, Ctrl-]
        {"k\r", 16, 35, "^Z  "},
        {"f\r", 16, 14, "Packet timeout: 30  seconds"},
        {"f\r", 20, 14, "Largest packet:  4096 bytes"},
        {"f\r", 19, 53, "Y"},
        {"f\r", 22, 44, "Window size: 0    bytes"},
        {"o\r", 15, 19, "Allow Ostrale to set colors?  N"},
        {"p\r", 15, 3, "Log modem calls to phone log file ? Y"},
        {"p\r", 16, 3, "Name of phone log file: ostrale.phn"},
        {"\r", 16, 19, "$L0"},
        {"", 23, 27, "Use arrow keys to navigate"},
        {"", 2, 25, "Modem Dialing Settings"},
        {"", 9, 25, "Save All Changes And End Session"},
    };
    for (const Row& r : rows) {
        // The run helper takes only plain keys, so tests that need a snapshot marker in the middle
        // of the script build the screen and the program themselves. The picture is taken when the
        // marker's turn comes in the queue.
        scr = std::make_unique<RecScreen>();
        scr->type(r.keys);
        scr->keys.push_back(RecScreen::kSnap);
        scr->type("\x03\x03");  // leaves the form, then the menu
        std::vector<const char*> argv = {"ostconf", file.c_str()};
        Ostconf prog(*scr);
        EXPECT_EQ(prog.run(2, argv.data()), 0);
        EXPECT_EQ(scr->snap(r.row, r.col, static_cast<int>(std::strlen(r.text))), r.text)
            << testing::PrintToString(r.keys);
    }
}

TEST_F(OstconfTest, PasswordGuardsTheDialingScreen) {
    // Mixed case is needed here, since the first attempt differs from the password only in the
    // case of its S.
    make_file([](settings_record& r) { std::strcpy(r.dial_password, "Se7"); });
    const std::string before = bytes_of(file);
    scr = std::make_unique<RecScreen>();
    scr->type("\r" "se7\r");                 // wrong case: refused
    scr->keys.push_back(RecScreen::kSnap);
    scr->type("Se7\r");                       // right: the dial form opens
    scr->type("\r" "ATDT1" + kEsc);            // password kept, $L0 typed
    // The password entry lives as long as prog, so "Se7" is still filled in on the second visit
    // and Enter submits it again.
    scr->type("\r" "\r" + kEsc);              // the kept entry: Enter alone passes
    // Ctrl-Z clears the kept entry first. Leaving with Escape does not bring the old one back,
    // which is why password_entry is "zz" at the end.
    scr->type("\r" "\x1a" "zz" + kEsc);        // a wrong entry left with Escape: back to the menu
    scr->type("q\r");
    std::vector<const char*> argv = {"ostconf", file.c_str()};
    Ostconf prog(*scr);
    EXPECT_EQ(prog.run(2, argv.data()), 0);
    EXPECT_EQ(scr->overrun, 0);
    EXPECT_EQ(scr->snap(15, 26, 30), "incorrect password - try again");
    EXPECT_EQ(scr->snap(14, 51, 10), "***       ") << "only asterisks are echoed";
    EXPECT_STREQ(prog.password_entry(), "zz");
    EXPECT_STREQ(prog.record().dial_password, "Se7");
    // Quitting discards nothing in memory: the record still holds the new macro, and only the file
    // is left as it was.
    EXPECT_STREQ(prog.record().dial_macro[0], "ATDT1");
    EXPECT_EQ(bytes_of(file), before) << "Quit Without Saving Changes leaves the file alone";
}

TEST_F(OstconfTest, ChangedPasswordNeedsTheNewOne) {
    make_file([](settings_record& r) { std::strcpy(r.dial_password, "old"); });
    scr = std::make_unique<RecScreen>();
    scr->type("\r" "old\r" "\x1a" "new" + kEsc);  // change the password in the dial form
    // The first Enter picks the menu entry, the second submits the kept entry "old", which is now
    // compared with the changed password and refused.
    scr->type("\r" "\r");                           // the old entry no longer matches
    scr->keys.push_back(RecScreen::kSnap);
    scr->type("new\r" + kEsc + "s\r");
    std::vector<const char*> argv = {"ostconf", file.c_str()};
    Ostconf prog(*scr);
    EXPECT_EQ(prog.run(2, argv.data()), 0);
    EXPECT_EQ(scr->overrun, 0);
    EXPECT_EQ(scr->snap(15, 26, 30), "incorrect password - try again");
    EXPECT_STREQ(read_back().dial_password, "new");
}

TEST_F(OstconfTest, RestoreDefaultsKeepsThePassword) {
    // The fields to be reset start away from their defaults, as a value already equal to its
    // default could not show that it was reset. The password, link_baud and stamp are expected to
    // survive.
    make_file([](settings_record& r) {
        std::strcpy(r.dial_password, "pw");
        std::strcpy(r.dial_macro[2], "ATDT9");
        r.retries = 3;
        r.keep_colors = 0;
        r.link_baud = 9600;
    });
    EXPECT_EQ(run("r\r" "x" "s\r"), 0);
    settings_record rec = read_back();
    EXPECT_STREQ(rec.dial_password, "pw");
    EXPECT_STREQ(rec.dial_macro[2], "");
    EXPECT_EQ(rec.retries, 12);
    EXPECT_EQ(rec.keep_colors, 1);
    EXPECT_EQ(rec.link_baud, 9600);
    EXPECT_EQ(rec.stamp, 12345u);
    EXPECT_EQ(scr->overrun, 0);
}

TEST_F(OstconfTest, EmptyPasswordOpensTheDialFormAtOnce) {
    make_file([](settings_record&) {});
    // The second Enter has to pass the form's password field. If a password prompt came up first,
    // it would take that Enter, and ATZ would end up in the password field instead of the first
    // macro.
    EXPECT_EQ(run("\r" "\r" "ATZ" + kEsc + "s\r"), 0);
    EXPECT_STREQ(read_back().dial_macro[0], "ATZ");
}

TEST_F(OstconfTest, ColourAnswerNoSkipsTheChoiceForm) {
    make_file([](settings_record& r) { r.keep_colors = 0; r.foreground = 3; });
    EXPECT_EQ(run("o\r" "n\r" "s\r"), 0);  // the choice form would swallow "s\r"
    EXPECT_EQ(scr->overrun, 0);
    settings_record rec = read_back();
    EXPECT_EQ(rec.keep_colors, 1);
    EXPECT_EQ(rec.foreground, 3);
}

TEST_F(OstconfTest, ColourChoiceUpReturnsToTheQuestion) {
    make_file([](settings_record& r) { r.keep_colors = 1; });
    // Y left with Up opens the choice form (sample drawn); Up on its first field returns
    // to the question, since the question was left with Up; N and Enter then leave.
    std::string keys = "o\r" "Y" + kUp + "5" + kUp + "N\r" "s\r";
    EXPECT_EQ(run(keys), 0);
    EXPECT_EQ(scr->overrun, 0);
    settings_record rec = read_back();
    EXPECT_EQ(rec.foreground, 5);
    EXPECT_EQ(rec.keep_colors, 1);
    ASSERT_FALSE(scr->boxes.empty());
    bool sample = false;
    // Other boxes are drawn during the session too, so the flag collects a match over all of them
    // and does not depend on the order of drawing.
    for (const auto& b : scr->boxes) sample |= b == std::vector<int>{17, 43, 5, 17};
    EXPECT_TRUE(sample);
}

TEST_F(OstconfTest, SavingAnUnchangedFileKeepsItByteForByte) {
    make_file([](settings_record& r) { r.retries = 7; });
    // The comparison covers the whole file, so a save that renewed the stamp or touched any other
    // byte would fail here.
    const std::string before = bytes_of(file);
    EXPECT_EQ(run("s\r"), 0);
    EXPECT_EQ(bytes_of(file), before);
}

TEST_F(OstconfTest, ReadOnlyTargetIsReportedAndKept) {
    make_file([](settings_record&) {});
    const std::string before = bytes_of(file);
    // The folder itself stays writable, so a temporary file could still be moved over the target.
    // The refusal has to come from the mode of the file.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    scr = std::make_unique<RecScreen>();
    scr->type("f\r" "\x1a" "99" + kEsc + "s\r");
    scr->keys.push_back(RecScreen::kSnap);
    scr->type("x" "q\r");
    std::vector<const char*> argv = {"ostconf", file.c_str()};
    Ostconf prog(*scr);
    EXPECT_EQ(prog.run(2, argv.data()), 0);
    EXPECT_EQ(scr->overrun, 0);
    std::string want = "Cannot write " + file + " - " + std::strerror(EACCES);
    EXPECT_EQ(scr->snap(15, 10, static_cast<int>(want.size())), want);
    EXPECT_EQ(scr->snap(16, 10, 24), "Press a key to continue ");
    EXPECT_EQ(scr->beeps, 1);
    // line reads the screen as the program left it, while snap reads the picture taken at the
    // marker, when the message was still up.
    EXPECT_EQ(scr->line(15), "") << "the box is blanked after the key";
    EXPECT_EQ(prog.record().packet_timeout, 99) << "the record stays as edited";
    EXPECT_EQ(bytes_of(file), before);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string(), file) << "no temporary file left behind";
}

TEST_F(OstconfTest, DamagedFilesShowThePrompt) {
    // A fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // As long as a real settings file, so its size alone does not give the damage away.
    std::string noise(428, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    noise[0] = 1;  // gets past the type check to the CRC
    settings_record good;
    settings_new(good);
    ASSERT_EQ(settings_write(good, file.c_str()), 0);
    std::string flipped = bytes_of(file);
    flipped[200] ^= 0x10;
    // In order: noise with a valid first byte, noise one byte short, a good file with a single bit
    // flipped, an empty file, and one that starts with the right byte but stops after five.
    const std::string cases[] = {noise, noise.substr(1), flipped, "", std::string(5, '\1')};
    for (const std::string& data : cases) {
        write_file(file, data);
        EXPECT_EQ(run("?" "x"), 1);  // any other key beeps; X ends before the menu
        EXPECT_EQ(scr->beeps, 1);
        EXPECT_TRUE(scr->said("ostconf manages the ostral.unq file for Quandrel Ostrale software."));
        EXPECT_TRUE(scr->said("     Please choose:"));
        EXPECT_EQ(scr->events, (std::vector<std::string>{"start", "end"}));
        EXPECT_EQ(bytes_of(file), data);
    }
    // U shows the usage text and stops as X does.
    EXPECT_EQ(run("u"), 1);
    EXPECT_TRUE(scr->said("     ostconf {unq file name} to edit existing .unq file."));
    EXPECT_EQ(scr->sleeps, (std::vector<int>{1000, 15000}));
    // I goes on with the new record, which a save writes over the damaged file.
    EXPECT_EQ(run("i" "s\r"), 0);
    settings_record rec = read_back();
    EXPECT_EQ(rec.retries, 12);
    EXPECT_STREQ(rec.phone_log_file, "ostrale.phn");
}

TEST_F(OstconfTest, UnknownSwitch) {
    // The script is empty because the program must stop without asking for a key.
    EXPECT_EQ(run_args("", {"-x"}), 1);
    EXPECT_EQ(scr->messages,
              (std::vector<std::string>{"unknown switch x", "usage:",
                                        "     ostconf {unq file name} to edit existing .unq file."}));
    EXPECT_EQ(scr->sleeps, (std::vector<int>{15000, 10000}));
    EXPECT_TRUE(scr->events.empty()) << "stops before the console is set up";
}

TEST_F(OstconfTest, WithoutANameTheLibraryFolderIsUsed) {
    fs::create_directory(dir + "/lib");
    fs::create_directory(dir + "/work");
    const char* old_env = std::getenv("OSTRALE");
    // Copied because setenv may invalidate the pointer from getenv. old_env itself is used later
    // only to tell a variable that was unset from one that was empty.
    std::string saved_env = old_env ? old_env : "";
    fs::path old_cwd = fs::current_path();
    setenv("OSTRALE", (dir + "/lib").c_str(), 1);
    fs::current_path(dir + "/work");
    // EXPECT rather than ASSERT, so that a failure still reaches the lines that restore the
    // working folder and the environment. Both belong to the whole process and would affect later
    // tests.
    EXPECT_EQ(run_args("i" "s\r", {}), 0) << "no file yet: install, then save";
    fs::current_path(old_cwd);
    if (old_env) setenv("OSTRALE", saved_env.c_str(), 1); else unsetenv("OSTRALE");
    EXPECT_TRUE(fs::exists(dir + "/lib/OSTRALE.unq"));
    EXPECT_EQ(fs::file_size(dir + "/lib/OSTRALE.unq"), 428u);
    // An empty working folder shows that the new file did not go to the current directory as well.
    EXPECT_TRUE(fs::is_empty(dir + "/work"));
}

// The installed data folder's default settings file is what ostterm falls back on; ostconf
// never edits it in place but makes the user's own file in the library folder.
TEST_F(OstconfTest, DataFolderDefaultIsNeverEditedInPlace) {
    fs::create_directory(dir + "/lib");
    fs::create_directory(dir + "/work");
    fs::create_directories(dir + "/share/ostrale");
    const std::string shipped = dir + "/share/ostrale/ostrale.unq";
    make_file([](settings_record&) {});
    // make_file always writes to file, so the valid settings file is made there and then moved
    // into place as the shipped default.
    fs::rename(file, shipped);
    const std::string before = bytes_of(shipped);
    const char* old_env = std::getenv("OSTRALE");
    std::string saved_env = old_env ? old_env : "";
    fs::path old_cwd = fs::current_path();
    setenv("OSTRALE", (dir + "/lib").c_str(), 1);
    lib_set_data_folder((dir + "/share/ostrale").c_str());
    fs::current_path(dir + "/work");
    char found[kLibPathMax + 1];
    // Proves the setup first: with the library and working folders empty, a normal search does
    // reach the shipped file. Without this, the test could pass merely because that file was never
    // found.
    EXPECT_EQ(lib_search(found, "", "unq", 0), 0);
    EXPECT_EQ(std::string(found), shipped) << "ostterm would read the shipped file";
    // The leading i answers the install prompt, which must appear although a readable default
    // exists. The new file then gets ^B as its break key.
    EXPECT_EQ(run_args("i" "k\r" "^B" + kEsc + "s\r", {}), 0);
    fs::current_path(old_cwd);
    // The data folder is also shared by the whole process, so it is reset before other tests run.
    lib_set_data_folder(nullptr);
    if (old_env) setenv("OSTRALE", saved_env.c_str(), 1); else unsetenv("OSTRALE");
    EXPECT_TRUE(scr->said("     Press I to install the ostrale.unq file."));
    EXPECT_EQ(bytes_of(shipped), before);
    // Points read_back at the file ostconf has just made. It lies inside dir, so TearDown still
    // removes it.
    file = dir + "/lib/OSTRALE.unq";
    EXPECT_EQ(read_back().break_key, 2);
}

// Random keys over every screen: the program always ends, and whatever it saved reads back.
TEST_F(OstconfTest, RandomKeysNeverBreakTheProgram) {
    // One generator serves all the rounds, so a failing round can be repeated only by running the
    // earlier ones before it.
    std::mt19937 rng(2026);
    for (int round = 0; round < 40; ++round) {
        make_file([&](settings_record& r) {
            // Odd rounds have a password and every third round starts with keep_colors at 0, so
            // rounds 0 to 3 already cover all four combinations.
            if (round % 2) std::strcpy(r.dial_password, "a");
            r.keep_colors = static_cast<uint16_t>(round % 3 == 0 ? 0 : 1);
        });
        std::string keys;
        for (int n = 0; n < 400; ++n) {
            int k = static_cast<int>(rng() % 256);
            // The letters that pick save or quit, and Ctrl-C, would often end the session after a
            // few keys, leaving the rest of the 400 untried.
            if (k == 's' || k == 'S' || k == 'q' || k == 'Q' || k == 3) k = 'o';  // go on
            keys += static_cast<char>(k);
        }
        // Two Ctrl-C keys leave a form and then the menu; the extra ones cover a session that the
        // random keys left in some other state.
        keys += "\x03\x03\x03\x03";
        int status = run(keys);
        EXPECT_EQ(status, 0) << "round " << round;
        EXPECT_LT(scr->overrun, 50) << "round " << round;
        settings_record rec;
        settings_new(rec);
        EXPECT_EQ(settings_read(rec, file.c_str()), 0);
        // Whatever the random keys typed, a stored colour must stay within 0 to 7, the range the
        // colour form accepts.
        EXPECT_LE(rec.foreground, 7);
        EXPECT_LE(rec.background, 7);
        EXPECT_LE(std::strlen(rec.phone_log_file), 53u);
    }
}
