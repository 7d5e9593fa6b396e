// The GET and SEND files, the session log and the phone log, and the small word
// helpers the file commands share.
#pragma once
#include <cstddef>
#include <cstdio>

namespace ost {

struct FileState {
    std::FILE* get = nullptr;
    bool get_open = false, copying = false;
    char get_name[101] = {};
    int last_written = 0;   // for IMAGE line ends
    int line_count = 0;     // characters since the last line end (readable/hex forms)
    std::FILE* send = nullptr;
    bool send_open = false, sending = false, cr_sent = false;
    char send_name[101] = {};
    std::FILE* log = nullptr;
    char phone_note[81] = {};
    long call_start = 0;    // seconds; set by the dialer when a call is made
};
FileState& files();

// Copies the next blank-delimited word at *cursor into dst and advances.
void copy_word(char* dst, std::size_t size, const char** cursor);
bool end_of_statement_char(char c);

// A macro file: every line an assignment; the OR of the codes of failing lines.
int load_macro_file(const char* path);

void write_received(int ch);
int write_get_block(const char* text, int count);
void send_file_char(int ch);
int send_file_step();
void phone_log_entry();
void close_get_file();
void close_send_file();

}  // namespace ost
