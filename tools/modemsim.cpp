// modemsim: a Hayes-compatible modem on a pseudo-terminal.
//
// The caller opens the pty's slave side (a stable symlink) as if it were the serial
// port of a modem and talks AT commands to it. Each dialed number is looked up in a
// small phone book that says what the call does: the result text, the connect speed and
// suffix, the delay before the result, and the far-end program that answers a
// connected call on a pty of its own. See docs/modemsim.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cli.h"

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

// Shown by --help on standard output and after an unknown option on standard error. The phone book
// format described at its end has to agree with what load_book parses.
const char kUsage[] =
    "usage: modemsim [options]\n"
    "A Hayes-compatible modem on a pseudo-terminal.\n"
    "\n"
    "  -d, --dir DIR         folder for the default symlink DIR/modem, DIR/ready, DIR/ctl\n"
    "  -l, --link PATH       symlink to the modem's terminal (default DIR/modem)\n"
    "  -b, --book FILE       phone book: what each dialed number does\n"
    "  -L, --log FILE        append every command line received (one a line)\n"
    "  -c, --control FIFO    create FIFO; lines: ring, dtr, hangup, quit\n"
    "      --ready FILE      written (the slave path) once the modem works\n"
    "      --answer CMD      far-end program of an answered incoming call\n"
    "      --answer-speed N  connect speed of an answered call (default 9600)\n"
    "      --ring-ms N       time between RINGs of an incoming call (default 1000)\n"
    "      --reply MODE      normal (default), mute (never answers), garbage (replies\n"
    "                        with junk), flood (sends junk without end)\n"
    "      --highbit         set bit 7 of every byte the modem sends in command mode\n"
    "  -q, --quiet           no messages on standard error\n"
    "  -h, --help            this text\n"
    "      --version         the version\n"
    "\n"
    "Phone book lines: NUMBER RESULT [SPEED [SUFFIX [DELAY-MS [PROGRAM...]]]]\n"
    "RESULT: connect busy noanswer nocarrier nodialtone error silent; add +ok to\n"
    "send OK after the result. NUMBER * matches any number. '-' leaves a field empty.\n";

// Signal handlers do no more than set these flags; the loop in Modem::run acts on them. volatile
// sig_atomic_t is the type the language lets a handler write and the main flow read.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_ring = 0;

void on_signal(int sig) {
    if (sig == SIGUSR1) g_ring = 1;
    else g_stop = 1;
}

// One phone book line. The defaults fill in fields a line leaves out, and a default-built Entry
// also serves for numbers that the book doesn't list: connect at 9600 after 200 ms to an echoing
// far end.
struct Entry {
    std::string number;
    std::string result = "connect";
    bool then_ok = false;
    long speed = 9600;
    std::string suffix;
    int delay_ms = 200;
    std::string program;       // empty: the far end echoes what it gets
};

struct Options {
    std::string dir, link, book, log, control, ready, answer;
    long answer_speed = 9600;
    int ring_ms = 1000;
    std::string reply = "normal";
    bool highbit = false, quiet = false;
};

// Decides what happens to a byte from the caller: Command collects it into an AT line, Dialing
// takes it as an abort, Online passes it to the far end. A call left with the escape sequence is
// Command with call_held_ set, not a mode of its own.
enum class Mode { Command, Dialing, Online };

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Stops at the first bad line and puts file and line number in err; entries read before it stay in
// book. Fields are split at white space, so a suffix can't hold a blank, while the program is the
// whole rest of the line. "5551 connect 2400 /ARQ 500 cat -u" gives speed 2400, suffix "/ARQ",
// delay 500 and program "cat -u".
bool load_book(const std::string& path, std::vector<Entry>& book, std::string& err) {
    std::ifstream in(path);
    if (!in) { err = "cannot read " + path; return false; }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        Entry e;
        std::string result, speed, suffix, delay;
        ss >> e.number >> result >> speed >> suffix >> delay;
        if (result.empty()) { err = path + ":" + std::to_string(lineno) + ": no result"; return false; }
        for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The size test keeps a bare "+ok" from becoming an empty result. "busy+ok" is cut to
        // "busy" with then_ok set, and the cut has to come before the check against the known
        // names.
        if (result.size() > 3 && result.compare(result.size() - 3, 3, "+ok") == 0) {
            e.then_ok = true;
            result.resize(result.size() - 3);
        }
        static const char* known[] = {"connect", "busy", "noanswer", "nocarrier",
                                      "nodialtone", "error", "silent"};
        bool ok = false;
        for (auto* k : known) ok = ok || result == k;
        if (!ok) { err = path + ":" + std::to_string(lineno) + ": unknown result " + result; return false; }
        e.result = result;
        // A missing speed keeps the default 9600, but "-" sets 0, which makes connect_text leave
        // the number out of the result.
        if (!speed.empty() && speed != "-") e.speed = std::strtol(speed.c_str(), nullptr, 10);
        else if (speed == "-") e.speed = 0;
        if (!suffix.empty() && suffix != "-") e.suffix = suffix;
        if (!delay.empty() && delay != "-") e.delay_ms = std::atoi(delay.c_str());
        std::string rest;
        std::getline(ss, rest);
        rest = trim(rest);
        if (rest != "-") e.program = rest;
        book.push_back(e);
    }
    return true;
}

