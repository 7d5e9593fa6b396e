// libFuzzer harness for the UTF-8 decoder: any byte string, fed one byte at a time.
// Every byte must come back once, in order, as part of exactly one character; every
// character is a Unicode scalar with a width of 0, 1 or 2; a character that is not
// U+FFFD is the UTF-8 of its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ost::Utf8Decoder d;
    std::string back;
    ost::Utf8Char out[2];
    auto take = [&](const ost::Utf8Char& c) {
        if (c.len < 1 || c.len > 4 || c.ch > 0x10FFFF || (c.ch >= 0xD800 && c.ch < 0xE000)) __builtin_trap();
        const int w = ost::char_width(c.ch);
        if (w < 0 || w > 2) __builtin_trap();
        if (c.ch != ost::kReplacementChar) {
            std::string enc;
            ost::append_utf8(enc, c.ch);
            if (enc.size() != c.len || std::memcmp(enc.data(), c.raw, c.len) != 0) __builtin_trap();
        }
        back.append(reinterpret_cast<const char*>(c.raw), c.len);
    };
    for (std::size_t i = 0; i < size; ++i) {
        const int n = d.feed(data[i], out);
        if (n < 0 || n > 2) __builtin_trap();
        for (int k = 0; k < n; ++k) take(out[k]);
    }
    if (d.finish(out[0])) take(out[0]);
    if (back.size() != size || std::memcmp(back.data(), data, size) != 0) __builtin_trap();
    return 0;
}
