/*
 * Wraps the POSIX file calls so that callers get plain results: true or false, or 0 or an errno
 * value. Files are opened or created as stdio streams that the caller then owns; a written one is
 * best ended with sync_close, which reports late write errors. Nothing is kept between calls.
 */
#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ost::platform {

namespace {

// The Link case arises only from lstat, since stat and fstat describe the target.
void fill(const struct stat& st, PathInfo* info) {
    info->kind = S_ISREG(st.st_mode)   ? PathKind::Regular
                 : S_ISDIR(st.st_mode) ? PathKind::Directory
                 : S_ISLNK(st.st_mode) ? PathKind::Link
                                       : PathKind::Other;
    info->size = static_cast<uint64_t>(st.st_size);
    info->mode = st.st_mode;
    info->mtime = st.st_mtime;
    info->error = 0;
}

}  // namespace

bool path_info(const char* path, bool follow, PathInfo* info) {
    struct stat st;
    *info = PathInfo{};
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
        info->error = errno;
        return false;
    }
    fill(st, info);
    return true;
}

std::string real_path(const char* path) {
    char buf[PATH_MAX];
    if (!::realpath(path, buf)) return {};
    return buf;
}

bool may_write(const char* path) { return ::access(path, W_OK) == 0; }

bool list_folder(const char* dir, std::vector<std::string>* names) {
    DIR* dp = ::opendir(dir);
    if (!dp) return false;
    // Names are appended, so whatever the vector already held stays in front.
    while (const dirent* e = ::readdir(dp)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names->push_back(n);
    }
    ::closedir(dp);
    return true;
}

int open_read(const char* path, std::FILE** out, PathInfo* info) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may change it.
        const int e = errno;
        ::close(fd);
        return e;
    }
    // Taken from the open descriptor rather than the path, so it describes this very file even if
    // the name has since been given to another.
    fill(st, info);
    // Non-blocking mode was needed only for the open; it is removed so that stream reads wait for
    // data.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    *out = f;
    return 0;
}

int create_new(const char* path, unsigned mode, std::FILE** out) {
    // The process mask still applies to mode here; set_permissions is the call that sets bits
    // exactly.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    std::FILE* f = ::fdopen(fd, "wb");
    // The file already exists at this point, so a failure removes it again rather than leaving an
    // empty one.
    if (!f) {
        const int e = errno;
        ::close(fd);
        ::unlink(path);
        return e;
    }
    *out = f;
    return 0;
}

int sync_close(std::FILE* f) {
    int e = 0;
    // fflush has to come first: fsync only covers what has left the stdio buffer. The first error
    // is the one reported.
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) e = errno;
    if (std::fclose(f) != 0 && e == 0) e = errno;
    return e;
}

bool set_permissions(const char* path, unsigned mode) { return ::chmod(path, static_cast<mode_t>(mode)) == 0; }

bool set_times(const char* path, std::time_t atime, std::time_t mtime) {
    struct timespec ts[2];
    ts[0].tv_sec = atime;
    ts[1].tv_sec = mtime;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path, ts, 0) == 0;
}

int rename_over(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

bool remove_file(const char* path) { return ::unlink(path) == 0; }

unsigned creation_mask() {
    // The mask can only be read by setting it, so 022 stands just until the old value is restored.
    const mode_t m = ::umask(022);
    ::umask(m);
    return static_cast<unsigned>(m);
}

}  // namespace ost::platform
