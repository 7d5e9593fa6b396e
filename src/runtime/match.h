// Keyword matching: every sub-command and option word of the package ({lower-case word,
// least abbreviation, value} tables ended by an empty word) and the optional "=" before a value.
#pragma once
#include <cstdint>

namespace ost {

struct Keyword {
    const char* name;  // lower case; "" ends the table
    int min;           // least number of leading characters that select the entry
    int32_t value;
};

// The usual delimiter set of option words.
inline constexpr const char* kKeywordDelims = ";=/: ,\t\n\r";

// Matches the word at *cursor (case-blind) against table in order; the first entry whose
// name starts with the word and whose minimum the word reaches wins. The word ends at a
// terminator or any character of delims. Returns the entry's value and leaves *cursor on
// the delimiter after the word, or -8 with *cursor unchanged. An entry with minimum 0
// matches an empty word.
int32_t match_keyword(const Keyword* table, const char** cursor, const char* delims = kKeywordDelims);
int32_t match_keyword(const Keyword* table, char** cursor, const char* delims = kKeywordDelims);

// The text after one optional "=" and the blanks after it (ALARM=ON and ALARM ON alike).
const char* skip_equals(const char* text);
char* skip_equals(char* text);

}  // namespace ost