// The modem is a single-threaded state machine. run() polls the caller's pty, the far end's pty
// and the control FIFO, and between polls it checks the timers for dialing, ringing and the escape
// sequence. Caller bytes go through command_byte to command_line or, once online, through
// online_byte to the far end. Each way of ending a call goes through hangup_call, except that a
// call still being dialed may just be dropped by going back to Command.
class Modem {
public:
    explicit Modem(Options o) : opt_(std::move(o)) {}
    int run();

private:
    void reset();
    void send_raw(const std::string& s);
    void result(const std::string& verbal, int numeric);
    void connect_text(long speed, const std::string& suffix);
    void command_byte(unsigned char c);
    void command_line(std::string line);
    void dial(const std::string& rest, size_t& i);
    void finish_dial();
    void online_byte(unsigned char c, TimePoint now);
    void hangup_call();
    void start_far(const std::string& program);
    void far_ended();
    void handle_control();
    void log_line(const std::string& line);
    const Entry* lookup(const std::string& number) const;

    Options opt_;
    std::vector<Entry> book_;
    // master_ is the modem's end of the pty. holder_ keeps the slave end open as well, so that the
    // master doesn't see a hangup whenever the caller closes the port.
    int master_ = -1, holder_ = -1;
    std::string slave_;
    Mode mode_ = Mode::Command;
    bool echo_ = true, quiet_ = false, verbose_ = true;
    // S registers, indexed by number. command_line masks what it stores to 0..255, so a value
    // prints in at most three digits.
    int sreg_[40] = {};
    std::string line_, last_line_;
    std::string number_;            // digits dialed so far in this call (";" keeps them)
    bool call_held_ = false;        // connected call left with "+++"
    long call_speed_ = 0;
    std::string call_suffix_;
    // Points into book_ or at the static default entry in dial(), so book_ must not change once
    // the loop runs. Null while a dial string ending in ";" is pending.
    const Entry* dialing_ = nullptr;
    bool dial_stays_ = false;       // dial string ended with ";"
    TimePoint dial_due_{};
    // Far end of a connected call.
    int far_ = -1;
    // Also the process group of the far-end program, since the child calls setsid(). -1 means
    // there is no child to signal or reap.
    pid_t far_pid_ = -1;
    bool far_echo_ = false;
    // Escape detection.
    TimePoint last_online_byte_{};
    // Escape characters seen in a row after the required silence; 3 means the closing silence is
    // being waited for.
    int plus_count_ = 0;
    TimePoint plus_done_{};
    // Incoming call.
    bool ringing_ = false;
    int rings_ = 0;
    TimePoint next_ring_{};
    int control_fd_ = -1;
    std::string control_buf_;
    // The fixed seed makes the engine produce the same sequence in each run, so garbage replies
    // can be repeated.
    std::mt19937 rng_{7};
    bool quit_ = false;
};

