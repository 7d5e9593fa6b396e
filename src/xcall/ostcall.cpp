/*
 * Turns shell words or input lines into CallRequest values and carries them out one after another
 * on a single Client session. Words on the command line are all parsed before ostterm is started,
 * while lines from standard input are parsed and run one by one. Replies are printed by the main
 * thread, and the stream arrives through a callback on the client's output thread, so both take
 * screen_lock before they draw. The client has to be finished before the screen is restored and
 * the stream file closed, because the callback uses both.
 */
#include "xcall/ostcall.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/shm.h"
#include "platform/term.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"
#include "xcall/client.h"
#include "xcall/record.h"

namespace ost::xcall {

namespace plat = ost::platform;

// Clears *out first and appends as it goes, so after a -1 it holds the part before the bad escape.
int unescape(const std::string& in, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // is refused.
        if (++i >= in.size()) return -1;
        switch (in[i]) {
        case 'r': *out += '\r'; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '0': *out += '\0'; break;
        case '\\': *out += '\\'; break;
        case '"': *out += '"'; break;
        case 'x': {
            int v = 0, digits = 0;
            // Takes one or two hex digits and leaves further ones as plain text: \x414 gives "A"
            // and then "4".
            while (digits < 2 && i + 1 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1]))) {
                const char c = in[++i];
                // Each digit shifts the value up by 16: for \x1B, v is 1 and then 1 * 16 + 11 =
                // 27.
                v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
                ++digits;
            }
            if (digits == 0) return -1;
            *out += char(v);
            break;
        }
        default: return -1;
        }
    }
    return 0;
}

// The result reads back through unescape to the same bytes, since each sequence written here is
// one it knows.
std::string escape(const std::string& in) {
    std::string out;
    // The bytes are taken as unsigned so that 0x9B prints as \x9B; a negative char would be
    // widened and print more digits.
    for (unsigned char c : in) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += char(c);
            } else {
                char b[8];
                // Two digits are written even for small values, so a hex letter that follows is
                // not read as part of the escape: byte 7 before "A" gives \x07A.
                std::snprintf(b, sizeof b, "\\x%02X", c);
                out += b;
            }
        }
    }
    return out;
}

