// UTF-8 text from a byte stream, and how many terminal cells a character takes.
// Pure: no locale, no I/O. The decoder keeps its state between calls, so a sequence cut
// across two reads of the line joins; any byte string decodes to something.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ost {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character and the bytes of the stream it stands for (a bad byte run
// decodes to U+FFFD and keeps its own bytes).
struct Utf8Char {
    char32_t ch = 0;
    uint8_t raw[4] = {};
    uint8_t len = 0;
};

class Utf8Decoder {
public:
    // Takes one byte; finished characters go to out (at most two: the U+FFFD of a
    // sequence the byte cut short, then the byte's own). Returns how many.
    int feed(uint8_t b, Utf8Char out[2]);
    // Ends the stream here: an unfinished sequence becomes U+FFFD. False when none.
    bool finish(Utf8Char& out);
    bool pending() const { return need_ > 0; }
    void reset() { need_ = 0; len_ = 0; }

private:
    int start(uint8_t b, Utf8Char& out);
    char32_t ch_ = 0;
    uint8_t need_ = 0;            // continuation bytes still to come
    uint8_t lo_ = 0x80, hi_ = 0xBF;  // range of the next continuation byte
    uint8_t raw_[4] = {};
    uint8_t len_ = 0;
};

// Appends the UTF-8 form of ch (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& s, char32_t ch);

// Cells a printable character takes on a terminal: 0 (a combining or zero-width
// character, joined to the one before it), 1, or 2 (East Asian wide, emoji).
int char_width(char32_t ch);

}  // namespace ost
