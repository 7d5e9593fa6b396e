/*
 * Wraps the system calls with which processes share memory, signal each other and run children
 * over pipes. Most functions return 0 or an errno value and hand results out through pointers,
 * which are written only on success. Shared-memory objects are used through plain descriptors,
 * semaphores through a heap-allocated NamedSem that sem_close_handle frees; removing a name is a
 * separate step from closing. For a child, spawn_piped gives the pid and both pipe ends,
 * wait_child collects its status, and kill_child only sends the signal.
 */
#include "platform/shm.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace ost::platform {

int shm_create(const char* name, std::size_t size, int* fd) {
    const int f = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0) return errno;
    // The umask cannot widen 0600, but a narrower one must not lock us out either.
    if (::fchmod(f, 0600) != 0 || ::ftruncate(f, off_t(size)) != 0) {
        // The name already exists by now, so a failure removes it; otherwise the next exclusive
        // create would report EEXIST.
        const int e = errno;
        ::close(f);
        ::shm_unlink(name);
        return e;
    }
    *fd = f;
    return 0;
}

int shm_open_rw(const char* name, int* fd) {
    const int f = ::shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (f < 0) return errno;
    *fd = f;
    return 0;
}

void shm_remove(const char* name) { ::shm_unlink(name); }

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

int fd_set_mode(int fd, unsigned mode) { return ::fchmod(fd, mode_t(mode)) == 0 ? 0 : errno; }

int fd_size(int fd, int64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    *size = st.st_size;
    return 0;
}

namespace {
int private_stat(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return EPERM;
    // 077 covers every group and other bit: 0600 passes, 0640 does not.
    if ((st.st_mode & 077) != 0) return EPERM;
    return 0;
}
}  // namespace

int fd_private(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    return private_stat(st);
}

