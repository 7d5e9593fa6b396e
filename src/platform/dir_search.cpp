/*
 * Walks the entries of one folder that match a pattern, and reads or changes the status of single
 * files. A search is opened, stepped until it returns false, and closed by the caller, which
 * releases both the directory stream and the record. The file functions work on a path alone and
 * need no search.
 */
#include "platform/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ost {

struct DirSearch {
    DIR* dir;
    char folder[4096];
    char pattern[256];
};

DirSearch* dir_search_open(const char* dir, const char* pattern) {
    const char* folder = (dir && *dir) ? dir : ".";
    DIR* d = opendir(folder);
    if (!d) return nullptr;
    // The record comes from calloc and goes back through free, so no constructor or destructor
    // runs; its members must stay plain data.
    auto* s = static_cast<DirSearch*>(std::calloc(1, sizeof(DirSearch)));
    if (!s) {
        closedir(d);
        return nullptr;
    }
    s->dir = d;
    std::snprintf(s->folder, sizeof s->folder, "%s", folder);
    // A DOS-style "*.*" means every name, with or without a dot.
    std::snprintf(s->pattern, sizeof s->pattern, "%s",
                  (pattern && *pattern && std::strcmp(pattern, "*.*") != 0) ? pattern : "*");
    return s;
}

static std::time_t birth_time(int dirfd, const char* name, const struct stat& st) {
#ifdef STATX_BTIME
    struct statx sx;
    // The call can succeed on a file system that keeps no birth time, so the returned mask is
    // checked too before falling back to the change time.
    if (statx(dirfd, name, 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return static_cast<std::time_t>(sx.stx_btime.tv_sec);
#else
    (void)dirfd;
    (void)name;
#endif
    return st.st_ctime;
}

bool dir_search_next(DirSearch* s, DirFound* found) {
    if (!s) return false;
    while (struct dirent* e = readdir(s->dir)) {
        // FNM_PERIOD makes a leading dot match only a literal dot: "*" passes over ".profile",
        // while ".p*" finds it.
        if (fnmatch(s->pattern, e->d_name, FNM_CASEFOLD | FNM_PERIOD) != 0) continue;
        struct stat st;
        // Links are followed, so the details are those of the target, and a dangling link is
        // skipped.
        if (fstatat(dirfd(s->dir), e->d_name, &st, 0) != 0) continue;
        std::snprintf(found->name, sizeof found->name, "%s", e->d_name);
        found->is_dir = S_ISDIR(st.st_mode);
        found->mtime = st.st_mtime;
        found->ctime = birth_time(dirfd(s->dir), e->d_name, st);
        return true;
    }
    return false;
}

void dir_search_close(DirSearch* s) {
    if (!s) return;
    closedir(s->dir);
    std::free(s);
}

bool file_status(const char* path, uint64_t* size, std::time_t* mtime) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    if (mtime) *mtime = st.st_mtime;
    return true;
}

bool file_set_mtime(const char* path, std::time_t mtime) {
    struct timespec ts[2];
    ts[0].tv_sec = mtime;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    return utimensat(AT_FDCWD, path, ts, 0) == 0;
}

bool file_set_mode(const char* path, unsigned mode) {
    // The mask can only be read by setting it, so it is put back at once. Mode 0666 under mask 022
    // gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return ::chmod(path, static_cast<mode_t>(mode & 0777u & ~static_cast<unsigned>(mask))) == 0;
}

}  // namespace ost
