// The dialer as a person sees it: ostterm under tmux (80 columns, 24 text rows and the status
// row) runs DIALER on a directory in its library folder. Page layout, the moving keys,
// search, help, a selection that runs the library's dialer.ogo, and a damaged directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/modemsim.h"
#include "../common/tmux_session.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

// Runs ostterm in a tmux pane and judges it by what a user would see: captured screen text, the
// cursor position and files its commands leave behind. Each test fills dir_ with a directory and
// go files, launches ostterm through a generated run.sh, then alternates keys with polling.
// Sending a key doesn't wait for the program to react, so a wait has to come before one-shot reads
// such as row() or cell(). start() covers the common launch; tests that need another go file or no
// directory build the launch themselves.
class DialerTmux : public ost_test::TmuxSession {
protected:
    DialerTmux() : TmuxSession("ost-dialer") {}

    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    std::string slurp(const std::string& name) {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // ostterm with the folder as its library and a start-up go file that runs DIALER.
    void start(const std::string& directory) {
        // The files have to be in place before tmux starts, because the go file runs DIALER
        // straight away.
        write("dialer.dat", directory);
        write("t.ogo", "dialer\r\n");
        // The echo puts ostterm's exit status on the screen, and the sleep keeps the pane alive
        // long enough for a test to read it.
        write("run.sh", "cd " + dir_ + "\nOSTRALE=" + dir_ + " LANG=C.UTF-8 LC_ALL=C.UTF-8 " +
                            OST_BIN_DIR + "/ostterm -n t\necho exit-status=$?\nsleep 120\n");
        tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
        // A failed ASSERT returns only from start(), not from the test that called it, which is
        // why callers check HasFatalFailure() next.
        ASSERT_TRUE(wait_for("Ostrale Dialer")) << screen();
    }

    std::string screen() { return tmux("capture-pane -p -t t"); }
    // Row n (1-based) of the screen.
    std::string row(int n) {
        // Takes a fresh capture on each call, so two calls may see different screens. A row past
        // the end gives an empty string.
        std::istringstream ss(screen());
        std::string line;
        for (int i = 1; std::getline(ss, line); ++i)
            if (i == n) return line;
        return "";
    }
    // The name in cell c (0-based) of screen row n, blanks removed from its end.
    std::string cell(int n, int c) {
        // Splits the row at the vertical lines. parts[0] is what stands before the left border, so
        // cell c is parts[c + 1]: cell 1 is the text between the second and third lines. The bar
        // is three bytes in UTF-8, hence the step by bar.size().
        std::string r = row(n);
        const std::string bar = "\xe2\x94\x82";  // the box's vertical line
        std::vector<std::string> parts;
        std::size_t from = 0, at;
        while ((at = r.find(bar, from)) != std::string::npos) {
            parts.push_back(r.substr(from, at - from));
            from = at + bar.size();
        }
        parts.push_back(r.substr(from));
        // A row with too few bars gives "?", which can't be mistaken for a blank cell; that one
        // gives an empty string, since npos + 1 is 0.
        if (static_cast<std::size_t>(c + 1) >= parts.size()) return "?";
        std::string s = parts[c + 1];
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    // Cursor as 1-based "row,col".
    std::string cursor() {
        // tmux counts from 0, so "3 1" becomes "4,2".
        std::string xy = tmux("display -p -t t '#{cursor_y} #{cursor_x}'");
        int y = 0, x = 0;
        std::sscanf(xy.c_str(), "%d %d", &y, &x);
        return std::to_string(y + 1) + "," + std::to_string(x + 1);
    }
    template <class Pred>
    bool wait_until(Pred pred, double seconds = 10) {
        return ost_test::poll_until(pred, seconds);
    }
    bool wait_for(const std::string& text, double seconds = 10) {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, seconds);
    }
    bool wait_gone(const std::string& text, double seconds = 10) {
        return wait_until([&] { return screen().find(text) == std::string::npos; }, seconds);
    }
    // Sends a key and waits until the line of the current entry shows want and the cursor
    // stands at rc.
    bool step(const std::string& key, const std::string& want, const std::string& rc) {
        // Nothing here proves that the key caused the state: if want and rc already held before
        // it, this passes at once. Callers should expect an entry or a position that differs from
        // the current one.
        keys(key);
        return wait_until([&] { return row(2).find(want) != std::string::npos && cursor() == rc; });
    }
    // k goes into the command line as it is, so keys special to the shell need their own quotes,
    // as in "'>'" and "'|'".
    void keys(const std::string& k) { tmux("send-keys -t t " + k); }
    // With -l tmux types the characters instead of looking up key names. The text stands in single
    // quotes and so can't contain one itself.
    void text(const std::string& t) { tmux("send-keys -t t -l '" + t + "'"); }
    // Back at the command prompt: the dialer's layout gone, a row holding only ">".
    bool at_prompt() {
        // The newline put in front lets a ">" on the very first row match too.
        return wait_gone("Ostrale Dialer") && wait_until([&] { return ("\n" + screen()).find("\n>\n") != std::string::npos; });
    }
    void quit_ostterm() {
        // Gives up without a failure of its own; the caller's wait for exit-status then reports
        // it.
        if (!at_prompt()) return;
        text("quit");
        keys("Enter");
    }

};

// Number and name run in step, so an expected number tells the entry: numbered(100) goes from Site
// 0 with 1000 to Site 99 with 1099.
std::string numbered(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "Site " + std::to_string(i) + "\t" + std::to_string(1000 + i) + "\n";
    return s;
}

// Entries run down the columns: 19 rows (screen rows 4 to 22) times 3 columns make 57. Site n on
// the first page is in column n / 19 and row 4 + n % 19, so Site 20 is at row 5 of the second
// column. The cursor columns are 2, 28 and 54.
TEST_F(DialerTmux, PageOf57AndTheMovingKeys) {
    start(numbered(100));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for("Cursor keys to select")) << screen();
    ASSERT_TRUE(wait_for("Site 56")) << screen();
    EXPECT_NE(row(1).find("Ostrale Dialer"), std::string::npos);
    EXPECT_EQ(cell(4, 0), "Site 0");
    EXPECT_EQ(cell(22, 0), "Site 18");
    EXPECT_EQ(cell(4, 1), "Site 19");
    EXPECT_EQ(cell(22, 2), "Site 56");
    EXPECT_EQ(screen().find("Site 57"), std::string::npos) << "57 entries a page\n" << screen();
    EXPECT_NE(row(24).find("Cursor keys to select, RETURN to call, H)elp, Q)uit, S)earch"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return cursor() == "4,2"; })) << cursor();
    EXPECT_NE(row(2).find("Number: 1000 "), std::string::npos) << row(2);

    EXPECT_TRUE(step("Down", "Number: 1001 ", "5,2")) << screen();
    // One column to the right is 19 entries on: 1001, 1020, 1039. The wrap keeps the row.
    EXPECT_TRUE(step("Right", "Number: 1020 ", "5,28")) << screen();
    EXPECT_TRUE(step("Right", "Number: 1039 ", "5,54")) << screen();
    EXPECT_TRUE(step("Right", "Number: 1001 ", "5,2")) << "wraps to the first column\n" << screen();
    EXPECT_TRUE(step("Left", "Number: 1039 ", "5,54")) << "wraps to the last column\n" << screen();
    EXPECT_TRUE(step("Up", "Number: 1038 ", "4,54")) << screen();
    // Paging keeps the cursor's cell and moves 57 entries on: 1038 + 57 = 1095.
    EXPECT_TRUE(step("NPage", "Number: 1095 ", "4,54")) << screen();
    EXPECT_EQ(cell(4, 0), "Site 57");
    EXPECT_EQ(screen().find("Site 0 "), std::string::npos);
    EXPECT_TRUE(step("PPage", "Number: 1038 ", "4,54")) << screen();
    EXPECT_EQ(cell(4, 0), "Site 0");
    // The last page is filled backwards from Site 99, so it starts at 99 - 56 = 43, not at a
    // multiple of 57.
    EXPECT_TRUE(step("End", "Number: 1099 ", "22,54")) << "the page ends with the last\n" << screen();
    EXPECT_EQ(cell(4, 0), "Site 43");
    EXPECT_TRUE(step("Home", "Number: 1000 ", "4,2")) << screen();
    EXPECT_TRUE(step("C-n", "Number: 1001 ", "5,2")) << screen();
    EXPECT_TRUE(step("'>'", "Number: 1020 ", "5,28")) << screen();

    keys("q");
    ASSERT_TRUE(wait_gone("Ostrale Dialer")) << screen();
    quit_ostterm();
    EXPECT_TRUE(wait_for("exit-status=0")) << screen();
}