// Restores the settings that AT commands can change. It leaves the call alone, which is why Z
// hangs up separately while &F keeps a held call.
void Modem::reset() {
    echo_ = true;
    quiet_ = false;
    verbose_ = true;
    std::memset(sreg_, 0, sizeof sreg_);
    sreg_[2] = '+';
    sreg_[3] = 13;
    sreg_[4] = 10;
    sreg_[5] = 8;
    sreg_[8] = 2;
    sreg_[12] = 50;
}

// The master is non-blocking, so a caller that doesn't read makes write fail with EAGAIN. Each
// such try sleeps 1 ms, and after 2000 tries, about two seconds if all of them fail, the rest is
// dropped so that the loop can go on.
void Modem::send_raw(const std::string& s) {
    std::string out = s;
    // Depends on mode_ at the time of the call: "A" (0x41) leaves as 0xC1 in command mode but
    // unchanged once online. Callers therefore have to mind whether they switch mode before or
    // after sending.
    if (opt_.highbit && mode_ != Mode::Online)
        for (auto& c : out) c = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
    size_t off = 0;
    for (int tries = 0; off < out.size() && tries < 2000; ++tries) {
        ssize_t n = write(master_, out.data() + off, out.size() - off);
        if (n > 0) off += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        else usleep(1000);
    }
}

// Result codes pass through here so that Q, V and --reply apply to them. With V1, busy is sent as
// CR LF "BUSY" CR LF; with V0 it is "7" and a CR.
void Modem::result(const std::string& verbal, int numeric) {
    if (quiet_ || opt_.reply == "mute") return;
    if (opt_.reply == "garbage") {
        std::string junk;
        std::uniform_int_distribution<int> d(0, 255);
        for (int i = 0; i < 24; ++i) {
            int c = d(rng_);
            // CR and LF are replaced so that the junk stays one line, ended by the CR LF added
            // below.
            junk.push_back(static_cast<char>(c == '\r' || c == '\n' ? 'x' : c));
        }
        send_raw(junk + "\r\n");
        return;
    }
    if (verbose_) send_raw("\r\n" + verbal + "\r\n");
    else send_raw(std::to_string(numeric) + "\r");
}

// Speed 2400 with suffix "/ARQ" gives "CONNECT 2400/ARQ"; speed 0 gives plain "CONNECT". With V0
// these become 10 and 1, so the numeric code tells whether a speed was reported, not which one.
void Modem::connect_text(long speed, const std::string& suffix) {
    std::string t = "CONNECT";
    if (speed > 0) t += " " + std::to_string(speed);
    t += suffix;
    result(t, speed > 0 ? 10 : 1);
}

