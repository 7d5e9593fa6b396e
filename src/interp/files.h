// The GET and SEND files, the session log and the phone log, and the small word
// helpers the file commands share.
#pragma once
#include <cstddef>
#include <cstdio>

namespace ost {

class Ostterm;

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

// Copies the next blank-delimited word at *cursor into dst and advances.
void copy_word(char* dst, std::size_t size, const char** cursor);

// A macro file: every line an assignment; the OR of the codes of failing lines.
int load_macro_file(Ostterm& o, const char* path);

void write_received(Ostterm& o, int ch);
int write_get_block(Ostterm& o, const char* text, int count);
void send_file_char(Ostterm& o, int ch);
int send_file_step(Ostterm& o);
void phone_log_entry(Ostterm& o);
void close_get_file(Ostterm& o);
void close_send_file(Ostterm& o);

}  // namespace ost
