// The select screen on a recorded screen with scripted keys: the page layout, every key of
// the key table, search, help; and DIALER itself: registration, a missing or empty file,
// the loader's notices, the selection into $a..$f and the run of dialer.ogo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../interp/handler_fixture.h"
#include "dialer/databases.h"
#include "dialer/dialer.h"
#include "interp/handlers.h"
#include "interp/macros.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"

namespace ost {
namespace {

// Drives the select screen with queued keys and checks what was visible each time a key was
// requested. The first fixture fills a table, draws it and runs the screen directly; the second
// one runs the whole command in a temporary folder with its own directory and script files. Both
// go through key(), which records the screen before it hands out the next key, so a test can look
// at the state between any two keys as well as at the final result.
constexpr int kCtrlX = 24;

// What the screen looked like when a key was asked for.
struct Seen {
    std::size_t current = 0, top = 0;
    int cursor_row = 0, cursor_col = 0;
    std::string bottom;  // row 24
    std::string all;     // rows 1..24
};

// Holds the table, the key queue and the recorded states. Tests fill the table first and then call
// run(), which builds a new select screen each time, so the position and the search key do not
// carry over.
class DialerScreenTest : public HandlerFixture<SCR_CONSOLE> {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        screen_.init_defaults(false, false);  // 24 text rows and the status row
    }

    void fill(const std::vector<std::string>& lines) {
        table_.release();
        for (const std::string& l : lines) {
            DialerEntry e;
            dialer_parse_line(l.data(), l.size(), e);
            // A failed ASSERT in a helper returns from the helper alone; the calling test goes on
            // and reports its own failures too.
            ASSERT_TRUE(table_.append(e));
        }
    }
    // The number is 1000 plus the index, so the number line on row 2 tells which entry is current
    // independently of its name.
    void fill_numbered(int n) {
        std::vector<std::string> lines;
        for (int i = 0; i < n; ++i) lines.push_back("Site " + std::to_string(i) + "\t" + std::to_string(1000 + i));
        fill(lines);
    }
    std::string screen_text() const {
        std::string s;
        for (int r = 1; r <= 24; ++r) s += screen_.row_text(r) + "\n";
        return s;
    }
    // Records first and answers second: seen_[0] is the freshly drawn screen, and seen_[i] shows
    // the effect of the first i keys. dialer_ must be set before this is called.
    int key() {
        Seen s;
        s.current = dialer_->current();
        s.top = dialer_->top();
        s.cursor_row = screen_.cursor_row();
        s.cursor_col = screen_.cursor_col();
        s.bottom = screen_.row_text(24);
        s.all = screen_text();
        seen_.push_back(s);
        // Past the scripted keys: Q, then the interrupt key (which also ends a search line).
        if (keys_.empty()) return exhausted_++ == 0 ? int{'Q'} : int{KEY_INTERRUPT};
        int k = keys_.front();
        keys_.pop_front();
        return k;
    }
    // Draws the directory as DIALER does and runs the keys; seen_[i] is the state after
    // i keys. Without a Q among them, Q ends the run.
    int run(const std::vector<int>& keys) {
        keys_.assign(keys.begin(), keys.end());
        exhausted_ = 0;
        seen_.clear();
        dialer_ = std::make_unique<DialerScreen>(table_, [this] { return key(); });
        dialer_->draw_frame();
        for (std::size_t i = 0; i < table_.count(); ++i) dialer_->draw_entry(i);
        return dialer_->run();
    }
    static std::vector<int> text(const std::string& s) { return {s.begin(), s.end()}; }

