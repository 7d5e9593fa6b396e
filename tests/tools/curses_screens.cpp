// A far-end ncurses program for the end-to-end emulation tests.
//
//   curses_screens screens <seed> <record>   a fixed series of screens drawn from the seed
//   curses_screens keys <record>             the name of every key read, keypad on
//
// Screens mode: after each screen is on the terminal (doupdate) the program writes
// ncurses' own record of it (curscr) to <record> and waits for a key; "q" ends early.
// The record is written whole to <record>.tmp and renamed, so a reader never sees half
// of one. Its layout:
//   step <n> <name>
//   then for each row: the characters ('\t'-free ASCII; a line-drawing cell holds its
//   acsc letter), a tab, and one character per cell for the attributes: '@' plus
//   1 line drawing, 2 standout, 4 reverse, 8 dim, 16 underline, 32 bold.
//   after the labels were set: "labels " and the label line (10 columns a label);
//   the last line: "end".
// Keys mode: every key read is appended to <record> as its keyname and a newline, and
// shown on the screen; "q" ends.
#include <curses.h>
#include <term.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::mt19937 rng;

// The labels as the terminal's label line shows them: 10 columns each.
std::string label_line;

int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo",  "foxtrot", "golf",
                              "hotel", "india", "juliet",  "kilo",  "lima",  "mike",    "oscar",
                              "papa",  "quebec", "romeo",  "sierra", "tango", "victor",  "zulu"};

std::string word() { return kWords[pick(0, static_cast<int>(sizeof kWords / sizeof kWords[0]) - 1)]; }

const attr_t kLooks[] = {A_NORMAL, A_STANDOUT, A_REVERSE, A_DIM, A_UNDERLINE, A_REVERSE | A_DIM};

attr_t look() { return kLooks[pick(0, static_cast<int>(sizeof kLooks / sizeof kLooks[0]) - 1)]; }

void write_record(const char* path, int step, const char* name) {
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "step %d %s\n", step, name);
    for (int y = 0; y < LINES; ++y) {
        std::string text, attrs;
        for (int x = 0; x < COLS; ++x) {
            const chtype c = mvwinch(curscr, y, x);
            char ch = static_cast<char>(c & A_CHARTEXT);
            if (ch < ' ' || ch > '~') ch = ' ';
            int a = 0;
            if (c & A_ALTCHARSET) a |= 1;
            if (c & A_STANDOUT) a |= 2;
            if (c & A_REVERSE) a |= 4;
            if (c & A_DIM) a |= 8;
            if (c & A_UNDERLINE) a |= 16;
            if (c & A_BOLD) a |= 32;
            text += ch;
            attrs += static_cast<char>('@' + a);
        }
        std::fprintf(f, "%s\t%s\n", text.c_str(), attrs.c_str());
    }
    if (!label_line.empty()) std::fprintf(f, "labels %s\n", label_line.c_str());
    std::fprintf(f, "end\n");
    std::fclose(f);
    std::rename(tmp.c_str(), path);
}

// ---- the screens ---------------------------------------------------------------------

void scatter_text() {
    for (int i = 0; i < 25; ++i) {
        attrset(pick(0, 2) == 0 ? look() : A_NORMAL);
        mvaddstr(pick(0, LINES - 1), pick(0, COLS - 10), word().c_str());
    }
    attrset(A_NORMAL);
}

void clear_parts() {
    for (int i = 0; i < 6; ++i) {
        move(pick(0, LINES - 1), pick(0, COLS - 1));
        clrtoeol();
    }
    move(pick(LINES / 2, LINES - 1), pick(0, COLS - 1));
    clrtobot();
    scatter_text();
}

void lines_in_and_out() {
    for (int i = 0; i < 4; ++i) {
        move(pick(0, LINES - 2), 0);
        insdelln(pick(0, 1) ? pick(1, 3) : -pick(1, 3));
    }
    for (int i = 0; i < 3; ++i) {
        move(pick(0, LINES - 1), 0);
        insertln();
        attrset(look());
        addstr((word() + " " + word() + " inserted").c_str());
        attrset(A_NORMAL);
    }
}

void chars_in_and_out() {
    for (int i = 0; i < 12; ++i) {
        const int y = pick(0, LINES - 1), x = pick(0, COLS - 20);
        if (pick(0, 1)) {
            mvinsstr(y, x, (word() + " ").c_str());
        } else {
            for (int k = pick(1, 4); k > 0; --k) mvdelch(y, x);
        }
    }
    // A full line of text so that ncurses sees the shift and uses insert and delete.
    std::string row;
    while (static_cast<int>(row.size()) < COLS) row += word() + " ";
    const int y = pick(0, LINES - 1);
    mvaddnstr(y, 0, row.c_str(), COLS - 1);
    refresh();
    for (int k = 0; k < 5; ++k) mvinsch(y, pick(0, 30), static_cast<chtype>('A' + k));
    for (int k = 0; k < 3; ++k) mvdelch(y, pick(40, 60));
}

// A line of words ending mid-screen, then a word inserted into it or characters deleted
// from it: the rest of the line moves, which ncurses sends as insert mode or as deletes.
int full_line() {
    std::string row;
    while (static_cast<int>(row.size()) < COLS / 2) row += word() + " ";
    const int y = pick(0, LINES - 1);
    move(y, 0);
    clrtoeol();
    addstr(row.c_str());
    refresh();
    return y;
}

void insert_into_line() {
    const int y = full_line();
    mvinsstr(y, pick(0, 20), (word() + " ").c_str());
}