namespace {

// This list has to match the words take_request accepts. A word missing here would be taken as the
// MATCH of a receive before it on the command line.
const char* const kWords[] = {"cmd", "talk", "status", "send", "recv", "irecv", "sendrecv", "macro", "stop"};

bool is_request_word(const std::string& w) {
    for (const char* k : kWords)
        if (w == k) return true;
    return false;
}

// Accepts a whole decimal word, with a sign if given. Trailing characters, as in "10ms", an empty
// word and a value out of range for long all give false and leave *v alone.
bool number_of(const std::string& w, long* v) {
    if (w.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(w.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return false;
    *v = n;
    return true;
}

// Takes one request from words at *i; match_taken_if tells whether an optional MATCH
// word is there.
bool take_request(const std::vector<std::string>& w, std::size_t* i, bool words_are_requests,
                  std::vector<CallRequest>* out, std::string* error) {
    // The caller must make sure that *i is inside w, as the first word is read without a check.
    const std::string word = w[(*i)++];
    CallRequest q;
    // Returns a pointer into w, which stays valid because w is not changed here, or null with
    // *error set.
    auto need = [&](const char* what) -> const std::string* {
        if (*i >= w.size()) {
            *error = word + ": " + what + " missing";
            return nullptr;
        }
        return &w[(*i)++];
    };
    auto text = [&](const std::string& in, std::string* to) {
        if (unescape(in, to) != 0) {
            *error = word + ": bad escape in \"" + in + "\"";
            return false;
        }
        return true;
    };
    auto optional_match = [&]() {
        // On the command line a request word ends the receive: "recv 500 talk" is two requests. On
        // an input line the same words are one receive that matches "talk". The test sees the raw
        // word, so \x74alk still gives the match "talk" on the command line.
        if (*i < w.size() && !(words_are_requests && is_request_word(w[*i]))) {
            q.has_match = true;
            return text(w[(*i)++], &q.match);
        }
        return true;
    };
    if (word == "cmd") {
        const std::string* l = need("LINE");
        if (!l) return false;
        q.kind = CallRequest::CMD;
        q.text = *l;
    } else if (word == "talk") {
        q.kind = CallRequest::TALK;
    } else if (word == "status") {
        q.kind = CallRequest::STATUS;
    } else if (word == "stop") {
        q.kind = CallRequest::STOP;
    } else if (word == "send") {
        const std::string* t = need("TEXT");
        if (!t || !text(*t, &q.text)) return false;
        q.kind = CallRequest::SEND;
    } else if (word == "recv" || word == "irecv") {
        const std::string* ms = need("MS");
        if (!ms) return false;
        // The comma expression sets *error and then returns false.
        if (!number_of(*ms, &q.ms)) return *error = word + ": MS is not a number: " + *ms, false;
        q.kind = word == "recv" ? CallRequest::RECV : CallRequest::IRECV;
        if (!optional_match()) return false;
    } else if (word == "sendrecv") {
        const std::string* t = need("TEXT");
        if (!t || !text(*t, &q.text)) return false;
        const std::string* ms = need("MS");
        if (!ms) return false;
        if (!number_of(*ms, &q.ms)) return *error = word + ": MS is not a number: " + *ms, false;
        q.kind = CallRequest::SENDRECV;
        if (!optional_match()) return false;
    } else if (word == "macro") {
        const std::string* n = need("N");
        long v = 0;
        if (!n) return false;
        if (!number_of(*n, &v)) return *error = "macro: N is not a number: " + *n, false;
        q.kind = CallRequest::MACRO;
        q.number = int(v);
    } else {
        *error = "unknown request: " + word;
        return false;
    }
    // The request is added only when all its words were good. Requests added by earlier calls stay
    // in *out even if this one fails.
    out->push_back(q);
    return true;
}

}  // namespace

// Each take_request call moves i past the words it used, so the loop needs no separators between
// requests.
bool parse_requests(const std::vector<std::string>& words, std::vector<CallRequest>* out, std::string* error) {
    std::size_t i = 0;
    while (i < words.size())
        if (!take_request(words, &i, true, out, error)) return false;
    return true;
}

// A line whose first word is cmd is handled before any splitting, so quotes and backslashes in the
// command reach ostterm unchanged. Other lines are split into words and must hold exactly one
// request.
bool parse_request_line(const std::string& line, std::vector<CallRequest>* out, std::string* error) {
    std::size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos) return true;
    std::size_t e = line.find_first_of(" \t", p);
    const std::string first = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (first == "cmd") {
        if (e == std::string::npos) return *error = "cmd: LINE missing", false;
        CallRequest q;
        q.kind = CallRequest::CMD;
        // Drops just the one blank after cmd; further blanks belong to the command.
        q.text = line.substr(e + 1);
        out->push_back(q);
        return true;
    }
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false, quoted = false;
    for (std::size_t i = p; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a backslash and its next character are kept as a pair, so \" does not
            // close the quote. The pair is resolved later by unescape: "a\"b" becomes the word
            // a\"b here and the text a"b there.
            if (c == '\\' && i + 1 < line.size()) {
                cur += c;
                cur += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            // Setting in_word at the quote lets "" count as an empty word, and lets quoted and
            // plain parts join: ab"c d" is the one word abc d.
            quoted = in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (quoted) return *error = "unclosed quote: " + line, false;
    if (in_word) words.push_back(cur);
    std::size_t i = 0;
    // There is at least one word here, since p stands on a character that is not a blank.
    if (!take_request(words, &i, false, out, error)) return false;
    if (i != words.size()) return *error = "more than one request on a line: " + line, false;
    return true;
}

namespace {

// The bridge stream drawn with the project's screen layer: records (0x9B row col) become
// screenctl calls, text goes to putscreen. Records may be split between reads.
class Renderer {
public:
    // The state is kept in the object between calls, so a record cut after its row byte goes on
    // with the next piece. The bytes 0x9B 5 10 become screenctl(5, 10); the 10 is a column there
    // and not a newline. Calls must be made under screen_lock.
    void feed(const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            switch (state_) {
            case 0:
                if (b == 0x9B) state_ = 1;
                else putscreen(b);
                break;
            case 1:
                row_ = b;
                state_ = 2;
                break;
            default:
                state_ = 0;
                // Row 255, 254, 253, 251 are the controls -1, -2, -3, -5.
                screenctl(row_ >= 0xF0 ? row_ - 256 : row_, b);
                break;
            }
        }
    }

private:
    int state_ = 0;
    int row_ = 0;
};

// Set while a session is open, so that on_signal can reach the client.
std::atomic<Client*> g_client{nullptr};

// Ends the process with the shell's usual status, 130 for SIGINT for example. _Exit runs no
// destructors, so the session's names and the console have to be dealt with before it.
void on_signal(int signo) {
    if (signo == SIGINT || signo == SIGTERM || signo == SIGHUP || signo == SIGQUIT) {
        if (Client* c = g_client.load()) c->abandon();
        consolerestore();
        std::_Exit(128 + signo);
    }
}

void usage() {
    std::fprintf(stderr,
                 "usage: ostcall [--ostterm PATH] [--library DIR] [--area N] [--length] [--stream FILE] "
                 "REQUEST...\n       ostcall [options] -i   (requests from standard input, one a line)\n"
                 "requests: cmd LINE | talk | status | send TEXT | recv MS [MATCH] | irecv MS [MATCH] |\n"
                 "          sendrecv TEXT MS [MATCH] | macro N | stop\n");
}

}  // namespace

// Returns 2 for bad arguments, 1 when the stream file cannot be opened or ostterm does not start,
// 158 when ostterm ended after at least one reply, else 0.
int ostcall_main(int argc, char** argv) {
    ClientOptions opt;
    std::string ostterm, stream_path;
    bool from_stdin = false;
    int a = 1;
    // Options have to come before the requests: the first word that is not an option ends the
    // loop, and everything from there on is request words.
    for (; a < argc; ++a) {
        const std::string w = argv[a];
        auto value = [&](const char* name) -> const char* {
            if (a + 1 >= argc) {
                std::fprintf(stderr, "ostcall: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++a];
        };
        if (w == "--ostterm") {
            const char* v = value("--ostterm");
            if (!v) return 2;
            ostterm = v;
        } else if (w == "--library") {
            const char* v = value("--library");
            if (!v) return 2;
            opt.env.push_back(std::string("OSTRALE=") + v);
        } else if (w == "--area") {
            const char* v = value("--area");
            long n = 0;
            // Two bytes is the least that holds the count of the length form; the upper limit is
            // 16 MiB.
            if (!v || !number_of(v, &n) || n < 2 || n > 16 * 1024 * 1024) {
                std::fprintf(stderr, "ostcall: --area takes a number of bytes, 2 or more\n");
                return 2;
            }
            opt.area = uint32_t(n);
        } else if (w == "--length") {
            opt.length_form = true;
        } else if (w == "--stream") {
            const char* v = value("--stream");
            if (!v) return 2;
            stream_path = v;
        } else if (w == "-i") {
            from_stdin = true;
        } else if (w == "-h" || w == "--help") {
            usage();
            return 0;
        } else if (w.size() > 1 && w[0] == '-') {
            std::fprintf(stderr, "ostcall: unknown option %s\n", w.c_str());
            usage();
            return 2;
        } else {
            break;
        }
    }
    std::vector<CallRequest> requests;
    std::string error;
    // Parsing comes before the start, so a mistake in the last word means that none of the
    // requests is carried out.
    if (!parse_requests(std::vector<std::string>(argv + a, argv + argc), &requests, &error)) {
        std::fprintf(stderr, "ostcall: %s\n", error.c_str());
        return 2;
    }
    if (!from_stdin && requests.empty()) {
        usage();
        return 2;
    }
    // Without --ostterm, a program in ostcall's own folder is preferred; otherwise the bare name
    // is left for the PATH search.
    if (ostterm.empty()) {
        const std::string beside = plat::own_folder() + "/ostterm";
        ostterm = plat::is_executable(beside) ? beside : "ostterm";
    }
    opt.ostterm = ostterm;

    std::FILE* stream = nullptr;
    if (!stream_path.empty()) {
        stream = std::fopen(stream_path.c_str(), "wb");
        if (!stream) {
            std::fprintf(stderr, "ostcall: %s: %s\n", stream_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // On a terminal the stream is drawn; the reply lines go through the same screen.
    const bool render = plat::is_tty(1);
    // Keys are passed on only when standard input is a terminal that does not already carry the
    // request lines.
    const bool keys = render && plat::is_tty(0) && !from_stdin;
    std::mutex screen_lock;
    Renderer renderer;
    std::string kept;  // the text of the stream, for a start-up failure's message
    if (render) consoleinit(0, 0);
    // Runs on the client's output thread and captures locals by reference, so they have to outlive
    // the client.
    opt.on_output = [&](const uint8_t* p, std::size_t n) {
        if (stream) std::fwrite(p, 1, n, stream);
        std::lock_guard<std::mutex> g(screen_lock);
        // The size is tested before the append, so kept stops growing once it has reached 64 KiB
        // but may pass that by part of one piece.
        if (kept.size() < 65536) kept.append(reinterpret_cast<const char*>(p), n);
        if (render) {
            renderer.feed(p, n);
            screen_flush();
        }
    };
    // Takes the same lock as the output callback, so a reply line does not land in the middle of a
    // drawn piece.
    auto say = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(screen_lock);
        if (render) {
            // The reply goes on the bottom text row, where ostterm's prompt would be.
            screenctl(screen_rows() > 0 ? screen_rows() : 24, 1);
            erase_eol();
            printmsg(0, "%s", line.c_str());
            screen_flush();
        } else {
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
    };
    auto finish_screen = [&] {
        if (render) {
            std::lock_guard<std::mutex> g(screen_lock);
            consolerestore();
        }
        if (stream) std::fclose(stream);
    };

    // Declared after the lock, the renderer and kept, so it is destroyed before them and its
    // output thread cannot outlive what the callback uses.
    Client client;
    // Stored before the signal handling starts, so an early signal already finds the client to
    // abandon.
    g_client.store(&client);
    plat::signals_start(on_signal);
    const int st = client.start(opt);
    // Shuts the session down first, then shows what ostterm printed, which usually holds the
    // reason. The screen is restored before the message goes to standard error.
    auto start_failed = [&](const char* why) {
        client.finish(2000);
        g_client.store(nullptr);
        plat::signals_stop();
        finish_screen();
        std::string text;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Skips a whole screen record: i += 2 passes the row and the loop's ++i the column.
            if (uint8_t(kept[i]) == 0x9B) {
                i += 2;
                continue;
            }
            text += kept[i];
        }
        std::fprintf(stderr, "ostcall: %s could not start (%s)\n%s\n", ostterm.c_str(), why, text.c_str());
        return 1;
    };
    if (st != 0) return start_failed(st == ECHILD ? "it ended at once" : std::strerror(st));

    bool answered_any = false, ended_early = false;
    // Carries out one request and prints its reply. It returns false only when ostterm has ended,
    // which stops the loops below; an error reported in the reply is printed like any other and
    // the session goes on.
    auto run = [&](const CallRequest& q) {
        Reply r;
        int rc = 0;
        uint32_t kind = KIND_COMMAND;
        switch (q.kind) {
        case CallRequest::CMD: rc = client.command(q.text, &r); kind = KIND_COMMAND; break;
        case CallRequest::STATUS: rc = client.status(&r); kind = KIND_STATUS; break;
        case CallRequest::SEND: rc = client.send(q.text, &r); kind = KIND_SEND; break;
        case CallRequest::RECV:
        case CallRequest::IRECV:
            kind = q.kind == CallRequest::RECV ? KIND_RECEIVE : KIND_IRECEIVE;
            // Milliseconds become the record's units of 100 us: 250 ms is a limit of 2500.
            rc = client.receive(int32_t(q.ms * 10), q.has_match ? &q.match : nullptr, &r, q.kind == CallRequest::IRECV);
            break;
        case CallRequest::SENDRECV:
            kind = KIND_SENDRECV;
            rc = client.send_receive(q.text, int32_t(q.ms * 10), q.has_match ? &q.match : nullptr, &r);
            break;
        case CallRequest::MACRO: rc = client.macro(q.number, &r); kind = KIND_MACRO; break;
        // Only raises the stop event, so there is no reply to print and it does not count as an
        // answer.
        case CallRequest::STOP: client.stop(); return true;
        case CallRequest::TALK: {
            kind = KIND_TALK;
            std::atomic<bool> done{false};
            std::thread pump;
            if (keys) {
                setrawmode();
                pump = std::thread([&] {
                    while (!done.load()) {
                        // Looking for a key first keeps the thread from waiting in getkey, so it
                        // tests done again about every 10 ms when nothing is typed.
                        if (keyavailable()) {
                            const int k = getkey(1);
                            clearinterrupt();
                            if (k > 0) client.write_key(k);
                        } else {
                            plat::sleep_us(10000);
                        }
                    }
                });
            }
            rc = client.talk(&r);
            // talk blocks until the reply is there. The pump uses done by reference and so must be
            // joined before this block ends, and before the terminal goes back to line mode.
            done.store(true);
            if (pump.joinable()) pump.join();
            if (keys) setlinemode();
            break;
        }
        }
        if (rc == kEnded) {
            ended_early = true;
            return false;
        }
        answered_any = true;
        char head[200];
        // Only numbers go into the fixed buffer; the data, which can be of any length, is joined
        // on as a string.
        std::snprintf(head, sizeof head, "kind=%u err0=%d err1=%u stopped=%d row=%d col=%d data=\"", kind, int(r.err0),
                      unsigned(r.err1), r.stopped ? 1 : 0, r.row, r.col);
        say(head + escape(r.data) + "\"");
        return true;
    };

    bool ok = true;
    for (const CallRequest& q : requests)
        if (!(ok = run(q))) break;
    // With -i, requests given as words are run first, and the input is read only if ostterm is
    // still there.
    if (ok && from_stdin) {
        std::string line;
        while (ok && std::getline(std::cin, line)) {
            // Lets lines that end in CR LF work.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<CallRequest> qs;
            if (!parse_request_line(line, &qs, &error)) {
                std::fprintf(stderr, "ostcall: %s\n", error.c_str());
                // A bad line is reported and skipped while the session goes on; whatever it had
                // put into qs is dropped.
                continue;
            }
            for (const CallRequest& q : qs)
                if (!(ok = run(q))) break;
        }
    }
    // An end before any reply is treated as a failed start, so the text ostterm printed is shown
    // and the status is 1.
    if (ended_early && !answered_any) return start_failed("it ended before its first reply");
    client.finish(10000);
    client.drain(0);
    // Cleared before the client is destroyed, so a late signal does not reach a dead object.
    g_client.store(nullptr);
    plat::signals_stop();
    finish_screen();
    return ended_early ? kEnded : 0;
}

}  // namespace ost::xcall
