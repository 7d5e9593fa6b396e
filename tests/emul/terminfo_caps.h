// Terminal descriptions from the system's terminfo database, as plain strings. Kept apart
// from the tests because <term.h> defines a macro for every capability name.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace ost::test {

// Loads a description; false when the database has no entry of that name.
bool terminfo_load(const char* name);
// Every string capability of the loaded description: (name, value with padding removed).
std::vector<std::pair<std::string, std::string>> terminfo_strings();
// A capability with its parameters put in (numbers, or one number and one string).
std::string terminfo_expand(const char* cap, long p1 = 0, long p2 = 0);
std::string terminfo_expand_text(const char* cap, long p1, const char* text);
std::string terminfo_expand_sgr(const long (&p)[9]);

}  // namespace ost::test