void delete_from_line() {
    const int y = full_line(), x = pick(0, 20);
    for (int k = pick(2, 6); k > 0; --k) mvdelch(y, x);
}

void scroll_text() {
    const int n = pick(2, 8);
    for (int i = 0; i < n; ++i) {
        scrl(1);
        attrset(look());
        mvaddstr(LINES - 1, pick(0, 40), ("scrolled in " + word()).c_str());
        attrset(A_NORMAL);
    }
    if (pick(0, 1)) scrl(-pick(1, 3));
}

void looks() {
    const int top = pick(0, LINES - 8);
    const struct {
        attr_t a;
        const char* name;
    } rows[] = {{A_NORMAL, "normal"},   {A_STANDOUT, "standout"},     {A_REVERSE, "reverse"},
                {A_DIM, "dim"},         {A_UNDERLINE, "underline"},   {A_REVERSE | A_DIM, "reverse dim"},
                {A_UNDERLINE | A_REVERSE, "underline reverse"}};
    for (int i = 0; i < 7; ++i) {
        move(top + i, 0);
        clrtoeol();
        mvaddstr(top + i, 2, "plain ");
        attrset(rows[i].a);
        addstr(rows[i].name);
        attrset(A_NORMAL);
        addstr((" then plain " + word()).c_str());
    }
}

void boxes() {
    const int h = pick(4, 8), w = pick(12, 30), y = pick(0, LINES - h), x = pick(0, COLS - w);
    WINDOW* win = derwin(stdscr, h, w, y, x);
    if (win) {
        werase(win);
        box(win, 0, 0);
        mvwaddstr(win, 1, 1, word().substr(0, static_cast<std::size_t>(w - 2)).c_str());
        mvwhline(win, h / 2, 1, ACS_HLINE, w - 2);
        mvwaddch(win, h / 2, 0, ACS_LTEE);
        mvwaddch(win, h / 2, w - 1, ACS_RTEE);
        delwin(win);
    }
    const int r = pick(0, LINES - 1), c = pick(0, COLS - 20);
    mvhline(r, c, ACS_HLINE, pick(5, 19));
    mvaddch(r, c, ACS_PLUS);
    const int vc = pick(0, COLS - 1);
    mvvline(pick(0, 10), vc, ACS_VLINE, pick(3, 10));
    mvaddch(pick(0, LINES - 1), pick(0, COLS - 1), ACS_TTEE);
    mvaddch(pick(0, LINES - 1), pick(0, COLS - 1), ACS_BTEE);
    mvaddch(pick(0, LINES - 1), pick(0, COLS - 1), ACS_CKBOARD);
}

void labels() {
    std::string texts[8];
    label_line.clear();
    bool by_curses = true;
    for (int i = 0; i < 8; ++i) {
        if (pick(0, 3) != 0) texts[i] = word().substr(0, 8);
        label_line += texts[i] + std::string(10 - texts[i].size(), ' ');
        if (slk_set(i + 1, texts[i].c_str(), 0) == ERR) by_curses = false;
    }
    if (by_curses) {
        slk_noutrefresh();
    } else if (plab_norm) {
        // This ncurses gives no soft labels to a terminal that has a label line but no
        // ripped-off row to fall back on (slk_set fails): send them as it would, with the
        // entry's own label capability.
        for (int i = 0; i < 8; ++i) putp(tiparm(plab_norm, i + 1, texts[i].c_str()));
        std::fflush(stdout);  // putp writes through stdio, not ncurses' own buffer
    }
    // Text drawn right after the labels.
    attrset(look());
    mvaddstr(pick(0, LINES - 1), pick(0, COLS - 20), ("after labels " + word()).c_str());
    attrset(A_NORMAL);
}

struct Screen {
    const char* name;
    void (*draw)();
};

const Screen kScreens[] = {
    {"text", scatter_text},       {"clear", clear_parts},    {"lines", lines_in_and_out},
    {"chars", chars_in_and_out},  {"scroll", scroll_text},   {"looks", looks},
    {"boxes", boxes},             {"labels", labels},        {"text", scatter_text},
    {"lines", lines_in_and_out},  {"chars", chars_in_and_out}, {"boxes", boxes},
    {"scroll", scroll_text},      {"clear", clear_parts},    {"insert", insert_into_line},
    {"delete", delete_from_line}, {"insert", insert_into_line},
};

int screens(unsigned seed, const char* record) {
    rng.seed(seed);
    slk_init(0);
    initscr();
    raw();
    noecho();
    nonl();
    idlok(stdscr, TRUE);
    idcok(stdscr, TRUE);
    scrollok(stdscr, TRUE);
    int step = 0;
    for (const Screen& s : kScreens) {
        s.draw();
        wnoutrefresh(stdscr);
        doupdate();
        write_record(record, ++step, s.name);
        if (getch() == 'q') break;
    }
    endwin();
    return 0;
}

int keys(const char* record) {
    initscr();
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    mvaddstr(0, 0, "keys: q ends");
    refresh();
    for (int row = 1;; row = row % (LINES - 2) + 1) {
        const int ch = getch();
        const char* name = keyname(ch);
        if (FILE* f = std::fopen(record, "a")) {
            std::fprintf(f, "%s\n", name ? name : "?");
            std::fclose(f);
        }
        move(row, 0);
        clrtoeol();
        addstr(name ? name : "?");
        refresh();
        if (ch == 'q') break;
    }
    endwin();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "screens") == 0)
        return screens(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "keys") == 0) return keys(argv[2]);
    std::fprintf(stderr, "usage: curses_screens screens <seed> <record> | keys <record>\n");
    return 2;
}
