/*
 * Holds the command dialogue with a caller on the line: it prompts with a dot, reads and edits a
 * line, matches its first word and carries the command out. A command that returns 0 leads back to
 * the prompt, while a nonzero code (stop, lost carrier, hang up or serve) ends run and tells its
 * caller what to do next. Login state, wrong-password count and current folder last across
 * commands, so new_call has to clear them between callers. File names go through within_root and
 * then a qdt lookup beneath root before a file or folder is opened or listed.
 */
#include "server/commands.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "qdt/qdt_session.h"
#include "runtime/errors.h"
#include "runtime/match.h"
#include "server/password.h"

namespace ost::server {

namespace {

enum : int32_t { W_LOGIN = 1, W_TARVO, W_LOGOFF, W_CD, W_KILTRV, W_TYPE, W_DIRECT };

constexpr Keyword kLineCommands[] = {
    {"log", 1, W_LOGIN},     {"login", 5, W_LOGIN},   {"tarvo", 5, W_TARVO},
    {"logoff", 5, W_LOGOFF}, {"logout", 5, W_LOGOFF}, {"bye", 1, W_LOGOFF},
    {"cd", 2, W_CD},         {"kiltrv", 2, W_KILTRV}, {"type", 2, W_TYPE},
    {"direct", 3, W_DIRECT}, {"", 0, 0},
};

// Separate bits, because direct_options ORs them together: "/q/w" gives 3.
enum : int32_t { D_QUERY = 1, D_WIDE = 2 };
constexpr Keyword kDirectOptions[] = {{"query", 1, D_QUERY}, {"wide", 1, D_WIDE}, {"", 0, 0}};

constexpr int kCtrlC = 3, kCtrlQ = 0x11, kCtrlS = 0x13, kCtrlU = 0x15, kBel = 7;
// A timeout here is not an error: the readers simply wait again, so this only sets how often they
// wake on a quiet line.
constexpr long kReadWait = 10 * 10000;  // 10 s in line units

// tolower is undefined for negative values, hence the cast through unsigned char.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const std::size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Runs of separators give no empty words. Since blanks and commas both separate, a name containing
// either can't be given to DIRECT.
std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

// The DIRECT option bits of a word such as "/w" or "/q/w", or -1 when it is not
// made of option words alone (it is then a name).
int direct_options(const std::string& word) {
    if (word.size() < 2 || word[0] != '/') return -1;
    int bits = 0;
    std::size_t i = 1;
    // The bound includes word.size() so that a trailing slash yields an empty part: "/w/" is
    // therefore refused as options and taken as a name.
    while (i <= word.size()) {
        std::size_t j = word.find('/', i);
        if (j == std::string::npos) j = word.size();
        // The part needs a variable of its own, because cur points into it and is read after the
        // match.
        const std::string part = word.substr(i, j - i);
        const char* cur = part.c_str();
        const int32_t v = match_keyword(kDirectOptions, &cur, "");
        if (part.empty() || v < 0 || *cur != '\0') return -1;
        bits |= v;
        i = j + 1;
    }
    return bits;
}

}  // namespace

// Resolves name against cwd purely as text, without looking at the disk. A leading slash starts
// from the root instead of cwd, and ".." at the top is dropped: from "pub/docs", "../../../a"
// gives "a". The result has no leading slash, and the root itself is the empty string.
std::string within_root(const std::string& cwd, const std::string& name) {
    std::vector<std::string> parts;
    auto walk = [&](const std::string& path) {
        std::size_t i = 0;
        while (i <= path.size()) {
            std::size_t j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            const std::string part = path.substr(i, j - i);
            i = j + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(part);
        }
    };
    if (name.empty() || name[0] != '/') walk(cwd);
    walk(name);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Without this the next caller would inherit the previous one's login, folder and wrong-password
// count. Clearing after_cr_ keeps a carriage return from the old call from swallowing the new
// call's first line feed.
void CommandProcessor::new_call() {
    logged_in = false;
    failures = 0;
    cwd.clear();
    after_cr_ = false;
}

void CommandProcessor::send(const std::string& bytes) {
    line_.send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void CommandProcessor::say(const std::string& text) { send(text + "\r\n"); }

void CommandProcessor::error_answer(int code) {
    char text[200];
    error_text(text, sizeof text, code);
    say(text);
}

// Sleeps in slices of at most 100 ms so that a stop request is noticed between them; false means
// one was seen. The factor 10 converts milliseconds to line units of a tenth of a millisecond.
bool CommandProcessor::pause_ms(long ms) {
    while (ms > 0) {
        if (stop_()) return false;
        const long step = std::min(ms, 100L);
        line_.pause(step * 10);
        ms -= step;
    }
    return !stop_();
}

std::string CommandProcessor::shown_cwd() const { return "/" + cwd; }

// Gives the refusal message itself, so a command that gets false has only to return.
bool CommandProcessor::allowed() {
    if (!need_login || logged_in) return true;
    say("not logged in.");
    return false;
}

// Returns 0 with a line in out, or kStop or kCarrier. Ctrl-C also returns 0, with out emptied,
// which run treats as a blank line and prompts again. With echo off neither the typed characters
// nor their erasure are sent, though the bell still is.
int CommandProcessor::read_line(std::string* out, bool echo) {
    out->clear();
    for (;;) {
        int c = line_.wait_byte(kReadWait, true);
        if (c == kWaitInterrupt || stop_()) return kStop;
        if (c == kWaitCarrier) return kCarrier;
        if (c < 0) continue;  // a quiet line: wait again
        // Drops the eighth bit, so a carriage return that arrives as 0x8D still ends the line.
        c &= 0x7F;
        // Lets CR, LF or CR LF each end one line. The flag is a member because the LF of a pair
        // may arrive only after this call has returned on the CR; the next call then skips it.
        const bool was_cr = after_cr_;
        after_cr_ = c == '\r';
        if (c == '\r' || c == '\n') {
            if (c == '\n' && was_cr) continue;
            send("\r\n");
            return 0;
        }
        if (c >= 0x20 && c < 0x7F) {
            // A full line refuses further characters with a bell, but can still be edited or
            // ended.
            if (out->size() >= kLineMax) {
                send("\a");
                continue;
            }
            out->push_back(static_cast<char>(c));
            if (echo) send(std::string(1, static_cast<char>(c)));
        } else if (c == '\b' || c == 0x7F || c == kCtrlU) {
            if (out->empty()) {
                send("\a");
                continue;
            }
            // Ctrl-U erases the whole line, backspace and delete one character. Each erased
            // character needs its own back, blank, back sequence on the caller's screen.
            const std::size_t n = c == kCtrlU ? out->size() : 1;
            out->resize(out->size() - n);
            if (echo) {
                std::string erase;
                for (std::size_t i = 0; i < n; ++i) erase += "\b \b";
                send(erase);
            }
        } else if (c == kCtrlC) {
            send("^C\r\n");
            console_.beep();
            out->clear();
            return 0;
        } else {
            send("\a");
        }
    }
}

int CommandProcessor::run() {
    for (;;) {
        send(".");
        std::string text;
        if (int rc = read_line(&text, true)) return rc;
        // On a blank line find_first_not_of gives npos, which min turns into the line's size, so
        // substr returns an empty string instead of throwing.
        const std::string cmd = text.substr(std::min(text.size(), text.find_first_not_of(" \t")));
        console_.show_command(qdt::visible(cmd));
        if (cmd.empty()) continue;
        if (int rc = execute(cmd)) return rc;
    }
}

int CommandProcessor::execute(const std::string& text) {
    // match_keyword moves cur past the word, and what is left there becomes the argument.
    const char* cur = text.c_str();
    const int32_t word = match_keyword(kLineCommands, &cur);
    std::string arg = cur;
    // The argument is the rest of the line; the delimiter after the word is part of it
    // only when it begins an option ("tarvo/s", "direct/w").
    if (!arg.empty() && arg[0] != '/') arg.erase(0, 1);
    arg = trim(arg);
    switch (word) {
    case W_LOGIN: return login();
    case W_TARVO: return tarvo(arg);
    case W_LOGOFF:
        logged_in = false;
        say("User logged off.");
        return 0;
    case W_CD:
        if (allowed()) cd(arg);
        return 0;
    case W_KILTRV:
        if (!allowed()) return 0;
        console_.message("stopped by the caller (KILTRV)");
        // The same code as a stop request, so the command ends run and not just the caller's
        // login.
        return kStop;
    case W_TYPE:
        if (allowed()) type(arg);
        return 0;
    case W_DIRECT:
        if (allowed()) direct(arg);
        return 0;
    default:
        say("?" + qdt::visible(text) + "?");
        return 0;
    }
}

// With an empty password_hash no password is asked for and the login succeeds at once. A wrong
// password returns 0 and leads back to the prompt, until kFailuresPerCall is reached and kHangUp
// ends the dialogue.
int CommandProcessor::login() {
    if (!password_hash.empty()) {
        send("Password: ");
        std::string word;
        if (int rc = read_line(&word, false)) return rc;
        if (!password_matches(word, password_hash)) {
            ++failures;
            // The wait doubles with each failure, so the third wrong password costs four times
            // first_delay_ms, unless kLongestDelayMs is less. Capping the shift at 15 keeps it
            // bounded however high the count goes.
            const int shift = std::min(failures - 1, 15);
            const long delay = std::min(kLongestDelayMs, first_delay_ms << shift);
            console_.message("wrong password (" + std::to_string(failures) + " in this call)");
            // The wait comes before the answer, so the caller learns the result only after paying
            // for it.
            if (!pause_ms(delay)) return kStop;
            line_.discard_input();  // what was typed meanwhile is not the next command
            say("invalid login.");
            if (failures >= kFailuresPerCall) {
                console_.message("hanging up after " + std::to_string(failures) + " wrong passwords");
                return kHangUp;
            }
            return 0;
        }
        // A correct password restarts the count, so only consecutive failures add up.
        failures = 0;
    }
    logged_in = true;
    // Each login starts at the root, whatever folder was current before.
    cwd.clear();
    say("User logged in to " + shown_cwd());
    return 0;
}

int CommandProcessor::tarvo(const std::string& arg) {
    if (need_login && !logged_in) {
        say("not logged in.");
        return 0;
    }
    const std::string a = lower(arg);
    if (a == "/7" || a == "/s" || a == "/x") {
        // Only these three options, in either case, start the server; any other argument gets the
        // banner. kServe carries no details, so the chosen quoting is left in the member quote.
        quote = a == "/7" ? qdt::Quote::Strip : a == "/x" ? qdt::Quote::Xnet : qdt::Quote::None;
        const uint8_t started[2] = {'=', '=' | 0x80};
        line_.send(started, 2);
        return kServe;
    }
    char banner[200];
    std::snprintf(banner, sizeof banner, "TARVO%s version %-4.3f, Build date: %s", ".EXE", 2.0, __DATE__);
    say(banner);
    say("TARVO is the error-free file server for Ostrale communications software.");
    return 0;
}

void CommandProcessor::cd(const std::string& arg) {
    if (!arg.empty()) {
        const std::string rel = within_root(cwd, arg);
        std::string full;
        // cwd changes only after the folder has been found beneath root, so a failed CD leaves the
        // caller where they were. What is kept is the path relative to root, not the full one.
        if (int code = qdt::folder_beneath(*files, root, rel, &full)) {
            error_answer(code);
            return;
        }
        cwd = rel;
    }
    say("User logged in to " + shown_cwd());
}

// Polls without waiting and reads everything pending, so whatever the caller types during output
// is lost. Ctrl-C, a lost carrier or a stop request answers true; Ctrl-S holds the output here
// until Ctrl-Q.
bool CommandProcessor::caller_stops_output() {
    for (;;) {
        int c = line_.wait_byte(0, true);
        if (c == kWaitInterrupt || c == kWaitCarrier || stop_()) return true;
        if (c < 0) return false;
        c &= 0x7F;
        if (c == kCtrlC) return true;
        if (c != kCtrlS) continue;  // other bytes are dropped
        for (;;) {
            // Wakes once a second while held, so a stop request is still noticed.
            c = line_.wait_byte(10000, true);
            if (c == kWaitInterrupt || c == kWaitCarrier || stop_()) return true;
            if (c < 0) continue;
            c &= 0x7F;
            if (c == kCtrlC) return true;
            // Leaves only the inner loop; the outer one goes on to read what followed the Ctrl-Q.
            if (c == kCtrlQ) break;
        }
    }
}

void CommandProcessor::type(const std::string& arg) {
    const std::string shown = qdt::visible(arg);
    const std::string rel = within_root(cwd, arg);
    std::string full;
    // An empty path is the root folder itself, which can't be typed; it gets the same code as any
    // other name that is not a regular file.
    int code = rel.empty() ? 12 : qdt::resolve_beneath(*files, root, rel, &full);
    std::FILE* in = nullptr;
    if (code == 0) {
        platform::PathInfo st;
        const int e = files->open_read(full.c_str(), &in, &st);
        if (e != 0) code = e == ENOENT ? S_NOTFOUND : code_from_errno(e, S_PROTECTION);
        else if (st.kind != platform::PathKind::Regular) code = 12;
    }
    if (code == S_NOTFOUND) {
        say("?cannot open " + shown + " - file not found.");
    } else if (code != 0) {
        say("cannot type " + shown + ":");
        error_answer(code);
    }
    if (code != 0) {
        // The file is already open when it turns out not to be regular, so this path has to close
        // it too.
        if (in) std::fclose(in);
        return;
    }
    std::string out;
    bool broke = false;  // the last line was cut at the width, not ended by a line feed
    // Sends one line and then waits 100 ms, which holds the output to about ten lines a second.
    // False means a stop was requested during the wait.
    auto flush = [&] {
        say(out);
        out.clear();
        return pause_ms(100);
    };
    char buf[4096];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n == 0 && std::ferror(in)) {
            say("cannot type " + shown + ":");
            error_answer(code_from_errno(errno, S_DEVERROR));
            break;
        }
        if (n == 0) {
            if (!out.empty()) flush();
            break;
        }
        bool stopped = false;
        for (std::size_t i = 0; i < n && !stopped; ++i) {
            // Checked before each byte, so Ctrl-C or Ctrl-S takes effect within a line.
            if (caller_stops_output()) {
                stopped = true;
                break;
            }
            const char c = buf[i];
            // Carriage returns are dropped because say ends each line with its own CR LF.
            if (c == '\r') continue;
            if (c == '\n') {
                // A line of exactly kTypeWidth characters has already been sent when its line feed
                // arrives; without this test the caller would see an extra blank line.
                if (!(broke && out.empty())) stopped = !flush();
                broke = false;
                continue;
            }
            out.push_back(c);
            broke = false;
            if (static_cast<int>(out.size()) >= kTypeWidth) {
                stopped = !flush();
                broke = true;
            }
        }
        if (stopped) break;
    }
    std::fclose(in);
}

// Returns 1 for yes, 0 for no and -1 when the listing should end. Any key but Y counts as no.
int CommandProcessor::ask_caller(const std::string& name) {
    send(name + " (Y/N)? ");
    for (;;) {
        int c = line_.wait_byte(kReadWait, true);
        if (c == kWaitInterrupt || c == kWaitCarrier || stop_()) return -1;
        if (c < 0) continue;
        c &= 0x7F;
        if (c == kCtrlC) {
            say("^C");
            return -1;
        }
        // A line feed left over from the command's own CR LF would otherwise be taken as a no.
        if (c == '\r' || c == '\n') continue;
        const bool yes = c == 'y' || c == 'Y';
        say(yes ? "Y" : "N");
        return yes ? 1 : 0;
    }
}

void CommandProcessor::direct(const std::string& arg_in) {
    std::string arg = arg_in;
    if (arg.empty()) arg = "*.*";
    int opts = 0;
    std::vector<std::string> names;
    for (const auto& w : split_words(arg)) {
        // Options may stand anywhere among the names and apply to them all, so "*.txt /w" and "/w
        // *.txt" are the same. An absolute name such as "/pub" is not an option word and stays a
        // name.
        const int bits = direct_options(w);
        if (bits >= 0) opts |= bits;
        else names.push_back(w);
    }
    if (names.empty()) names.push_back("*.*");
    int total = 0, in_row = 0;
    std::string row;
    bool stopped = false;
    for (const auto& spec : names) {
        if (stopped) break;
        const std::string rel = within_root(cwd, spec);
        // Only the last component can hold wildcards; the folder part before it is taken
        // literally.
        const std::size_t slash = rel.find_last_of('/');
        const std::string dpart = slash == std::string::npos ? "" : rel.substr(0, slash);
        std::string pattern = slash == std::string::npos ? rel : rel.substr(slash + 1);
        std::string dir;
        if (int code = qdt::folder_beneath(*files, root, dpart, &dir)) {
            error_answer(code);
            continue;
        }
        std::vector<std::string> found;
        if (pattern.empty()) pattern = "*";
        // To fnmatch "*.*" requires a dot, so a name such as "README" would be missing from a full
        // listing.
        if (pattern == "*.*") pattern = "*";
        if (pattern.find_first_of("*?[") != std::string::npos) {
            std::vector<std::string> all;
            if (files->list(dir.c_str(), &all))
                for (const auto& n : all)
                    if (n[0] != '.' && ::fnmatch(pattern.c_str(), n.c_str(), FNM_CASEFOLD) == 0) found.push_back(n);
            std::sort(found.begin(), found.end());
        } else {
            // A plain name is taken unchecked, even one with a leading dot, which wildcards skip;
            // examine below reports it if it doesn't exist.
            found.push_back(pattern);
        }
        if (found.empty()) say("%no such files");
        for (const auto& n : found) {
            const std::string shown = qdt::visible(n);
            if (opts & D_QUERY) {
                const int a = ask_caller(shown);
                if (a < 0) {
                    stopped = true;
                    break;
                }
                if (a == 0) continue;
            }
            platform::PathInfo st;
            if (!files->examine((dir + "/" + n).c_str(), false, &st)) {
                say("%no such files");
                continue;
            }
            // Counted only after the name was accepted and examined, so names the caller declined
            // are not in the total.
            ++total;
            if (opts & D_WIDE) {
                char cell[300];
                std::snprintf(cell, sizeof cell, "%-18s ", shown.c_str());
                row += cell;
                // Four cells make a row. The row carries over from one name argument to the next,
                // and the last partial row is sent after the loops.
                if (++in_row == 4) {
                    say(row);
                    row.clear();
                    in_row = 0;
                }
            } else {
                say(shown + " ");
            }
            if (caller_stops_output()) {
                stopped = true;
                break;
            }
        }
    }
    if (!row.empty()) say(row);
    // The total is sent even after the caller stopped the listing, and then covers the files
    // reached so far.
    say("A total of " + std::to_string(total) + " files");
}

}  // namespace ost::server