TEST_F(DialerTmux, SearchHelpAndSelectionRunDialerOgo) {
    // Home has two tabs before its number and Site A one, yet both numbers must show up as such.
    // The "++" marks an entry that holds commands instead of a number.
    start("Site A\t100\nHome\t\t555-1234\t2400\t8N1\tlogin\nBranch\t200\nOffice\t++go office\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for("Cursor keys to select")) << screen();
    // The test library's dialer.ogo writes the macros to a file instead of dialing (TERSE:
    // the shell escapes do not wait for a key).
    write("dialer.ogo",
          "terse\r\n"
          "! printf '[%s]' '$a' '$b' '$c' '$d' '$e' '$f' > macros.txt\r\n"
          "$e\r\n"
          ":X\r\n"
          "more:\r\n"
          "! printf number > more.txt\r\n");
    write("office.ogo", "! printf ran > office.txt\r\n");

    keys("s");
    ASSERT_TRUE(wait_for("Enter search key :")) << screen();
    // The odd capitals check that the search ignores case. Office is the fourth entry, hence row
    // 7.
    text("ofF");
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return row(2).find("Commands: go office") != std::string::npos; })) << screen();
    EXPECT_TRUE(wait_until([&] { return cursor() == "7,2"; })) << cursor();

    keys("C-x");
    ASSERT_TRUE(wait_for("%No match - press a key to continue")) << screen();
    // A doubled percent sign on the screen would mean a format string was shown unformatted.
    EXPECT_EQ(screen().find("%%No match"), std::string::npos);
    keys("Space");
    ASSERT_TRUE(wait_for("Cursor keys to select")) << screen();
    EXPECT_NE(row(2).find("Commands: go office"), std::string::npos) << "the entry stays";

    keys("h");
    ASSERT_TRUE(wait_for("To call any of the sites or script files displayed on the Select Screen,")) << screen();
    EXPECT_TRUE(wait_for("Press a key to return to the Select Screen."));
    keys("Space");
    ASSERT_TRUE(wait_for("Ostrale Dialer")) << screen();
    EXPECT_EQ(screen().find("To call any"), std::string::npos);

    EXPECT_TRUE(step("Home", "Number: 100 ", "4,2")) << screen();
    EXPECT_TRUE(step("Down", "Number: 555-1234", "5,2")) << screen();
    EXPECT_NE(row(2).find("Baud:2400   Settings: 8N1"), std::string::npos) << row(2);
    keys("Enter");
    // more.txt is written behind the more: label, which is reached only through "goto more" in $e.
    // Once it exists, the earlier line that writes macros.txt has run.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ + "/more.txt"); })) << screen();
    EXPECT_EQ(slurp("macros.txt"), "[555-1234][2400][8N1][login][goto more][Home                     ]");
    EXPECT_EQ(slurp("more.txt"), "number");
    ASSERT_TRUE(at_prompt()) << screen();

    // A command entry: its text is $e, which dialer.ogo runs.
    text("dialer");
    keys("Enter");
    ASSERT_TRUE(wait_for("Cursor keys to select")) << screen();
    keys("End");
    ASSERT_TRUE(wait_until([&] { return row(2).find("Commands: go office") != std::string::npos; })) << screen();
    keys("d");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ + "/office.txt"); })) << screen();
    EXPECT_EQ(slurp("office.txt"), "ran");
    // For a command entry both $a and $e carry the command text and $b to $d are empty, unlike the
    // number entry above.
    EXPECT_EQ(slurp("macros.txt"), "[go office][][][][go office][Office                   ]");
    quit_ostterm();
    EXPECT_TRUE(wait_for("exit-status=0")) << screen();
}

