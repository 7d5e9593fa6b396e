// The dialer's select screen: the directory drawn in columns of names, a highlight moved
// with the cursor keys, search by name, help, and the choice of an entry. It draws through
// the screen functions of runtime/screen.h and takes keys from the function it is given,
// so tests drive it with a recorded screen and scripted keys.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "dialer/directory.h"

namespace ost {

inline constexpr int kDialerCellWidth = 26;  // a name and its separator
inline constexpr int kDialerKeyLen = 25;     // search key

// Where the select screen puts things, from the screen's columns and rows.
struct DialerGeometry {
    int columns = 80, rows = 24;
    int cells = 3;   // columns of names
    int lines = 19;  // names per column
    int page() const { return cells * lines; }
    int row_of(int k) const { return 4 + k % lines; }   // k: place on the page
    int col_of(int k) const { return 2 + kDialerCellWidth * (k / lines); }
    static DialerGeometry of(int columns, int rows);
};

// How the select screen ended.
enum : int { DIALER_QUIT = 0, DIALER_SELECTED = 1 };

class DialerScreen {
public:
    using KeyFn = std::function<int()>;

    // key: the next key (the program passes getkey(1)).
    DialerScreen(DialerTable& table, KeyFn key);

    // Reads the geometry from the screen, clears it and draws the empty frame.
    void draw_frame();
    // Shows a message from the loader on the bottom row; the prompt comes back with the
    // next key.
    void notice(const char* text);
    // Draws entry index if it lies on the page shown (used while loading).
    void draw_entry(std::size_t index);

    // Shows the page and reads keys until Q (DIALER_QUIT), a selection (DIALER_SELECTED,
    // the entry is selected()) or the interrupt key (-1).
    int run();

    const DialerEntry& selected() const { return table_[current_]; }
    std::size_t current() const { return current_; }
    std::size_t top() const { return top_; }
    const DialerGeometry& geometry() const { return geo_; }
    const char* search_key() const { return key_; }

private:
    void redraw();            // frame, page, prompt
    void draw_page();
    void draw_name(std::size_t index, bool highlighted);
    void show_current();      // highlight, field line, cursor
    void draw_prompt();
    void move_to(std::size_t index);   // within the page, or recentred around it
    void recentre(std::size_t index);  // index current, about half a page below the top
    void right();
    void left();
    void page_down();
    void page_up();
    void help();
    void ask_key(bool from_first);     // S and N
    void search(std::size_t from);     // Ctrl-X and after S, N
    void no_match();
    void place_cursor();

    DialerTable& table_;
    KeyFn key_fn_;
    DialerGeometry geo_;
    std::size_t current_ = 0;
    std::size_t top_ = 0;
    char key_[kDialerKeyLen + 1] = {};
    bool from_first_ = true;       // the next search starts at the first entry
    bool notice_shown_ = false;    // the bottom row holds a loader message
};

// Finds "dialer.dat" with the library search and reads it into table, drawing the names of
// the first page as they arrive (the frame must be drawn). Returns 0, 3 when the file is
// missing or holds no entry, or the open or read error.
int dialer_load_directory(DialerTable& table, DialerScreen& screen);

// What a chosen entry puts into macros $a..$f: $a number, $b baud, $c settings, $d
// commands, $e the command text of a command entry or "goto more", $f the name (25
// characters). A command entry's text fills $a..$d piece by piece, as the record lays it out.
struct DialerMacros {
    std::string text[6];
};
DialerMacros dialer_macros(const DialerEntry& e);

}  // namespace ost
