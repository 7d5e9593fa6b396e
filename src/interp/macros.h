// Macros ($0..$f, and $L0..$L3 for dialing) and the key translation store, with the
// readable and quoted forms of characters the displays and KEY SAVE use.
#pragma once
#include <cstdint>
#include <string>

namespace ost {

class Ostterm;

inline constexpr int kMacroCount = 16;
inline constexpr int kMacroLen = 79;

// Macro table (empty at start-up).
const char* macro_text(Ostterm& o, int n);
void set_macro(Ostterm& o, int n, const char* text, int len);
void clear_macros(Ostterm& o);

// The macro table: $0..$f (empty at start-up).
struct MacroTable {
    char text[kMacroCount][kMacroLen + 1] = {};
    bool quiet_dial = false;   // a dialing macro was expanded; the dialer clears it when the dial ends
};

bool quiet_dial(Ostterm& o);
bool key_translations_defined(Ostterm& o);

// The readable form of a character: "^A", "ESC", "DEL", "%x" for the high half; a line
// feed gets a new line after it when newline_after_lf is set.
std::string readable(Ostterm& o, int ch, bool newline_after_lf);

// The key translation store: an index per key number 0..511 into a 1024-byte area of
// length-prefixed texts packed from offset 1 upward.
inline constexpr int kKeyCount = 512;
inline constexpr int kKeyArea = 1024;

struct KeyStore {
    uint16_t index[kKeyCount] = {};
    uint8_t area[kKeyArea] = {};
    int free_space = kKeyArea - 1;
    bool defined = false;

    void clear();
    // Stores text (len characters) for key; -42 when it does not fit (nothing changes).
    int store(int key, const char* text, int len);
    // Removes key's translation, closing the gap behind it.
    void remove(int key);
    // Puts text in place of key's translation; -42 when it does not fit even in the room
    // the old one leaves (the old one then stays).
    int replace(int key, const char* text, int len);
    // key's translation, empty when it has none.
    std::string get(int key) const;
};

// The stored sequence of a key (empty: no translation); used by talk mode.
std::string translation_of(Ostterm& o, int key);
// The quoted form of a key's translation: "^27[A" style (a caret, whatever META is, introduces the
// codes), with its double quotes.
std::string quoted_translation(Ostterm& o, int key);
std::string quote_text(Ostterm& o, const std::string& text);

}  // namespace ost
