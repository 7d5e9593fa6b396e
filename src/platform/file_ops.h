// File operations for the QDT engine and the file server behind the transfer
// engines' file interface: examining paths (with or without following a
// symlink), canonical paths, folder listings, exclusive creation, syncing,
// renaming, permission bits and times.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace ost::platform {

enum class PathKind { None, Regular, Directory, Link, Other };

struct PathInfo {
    PathKind kind = PathKind::None;
    uint64_t size = 0;
    unsigned mode = 0;       // the whole mode word (type and permission bits)
    std::time_t mtime = 0;
    int error = 0;           // errno when kind is None
};

// Examines path; with follow false a symlink is reported as Link. False when it
// cannot be examined (info->error holds errno).
bool path_info(const char* path, bool follow, PathInfo* info);
// The canonical absolute path with every symlink resolved; empty (errno set) when none.
std::string real_path(const char* path);
// True when the user may write path (errno set otherwise).
bool may_write(const char* path);
// The entries of a folder without "." and "..", in directory order; false when it
// cannot be read.
bool list_folder(const char* dir, std::vector<std::string>* names);
// Opens a file for reading without waiting on a FIFO or taking a terminal; the
// stream then blocks as usual. info gets what the open file is. 0 or errno.
int open_read(const char* path, std::FILE** out, PathInfo* info);
// Creates a new file (never through a symlink, never an existing one) with the
// permission bits mode for writing. 0 or errno.
int create_new(const char* path, unsigned mode, std::FILE** out);
// Flushes, syncs to the device and closes; the stream is closed either way.
// 0 or errno.
int sync_close(std::FILE* f);
// Sets the permission bits exactly as given; false on failure.
bool set_permissions(const char* path, unsigned mode);
// Sets the access and last-write times; false on failure.
bool set_times(const char* path, std::time_t atime, std::time_t mtime);
// Renames from over to in one step; 0 or errno.
int rename_over(const char* from, const char* to);
// Removes a file; false on failure.
bool remove_file(const char* path);
// The process's file-creation mask.
unsigned creation_mask();

}  // namespace ost::platform