void Modem::log_line(const std::string& line) {
    if (opt_.log.empty()) return;
    std::string out;
    for (unsigned char c : line) {
        // Control bytes are written in caret form to keep one command per log line: ESC (27)
        // becomes "^[" and DEL (127) becomes "^?".
        if (c < 32 || c == 127) { out += '^'; out += static_cast<char>(c ^ 0x40); }
        else out += static_cast<char>(c);
    }
    FILE* f = std::fopen(opt_.log.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", out.c_str());
    std::fclose(f);
}

// An exact match wins over "*" wherever the two stand in the book, and the first of several equal
// numbers wins. Returns null when neither is found.
const Entry* Modem::lookup(const std::string& number) const {
    for (auto& e : book_) if (e.number == number) return &e;
    for (auto& e : book_) if (e.number == "*") return &e;
    return nullptr;
}

void Modem::command_byte(unsigned char c) {
    // A mute modem still logs complete lines but neither echoes nor runs them. It ends a line at a
    // plain CR and doesn't consult S3.
    if (opt_.reply == "mute") { if (c == '\r') { log_line(line_); line_.clear(); } else line_ += static_cast<char>(c); return; }
    if (c == 0x18) {                    // Ctrl-X: throw the line away
        line_.clear();
        return;
    }
    // Echo comes before the byte is acted on, so the CR is echoed ahead of the result, and the
    // line that turns echo off is itself still echoed.
    if (echo_) send_raw(std::string(1, static_cast<char>(c)));
    if (c == static_cast<unsigned char>(sreg_[3])) {
        // line_ is emptied before the command runs, so the next command starts from a clean buffer
        // whichever way command_line returns.
        std::string l = line_;
        line_.clear();
        command_line(l);
        return;
    }
    if (c == static_cast<unsigned char>(sreg_[5]) || c == 127) {
        if (!line_.empty()) line_.pop_back();
        return;
    }
    if (c == '\n') return;
    // Bytes past 255 are dropped without notice; the line end still runs what was kept.
    if (line_.size() < 255) line_ += static_cast<char>(c);
    // "A/" repeats the last command at once, without waiting for a CR. The log gets "A/" and then
    // the repeated line. Before any AT command last_line_ is empty, and command_line ignores it.
    if (line_.size() == 2 && (line_[0] == 'A' || line_[0] == 'a') && line_[1] == '/') {
        line_.clear();
        log_line("A/");
        command_line(last_line_);
    }
}

// Takes the line by value because A/ passes last_line_, which is assigned below. Commands run from
// left to right and share one final OK; an error ends the line, but settings made before it stay.
// "ATE0V1" turns echo off, selects word results and sends a single OK.
void Modem::command_line(std::string line) {
    log_line(line);
    line = trim(line);
    if (line.size() < 2 || std::toupper(static_cast<unsigned char>(line[0])) != 'A' ||
        std::toupper(static_cast<unsigned char>(line[1])) != 'T')
        return;                         // not a command: ignored, as modems do
    // Saved only after the AT check, so stray input doesn't replace the command that A/ repeats.
    last_line_ = line;
    std::string s;
    // Blanks are removed everywhere after AT, so "AT DT 555 1234" is parsed as "DT5551234".
    for (size_t i = 2; i < line.size(); ++i) if (line[i] != ' ') s += line[i];
    // Reads the digits at i and moves i past them. No digits count as 0, so "ATE" means the same
    // as "ATE0".
    auto num = [&](size_t& i) {
        int v = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
        return v;
    };
    size_t i = 0;
    while (i < s.size()) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
        switch (c) {
        case 'E': echo_ = num(i) != 0; break;
        // Takes effect for this very line: "ATQ1" gets no OK, and "ATV0" is answered with "0".
        case 'Q': quiet_ = num(i) != 0; break;
        case 'V': verbose_ = num(i) != 0; break;
        case 'Z': num(i); hangup_call(); reset(); number_.clear(); break;
        case 'H': num(i); hangup_call(); number_.clear(); break;
        // The rest of the line is the dial string, so nothing after it is run as a command. The
        // call's outcome is sent later by finish_dial, hence no OK here.
        case 'D': case 'N': dial(s, i); return;
        case 'A':
            if (!ringing_) { result("NO CARRIER", 3); return; }
            ringing_ = false;
            connect_text(opt_.answer_speed, "");
            start_far(opt_.answer);
            return;
        case 'O':
            num(i);
            // Going back online needs a call parked by the escape sequence; its speed and suffix
            // were kept so that the same CONNECT text can be sent again.
            if (!call_held_) { result("NO CARRIER", 3); return; }
            call_held_ = false;
            mode_ = Mode::Online;
            connect_text(call_speed_, call_suffix_);
            return;
        case 'I':
            num(i);
            // Sent with send_raw, so Q1 doesn't suppress the text, only the OK after it.
            send_raw("\r\nOSTRALE MODEMSIM 1.0\r\n");
            break;
        case 'S': {
            int r = num(i);
            if (r < 0 || r >= 40) { result("ERROR", 4); return; }
            // Values wrap to one byte: "ATS7=300" stores 44. "ATS0?" answers "000" after a reset.
            if (i < s.size() && s[i] == '=') { ++i; sreg_[r] = num(i) & 255; }
            else if (i < s.size() && s[i] == '?') {
                ++i;
                char b[8];
                std::snprintf(b, sizeof b, "%03d", sreg_[r]);
                send_raw(std::string("\r\n") + b + "\r\n");
            } else { result("ERROR", 4); return; }
            break;
        }
        case '&':
            if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) { result("ERROR", 4); return; }
            // Of the & commands only &F does anything; others such as &C1 are accepted together
            // with their digit.
            if (std::toupper(static_cast<unsigned char>(s[i])) == 'F') reset();
            ++i;
            num(i);
            break;
        default:
            if (!std::isalpha(static_cast<unsigned char>(c))) { result("ERROR", 4); return; }
            num(i);                     // other settings (X4, M1, L2 ...) are accepted
            break;
        }
    }
    result("OK", 0);
}

