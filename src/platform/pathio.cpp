/*
 * Names files, reads small configuration files, and replaces files so that a regular target is
 * swapped in by a rename. Failures come back as errno values, false or empty results. The three
 * writing functions that take a path first pass it through write_target, so a symlink survives and
 * the file behind it is replaced. A replacement in steps runs open_replacement, writing and
 * closing the stream, then either commit_replacement or drop_replacement; write_file_atomic does
 * the same job in one call for data already in memory.
 */
#include "platform/pathio.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace ost::platform {

FileKind file_kind(const std::string& path) {
    struct stat st;
    if (path.empty()) {
        // No stat() runs for an empty path, so errno is set by hand and None still comes with a
        // reason.
        errno = ENOENT;
        return FileKind::None;
    }
    // stat() follows links: a link to a folder counts as Directory, a dangling link as None.
    if (::stat(path.c_str(), &st) != 0) return FileKind::None;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    return FileKind::Other;
}

std::string resolve_nocase(const std::string& path) {
    struct stat st;
    if (path.empty()) {
        errno = ENOENT;
        return {};
    }
    // The exact spelling wins without a folder scan, even when other spellings exist beside it.
    if (::stat(path.c_str(), &st) == 0) return path;
    // Kept because opendir() and readdir() may change errno before the failure is reported.
    int saved = errno;
    if (saved != ENOENT) return {};  // the folder itself is unreadable or the name too long

    std::size_t slash = path.find_last_of('/');
    // The root slash has to survive the split: "/x" gives "/" and "x", "a/b" gives "a" and "b",
    // and a bare "b" is looked for in ".". Only the last component is matched without case; the
    // folder must be spelled exactly.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string best;
    if (!base.empty()) {
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                if (::strcasecmp(e->d_name, base.c_str()) != 0) continue;
                // readdir() gives no fixed order, so the smallest name is kept to make the answer
                // repeatable: for "readme", "README" beats "Readme" because 'E' sorts before 'e'.
                if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
            }
            ::closedir(dir);
        }
    }
    if (best.empty()) {
        errno = saved;
        return {};
    }
    // The result keeps the caller's form: a bare name stays bare, and "lib/FOO" becomes "lib/foo".
    if (slash == std::string::npos) return best;
    return path.substr(0, slash + 1) + best;
}

std::string full_path(const std::string& path) {
    std::filesystem::path p(path);
    // When the current directory can't be read, the path is still normalised but stays relative.
    if (p.is_relative()) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (!ec) p = cwd / p;
    }
    // Works on the text alone: nothing has to exist and no link is resolved, so "/a/b/../c"
    // becomes "/a/c".
    std::string out = p.lexically_normal().string();
    // "dir/" stays as given by the caller; only a trailing separator made by "." is dropped.
    if (out.size() > 1 && out.back() == '/' && !path.empty() && path.back() != '/') out.pop_back();
    return out;
}