namespace {

// Moves n bytes at offset with op (pread or pwrite), piece by piece; 0 or an errno value.
template <class Op>
int whole_at(Op op, std::size_t n, int64_t offset) {
    // A short transfer continues where it stopped: if the first call moves 60 of 100 bytes, the
    // next asks for 40 at offset + 60.
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = op(done, n - done, off_t(offset) + off_t(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero means that no progress is possible, as at the end of the object; going on would
        // loop for ever.
        if (r == 0) return EIO;
        done += std::size_t(r);
    }
    return 0;
}

}  // namespace

int read_at(int fd, void* buf, std::size_t n, int64_t offset) {
    auto* p = static_cast<char*>(buf);
    return whole_at([&](std::size_t at, std::size_t len, off_t off) { return ::pread(fd, p + at, len, off); }, n,
                    offset);
}

int write_at(int fd, const void* buf, std::size_t n, int64_t offset) {
    // A write past the end would grow the object again: the caller checked its size, but
    // the other side may have shrunk it since, and growing it back is not ours to do.
    int64_t size = 0;
    if (int e = fd_size(fd, &size); e != 0) return e;
    // Compared by subtraction so that offset + n cannot overflow: size 100, offset 90 and n 20
    // give 20 > 10, hence EIO before anything is written.
    if (offset < 0 || int64_t(n) > size - offset) return EIO;
    const auto* p = static_cast<const char*>(buf);
    return whole_at([&](std::size_t at, std::size_t len, off_t off) { return ::pwrite(fd, p + at, len, off); }, n,
                    offset);
}

void* map_shared(int fd, std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // mmap() signals failure with MAP_FAILED, which is not a null pointer.
    return p == MAP_FAILED ? nullptr : p;
}

void unmap(void* p, std::size_t size) {
    if (p != nullptr) ::munmap(p, size);
}

// Keeps sem_t out of the header. One is allocated for each successful create or open and belongs
// to the caller until sem_close_handle.
struct NamedSem {
    sem_t* sem;
};

int sem_create(const char* name, NamedSem** out) {
    // The count starts at 0, so the first wait blocks until someone calls sem_release.
    sem_t* s = ::sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    if (s == SEM_FAILED) return errno;
    *out = new NamedSem{s};
    return 0;
}

int sem_open_existing(const char* name, NamedSem** out) {
    sem_t* s = ::sem_open(name, 0);
    if (s == SEM_FAILED) return errno;
    *out = new NamedSem{s};
    return 0;
}

int sem_private(const char* name) {
    // glibc keeps a named semaphore "/x" as the file /dev/shm/sem.x.
    std::string path = std::string("/dev/shm/sem.") + (name[0] == '/' ? name + 1 : name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return private_stat(st);
}

int sem_release(NamedSem* s) { return ::sem_post(s->sem) == 0 ? 0 : errno; }

int sem_wait_ms(NamedSem* s, int timeout_ms) {
    for (;;) {
        int r;
        if (timeout_ms < 0) {
            r = ::sem_wait(s->sem);
        } else {
            // sem_timedwait() wants an absolute real-time deadline, not a duration. At 10.7 s a
            // timeout of 1500 ms first gives 11 s and 1200000000 ns, which the carry below turns
            // into 12.2 s; a nanosecond part of a full second would be refused with EINVAL.
            struct timespec ts;
            ::clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_sec += timeout_ms / 1000;
            ts.tv_nsec += long(timeout_ms % 1000) * 1000000L;
            if (ts.tv_nsec >= 1000000000L) {
                ts.tv_sec += 1;
                ts.tv_nsec -= 1000000000L;
            }
            r = ::sem_timedwait(s->sem, &ts);
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        return errno;
    }
}

void sem_close_handle(NamedSem* s) {
    if (s == nullptr) return;
    ::sem_close(s->sem);
    delete s;
}

void sem_remove(const char* name) { ::sem_unlink(name); }

// The futex operations go without the private flag, so waiters in other processes that map the
// same memory are reached too.
void futex_wake_all(uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The kernel compares the word with expected before it sleeps, so a change made just before the
// call is not missed. Nothing tells a wake from a timeout or a signal: the caller must read the
// word again.
void futex_wait_ms(uint32_t* word, uint32_t expected, int timeout_ms) {
    struct timespec ts{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout_ms < 0 ? nullptr : &ts, nullptr, 0);
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only tests for the process; EPERM means that it exists but belongs to someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but not been waited for still answers kill().
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    // The program name stands in parentheses and may itself contain ')' or spaces, so the last ')'
    // is sought. In "42 (a) b) Z 1" the state letter is two characters after it.
    const char* close = std::strrchr(line, ')');
    // A line without a readable state counts as alive, since kill() has already answered.
    if (close == nullptr || close[1] == '\0' || close[2] == '\0') return true;
    return close[2] != 'Z' && close[2] != 'X';
}

pid_t own_pid() { return ::getpid(); }

int spawn_piped(const std::vector<std::string>& args, const std::vector<std::string>& env, PipedChild* out) {
    if (args.empty()) return EINVAL;
    int in_pipe[2], out_pipe[2];
    // With O_CLOEXEC the original pipe ends don't leak into the program started; the copies dup2()
    // makes on 0 and 1 lack the flag and stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return e;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    // The environment is assembled before fork(), so the child needs no allocation, which could
    // deadlock if another thread held the heap lock.
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        const char* eq = std::strchr(*e, '=');
        // Only a whole name replaces an inherited entry: "PATH=/x" in env drops "PATH=/bin", while
        // "PATHS=1" leaves it.
        const std::size_t klen = eq ? std::size_t(eq - *e) : std::strlen(*e);
        for (const std::string& x : env)
            if (x.size() > klen && x.compare(0, klen, *e, klen) == 0 && x[klen] == '=') replaced = true;
        if (!replaced) envs.emplace_back(*e);
    }
    for (const std::string& x : env) envs.push_back(x);
    // Pointers are taken only once envs is complete, because growing it would move the strings.
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return e;
    }
    // An ignored SIGPIPE would survive the exec, so the child gets the default back. _exit() skips
    // the exit handlers and stdio buffers copied from the parent.
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Our copies of the child's ends are closed by now; with the write end still open here,
    // from_child would never reach end of file.
    out->pid = pid;
    out->to_child = in_pipe[1];
    out->from_child = out_pipe[0];
    return 0;
}

// Polls every 5 ms, and at least once even with a timeout of 0. A timeout of 12 ms sleeps three
// times, as waited passes 0, 5 and 10 before 15 ends it. False also covers a waitpid() error, for
// example when pid is not our child.
bool wait_child(pid_t pid, int timeout_ms, int* status) {
    const int64_t step_us = 5000;
    int64_t waited = 0;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (timeout_ms >= 0 && waited >= int64_t(timeout_ms) * 1000) return false;
        ::usleep(useconds_t(step_us));
        waited += step_us;
    }
}

std::string own_folder() {
    char buf[4096];
    // readlink() writes no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, std::size_t(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void kill_child(pid_t pid) {
    // kill() takes 0 as the own process group and -1 as every process it may signal, so only real
    // pids pass.
    if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace ost::platform