// Only schedules the call: it sets Dialing and dial_due_, and the loop calls finish_dial when the
// time comes. number_ isn't cleared at the start, so "ATDT9;" followed by "ATDT5551" looks up
// "95551".
void Modem::dial(const std::string& s, size_t& i) {
    if (call_held_) { result("ERROR", 4); return; }
    dial_stays_ = false;
    int pause_ms = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#' ||
            (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd'))
            number_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (c == ',') pause_ms += sreg_[8] * 1000;
        else if (c == ';') { dial_stays_ = true; break; }
        // T, P, W, R, !, @ and anything else: tone/pulse and waits, no number digits
    }
    i = s.size();
    if (number_.empty() && !dial_stays_) { result("NO DIALTONE", 6); return; }
    dialing_ = dial_stays_ ? nullptr : lookup(number_);
    // Static, because dialing_ still points to it after dial() has returned.
    static const Entry default_entry{};
    if (!dial_stays_ && !dialing_) dialing_ = &default_entry;
    mode_ = Mode::Dialing;
    dial_due_ = Clock::now() + milliseconds(pause_ms + (dialing_ ? dialing_->delay_ms : 100));
    if (!opt_.quiet) std::fprintf(stderr, "modemsim: dialing %s\n", number_.c_str());
}

// Going back to Command first gives the result codes the command-mode treatment in send_raw.
// dialing_ is set whenever dial_stays_ is false, so it can be dereferenced after that check.
void Modem::finish_dial() {
    mode_ = Mode::Command;
    if (dial_stays_) { result("OK", 0); return; }    // off hook, waiting for more digits
    const Entry& e = *dialing_;
    // Done after the ";" return above, which has to keep the digits for the next dial command.
    number_.clear();
    if (e.result == "connect") {
        call_speed_ = e.speed;
        call_suffix_ = e.suffix;
        connect_text(e.speed, e.suffix);
        // Switched after CONNECT is sent, so with --highbit the result still carries bit 7 and the
        // data after it doesn't.
        mode_ = Mode::Online;
        // The silence needed before an escape sequence is counted from the moment of connection.
        last_online_byte_ = Clock::now();
        plus_count_ = 0;
        start_far(e.program);
        return;
    }
    // "silent" matches none of these, so the caller gets no result unless +ok was given.
    if (e.result == "busy") result("BUSY", 7);
    else if (e.result == "noanswer") result("NO ANSWER", 8);
    else if (e.result == "nocarrier") result("NO CARRIER", 3);
    else if (e.result == "nodialtone") result("NO DIALTONE", 6);
    else if (e.result == "error") result("ERROR", 4);
    if (e.then_ok) {
        usleep(300 * 1000);
        result("OK", 0);
    }
}

// An empty program means online_byte echoes instead. Failing to get a pty or to fork falls back to
// the same echo, so the call stays up.
void Modem::start_far(const std::string& program) {
    far_echo_ = program.empty();
    if (far_echo_) return;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) { if (m >= 0) close(m); far_echo_ = true; return; }
    std::string name = ptsname(m);
    pid_t pid = fork();
    if (pid < 0) { close(m); far_echo_ = true; return; }
    if (pid == 0) {
        // A new session is needed before TIOCSCTTY can make the pty the child's controlling
        // terminal; it also gives the child the process group that hangup_call signals.
        setsid();
        int fd = open(name.c_str(), O_RDWR);
        if (fd < 0) _exit(127);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        // An ignored signal stays ignored across exec, so the far-end program would otherwise
        // inherit the modem's SIGPIPE setting.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", program.c_str(), static_cast<char*>(nullptr));
        // _exit skips the stdio cleanup, which could write out buffers copied from the parent a
        // second time.
        _exit(127);
    }
    far_ = m;
    far_pid_ = pid;
}

