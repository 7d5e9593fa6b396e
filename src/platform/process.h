// Processes and the current folder: running a program and waiting for it, replacing
// the process with another program, and the folder relative names start from.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ost::platform {

// Runs args[0] (searched on PATH) with args and waits for it. Returns its exit status,
// 128 + the signal that ended it, or -1 when it could not be started.
int run_program(const std::vector<std::string>& args);

// Replaces this process with args[0] (searched on PATH). Returns only on failure, with
// the errno value.
int replace_process(const std::vector<std::string>& args);

// The current folder into out; 0, or the errno value.
int current_folder(std::string& out);
// Makes path the current folder; 0, or the errno value.
int change_folder(const char* path);

// This process's id (a seed for made-up names).
unsigned process_id();

// The size of a regular file: 0 and *size, or the errno value (EISDIR, ENOENT, ...) for
// anything else.
int regular_file_size(const char* path, int64_t* size);

// The stream is open on a folder (which fopen allows for reading).
bool is_folder_stream(std::FILE* f);

// Creates name exclusively (it must not exist) and opens it as a stream with mode;
// 0, or the errno value (EEXIST when the name is taken).
int create_exclusive(const char* name, const char* mode, std::FILE** out);

}  // namespace ost::platform
