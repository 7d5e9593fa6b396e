// Text and memory helpers: the tracked allocator, character classes, scanners,
// fixed-field text routines and searches used by every command parser.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ost {

inline constexpr uint32_t kGuardLive = 0x4321DCBA;
inline constexpr uint32_t kGuardFreed = 0xBCDE2345;

void* tracked_alloc(std::size_t size, const char* file, int line);
void* tracked_calloc(std::size_t count, std::size_t size, const char* file, int line);
void tracked_free(void* p, const char* file, int line);

#define OST_ALLOC(n) ::ost::tracked_alloc((n), __FILE__, __LINE__)
#define OST_CALLOC(n, s) ::ost::tracked_calloc((n), (s), __FILE__, __LINE__)
#define OST_FREE(p) ::ost::tracked_free((p), __FILE__, __LINE__)

// Character classes.
bool is_end_of_statement(int c);  // NUL LF CR ;
bool is_end_of_line(int c);       // NUL LF CR
bool is_word_delim(int c);        // NUL TAB LF CR space , / : ; =
bool is_blank_or_end(int c);      // NUL TAB LF CR space ;
bool is_arg_delim(int c);         // as is_word_delim without ':'

// Scanning; a cursor is a pointer to a pointer into the text. No scanner steps past
// the terminating NUL (accept(c, '\0') answers 1 and leaves the cursor on it).
int accept(const char** cursor, char ch);
void skip_run(const char** cursor, char ch, int max);
const char* skip_blanks(const char* text);
char* skip_blanks(char* text);
uint32_t read_unsigned(const char** cursor);
int32_t read_signed(const char** cursor);

// Fixed-field text.
int copy_bounded(char* dst, const char* src, std::size_t size);
int trim_spaces(char* text, int max);
int trim_blanks(char* text, int max);
int squeeze_blanks(char* dst, const char* src);
void copy_token(char* dst, const char** cursor, int max, const char* stopset, char fill);
char* repeat_copy(char* dst, const char* src, int count, int width);
char* lower_in_place(char* text);
char* upper_in_place(char* text);

// Searching. find_text: first case-blind (7-bit) occurrence of needle among the first
// limit characters of the C string haystack; the last window tried may end on the
// character at offset min(strlen, limit), which a C string always has.
const char* find_text(const char* haystack, const char* needle, std::size_t limit);
const char* find_last(const char* haystack, const char* needle);
const char* find_unquoted(const char* text, const char* needle, char quote);
int has_prefix_nocase(const char* prefix, const char* text);
std::size_t total_length(int count, ...);
// The rolling hash find_text uses over n characters (lower-cased, 7-bit, base 127).
uint32_t text_hash(const char* text, std::size_t n);

}  // namespace ost
