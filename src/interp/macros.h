// Macros ($0..$f, and $L0..$L3 for dialing) and the key translation store, with the
// readable and quoted forms of characters the displays and KEY SAVE use.
#pragma once
#include <cstdint>
#include <string>

namespace ost {

inline constexpr int kMacroCount = 16;
inline constexpr int kMacroLen = 79;

// Macro table (empty at start-up).
const char* macro_text(int n);
void set_macro(int n, const char* text, int len);
void clear_macros();

// Set when a dialing macro was expanded; the dialer clears it when the dial ends.
extern bool quiet_dial_flag;
bool quiet_dial();
bool key_translations_defined();

// The readable form of a character: "^A", "ESC", "DEL", "%x" for the high half; a line
// feed gets a new line after it when newline_after_lf is set.
std::string readable(int ch, bool newline_after_lf);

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
    // key's translation, empty when it has none.
    std::string get(int key) const;
};

KeyStore& key_store();
// The stored sequence of a key (empty: no translation); used by talk mode.
std::string translation_of(int key);
// The quoted form of a key's translation: "^27[A" style (the Meta character introduces the
// codes), with its double quotes.
std::string quoted_translation(int key);
std::string quote_text(const std::string& text);

}  // namespace ost
