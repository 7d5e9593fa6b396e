/*
 * Starts programs, either as a child that is waited for or in place of this process, and wraps a
 * few calls on folders and files. Both ways of starting build the argument array with argv_of and
 * flush stdio first. Errors come back as values, mostly errno codes.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ost::platform {

namespace {

std::vector<char*> argv_of(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers borrow from args, which must outlive the array and stay unchanged.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    if (args.empty()) return -1;
    std::vector<char*> argv = argv_of(args);
    // Unflushed text would be copied into the child and could appear after the program's output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR waits again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137. A failed exec shows as exit status 127.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int replace_process(const std::vector<std::string>& args) {
    if (args.empty()) return ENOENT;
    std::vector<char*> argv = argv_of(args);
    std::fflush(nullptr);
    ::execvp(argv[0], argv.data());
    return errno;
}

int current_folder(std::string& out) {
    std::vector<char> buf(256);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE means only that the buffer is too small, so it doubles: 256, 512, 1024.
        if (errno != ERANGE) return errno;
        buf.resize(buf.size() * 2);
    }
    out = buf.data();
    return 0;
}

int change_folder(const char* path) { return ::chdir(path) == 0 ? 0 : errno; }

unsigned process_id() { return static_cast<unsigned>(::getpid()); }

int regular_file_size(const char* path, int64_t* size) {
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    *size = static_cast<int64_t>(st.st_size);
    return 0;
}

bool is_folder_stream(std::FILE* f) {
    struct stat st {};
    return ::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

int create_exclusive(const char* name, const char* mode, std::FILE** out) {
    const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        // Saved before close() and unlink() can change errno.
        const int e = errno;
        ::close(fd);
        ::unlink(name);
        return e;
    }
    *out = f;
    return 0;
}

}  // namespace ost::platform