const char* env_value(const char* name) {
    // The pointer is into the environment itself: the caller must not free it, and a later
    // setenv() may invalidate it.
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

namespace {

std::string trim(const std::string& s) {
    // '\r' is in the set so that files with CRLF line ends read the same as others.
    std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

}  // namespace

// value is written only on a match, so a caller can put a default in it beforehand. The scan runs
// to the end of the file because a later assignment overrides an earlier one.
bool config_lookup(const std::string& file, const char* key, std::string& value) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return false;
    bool found = false;
    std::string line;
    // An int, because a char could not tell EOF from the byte 0xFF.
    int c;
    for (bool more = true; more;) {
        line.clear();
        while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        // Noted before the line is parsed, so a last line without a newline is still handled.
        more = c != EOF;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // The first '=' splits the line, so "opt = a=b" yields the value "a=b".
        std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (::strcasecmp(trim(t.substr(0, eq)).c_str(), key) != 0) continue;
        std::string v = trim(t.substr(eq + 1));
        // The length test stops a single quote character from counting as both ends. Blanks inside
        // the quotes survive, since trimming came first.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        value = v;
        found = true;
    }
    std::fclose(f);
    return found;
}

std::string user_config_file() {
    if (const char* xdg = env_value("XDG_CONFIG_HOME")) return std::string(xdg) + "/ostrale/ostrale.conf";
    if (const char* home = env_value("HOME")) return std::string(home) + "/.config/ostrale/ostrale.conf";
    return {};
}

std::string program_folder() {
    std::error_code ec;
    // The link's text is read, not resolved further, and only its folder part is used.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path().string();
}

int read_file_head(const char* path, uint8_t* buf, std::size_t max, std::size_t* got) {
    *got = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    // Opening a folder read-only succeeds, so it is recognised here, before any read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    int err = 0;
    // read() may deliver less than asked, so it is repeated until buf is full or the file ends.
    // After an error *got still counts the bytes that arrived before it.
    while (*got < max) {
        ssize_t n = ::read(fd, buf + *got, max - *got);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        *got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return err;
}

// The file a write to path lands in: a symlink is followed to the file it names, as a
// plain truncating open would.
static std::string write_target(const char* path) {
    std::string target(path);
    struct stat lst;
    if (::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // realpath() follows a whole chain of links, but fails when the last one names a missing
        // file.
        if (char* real = ::realpath(path, nullptr)) {
            target = real;
            std::free(real);
        } else {
            std::vector<char> link(PATH_MAX + 1);
            // The dangling case reads one link by hand. readlink() adds no terminator, so the
            // length it returns bounds the text.
            ssize_t len = ::readlink(path, link.data(), PATH_MAX);
            if (len > 0) {
                std::string to(link.data(), static_cast<std::size_t>(len));
                std::size_t slash = target.find_last_of('/');
                // A relative link counts from the link's own folder: "conf/a" pointing to "b"
                // gives "conf/b".
                target = to[0] == '/' || slash == std::string::npos ? to : target.substr(0, slash + 1) + to;
            }
        }
    }
    return target;
}

int open_replacement(const char* path, std::FILE** out, std::string* temp) {
    *out = nullptr;
    // Cleared first and filled only on success, so after a failure drop_replacement finds an empty
    // name and does nothing.
    temp->clear();
    if (!path || !*path) return errno = ENOENT;
    std::string target = write_target(path);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return errno = EISDIR;
    // The mode bits are tested besides access() because root passes access() even on a read-only
    // file.
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) return errno = EACCES;
    std::size_t slash = target.find_last_of('/');
    // rename() works only within one file system, hence a temporary beside the target: "out/a"
    // gets "out/.ostrecv." plus six generated characters.
    std::string tmpl = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                       ".ostrecv.XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL: the name is ours alone
    if (fd < 0) return errno;
    // mkostemp() creates the file with mode 0600, so the old file's mode is copied on. Until
    // fdopen() succeeds no stream owns the descriptor, and it has to be closed here.
    if (::fchmod(fd, st.st_mode & 07777) != 0 || !(*out = ::fdopen(fd, "wb"))) {
        int e = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return errno = e;
    }
    *temp = tmpl;
    return 0;
}

int commit_replacement(const std::string& temp, const char* path) {
    std::string target = write_target(path);
    // Only a regular file is ever replaced: a device, a fifo or a folder keeps its place.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ::unlink(temp.c_str());
        return errno = EINVAL;
    }
    // The rename is one step: others see either the old file or the complete new one. A missing
    // target is simply created.
    if (::rename(temp.c_str(), target.c_str()) == 0) return 0;
    int e = errno;
    ::unlink(temp.c_str());
    return errno = e;
}

void drop_replacement(const std::string& temp) {
    if (!temp.empty()) ::unlink(temp.c_str());
}

int write_file_atomic(const char* path, const void* data, std::size_t n, unsigned new_mode) {
    if (!path || !*path) return ENOENT;
    std::string target = write_target(path);
    // A file the user may not write, or one marked read-only for everybody (which root
    // could still write), stays as it is: the rename below would otherwise replace it.
    struct stat old_st;
    if (::stat(target.c_str(), &old_st) == 0 &&
        ((old_st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        errno = EACCES;
        return EACCES;
    }
    // A device or a fifo (/dev/null, a terminal) is written into, never replaced.
    if (::stat(target.c_str(), &old_st) == 0 && !S_ISREG(old_st.st_mode)) {
        if (S_ISDIR(old_st.st_mode)) return errno = EISDIR;
        // Without O_CREAT or O_TRUNC, as the node already exists; O_NOCTTY keeps a terminal from
        // becoming this process's controlling terminal.
        int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno;
        int err = 0;
        const char* p = static_cast<const char*>(data);
        for (std::size_t left = n; left > 0;) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        if (::close(fd) != 0 && !err) err = errno;
        return errno = err;
    }
    std::string tmpl = target + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errno;

    // Keep the mode of the file being replaced; a new file gets new_mode less the umask.
    struct stat st;
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is put back at once. fchmod() ignores
        // the umask, which is why it is applied by hand: 0666 with umask 022 gives 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = static_cast<mode_t>(new_mode) & ~mask;
    }
    int err = 0;
    if (::fchmod(fd, mode) != 0) err = errno;
    const char* p = static_cast<const char*>(data);
    std::size_t left = n;
    while (!err && left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the name on an
    // incomplete file.
    if (!err && ::fsync(fd) != 0) err = errno;
    // close() can report a late write error, which must also stop the rename. The !err test keeps
    // the first error as the one returned.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
    if (err) ::unlink(tmpl.c_str());
    errno = err;
    return err;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace ost::platform
