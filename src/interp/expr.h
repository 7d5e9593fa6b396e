// The script language's operands, operators and quoted strings, and the waits and sends
// that IF, UNTIL and SAY share with the other commands.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost {

class Ostterm;

// System variable numbers: 0..9 the registers, then these.
enum : int {
    VAR_ERR0 = 10, VAR_ERR1 = 11, VAR_TIMER = 12, VAR_SERIAL_BAUD = 13, VAR_CONNECT_BAUD = 14,
    VAR_BUFFER_COUNT = 15, VAR_PLATFORM = 16,
    VAR_NONE = 17,   // "reg(n)" with n above 16: reads 0, cannot be assigned
};

// parse_quoted flags.
enum : int { PQ_FOLD = 1, PQ_STRIP = 2 };

// Reads a quoted string at *cursor into buffer (not terminated). Returns the number of
// characters stored (at most max - 1), or -22 for a missing closing quote or a text of
// max characters or more. The cursor is left after the closing quote.
int parse_quoted(Ostterm& o, char* buffer, const char** cursor, int max, int flags);

// The operand at *cursor: a variable number 0..17 (cursor after it), -1 when a decimal
// number follows (cursor on its first digit), -8 for neither, -23 for a malformed "reg(n)".
int parse_operand(const char** cursor);
uint32_t variable_value(Ostterm& o, int number);
// Assigns a SET result: registers, err0 (whole value), err1, timer (restarted).
void assign_variable(Ostterm& o, int number, uint32_t value);
// A decimal number; digits beyond 32 bits wrap.
uint32_t read_number(const char** cursor);

// A run of relational characters (= < > ! #, blanks between); their OR-ed value, 0 for none.
int parse_relation(const char** cursor);
bool relation_holds(int relation, uint32_t a, uint32_t b);
// One step of SET: "=+-*/&|^" index op. Division by zero gives 0 and sets *divided_by_zero.
uint32_t arith(int op, uint32_t acc, uint32_t value, bool* divided_by_zero);

// A decimal fraction ("2.5") at *cursor, in units of `scale` per whole (truncated); -8 when
// no digit starts it. Large values saturate.
int read_fraction(const char** cursor, long scale, long* units);

// Sends count characters to the port with the stall rule (DEBUG OUTPUT echo, STALL).
int send_text(Ostterm& o, const char* buffer, int count);
// Takes count received characters out of the receive buffer and displays each.
void consume_received(Ostterm& o, int count);

}  // namespace ost