    DialerTable table_;
    std::unique_ptr<DialerScreen> dialer_;
    std::deque<int> keys_;
    int exhausted_ = 0;
    std::vector<Seen> seen_;
};

// The expected values follow from 26 columns a cell plus one for the closing line: (80 - 1) / 26
// gives 3 cells, and 27 columns give exactly 1. Five rows go to the heading, frame and prompt, so
// 24 rows leave 19 lines. Both counts are held at 1 or more.
TEST_F(DialerScreenTest, GeometryFollowsTheScreenSize) {
    struct Row {
        int columns, rows, cells, lines, page;
    } rows[] = {
        {80, 24, 3, 19, 57}, {132, 24, 5, 19, 95}, {80, 10, 3, 5, 15}, {27, 24, 1, 19, 19},
        {10, 3, 1, 1, 1},  // too small: one cell, never a division by zero
    };
    for (const Row& r : rows) {
        const DialerGeometry g = DialerGeometry::of(r.columns, r.rows);
        EXPECT_EQ(g.cells, r.cells) << r.columns << "x" << r.rows;
        EXPECT_EQ(g.lines, r.lines) << r.columns << "x" << r.rows;
        EXPECT_EQ(g.page(), r.page) << r.columns << "x" << r.rows;
    }
}

TEST_F(DialerScreenTest, PageHolds57EntriesInThreeColumnsOf19) {
    fill_numbered(60);
    EXPECT_EQ(run({}), DIALER_QUIT);
    const Seen& s = seen_.at(0);
    EXPECT_EQ(dialer_->geometry().page(), 57);
    // Takes a screen column counted from 1 and reads the live screen, as it stands after run() has
    // returned.
    auto at = [&](int row, int col, std::size_t len) { return screen_.row_text(row).substr(col - 1, len); };
    struct Cell {
        int index, row, col;
    } cells[] = {{0, 4, 2}, {1, 5, 2}, {18, 22, 2}, {19, 4, 28}, {37, 22, 28}, {38, 4, 54}, {56, 22, 54}};
    for (const Cell& c : cells) {
        const std::string name = "Site " + std::to_string(c.index);
        EXPECT_EQ(at(c.row, c.col, 25), name + std::string(25 - name.size(), ' ')) << c.index;
    }
    EXPECT_EQ(s.all.find("Site 57"), std::string::npos) << "entry 57 starts the next page";
    // The frame: corners, tees at the column boundaries, vertical lines between them.
    EXPECT_EQ(screen_.cell(3, 1).ch, 0xDA);
    EXPECT_EQ(screen_.cell(3, 79).ch, 0xBF);
    EXPECT_EQ(screen_.cell(23, 1).ch, 0xC0);
    EXPECT_EQ(screen_.cell(23, 79).ch, 0xD9);
    // The inner lines are 26 columns apart, at 1 + 26 and 1 + 52; the right edge at 79 is 1 + 78.
    for (int col : {27, 53}) {
        EXPECT_EQ(screen_.cell(3, col).ch, 0xC2) << col;
        EXPECT_EQ(screen_.cell(23, col).ch, 0xC1) << col;
        for (int r = 4; r <= 22; ++r) EXPECT_EQ(screen_.cell(r, col).ch, 0xB3) << r << "," << col;
    }
    EXPECT_EQ(at(1, 32, 14), "Ostrale Dialer");
    EXPECT_EQ(at(24, 9, 60), "Cursor keys to select, RETURN to call, H)elp, Q)uit, S)earch");
    // Each value is shown at its full width: 30 for the number, 5 for the baud and 4 for the
    // settings. With the labels that makes 66 characters.
    EXPECT_EQ(at(2, 4, 66), "Number: 1000" + std::string(26, ' ') + "  Baud:" + std::string(5, ' ') +
                                "  Settings: " + std::string(4, ' '));
    EXPECT_EQ(s.cursor_row, 4);
    EXPECT_EQ(s.cursor_col, 2);
    // The current entry is dimmed, the others are not.
    EXPECT_NE(screen_.cell(4, 2).fg, screen_.cell(5, 2).fg);
}

// Each row starts on entry 0 with the top at 0 and gives the entry and page top expected
// afterwards. Leaving the page by one step puts the entry 28 places below the top, half of 57
// rounded down: 57 gives top 29. Page Down adds 57 and is held at the last entry, so 56 leads to
// 99 and not 113. End fills the last page: 100 - 57 = 43.
TEST_F(DialerScreenTest, EveryMovingKey) {
    fill_numbered(100);  // pages of 57: the second page starts at 57
    // Short names keep the table below readable. Right adds 19 within the page and wraps along the
    // same line: 1, 20, 39 and back to 1.
    const int D = KEY_DOWN, U = KEY_UP, R = KEY_RIGHT, L = KEY_LEFT, PD = KEY_PGDN, PU = KEY_PGUP;
    struct Row {
        const char* what;
        std::vector<int> keys;
        std::size_t current, top;
    } rows[] = {
        {"Down", {D}, 1, 0}, {"Ctrl-J", {10}, 1, 0}, {"Ctrl-N", {14}, 1, 0},
        {"Up on the first", {U}, 0, 0}, {"Down Up", {D, U}, 0, 0}, {"Ctrl-K", {D, 11}, 0, 0},
        {"Ctrl-P", {D, D, 16}, 1, 0},
        {"Right", {R}, 19, 0}, {"Ctrl-L", {12}, 19, 0}, {">", {'>'}, 19, 0},
        {"Right from the last column wraps", {D, R, R, R}, 1, 0},
        {"Left from the first column wraps", {D, D, L}, 40, 0}, {"Backspace", {8}, 38, 0},
        {"<", {'<'}, 38, 0}, {"Right Left", {R, L}, 0, 0},
        {"Down within the page", std::vector<int>(56, D), 56, 0},
        {"Down off the page recentres", std::vector<int>(57, D), 57, 29},
        {"Up off the page recentres", {PD, U}, 56, 28},
        {"Page Down", {PD}, 57, 57}, {"Ctrl-T", {20}, 57, 57}, {"Page Down keeps the place", {D, D, PD}, 59, 57},
        {"Page Down past the end", [] { std::vector<int> k(56, KEY_DOWN); k.push_back(KEY_PGDN); return k; }(), 99, 57},
        {"Page Down on the last page", {PD, PD}, 99, 57},
        {"Page Up", {D, D, D, PD, PU}, 3, 0}, {"Ctrl-R", {PD, 18}, 0, 0},
        {"Page Up on the first page", {D, D, PU}, 0, 0},
        {"End", {KEY_END}, 99, 43}, {"Ctrl-E", {5}, 99, 43}, {"Down on the last", {5, D}, 99, 43},
        {"Home", {KEY_END, KEY_HOME}, 0, 0}, {"Ctrl-^", {5, 30}, 0, 0},
        {"other keys are ignored", {'x', 'Z', KEY_F1, 1, 27, 127}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.keys), DIALER_QUIT);
        EXPECT_EQ(dialer_->current(), r.current);
        EXPECT_EQ(dialer_->top(), r.top);
        // The cursor sits on the current cell, which shows the current name.
        const Seen& last = seen_.back();
        // Place of the entry on its page. After End it is 99 - 43 = 56, which is row 4 + 18 = 22
        // and column 2 + 52 = 54.
        const int k = static_cast<int>(r.current - r.top);
        EXPECT_EQ(last.cursor_row, 4 + k % 19);
        EXPECT_EQ(last.cursor_col, 2 + 26 * (k / 19));
        const std::string name = "Site " + std::to_string(r.current);
        // The blank after the name is part of the comparison; without it "Site 1" would also match
        // "Site 10".
        EXPECT_EQ(screen_.row_text(last.cursor_row).substr(last.cursor_col - 1, name.size() + 1), name + " ");
        EXPECT_NE(screen_.row_text(2).find("Number: " + std::to_string(1000 + r.current) + " "), std::string::npos);
    }
}