// Can be called with no call up; it then just resets the fields. It sends no result code, leaving
// that to far_ended and the command handlers.
void Modem::hangup_call() {
    if (far_pid_ > 0) {
        kill(-far_pid_, SIGHUP);
        kill(far_pid_, SIGHUP);
        // Gives the program about one second (100 waits of 10 ms) to leave after SIGHUP. If it was
        // reaped here, the next waitpid returns -1 and SIGKILL is skipped; 0 means it is still
        // running.
        for (int k = 0; k < 100 && waitpid(far_pid_, nullptr, WNOHANG) == 0; ++k) usleep(10000);
        if (waitpid(far_pid_, nullptr, WNOHANG) == 0) { kill(far_pid_, SIGKILL); waitpid(far_pid_, nullptr, 0); }
    }
    if (far_ >= 0) close(far_);
    far_ = -1;
    far_pid_ = -1;
    far_echo_ = false;
    call_held_ = false;
    if (mode_ == Mode::Online || mode_ == Mode::Dialing) mode_ = Mode::Command;
}

// The far end went away: the line drops.
void Modem::far_ended() {
    // Read before hangup_call, which clears both conditions. NO CARRIER is sent only if a call was
    // online or held.
    bool was_online = mode_ == Mode::Online || call_held_;
    hangup_call();
    mode_ = Mode::Command;
    if (was_online) result("NO CARRIER", 3);
}

// Tracks the escape sequence: silence, three S2 characters, silence. This function checks the
// first silence and the count; the loop in run() checks the second. The characters are still
// passed to the far end.
void Modem::online_byte(unsigned char c, TimePoint now) {
    // S12 counts in units of 20 ms, so the default 50 makes 1000 ms.
    long guard = sreg_[12] * 20;
    // An S2 value of 128 or more turns escape detection off.
    if (c == static_cast<unsigned char>(sreg_[2]) && sreg_[2] < 128) {
        // Only the first character needs the silence before it; gaps between the three aren't
        // checked. A "+" 200 ms after other data leaves the count at 0, and a fourth "+" resets
        // it, so text like "++++" doesn't escape.
        bool quiet_before = plus_count_ > 0 || now - last_online_byte_ >= milliseconds(guard);
        plus_count_ = quiet_before ? plus_count_ + 1 : 0;
        if (plus_count_ > 3) plus_count_ = 0;
        if (plus_count_ == 3) plus_done_ = now;
    } else {
        plus_count_ = 0;
    }
    last_online_byte_ = now;
    if (far_echo_) send_raw(std::string(1, static_cast<char>(c)));
    else if (far_ >= 0) { ssize_t w = write(far_, &c, 1); (void)w; }
}

void Modem::handle_control() {
    char buf[256];
    ssize_t n;
    while ((n = read(control_fd_, buf, sizeof buf)) > 0) control_buf_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = control_buf_.find('\n')) != std::string::npos) {
        std::string cmd = trim(control_buf_.substr(0, nl));
        control_buf_.erase(0, nl + 1);
        // Uses the same flag as SIGUSR1, so both ways of ringing are handled at one place in the
        // loop.
        if (cmd == "ring") g_ring = 1;
        else if (cmd == "dtr" || cmd == "hangup") {
            // DTR dropped by the caller, or the far end hung up: the call ends.
            if (mode_ == Mode::Online || call_held_ || far_pid_ > 0) far_ended();
            else if (mode_ == Mode::Dialing) { mode_ = Mode::Command; number_.clear(); }
        } else if (cmd == "quit") quit_ = true;
    }
    // What remains here is an unfinished line, kept for the next read. Dropping it past 4096 bytes
    // keeps a writer that sends no newline from growing the buffer without end.
    if (control_buf_.size() > 4096) control_buf_.clear();
}

// rename replaces an existing link in one step, so a caller sees the old target or the new one but
// no gap. symlink refuses an existing name, so a leftover temporary link is removed first.
bool point_link(const std::string& link, const std::string& target) {
    std::string tmp = link + ".tmp." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
    if (rename(tmp.c_str(), link.c_str()) != 0) { unlink(tmp.c_str()); return false; }
    return true;
}