// Line feeds alone would make the tab line number 11; the expected 12 shows that one more of the
// byte values also ends a line. That makes 13 lines, of which two are dropped, so 11 entries fill
// rows 4 to 14 and Last is at row 14.
TEST_F(DialerTmux, BinaryBytesAndLongLines) {
    std::string directory = "First\t111\n" + std::string(1000, 'x') + "\n";
    for (int b = 0; b < 256; ++b) {
        directory.push_back(static_cast<char>(b));
        if (b % 40 == 39) directory += "\t5\n";
    }
    directory += "\n" + std::string(1500, '\t') + "\nLast\t222";  // no final newline
    start(directory);
    if (HasFatalFailure()) return;
    // The last of the notices (lines 2 and 12 are too long) stands until a key.
    ASSERT_TRUE(wait_for("dialer.dat line:12 too long - ignored")) << screen();
    EXPECT_EQ(cell(4, 0), "First");
    EXPECT_NE(screen().find("Last"), std::string::npos) << screen();
    keys("Down");
    ASSERT_TRUE(wait_for("Cursor keys to select")) << "the prompt comes back with a key\n" << screen();
    EXPECT_TRUE(step("End", "Number: 222 ", "14,2")) << screen();
    // Control bytes from the names, if sent raw to the terminal, could move the title from its
    // offset.
    EXPECT_EQ(row(1).find("Ostrale Dialer"), 31u) << "nothing shifted the layout\n" << screen();
    keys("q");
    ASSERT_TRUE(wait_gone("Ostrale Dialer")) << screen();
    quit_ostterm();
    EXPECT_TRUE(wait_for("exit-status=0")) << screen();
}