TEST_F(DialerScreenTest, Sideways_keysOnAShortPage) {
    fill_numbered(25);  // column 0 full, column 1 holds 19..24
    const int R = KEY_RIGHT, L = KEY_LEFT, D = KEY_DOWN;
    struct Row {
        std::vector<int> keys;
        std::size_t current;
    } rows[] = {
        {{D, D, D, R}, 22}, {{D, D, D, R, R}, 3},   // no entry in the third column
        {{D, D, D, L}, 22},                          // last column of the line holding one
        {std::vector<int>(10, D), 10},
        {[] { std::vector<int> k(10, KEY_DOWN); k.push_back(KEY_RIGHT); return k; }(), 10},
        {[] { std::vector<int> k(10, KEY_DOWN); k.push_back(KEY_LEFT); return k; }(), 10},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(run(r.keys), DIALER_QUIT);
        EXPECT_EQ(dialer_->current(), r.current);
    }
}

TEST_F(DialerScreenTest, RandomKeysKeepTheHighlightOnThePage) {
    // Neither Q nor D is in the list, and Return is filtered out below, so nothing here selects an
    // entry or quits before the keys run out.
    const int table_keys[] = {KEY_DOWN, KEY_UP, KEY_RIGHT, KEY_LEFT, KEY_PGDN, KEY_PGUP, KEY_HOME,
                              KEY_END, 10, 11, 12, 8, 14, 16, 20, 18, 30, 5, '<', '>', kCtrlX,
                              'N', 'S', 'i', '1', 13, 27, 'H', ' '};
    unsigned seed = 777;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    // The sizes sit at and around the edges of a column (19) and a page (57), with two exact pages
    // (114) and a partly filled third one (130).
    for (int n : {1, 2, 18, 19, 20, 56, 57, 58, 114, 130}) {
        fill_numbered(n);
        std::vector<int> keys;
        for (int i = 0; i < 400; ++i) {
            const int k = table_keys[next() % (sizeof table_keys / sizeof table_keys[0])];
            if (k != 13) keys.push_back(k);
        }
        const int rc = run(keys);
        // If the keys run out inside a search line, the closing Q is taken as text and the
        // interrupt key that follows ends the run. That is why either result is accepted.
        EXPECT_TRUE(rc == DIALER_QUIT || rc == E_INTERRUPT) << rc;
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            const Seen& s = seen_[i];
            // Three rules hold at every key: the current entry exists, it is not above the page
            // top, and it is less than one page below it.
            ASSERT_LT(s.current, static_cast<std::size_t>(n)) << n << " entries, key " << i;
            ASSERT_LE(s.top, s.current) << n << " entries, key " << i;
            ASSERT_LT(s.current - s.top, 57u) << n << " entries, key " << i;
        }
    }
}

