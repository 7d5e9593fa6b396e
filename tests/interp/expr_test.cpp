// Operands, relational and arithmetic operators, quoted strings and the SET/IF handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interp/expr.h"
#include "handler_fixture.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {
namespace {

// Checks the expression layer from its parsers up to the SET and IF handlers. Operand, relation,
// quoted string and fraction parsers are called directly with a cursor, and the tests check both
// the result and where the cursor stops. Handler tests go through run() and then read the
// registers, the err0 value or the message collected in out_. Most cases sit in tables whose
// failure text names the row. Registers and errors are shared session and interpreter state, so
// loops set them again before a row depends on them.
class Expr : public HandlerFixture<SCR_PIPE> {};

class Relation : public ProgramTest {};

// The result is a bit sum: '=' is 1, '<' is 2, '>' is 4 and '!' is 8, with '#' standing for 9, the
// same as "!=". Thus "<>=" gives 2 | 4 | 1 = 7. The order of the characters does not matter, and
// blanks between them are skipped, as "< >" shows.
TEST_F(Relation, CharactersCombineByOr) {
    struct Row {
        const char* text;
        int value;
        const char* rest;
    } rows[] = {
        {"= 3", 1, " 3"},  {"<", 2, ""},     {"<=", 3, ""},   {"=<", 3, ""},  {">", 4, ""},
        {">=", 5, ""},     {"=>", 5, ""},    {"<>", 6, ""},   {"><", 6, ""},  {"!", 8, ""},
        {"#", 9, ""},      {"!=", 9, ""},    {"=!", 9, ""},   {"< >", 6, ""}, {"<>=", 7, ""},
        {"x", 0, "x"},     {"> = 12", 5, "12"},
    };
    for (const Row& r : rows) {
        const char* p = r.text;
        EXPECT_EQ(parse_relation(&p), r.value) << r.text;
        if (r.value != 1) {
            EXPECT_STREQ(p, r.rest) << r.text;
        }
    }
}

TEST_F(Relation, TruthTableIsUnsigned) {
    // 2^32 - 10. Compared as signed it would be -10 and fail "> 5", so this row tells the two
    // readings apart.
    const uint32_t big = 4294967286u;   // 10 - 20 wrapped
    // The codes are the sums parse_relation returns. Combinations without a meaning of their own
    // give false here, even 7 ("<>=") with equal operands.
    struct Row {
        int rel;
        uint32_t a, b;
        bool holds;
    } rows[] = {
        {1, 3, 3, true},    {1, 3, 4, false},  {2, 3, 4, true},    {2, 4, 4, false},
        {3, 4, 4, true},    {3, 5, 4, false},  {4, big, 5, true},  {4, 5, 5, false},
        {5, 5, 5, true},    {5, 4, 5, false},  {6, 4, 5, true},    {6, 5, 5, false},
        {9, 4, 5, true},    {9, 5, 5, false},  {8, 4, 5, false},   {8, 5, 5, false},
        {7, 5, 5, false},   {0, 5, 5, false},  {15, 1, 2, false},  {10, 1, 2, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(relation_holds(r.rel, r.a, r.b), r.holds) << r.rel << " " << r.a << " " << r.b;
    }
}

// There is no operator precedence: 2 + 3 * 4 is (2 + 3) * 4 = 20. Arithmetic is modulo 2^32, so
// 4294967295 + 2 gives 1 and 65536 * 65536 gives 0, and a literal too large for 32 bits is reduced
// the same way.
TEST_F(Expr, SetEvaluatesLeftToRightAndWraps) {
    struct Row {
        const char* expr;
        uint32_t value;
    } rows[] = {
        {"reg(1) = 2 + 3 * 4", 20},
        {"reg(1) = 7 / 2", 3},
        {"reg(1)=10 - 20", 4294967286u},
        {"reg(1) = 4294967295 + 2", 1},
        {"reg(1) = 99999999999", static_cast<uint32_t>(99999999999ull)},
        {"reg(1) = 12 & 10", 8},
        {"reg(1) = 12 | 3", 15},
        {"reg(1) = 12 ^ 10", 6},
        {"reg(1) = 65536 * 65536", 0},
        {"reg(1) = 4294967295 / 2", 2147483647},
        {"reg(1) = platform", 5},
        {"reg( 1 ) = reg(1)+1", 1},
    };
    for (const Row& r : rows) {
        // Cleared for each row so a result cannot be left over from the row before; the last row,
        // reg(1)+1, also needs the 0 to arrive at 1.
        session().reg[1] = 0;
        ASSERT_EQ(run(cmd_set, r.expr), 0) << r.expr;
        EXPECT_EQ(session().reg[1], r.value) << r.expr;
    }
}

// The division yields 0 and evaluation continues with + 5. The command still returns 0, so err0 is
// the only trace of the error.
TEST_F(Expr, SetDivisionByZeroGivesZeroAndGoesOn) {
    interp().err0 = 0;
    EXPECT_EQ(run(cmd_set, "reg(2) = 8 / 0 + 5"), 0);
    EXPECT_EQ(session().reg[2], 5u);
    EXPECT_EQ(interp().err0, E_DIVZERO);
}

// The rows mix broken expressions with targets that cannot be assigned, such as a number, reg(17)
// or a read-only variable like platform.
TEST_F(Expr, SetSyntaxErrorsAssignNothing) {
    const char* bad[] = {
        "reg(1) =",          "reg(1) = 2 +",        "reg(1) == 3",     "reg(1) = 3 x",
        "reg(1) 3",          "5 = 3",               "serial'baud = 5", "reg(17) = 1",
        "reg(1) = 2 = 3",    "reg(1) = reg(",       "reg = 1",         "reg(1) = +",
        "buffer'count = 1",  "platform = 1",
    };
    for (const char* b : bad) {
        // A marker value: if it survives, the error was found before anything was stored.
        session().reg[1] = 77;
        out_.clear();
        EXPECT_EQ(run(cmd_set, b), E_SYNTAX) << b;
        EXPECT_EQ(session().reg[1], 77u) << b;
        EXPECT_NE(output().find("?syntax error - " + std::string(b) + "?"), std::string::npos)
            << b << " -> " << out_;
    }
}

TEST_F(Expr, ALineOfOperatorsIsASyntaxErrorNotACrash) {
    std::string line = "reg(1) = ";
    while (line.size() < 132) line += "+-*/&|^=<>!#";
    // Brings the line to exactly kCmdLen characters, the full length of the command buffer.
    line.resize(kCmdLen);
    EXPECT_EQ(run(cmd_set, line.c_str()), E_SYNTAX);
    std::string cond = "reg(1) ";
    while (cond.size() < 132) cond += "=<>!#";
    cond.resize(kCmdLen);
    EXPECT_EQ(run(cmd_if, cond.c_str()), E_SYNTAX);   // no right operand
}

TEST_F(Expr, SystemVariablesReadAndAssign) {
    interp().err0 = E_INVALID;
    // err0 reads back as its low byte: E_INVALID is -8, and 256 - 8 = 248.
    EXPECT_EQ(variable_value(o(), VAR_ERR0), 248u);
    interp().err1 = 0x0F;
    EXPECT_EQ(variable_value(o(), VAR_ERR1), 8u);
    EXPECT_EQ(variable_value(o(), VAR_TIMER), 0u);   // never started
    EXPECT_EQ(variable_value(o(), VAR_PLATFORM), 5u);
    EXPECT_EQ(variable_value(o(), VAR_NONE), 0u);

    ASSERT_EQ(run(cmd_set, "reg(10) = 0"), 0);
    // The successful SET replaced the E_INVALID stored above with 0.
    EXPECT_EQ(interp().err0, 0);
    // Here err0 is the target, so the assigned value must outlast the command's own success.
    // 4294967295 is -1 as a signed int and 255 as a low byte.
    ASSERT_EQ(run(cmd_set, "err0 = 4294967295"), 0);
    EXPECT_EQ(interp().err0, -1);                // the whole value
    EXPECT_EQ(variable_value(o(), VAR_ERR0), 255u);
    // The assigned number is not kept: the timer starts at the current time, so it reads 0 or 1
    // rather than 99.
    ASSERT_EQ(run(cmd_set, "timer = 99"), 0);
    EXPECT_NE(session().timer_start, 0);
    EXPECT_LE(variable_value(o(), VAR_TIMER), 1u);
}

class Operand : public ProgramTest {};

// A register gives its number, 0 to 16, and a system variable its VAR_ code. A decimal number
// gives -1 with the cursor on its first digit, so the caller reads the value. An unknown word
// gives -8 and a malformed reg() -23, both without moving the cursor. A well-formed register
// number out of range is consumed and gives VAR_NONE; 4294967306 is 2^32 + 10 and must not be
// taken for reg(10).
TEST_F(Operand, Forms) {
    struct Row {
        const char* text;
        int result;
        const char* rest;
    } rows[] = {
        {"reg(0)", 0, ""},          {"REG( 9 ) + 1", 9, " + 1"}, {"reg(10)", 10, ""},
        {"reg(12)", 12, ""},        {"reg(16)", 16, ""},         {"reg(17)", VAR_NONE, ""},
        {"reg(4294967306)", VAR_NONE, ""},  // no wrap to 10
        {"err0=1", VAR_ERR0, "=1"}, {"err1", VAR_ERR1, ""},      {"timer", VAR_TIMER, ""},
        {"serial'baud", VAR_SERIAL_BAUD, ""}, {"connect'baud", VAR_CONNECT_BAUD, ""},
        {"buffer'count", VAR_BUFFER_COUNT, ""}, {"platform", VAR_PLATFORM, ""},
        {"42", -1, "42"},           {"  7", -1, "7"},            {"x", -8, "x"},
        {"serial", -8, "serial"},   {"reg", -23, "reg"},         {"reg(", -23, "reg("},
        {"reg()", -23, "reg()"},    {"reg(1", -23, "reg(1"},     {"reg(x)", -23, "reg(x)"},
        {"-5", -8, "-5"},
    };
    for (const Row& r : rows) {
        const char* p = r.text;
        EXPECT_EQ(parse_operand(&p), r.result) << r.text;
        EXPECT_STREQ(p, r.rest) << r.text;
    }
}

// Flag 1 folds to upper case and flag 2 clears the top bit, so 0xE9 becomes 0x69, 'i'; characters
// made by ^ escapes are exempt from both. At most max - 1 bytes are accepted: with max 5, "abcd"
// fits and "abcde" fails. Escapes count as the bytes they produce, so "abc^M" fits too.
TEST_F(Expr, QuotedStrings) {
    struct Row {
        const char* text;
        int flags;
        int max;
        int result;
        std::string bytes;
        const char* rest;
    } rows[] = {
        {"\"abc\" 5", 0, 100, 3, "abc", " 5"},
        {"  skipped \"x\"", 0, 100, 1, "x", ""},
        {"\"a\"\"b\"", 0, 100, 3, "a\"b", ""},
        {"\"^M^J\"", 0, 100, 2, "\r\n", ""},
        {"\"^[[2J\"", 0, 100, 4, "\x1b[2J", ""},
        {"\"^^\"", 0, 100, 1, "^", ""},
        {"\"^27x\"", 0, 100, 2, "\x1bx", ""},
        {"\"^300\"", 0, 100, 1, std::string(1, static_cast<char>(300 & 255)), ""},
        {"\"^0\"", 0, 100, 1, std::string(1, '\0'), ""},
        {"\"login:\"", 1, 100, 6, "LOGIN:", ""},
        {"\"^m\"", 1, 100, 1, "\r", ""},                     // escapes are not folded
        {"\"\xe9t\xe9\"", 2, 100, 3, "iti", ""},
        {"\"^233\"", 2, 100, 1, "\xe9", ""},                 // nor stripped
        {"\"\"", 0, 100, 0, "", ""},
        {"\"abc", 0, 100, -22, "", nullptr},
        {"\"abc\n\"", 0, 100, -22, "", nullptr},
        {"no quote", 0, 100, -22, "", nullptr},
        {"\"ab^\"x\"", 0, 100, 4, "ab\x02x", ""},           // ^" is '"' & 31
        {"\"ab^\"", 0, 100, -22, "", nullptr},
        {"\"ab^", 0, 100, -22, "", nullptr},
        {"\"abcd\"", 0, 5, 4, "abcd", ""},
        {"\"abcde\"", 0, 5, -22, "", nullptr},
        {"\"abc^M\"", 0, 5, 4, "abc\r", ""},
        {"\"abcd^M\"", 0, 5, -22, "", nullptr},
    };
    for (const Row& r : rows) {
        char buf[128];
        // The filler shows how far the parser wrote, since the result carries no terminator.
        std::memset(buf, '#', sizeof buf);
        const char* p = r.text;
        const int n = parse_quoted(o(), buf, &p, r.max, r.flags);
        EXPECT_EQ(n, r.result) << r.text;
        if (n >= 0) {
            EXPECT_EQ(std::string(buf, n), r.bytes) << r.text;
            EXPECT_EQ(buf[n], '#') << r.text;   // not terminated, nothing beyond
            EXPECT_STREQ(p, r.rest) << r.text;
        } else {
            EXPECT_EQ(p, r.text) << r.text;     // cursor not moved on failure
            // A failed parse may leave bytes below max - 1, but nothing from there on.
            for (int i = r.max - 1; i < 128; ++i) ASSERT_EQ(buf[i], '#') << r.text;
        }
    }
}

TEST_F(Expr, QuotedStringLengthLimitAndMetaChange) {
    char buf[100];
    std::string s = "\"" + std::string(99, 'x') + "\"";
    const char* p = s.c_str();
    EXPECT_EQ(parse_quoted(o(), buf, &p, 100, 0), 99);
    s = "\"" + std::string(100, 'x') + "\"";
    p = s.c_str();
    EXPECT_EQ(parse_quoted(o(), buf, &p, 100, 0), E_QUOTED);
    s = "\"" + std::string(400, 'x') + "\"";
    p = s.c_str();
    EXPECT_EQ(parse_quoted(o(), buf, &p, 100, 0), E_QUOTED);

    // With '~' as the escape character the caret is ordinary text: ^ and M stay, ~M becomes a
    // carriage return and ~~ a single tilde, four bytes in total.
    session().meta_key = '~';
    p = "\"^M~M~~\"";
    ASSERT_EQ(parse_quoted(o(), buf, &p, 100, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "^M\r~");
}

TEST_F(Expr, IfComparesAndReportsSyntax) {
    session().reg[1] = 3;
    // A false condition returns 0 and ignores the rest.
    EXPECT_EQ(run(cmd_if, "reg(1) ! 3 set reg(2) = 1"), 0);
    EXPECT_EQ(run(cmd_if, "reg(1) = 4 set reg(2) = 1"), 0);
    EXPECT_EQ(session().reg[2], 0u);
    // The message shows the line from where parsing stopped: a missing relation shows "3 goto x"
    // and a bad right operand "x goto y". A bad left operand, or a right one missing at the end of
    // the line, shows the whole line.
    struct Bad {
        const char* text;
        const char* shown;
    } bad[] = {
        {"5 = reg(1) goto x", "5 = reg(1) goto x"},
        {"reg(1) 3 goto x", "3 goto x"},
        {"reg(1) =", "reg(1) ="},
        {"reg(1) = x goto y", "x goto y"},
        {"reg( = 3", "reg( = 3"},
    };
    for (const Bad& b : bad) {
        out_.clear();
        EXPECT_EQ(run(cmd_if, b.text), E_SYNTAX) << b.text;
        EXPECT_NE(output().find("?syntax error - " + std::string(b.shown) + "?"), std::string::npos)
            << b.text << " -> " << out_;
    }
}

class Fraction : public ProgramTest {};

// The result is seconds times scale with the remainder dropped: 2.5 at 10000 gives 25000, while
// 0.00009 would be 0.9 and gives 0. A digit must come first, so ".5" is refused. Huge values are
// held at 10000000 seconds instead of overflowing.
TEST_F(Fraction, DecimalSecondsToUnits) {
    struct Row {
        const char* text;
        long scale;
        int rc;
        long units;
    } rows[] = {
        {"2.5", 10000, 0, 25000},  {"0", 10000, 0, 0},      {"10", 9246, 0, 92460},
        {"1", 9246, 0, 9246},      {"0.0001", 10000, 0, 1}, {"0.00009", 10000, 0, 0},
        {".5", 10000, -8, 0},      {"x", 10000, -8, 0},     {"", 10000, -8, 0},
        {"99999999999999999999", 10000, 0, 10000000L * 10000},
    };
    for (const Row& r : rows) {
        const char* p = r.text;
        long units = -1;
        EXPECT_EQ(read_fraction(&p, r.scale, &units), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(units, r.units) << r.text;
        }
    }
}

// IF with a quoted string refers to the line and so needs a link, unlike IF with an operand. SLEEP
// works without one and checks only its argument.
TEST_F(Expr, WaitsAndSendsNeedALink) {
    EXPECT_EQ(run(cmd_until, "\"login:\" 5"), E_NOTLINKED);
    EXPECT_EQ(run(cmd_say, "\"x\""), E_NOTLINKED);
    EXPECT_EQ(run(cmd_if, "\"x\" goto y"), E_NOTLINKED);
    EXPECT_EQ(run(cmd_sleep, "x"), E_INVALID);
    EXPECT_EQ(run(cmd_sleep, "0"), 0);
}

}  // namespace
}  // namespace ost
