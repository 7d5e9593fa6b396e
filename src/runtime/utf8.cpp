#include "runtime/utf8.h"

#include <algorithm>

namespace ost {

namespace {

struct CharRange {
    char32_t first, last;
};

#include "runtime/char_width.inc"

template <std::size_t N>
bool in_ranges(const CharRange (&table)[N], char32_t ch) {
    if (ch < table[0].first || ch > table[N - 1].last) return false;
    const CharRange* r = std::upper_bound(table, table + N, ch,
                                          [](char32_t c, const CharRange& e) { return c < e.first; });
    return r != table && ch <= (r - 1)->last;
}

}  // namespace

// A lead byte: how many continuation bytes follow and the range the first of them must
// fall in, so overlong forms, surrogates and values past U+10FFFF are refused at the
// first byte that shows them (each refused run is one U+FFFD).
int Utf8Decoder::start(uint8_t b, Utf8Char& out) {
    len_ = 0;
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b < 0x80) {
        out = Utf8Char{b, {b}, 1};
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
        ch_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        ch_ = b & 0x0F;
        if (b == 0xE0) lo_ = 0xA0;
        if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        ch_ = b & 0x07;
        if (b == 0xF0) lo_ = 0x90;
        if (b == 0xF4) hi_ = 0x8F;
    } else {
        out = Utf8Char{kReplacementChar, {b}, 1};
        return 1;
    }
    raw_[len_++] = b;
    return 0;
}

int Utf8Decoder::feed(uint8_t b, Utf8Char out[2]) {
    if (need_ == 0) return start(b, out[0]);
    if (b >= lo_ && b <= hi_) {
        raw_[len_++] = b;
        ch_ = (ch_ << 6) | (b & 0x3F);
        lo_ = 0x80;
        hi_ = 0xBF;
        if (--need_ > 0) return 0;
        out[0].ch = ch_;
        std::copy(raw_, raw_ + len_, out[0].raw);
        out[0].len = len_;
        len_ = 0;
        return 1;
    }
    // The sequence is cut short: its bytes are one U+FFFD, and b starts afresh.
    finish(out[0]);
    return 1 + start(b, out[1]);
}

bool Utf8Decoder::finish(Utf8Char& out) {
    if (need_ == 0) return false;
    out.ch = kReplacementChar;
    std::copy(raw_, raw_ + len_, out.raw);
    out.len = len_;
    need_ = 0;
    len_ = 0;
    return true;
}

void append_utf8(std::string& s, char32_t u) {
    if ((u >= 0xD800 && u < 0xE000) || u > 0x10FFFF) u = kReplacementChar;
    if (u < 0x80) {
        s.push_back(char(u));
    } else if (u < 0x800) {
        s.push_back(char(0xC0 | (u >> 6)));
        s.push_back(char(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        s.push_back(char(0xE0 | (u >> 12)));
        s.push_back(char(0x80 | ((u >> 6) & 0x3F)));
        s.push_back(char(0x80 | (u & 0x3F)));
    } else {
        s.push_back(char(0xF0 | (u >> 18)));
        s.push_back(char(0x80 | ((u >> 12) & 0x3F)));
        s.push_back(char(0x80 | ((u >> 6) & 0x3F)));
        s.push_back(char(0x80 | (u & 0x3F)));
    }
}

int char_width(char32_t ch) {
    if (ch < 0x300) return 1;
    if (in_ranges(kZeroWidth, ch)) return 0;
    return in_ranges(kDoubleWidth, ch) ? 2 : 1;
}

}  // namespace ost
