// Typed text above 0x7F is told apart from the codes of function and cursor keys, which
// share the same numbers: a UTF-8 terminal's é (C3 A9) is not Shift+F4 (195).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/keydecode.h"

namespace ost {
namespace {

TEST(KeyText, PlainHighBytesAreTextAndSequenceCodesAreNot) {
    KeyDecoder d;
    // é, then Shift+F4 (code 195, the same number as the byte C3), then Up, then a.
    const std::string in = "\xC3\xA9\033[1;2S\033[Aa";
    for (unsigned char b : in) d.feed(b);
    std::vector<std::pair<int, bool>> got;
    while (d.has_key()) {
        const int k = d.pop();
        got.emplace_back(k, d.last_was_text());
    }
    const std::vector<std::pair<int, bool>> want = {
        {0xC3, true}, {0xA9, true}, {195, false}, {139, false}, {'a', false}};
    EXPECT_EQ(got, want);
}

TEST(KeyText, TakeThroughFindsATextByte) {
    KeyDecoder d;
    for (unsigned char b : std::string("x\xC3\xA9y")) d.feed(b);
    EXPECT_TRUE(d.take_through(0xC3));
    EXPECT_EQ(d.pop(), 0xA9);
    EXPECT_TRUE(d.last_was_text());
    EXPECT_EQ(d.pop(), 'y');
}

}  // namespace
}  // namespace ost