// The three special names are placed so that the first match, the next match and a match on the
// first page can be told apart. A match off the page is recentred like any other move: 80 gives
// top 52 and 90 gives top 62.
TEST_F(DialerScreenTest, SearchFindsNamesIgnoringCase) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) lines.push_back("Site " + std::to_string(i) + "\t1");
    lines[80] = "Office\t++go office";
    lines[90] = "Branch OFFICE\t555";
    lines[5] = "Home\t\t555-1234\t2400\t8N1\tlogin";
    fill(lines);
    // Joins pieces of typed text and single keys into one script, in the order given.
    auto keys = [](std::initializer_list<std::vector<int>> parts) {
        std::vector<int> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<int> enter{13};
    struct Row {
        const char* what;
        std::vector<int> keys;
        std::size_t current, top;
        std::string key;
    } rows[] = {
        {"S ofF", keys({{'S'}, text("ofF"), enter}), 80, 52, "ofF"},
        {"s in lower case", keys({{'s'}, text("home"), enter}), 5, 0, "home"},
        {"Ctrl-X finds the next", keys({{'S'}, text("ofF"), enter, {kCtrlX}}), 90, 62, "ofF"},
        {"Ctrl-X after the last match keeps the entry",
         keys({{'S'}, text("office"), enter, {kCtrlX, kCtrlX, ' '}}), 90, 62, "office"},
        {"N searches after the current entry", keys({{'S'}, text("office"), enter, {'N'}, text("off"), enter}), 90, 62, "off"},
        {"S starts again at the first", keys({{KEY_END, 'S'}, text("office"), enter}), 80, 52, "office"},
        {"backspace edits the key", keys({{'S'}, text("ofx"), {8}, text("f"), enter}), 80, 52, "off"},
        {"the key holds 25 characters", keys({{'S'}, text(std::string(30, 'z')), enter, {' '}}), 0, 0, std::string(25, 'z')},
        {"Escape cancels", keys({{'S'}, text("off"), {27}}), 0, 0, ""},
        {"an empty key matches nothing", keys({{'S'}, enter, {' '}}), 0, 0, ""},
        {"Ctrl-X without a key", {kCtrlX, ' '}, 0, 0, ""},
    };
    // Where a search finds nothing, the script carries one more key, a blank, to dismiss the
    // message. N looks beyond the current entry and so passes from 80 to 90, while S pressed on
    // the last entry still finds 80.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.keys), DIALER_QUIT);
        EXPECT_EQ(dialer_->current(), r.current);
        EXPECT_EQ(dialer_->top(), r.top);
        EXPECT_EQ(std::string(dialer_->search_key()), r.key);
        EXPECT_EQ(seen_.back().bottom.substr(8, 60),
                  "Cursor keys to select, RETURN to call, H)elp, Q)uit, S)earch")
            << "the prompt is back";
    }
    // The question and the no-match message, as they stand while a key is awaited.
    run(keys({{'S'}, text("ofF"), enter, {kCtrlX, kCtrlX, ' '}}));
    // The index counts the keys already given: 1 is after S, 4 after the three letters, 5 after
    // Return, 6 after the first Ctrl-X and 7 after the one that finds nothing.
    EXPECT_EQ(seen_.at(1).bottom.substr(8, 19), "Enter search key : ");
    EXPECT_EQ(seen_.at(4).bottom.substr(8, 22), "Enter search key : ofF");
    const Seen& miss = seen_.at(7);
    // The message is 35 characters long and starts in column 9. Comparing the rest of the row as
    // blanks shows that no part of the search question is left behind.
    EXPECT_EQ(miss.bottom.substr(8), "%No match - press a key to continue" + std::string(80 - 8 - 35, ' '));
    EXPECT_EQ(miss.current, 90u);
}