// The dialer.ogo we ship: a number entry is dialed on the modem and talk mode shows the far
// end; a command entry runs its commands.
TEST_F(DialerTmux, ShippedDialerOgoCallsTheEntryAndEntersTalkMode) {
    // The bash options keep start-up files from replacing the prompt that the test waits for.
    ost::testing::ModemSim modem("5551234 connect 14400 /ARQ 100 PS1='far$ ' exec bash --norc --noprofile -i\n");
    ASSERT_TRUE(modem.ok());
    {
        ost::settings_record rec;
        ost::settings_new(rec);
        // Must be written before ostterm starts; the test later presses this key to leave talk
        // mode.
        rec.change_key = '|';
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    fs::copy_file(std::string(OST_SOURCE_DIR) + "/share/dialer.ogo", dir_ + "/dialer.ogo");
    write("dialer.dat", "Home\t\t555-1234\t14400\t8N1\tlogin\nVersion\t++version\n");
    // start() would overwrite this go file with one that sets up no line or modem.
    write("t.ogo", "emulate vt100\r\nlink " + modem.path() + "\r\nmodem at\r\ndialer\r\n");
    write("run.sh", "cd " + dir_ + "\nOSTRALE=" + dir_ + " LANG=C.UTF-8 LC_ALL=C.UTF-8 " + OST_BIN_DIR +
                        "/ostterm -n t\necho exit-status=$?\nsleep 120\n");
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    ASSERT_TRUE(wait_for("Cursor keys to select")) << screen();
    if (screen().find("feature not available") != std::string::npos) GTEST_SKIP() << "no MODEM yet";
    ASSERT_TRUE(wait_until([&] { return row(2).find("Number: 555-1234") != std::string::npos; })) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("Ostrale talk mode", 15)) << screen();
    ASSERT_TRUE(wait_for("far$", 15)) << screen();
    text("echo $((6*7))X");
    keys("Enter");
    // The typed line shows the expression, so 42X can come only from a shell that evaluated it.
    EXPECT_TRUE(wait_for("42X")) << screen();
    bool dialed = false;
    // The number reaches the modem with its dash, though the simulator's entry is written without
    // one.
    for (const std::string& l : modem.log()) dialed = dialed || l.find("D555-1234") != std::string::npos;
    EXPECT_TRUE(dialed) << "the modem got the entry's number";
    keys("'|'");
    ASSERT_TRUE(wait_gone("Ostrale talk mode")) << screen();
    text("hangup");
    keys("Enter");

    // A command entry: dialer.ogo runs its text (VERSION here) and dials nothing.
    ASSERT_TRUE(at_prompt()) << screen();
    text("dialer");
    keys("Enter");
    ASSERT_TRUE(wait_for("Cursor keys to select")) << screen();
    keys("End");
    ASSERT_TRUE(wait_until([&] { return row(2).find("Commands: version") != std::string::npos; })) << screen();
    keys("Enter");
    EXPECT_TRUE(wait_for("Build date:")) << screen();
    EXPECT_EQ(screen().find("Ostrale talk mode"), std::string::npos);
    quit_ostterm();
    EXPECT_TRUE(wait_for("exit-status=")) << screen();
}

TEST_F(DialerTmux, MissingDirectoryIsNotFound) {
    // An empty go file and no dialer.dat: ostterm must reach its prompt first, and DIALER is then
    // typed by hand.
    write("t.ogo", "\r\n");
    write("run.sh", "cd " + dir_ + "\nOSTRALE=" + dir_ + " LANG=C.UTF-8 LC_ALL=C.UTF-8 " + OST_BIN_DIR +
                        "/ostterm -n t\necho exit-status=$?\nsleep 120\n");
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir_ + "/run.sh'");
    ASSERT_TRUE(wait_for("Quandrel Ostrale")) << screen();
    text("dialer");
    keys("Enter");
    ASSERT_TRUE(wait_for("file not found")) << screen();
    EXPECT_TRUE(wait_for("Quandrel Ostrale")) << "the status panel is back\n" << screen();
    quit_ostterm();
    EXPECT_TRUE(wait_for("exit-status=")) << screen();
}

}  // namespace
