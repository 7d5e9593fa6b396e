// The form editor behind ostconf: field strings, the conversions between a variable and
// its text, the single-line editor, and the drivers for whole forms and menus.
//
// A field is bound to a variable of 1, 2 or 4 bytes (little-endian) or, for text, to a
// buffer of size + 1 bytes, and described by a field string such as "%n3%a" or
// "%lt%a%b{YTyt1}{NFnf0}%m1". The engine reaches the screen and the keyboard only through
// FedScreen, so tests drive it with recorded screens and scripted keys.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ost {

// What the editor needs of the screen and the keyboard.
class FedScreen {
public:
    virtual ~FedScreen() = default;
    virtual void screenctl(int row, int col) = 0;            // placement or control code
    virtual void put(char ch) = 0;                            // one character at the cursor
    virtual void message(int flags, const std::string& text) = 0;  // printmsg
    virtual void drawscreen(std::string_view text) = 0;      // screen string
    virtual void drawbox(int row, int col, int height, int width) = 0;
    virtual void beep() = 0;
    virtual int getkey() = 0;                                 // getkey(1)
    virtual bool interrupted() = 0;                           // interruptpoll() != 0
};

enum : int {
    FED_NONE = 0, FED_LOGICAL = 1, FED_TEXT = 2, FED_DECIMAL = 3, FED_OCTAL = 4,
    FED_HEX = 5, FED_KEY = 8,
};

// Field flags.
enum : uint32_t { FED_SHOW = 1, FED_EDIT = 2 };

// Exit codes of the standard table.
enum : int { FED_NEXT = 1, FED_PREV = 2, FED_DOWN = 3, FED_CTRLC = 4, FED_ESCAPE = 5 };

// Exit-key table entry; a table ends with key 0.
struct FedExitKey {
    uint8_t key;
    int32_t code;
};
inline constexpr FedExitKey kFedStandardKeys[] = {
    {13, FED_NEXT}, {10, FED_DOWN}, {11, FED_PREV}, {3, FED_CTRLC}, {27, FED_ESCAPE}, {0, 0},
};

// Longest text the edit buffer holds; widths and sizes above it are clamped.
inline constexpr int kFedMaxText = 255;
inline constexpr std::size_t kFedMaxSet = 255;

// Settings of the field being shown or edited, rebuilt from its field string each time.
struct FedFieldState {
    int type = FED_NONE;
    char fill = ' ';
    int width = 1;
    int32_t mask = -1;
    int32_t default_value = 0;
    int32_t lower = 0, upper = 0;
    bool bounds = false;
    std::string allowed, forbidden, true_set, false_set;
    bool restrict_to_set = false;
    bool beep = false, upper_case = false, lower_case = false;
    char justify = 0;  // 'l', 'c', 'r' or 0
    bool password = false;
    char echo = 0;
    bool is_signed = false, strip = false, toggle = false;
    bool insert = false;
    int32_t quanta = 0;
    bool flag_i = false, flag_z = false;
};

struct FedField {
    uint32_t flags = 0;
    int row = 0, col = 0;
    int size = 0;               // bytes of a number, characters of a text
    const char* format = "";    // field string
    uint8_t* variable = nullptr;
};

struct FedForm {
    std::string screen;  // screen string drawn when the form starts
    std::function<void(FedForm&)> init;
    std::function<int(FedForm&)> done;                  // 0 leaves the form
    std::function<int(FedForm&, int code)> keyhandler;  // codes <= 0 or > 5
    std::function<void(FedForm&, int code)> afterfield;
    std::function<void(FedForm&)> leave;
    int box_row = 0, box_col = 0, box_height = 0, box_width = 0;
    bool clear = true;        // blank the box when the form is left
    bool up_leaves = false;   // Up on the first field ends the field loop
    bool last_leaves = true;  // next on the last field ends the field loop
    const FedExitKey* exit_keys = kFedStandardKeys;
    std::vector<FedField> fields;
    int current = 0;  // index of the field being edited
};

struct FedMenuItem {
    std::string label;
    int hot = 1;  // 1-based position of the hot letter in the label
    std::function<int(int index)> handler;  // 0 ends the menu
};

struct FedMenu {
    bool started = false;
    bool clear = true;
    int current = 0;
    int widest = 0;
    int margin = 1;
    int row = 1, col = 1;
    int selected_on = 108, selected_off = 109, letter_on = 12, letter_off = 11;
    const FedExitKey* exit_keys = kFedStandardKeys;
    std::vector<FedMenuItem> items;  // at most kFedMaxItems are used
};
inline constexpr int kFedMaxItems = 31;

class Fed {
public:
    explicit Fed(FedScreen& screen) : scr_(screen) {}

    int form(FedForm& f);
    int menu(FedMenu& m, int first_key);
    int field(uint32_t flags, int row, int col, int size, std::string_view format,
              const FedExitKey* table, uint8_t* variable);
    int parse(std::string_view format);
    int show(int type, int size, std::string& buf, const uint8_t* variable);
    int store(int type, int size, bool is_signed, uint8_t* variable, const std::string& buf);
    int edit(std::string& buf, char fill, int maximum, const FedExitKey* table);
    int getval(int size, bool is_signed, const uint8_t* variable, int32_t& value);
    int setval(uint8_t* variable, int32_t value, int size, bool is_signed);
    int retry(const char* message);

    FedFieldState& state() { return st_; }
    void reset_state() { st_ = FedFieldState{}; }
    FedScreen& screen() { return scr_; }

private:
    void say(int flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void draw_field(const std::string& buf, int length);
    void redraw_from(const std::string& buf, int pos, int extra_fill);
    void place(int pos);
    void refuse();
    void draw_item(const FedMenu& m, int i, bool selected, char hot);

    FedScreen& scr_;
    FedFieldState st_;
    int origin_row_ = 1, origin_col_ = 1;  // screen position of the field being edited
    int edit_max_ = 0;                     // width of the field being edited
};

// Look-up in an exit-key table; 0 (no exit) when the key is not in it.
bool fed_exit_code(const FedExitKey* table, int key, int& code);

}  // namespace ost