// The keys are Down, the help key and a blank, so seen_[2] shows the help text and seen_[3] the
// screen after it was dismissed. The blank is used up by the help text, and the entry chosen with
// Down is still current.
TEST_F(DialerScreenTest, HelpShowsItsTextUntilAKey) {
    fill_numbered(30);
    for (int key : {'?', 'H', 'h'}) {
        EXPECT_EQ(run({KEY_DOWN, key, ' '}), DIALER_QUIT);
        const std::string& help = seen_.at(2).all;
        EXPECT_NE(help.find("To call any of the sites or script files displayed on the Select Screen,"), std::string::npos);
        EXPECT_NE(help.find("To start a new search from you current location, enter N instead of S."), std::string::npos);
        EXPECT_NE(help.find("Press a key to return to the Select Screen."), std::string::npos);
        // The title must be gone, which shows that the help text replaces the directory instead of
        // being written over it.
        EXPECT_EQ(help.find("Ostrale Dialer"), std::string::npos);
        const Seen& back = seen_.at(3);
        EXPECT_NE(back.all.find("Ostrale Dialer"), std::string::npos) << "the directory is drawn again";
        EXPECT_NE(back.all.find("Site 29"), std::string::npos);
        EXPECT_EQ(back.current, 1u);
        EXPECT_EQ(back.cursor_row, 5);
    }
}

