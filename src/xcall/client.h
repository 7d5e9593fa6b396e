// The client library of the XCALL bridge: a calling program's way to run ostterm as a
// subroutine. It makes the record, the two semaphores and the events segment under a
// fresh private name, starts "ostterm -bNAME -s1" with pipes on its standard input and
// output, takes the output stream on a thread of its own, and carries out one request at
// a time. Needs nothing of the interpreter.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ost::platform {
struct NamedSem;
}

namespace ost::xcall {

struct ClientOptions {
    std::string ostterm = "ostterm";       // path of the program (or a name on PATH)
    std::vector<std::string> args;         // more arguments after "-bNAME -s1"
    std::vector<std::string> env;          // "NAME=value" entries added to its environment
    uint32_t area = 4096;                  // size of the data area
    bool length_form = false;              // areas hold a 16-bit count and the bytes
    // What goes into the record's memory-model field, and the record's permission bits
    // (other values only to see ostterm refuse them).
    uint32_t model = 2;
    unsigned record_mode = 0600;
    // Called on the output thread with each piece of the stream; unset: kept for output().
    std::function<void(const uint8_t*, std::size_t)> on_output;
};

struct Reply {
    int32_t err0 = 0;
    uint32_t err1 = 0;
    bool stopped = false;
    int row = 0, col = 0;
    int32_t limit = 0;       // the time limit as ostterm left it
    std::string data;        // the data area's text (receive and macro requests)
};

// One request as laid out in the record.
struct Request {
    uint32_t kind = 1;
    uint32_t argc = 4;       // 5 or more: the match text is used
    uint32_t macro = 0;
    std::string data;
    std::string match;
    int32_t limit = 0;       // units of 100 us
    uint16_t row = 0, col = 0, fg = 7, bg = 0;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Makes the objects and starts ostterm; 0 once it has attached, ECHILD when it ended
    // first (exit_status() tells how), or the errno value of what failed (every name made
    // is removed again).
    int start(const ClientOptions& opt);

    // One call per request kind: 0 when answered, 158 when ostterm has ended (the reply
    // then says err0 158, stopped).
    int command(const std::string& line, Reply* r);
    int talk(Reply* r);
    int status(Reply* r);
    int send(const std::string& text, Reply* r);
    int receive(int32_t limit, const std::string* match, Reply* r, bool interruptible = false);
    int send_receive(const std::string& text, int32_t limit, const std::string* match, Reply* r);
    int macro(int number, Reply* r);
    int request(const Request& q, Reply* r);
    // Releases the request semaphore on the record as it stands and waits for the reply
    // (for callers that lay the record out themselves).
    int post_and_wait(Reply* r);

    // Standard input of ostterm: raw bytes, or one key code (function keys in their BEL
    // forms). 0 or the errno value.
    int write_input(const std::string& bytes);
    int write_key(int key);
    // The stop event: ostterm's keyboard input counts as ended.
    void stop();
    // Waits until the output thread has taken every byte ostterm counted.
    bool drain(int timeout_ms);
    // Ends the session: closes ostterm's input, waits at most timeout_ms for it (then
    // kills it), removes every name. Returns its exit status (-1 when unknown).
    int finish(int timeout_ms = 10000);

    // Removes the names and ends ostterm at once, without waiting; for a signal handler's
    // thread when the calling program must stop.
    void abandon();

    // What the output thread took (when no on_output was given).
    std::string output();
    int exit_status() const { return exit_status_; }
    bool ended() const { return ended_; }
    pid_t pid() const { return child_pid_; }
    const std::string& name() const { return name_; }
    // The record as mapped here, its size and descriptor; the events segment's flags.
    uint8_t* record() { return rec_; }
    std::size_t record_size() const { return rec_size_; }
    int record_fd() const { return rec_fd_; }
    uint32_t event(std::size_t offset) const;
    uint32_t taken() const { return taken_.load(); }

    // The BEL form of a key code on standard input ("" for a plain byte).
    static std::string key_bytes(int key);

private:
    void release_objects();
    void remove_names();
    void reader();
    bool child_gone();
    int ended_reply(Reply* r);

    std::string name_;   // "/NAME"
    ClientOptions opt_;
    int rec_fd_ = -1, ev_fd_ = -1;
    uint8_t* rec_ = nullptr;
    std::size_t rec_size_ = 0;
    uint8_t* ev_ = nullptr;
    platform::NamedSem* s1_ = nullptr;
    platform::NamedSem* s2_ = nullptr;
    pid_t child_pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    std::thread reader_;
    std::mutex out_lock_;
    std::string out_;
    std::atomic<uint32_t> taken_{0};
    bool ended_ = false;
    bool stopped_ = false;
    int exit_status_ = -1;
    bool names_made_ = false;
};

}  // namespace ost::xcall
