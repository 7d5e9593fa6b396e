// File-system and environment services for the library search and the settings file:
// existence tests, case-blind names, full paths, key=value configuration files, bounded
// reads and atomic writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ost::platform {

enum class FileKind { None, Regular, Directory, Other };

// What path names (following symlinks). None sets errno from stat().
FileKind file_kind(const std::string& path);

// The path of an existing file for path: path itself when it exists, else the entry of
// the same folder whose name differs only in letter case (the first in byte order when
// several do). Empty when there is none; errno then holds the exact name's stat error.
std::string resolve_nocase(const std::string& path);

// path made absolute against the current directory, with "." and ".." removed.
std::string full_path(const std::string& path);

// The value of an environment variable, or nullptr when it is unset or empty.
const char* env_value(const char* name);

// Looks key up (without regard to case) in a file of "key = value" lines; blank lines and
// lines starting with '#' or ';' are skipped, a value in double quotes loses them. The
// last assignment wins. False when the file can't be read or has no such key.
bool config_lookup(const std::string& file, const char* key, std::string& value);

// The user's configuration file: $XDG_CONFIG_HOME/ostrale/ostrale.conf, or
// $HOME/.config/ostrale/ostrale.conf; empty when neither variable is set.
std::string user_config_file();

// The folder of the running program's executable (from /proc/self/exe), or empty.
std::string program_folder();

// Reads at most max bytes of a file into buf; *got receives the count. Returns 0 or errno.
int read_file_head(const char* path, uint8_t* buf, std::size_t max, std::size_t* got);

// Writes n bytes to path through a temporary file in the same folder that is renamed into
// place, so path never holds a partial file. A target that exists but may not be written,
// or has no write permission bit at all, is refused (EACCES) and left untouched.
// A new file gets new_mode less the umask. Returns 0 or the errno value (also left in errno).
int write_file_atomic(const char* path, const void* data, std::size_t n, unsigned new_mode = 0666);

// Opens a new, empty temporary file (created with O_EXCL, in the same folder, with the
// same mode) that is to replace the existing regular file path once it is complete.
// A target the user may not write is refused (EACCES). *temp receives the temporary's
// name. Returns 0 or the errno value (also left in errno).
int open_replacement(const char* path, std::FILE** out, std::string* temp);
// Renames the closed temporary over path; on failure the temporary is removed.
// Returns 0 or the errno value.
int commit_replacement(const std::string& temp, const char* path);
// Removes a temporary that is not to replace anything.
void drop_replacement(const std::string& temp);

// Seconds since 1970.
int64_t now_seconds();

}  // namespace ost::platform