// Return and D in either case end the run with a selection, and current() and selected() can still
// be asked afterwards. Right from the first entry leads to the top of the second column, Site 19.
TEST_F(DialerScreenTest, ReturnOrDSelectsAndTheInterruptKeyLeaves) {
    fill_numbered(30);
    EXPECT_EQ(run({KEY_DOWN, 13}), DIALER_SELECTED);
    EXPECT_EQ(dialer_->current(), 1u);
    EXPECT_EQ(run({KEY_RIGHT, 'd'}), DIALER_SELECTED);
    EXPECT_EQ(std::string(dialer_->selected().name, 7), "Site 19");
    EXPECT_EQ(run({'D'}), DIALER_SELECTED);
    EXPECT_EQ(run({'q'}), DIALER_QUIT);
    EXPECT_EQ(run({KEY_DOWN, KEY_INTERRUPT}), E_INTERRUPT);
}

// A number entry fills $a to $d with its four fields and $e with a jump to the label "more". A
// command entry puts its text in $e, and $f is the name with its padding in both cases. The long
// row shows the cut at 30, 5 and 4 characters, with the remaining "dd" in $d.
TEST(DialerMacros, SelectionFillsAToF) {
    struct Row {
        std::string line;
        std::string a;
        const char* b;
        const char* c;
        const char* d;
        const char* e;
        const char* f;
    } rows[] = {
        {"Home\t\t555-1234\t2400\t8N1\tlogin", "555-1234", "2400", "8N1", "login", "goto more",
         "Home                     "},
        {"Office\t++go office", "go office", "", "", "", "go office", "Office                   "},
        // A command entry's text is cut into $a..$d as the record lays it out.
        {"Long\t++" + std::string(30, 'a') + "bbbbbccccdd", std::string(30, 'a'), "bbbbb", "cccc",
         "dd", "", "Long                     "},
    };
    for (Row& r : rows) {
        DialerEntry e;
        dialer_parse_line(r.line.data(), r.line.size(), e);
        const DialerMacros m = dialer_macros(e);
        EXPECT_EQ(m.text[0], r.a) << r.line;
        EXPECT_EQ(m.text[1], r.b) << r.line;
        EXPECT_EQ(m.text[2], r.c) << r.line;
        EXPECT_EQ(m.text[3], r.d) << r.line;
        // An empty e in the row means that $e must hold the whole text after "++", uncut.
        if (*r.e) EXPECT_EQ(m.text[4], r.e) << r.line;
        else EXPECT_EQ(m.text[4], r.line.substr(r.line.find("++") + 2)) << r.line;
        EXPECT_EQ(m.text[5], r.f) << r.line;
    }
}

