// Named shared memory, named semaphores, futex words and child processes on pipes: the
// system calls under the XCALL bridge and its client library.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ost::platform {

// ---- shared-memory objects ("/name") ---------------------------------------------------
// Creates the object exclusively (O_CREAT|O_EXCL, mode 0600) with size bytes; 0 and *fd,
// or the errno value.
int shm_create(const char* name, std::size_t size, int* fd);
// Opens an existing object for reading and writing; 0 and *fd, or the errno value.
int shm_open_rw(const char* name, int* fd);
void shm_remove(const char* name);
void close_fd(int fd);
// Changes the object's permission bits; 0 or the errno value.
int fd_set_mode(int fd, unsigned mode);
// The object's size now: 0 and *size, or the errno value.
int fd_size(int fd, int64_t* size);
// 0 when the object on fd belongs to this process's user and is closed to group and
// others; EPERM otherwise (or the fstat errno value).
int fd_private(int fd);
// Whole copies at an offset: 0, the errno value, or EIO when the object ended first.
int read_at(int fd, void* buf, std::size_t n, int64_t offset);
int write_at(int fd, const void* buf, std::size_t n, int64_t offset);
// Maps size bytes of the object shared for reading and writing; nullptr on failure.
void* map_shared(int fd, std::size_t size);
void unmap(void* p, std::size_t size);

// ---- named semaphores ("/name") --------------------------------------------------------
struct NamedSem;
// Creates exclusively with value 0 and mode 0600; 0 and *out, or the errno value.
int sem_create(const char* name, NamedSem** out);
int sem_open_existing(const char* name, NamedSem** out);
// 0 when the semaphore's backing object belongs to this user and is closed to group and
// others; EPERM otherwise, or the errno value.
int sem_private(const char* name);
int sem_release(NamedSem* s);
// Waits at most timeout_ms (< 0: for ever): 0 taken, ETIMEDOUT, or the errno value.
int sem_wait_ms(NamedSem* s, int timeout_ms);
void sem_close_handle(NamedSem* s);
void sem_remove(const char* name);

// ---- futex words in shared memory ------------------------------------------------------
// Wakes every waiter on the word.
void futex_wake_all(uint32_t* word);
// Sleeps while *word == expected, at most timeout_ms; returns at once otherwise.
void futex_wait_ms(uint32_t* word, uint32_t expected, int timeout_ms);

// ---- processes -------------------------------------------------------------------------
// True while the process exists (a zombie counts as gone when it is our child).
bool process_alive(pid_t pid);
pid_t own_pid();

// A child whose standard input and output are pipes to us.
struct PipedChild {
    pid_t pid = -1;
    int to_child = -1;    // its standard input
    int from_child = -1;  // its standard output
};
// Starts args[0] (a path, or searched on PATH) with extra environment entries
// ("NAME=value"); 0, or the errno value.
int spawn_piped(const std::vector<std::string>& args, const std::vector<std::string>& env, PipedChild* out);
// Waits for the child at most timeout_ms (< 0: for ever); true with *status (exit status,
// or 128 + signal) when it ended.
bool wait_child(pid_t pid, int timeout_ms, int* status);
// The folder of this program's own executable ("" when unknown).
std::string own_folder();
// True when path names an executable file.
bool is_executable(const std::string& path);
void kill_child(pid_t pid);

}  // namespace ost::platform
