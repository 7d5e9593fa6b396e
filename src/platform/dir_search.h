// Directory searches and file status for the transfer walk: opendir/readdir with
// case-blind shell patterns, creation time from statx where the file system has it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace ost {

struct DirSearch;

struct DirFound {
    char name[256];
    bool is_dir;
    std::time_t ctime;  // creation (birth) time, else the change time
    std::time_t mtime;  // last-write time
};

// Opens a search in dir (empty: the current folder) for entries matching pattern
// (shell wildcards, case-blind; "*.*" matches every name). Null when the folder
// cannot be read.
DirSearch* dir_search_open(const char* dir, const char* pattern);
// The next match; false at the end.
bool dir_search_next(DirSearch* search, DirFound* found);
void dir_search_close(DirSearch* search);

// Size and last-write time of a file; false when it cannot be examined.
bool file_status(const char* path, uint64_t* size, std::time_t* mtime);
// Sets the last-write time of a file; false on failure.
bool file_set_mtime(const char* path, std::time_t mtime);
// Gives a file the permission bits of mode less the process's umask; the setuid,
// setgid and sticky bits are never set. False on failure.
bool file_set_mode(const char* path, unsigned mode);

}  // namespace ost