// Returns 2 for a bad book or a missing link path, 1 when setting up a terminal, link or FIFO
// fails, and 0 after a normal stop.
int Modem::run() {
    reset();
    if (!opt_.book.empty()) {
        std::string err;
        if (!load_book(opt_.book, book_, err)) { std::fprintf(stderr, "modemsim: %s\n", err.c_str()); return 2; }
    }
    if (!opt_.dir.empty()) {
        // --dir fills in only the paths that weren't given; the control FIFO has to be asked for
        // with --control.
        if (opt_.link.empty()) opt_.link = opt_.dir + "/modem";
        if (opt_.ready.empty()) opt_.ready = opt_.dir + "/ready";
    }
    if (opt_.link.empty()) { std::fprintf(stderr, "modemsim: give --dir or --link\n"); return 2; }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) { std::perror("modemsim: pty"); return 1; }
    slave_ = ptsname(master_);
    holder_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (holder_ < 0) { std::perror("modemsim: pty slave"); return 1; }
    termios t{};
    // Without raw mode the terminal driver would echo and translate bytes itself, for instance
    // turning CR into LF. holder_ keeps the pty open, so the setting outlasts callers coming and
    // going.
    if (tcgetattr(holder_, &t) == 0) { cfmakeraw(&t); tcsetattr(holder_, TCSANOW, &t); }
    if (!point_link(opt_.link, slave_)) { std::perror("modemsim: symlink"); return 1; }
    if (!opt_.control.empty()) {
        unlink(opt_.control.c_str());
        if (mkfifo(opt_.control.c_str(), 0600) != 0) { std::perror("modemsim: mkfifo"); return 1; }
        // Opened for reading and writing so that the FIFO has a writer even when nobody else does;
        // otherwise poll would report a hangup after each writer left.
        control_fd_ = open(opt_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    if (!opt_.ready.empty()) {
        // Written last, when link and FIFO exist, and moved into place whole, so a script waiting
        // for the file can't read half a path.
        std::string tmp = opt_.ready + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f) { std::fprintf(f, "%s\n", slave_.c_str()); std::fclose(f); rename(tmp.c_str(), opt_.ready.c_str()); }
    }
    std::printf("modemsim ready %s\n", slave_.c_str());
    std::fflush(stdout);

    while (!g_stop && !quit_) {
        TimePoint now = Clock::now();
        if (g_ring) {
            g_ring = 0;
            // A ring is dropped while dialing, online or holding a call. A new one during ringing
            // starts the count again.
            if (mode_ == Mode::Command && !call_held_) { ringing_ = true; rings_ = 0; next_ring_ = now; }
        }
        if (ringing_ && now >= next_ring_) {
            if (rings_ >= 10) ringing_ = false;
            else {
                result("RING", 2);
                ++rings_;
                next_ring_ = now + milliseconds(opt_.ring_ms);
                // S0 is the number of rings before the modem answers by itself, 0 meaning not at
                // all: with S0=2 the call connects right after the second RING.
                if (sreg_[0] > 0 && rings_ >= sreg_[0]) {
                    ringing_ = false;
                    connect_text(opt_.answer_speed, "");
                    mode_ = Mode::Online;
                    last_online_byte_ = Clock::now();
                    call_speed_ = opt_.answer_speed;
                    call_suffix_.clear();
                    start_far(opt_.answer);
                }
            }
        }
        if (mode_ == Mode::Dialing && now >= dial_due_) finish_dial();
        // Any further byte would have changed plus_count_, so the elapsed time is real silence.
        // The far-end program keeps running while the call is held.
        if (mode_ == Mode::Online && plus_count_ == 3 && now - plus_done_ >= milliseconds(sreg_[12] * 20)) {
            plus_count_ = 0;
            mode_ = Mode::Command;
            call_held_ = true;
            result("OK", 0);
        }
        if (opt_.reply == "flood" && mode_ == Mode::Command) {
            std::string junk(64, 'z');
            junk += "RINGING\r\n";
            // Written directly rather than with send_raw: when the pty is full the junk is lost
            // instead of holding up the loop with retries.
            ssize_t w = write(master_, junk.data(), junk.size());
            (void)w;
        }
        pollfd fds[3];
        int nf = 0;
        fds[nf++] = {master_, POLLIN, 0};
        int far_ix = -1, ctl_ix = -1;
        if (far_ >= 0) { far_ix = nf; fds[nf++] = {far_, POLLIN, 0}; }
        if (control_fd_ >= 0) { ctl_ix = nf; fds[nf++] = {control_fd_, POLLIN, 0}; }
        // The 10 ms limit is what drives the timers above when no input arrives.
        int rc = poll(fds, static_cast<nfds_t>(nf), 10);
        // An interrupting signal isn't an error: the loop goes round and looks at g_stop and
        // g_ring.
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) {
            if (far_pid_ > 0 && waitpid(far_pid_, nullptr, WNOHANG) == far_pid_) {
                // Deliver what the program wrote last, then drop the line.
                if (far_ >= 0) {
                    char b[4096];
                    ssize_t n;
                    while ((n = read(far_, b, sizeof b)) > 0) send_raw(std::string(b, static_cast<size_t>(n)));
                }
                // Already reaped by the waitpid above, so hangup_call must not signal this number,
                // which the system may reuse.
                far_pid_ = -1;
                far_ended();
            }
            continue;
        }
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            unsigned char b[512];
            ssize_t n = read(master_, b, sizeof b);
            for (ssize_t k = 0; k < n; ++k) {
                // The mode is looked up for each byte because one read can span a change. In
                // "ATDT555" CR LF, the CR starts the dialing and the LF then aborts it with NO
                // CARRIER.
                if (mode_ == Mode::Online) online_byte(b[k], now);
                else if (mode_ == Mode::Dialing) {
                    // Any key aborts a call being dialed.
                    mode_ = Mode::Command;
                    number_.clear();
                    result("NO CARRIER", 3);
                } else {
                    if (ringing_ && b[k] != '\r') { /* a command may answer */ }
                    command_byte(b[k]);
                }
            }
        }
        if (far_ix >= 0 && (fds[far_ix].revents & (POLLIN | POLLHUP | POLLERR))) {
            char b[4096];
            ssize_t n = read(far_, b, sizeof b);
            if (n > 0) {
                if (mode_ == Mode::Online) send_raw(std::string(b, static_cast<size_t>(n)));
                // a held call's output is lost, as on a real line
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                far_ended();
            }
        }
        if (ctl_ix >= 0 && (fds[ctl_ix].revents & POLLIN)) handle_control();
    }
    // Reached on stop signals, the quit command and a poll failure; ends the far-end program and
    // removes the names that callers look for.
    hangup_call();
    unlink(opt_.link.c_str());
    if (!opt_.ready.empty()) unlink(opt_.ready.c_str());
    if (!opt_.control.empty()) unlink(opt_.control.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (ost::answer_gnu_options(argc, argv, "modemsim", kUsage)) return 0;
    Options o;
    // Takes i by reference so that the value is skipped by the option loop; exits with 2 if the
    // option is the last argument.
    auto need = [&](int& i) -> const char* {
        if (i + 1 >= argc) { std::fprintf(stderr, "modemsim: %s needs a value\n", argv[i]); std::exit(2); }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-d" || a == "--dir") o.dir = need(i);
        else if (a == "-l" || a == "--link") o.link = need(i);
        else if (a == "-b" || a == "--book") o.book = need(i);
        else if (a == "-L" || a == "--log") o.log = need(i);
        else if (a == "-c" || a == "--control") o.control = need(i);
        else if (a == "--ready") o.ready = need(i);
        else if (a == "--answer") o.answer = need(i);
        else if (a == "--answer-speed") o.answer_speed = std::atol(need(i));
        else if (a == "--ring-ms") o.ring_ms = std::atoi(need(i));
        else if (a == "--reply") o.reply = need(i);
        else if (a == "--highbit") o.highbit = true;
        else if (a == "-q" || a == "--quiet") o.quiet = true;
        else if (a == "-h" || a == "--help") { std::fputs(kUsage, stdout); return 0; }
        else { std::fprintf(stderr, "modemsim: unknown option %s\n%s", a.c_str(), kUsage); return 2; }
    }
    if (o.reply != "normal" && o.reply != "mute" && o.reply != "garbage" && o.reply != "flood") {
        std::fprintf(stderr, "modemsim: --reply must be normal, mute, garbage or flood\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaction(s, &sa, nullptr);
    // Writing to a closed pipe then fails with an error instead of ending the modem.
    signal(SIGPIPE, SIG_IGN);
    Modem m(o);
    return m.run();
}