// DIALER as the interpreter runs it, in a folder of its own that is also the library.
class DialerCommand : public DialerScreenTest {
protected:
    void SetUp() override {
        DialerScreenTest::SetUp();
        char tmpl[] = "/tmp/ost-dlrcmd-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The folder becomes the working directory, so the old one is remembered for TearDown().
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        const char* old = std::getenv("OSTRALE");
        // Kept apart from the value, so that a variable that was unset is removed again and not
        // restored as an empty one.
        had_ostrale_ = old != nullptr;
        // Copied before setenv, because the pointer from getenv need not stay valid once the
        // environment is changed.
        if (old) old_ostrale_ = old;
        ::setenv("OSTRALE", dir_.c_str(), 1);
        // The tests write no file of this name, so a configuration file on the machine has no part
        // in where files are looked up.
        lib_set_system_config((dir_ + "/none.conf").c_str());
        clear_macros(o());
        interp().running = true;
        // The command builds its own select screen, and this hook is how the scripted keys get
        // into it.
        o().dialer_keys = [this] { return key(); };
        // dialer.ogo runs with the interrupt key honoured: standard input must stay open and
        // quiet, not at its end (which reads as the interrupt key).
        int quiet[2];
        ASSERT_EQ(::pipe(quiet), 0);
        saved_stdin_ = ::dup(0);
        ::dup2(quiet[0], 0);
        ::close(quiet[0]);
        // The write end stays open until TearDown(). Closing it earlier would put standard input
        // at its end.
        quiet_writer_ = quiet[1];
    }
    void TearDown() override {
        // TearDown() also runs when SetUp() stops at a failed ASSERT; the value is then still -1
        // and there is no descriptor to restore.
        if (saved_stdin_ >= 0) {
            ::dup2(saved_stdin_, 0);
            ::close(saved_stdin_);
            ::close(quiet_writer_);
        }
        // The function refers to this fixture, so it must not outlast the test.
        o().dialer_keys = nullptr;
        lib_set_system_config(nullptr);
        if (had_ostrale_) ::setenv("OSTRALE", old_ostrale_.c_str(), 1);
        else ::unsetenv("OSTRALE");
        // Leaves the temporary folder before it is deleted, so that the process is not left in a
        // directory that no longer exists.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
        DialerScreenTest::TearDown();
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    int dialer(const std::vector<int>& keys) {
        keys_.assign(keys.begin(), keys.end());
        exhausted_ = 0;
        seen_.clear();
        // DIALER has its own select screen; this stand-in only gives key() something to ask.
        dialer_ = std::make_unique<DialerScreen>(table_, [] { return 'Q'; });
        return run_handler();
    }
    // The base class is named because run(keys) in the class between hides the inherited run().
    int run_handler() { return HandlerFixture::run(cmd_dialer, ""); }

    std::string dir_;
    std::filesystem::path old_cwd_;
    bool had_ostrale_ = false;
    std::string old_ostrale_;
    int saved_stdin_ = -1, quiet_writer_ = -1;
};

// A name that is already registered makes the command return before it reads a key. Once the name
// is free, the same call succeeds, and the command gives up its own registration when it ends.
TEST_F(DialerCommand, RefusedWhileADirectoryIsRegistered) {
    write("dialer.dat", "Home\t1\n");
    ASSERT_EQ(register_database("dialer"), 0);
    EXPECT_EQ(dialer({}), E_ACTIONDEFINED);
    EXPECT_TRUE(seen_.empty()) << "no key was read";
    unregister_database("dialer");
    EXPECT_EQ(dialer({}), 0);
    EXPECT_FALSE(database_registered("dialer"));
}

TEST_F(DialerCommand, MissingOrEmptyFileIsNotFound) {
    EXPECT_EQ(dialer({}), S_NOTFOUND);
    EXPECT_EQ(screen_text().find("Ostrale Dialer"), std::string::npos) << "back in command mode";
    EXPECT_TRUE(seen_.empty());
    EXPECT_FALSE(database_registered("dialer"));
    // A file of blank lines holds no entries and gives the same result as a file of no bytes.
    for (const char* content : {"", "\n\r\n\n"}) {
        write("dialer.dat", content);
        EXPECT_EQ(dialer({}), S_NOTFOUND) << content;
        EXPECT_FALSE(database_registered("dialer"));
    }
}

TEST_F(DialerCommand, QuitGoesBackToCommandModeAndLeavesTheMacros) {
    write("dialer.dat", "Home\t\t555-1234\t2400\t8N1\tlogin\n");
    // This script would set macro 8 if it ran, so an empty macro 8 below shows that quitting does
    // not start it.
    write("dialer.ogo", "setmacro 8:<ran>\n");
    EXPECT_EQ(dialer({KEY_DOWN, 'q'}), 0);
    EXPECT_EQ(screen_text().find("Ostrale Dialer"), std::string::npos);
    EXPECT_NE(screen_text().find("Quandrel Ostrale"), std::string::npos) << "the status panel is back";
    // Macro 10 is $a; it stays empty because quitting hands over no entry, even though one was
    // highlighted.
    EXPECT_STREQ(macro_text(o(), 10), "");
    EXPECT_STREQ(macro_text(o(), 8), "");
    EXPECT_FALSE(database_registered("dialer"));
}

// Covers both ways through dialer.ogo with one script. For a number entry $e expands to "goto
// more", which jumps past the first setmacro line. For a command entry $e runs office.ogo, and
// control then comes back to the line after it.
TEST_F(DialerCommand, SelectionRunsDialerOgoWithTheEntryInMacros) {
    write("dialer.dat", "Office\t++go office\nHome\t\t555-1234\t2400\t8N1\tlogin\n");
    // dialer.ogo as shipped jumps to "more" for a number entry; a nested DIALER is refused
    // while this one holds the directory.
    write("dialer.ogo",
          "$e\n"
          "setmacro 8:<after command>\n"
          ":X\n"
          "more:\n"
          "setmacro 8:<number $a baud $b>\n"
          "dialer\n"
          "if err0 = 206 setmacro 7:<nested refused>\n");  // err0 reads -50 as its low byte
    write("office.ogo", "setmacro 9:<office ran>\n");

    // Down moves to the second entry, Home, and Return selects it.
    EXPECT_EQ(dialer({KEY_DOWN, 13}), 0);
    EXPECT_STREQ(macro_text(o(), 10), "555-1234");
    EXPECT_STREQ(macro_text(o(), 11), "2400");
    EXPECT_STREQ(macro_text(o(), 12), "8N1");
    EXPECT_STREQ(macro_text(o(), 13), "login");
    EXPECT_STREQ(macro_text(o(), 14), "goto more");
    EXPECT_STREQ(macro_text(o(), 15), "Home                     ");
    EXPECT_STREQ(macro_text(o(), 8), "number 555-1234 baud 2400");
    // The nested command fails with -50, seen by the script as 256 - 50 = 206. Macro 7 therefore
    // shows that the directory was still registered while the script ran.
    EXPECT_STREQ(macro_text(o(), 7), "nested refused");
    EXPECT_FALSE(database_registered("dialer"));

    // Clears what the first selection left behind, so that the checks below see values set by the
    // second one.
    clear_macros(o());
    EXPECT_EQ(dialer({13}), 0);
    EXPECT_STREQ(macro_text(o(), 14), "go office");
    EXPECT_STREQ(macro_text(o(), 9), "office ran");
    // Had the script run on into the "more" part, macro 8 would hold the number text instead.
    EXPECT_STREQ(macro_text(o(), 8), "after command");
    EXPECT_FALSE(database_registered("dialer"));
}

// The macros are filled before the script is looked for, so $a is set even though the command
// reports S_NOTFOUND. The registration is given up on this path as well.
TEST_F(DialerCommand, WithoutDialerOgoTheSelectionIsNotFound) {
    write("dialer.dat", "Home\t1\n");
    EXPECT_EQ(dialer({13}), S_NOTFOUND);
    EXPECT_STREQ(macro_text(o(), 10), "1");
    EXPECT_FALSE(database_registered("dialer"));
}

TEST_F(DialerCommand, LoaderNoticeStaysUntilTheFirstKey) {
    // The second line is too long and the third has no final newline, so the file gives one notice
    // and two entries, A and B.
    write("dialer.dat", "A\t1\n" + std::string(1000, 'x') + "\nB\t2");
    EXPECT_EQ(dialer({KEY_DOWN, 'Q'}), 0);
    ASSERT_GE(seen_.size(), 2u);
    // The notice stands on row 24, where the key prompt normally is, and is already there when the
    // first key is requested.
    EXPECT_NE(seen_[0].bottom.find("dialer.dat line:2 too long - ignored"), std::string::npos) << seen_[0].bottom;
    EXPECT_EQ(seen_[1].bottom.find("too long"), std::string::npos);
    EXPECT_NE(seen_[1].bottom.find("Cursor keys to select"), std::string::npos);
    // Down both clears the notice and moves the cursor to the second entry, on row 5.
    EXPECT_EQ(seen_[1].cursor_row, 5) << "the key was not lost";
    EXPECT_NE(seen_[0].all.find("B    "), std::string::npos);
}

// The interrupt key is reported as E_INTERRUPT and not as a normal quit, and the directory is
// unregistered here too.
TEST_F(DialerCommand, InterruptKeyLeaves) {
    write("dialer.dat", "Home\t1\n");
    EXPECT_EQ(dialer({KEY_INTERRUPT}), E_INTERRUPT);
    EXPECT_FALSE(database_registered("dialer"));
}

}  // namespace
}  // namespace ost
