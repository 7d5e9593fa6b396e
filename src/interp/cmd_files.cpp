// The GET and SEND files, CAPTURE, POST, TEXTSEND, TYPE, LOOKUP, LOGFILE, NOTE, the phone
// log, PWD, CD, DIRECT, the shell escape, HELP and PRESS.
#include <wordexp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "interp/program.h"
#include "platform/pathio.h"
#include "platform/process.h"
#include "comm/access.h"
#include "comm/port.h"
#include "interp/expr.h"
#include "interp/files.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "interp/macros.h"
#include "interp/services.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Status items handed to mark_status when the folder, the GET file or the SEND file changes.
enum : int { ITEM_DIR = 9, ITEM_GET = 11, ITEM_SEND = 25 };
constexpr int kFileNotOpen = 16;   // "file not open"

bool debug_protocol(Ostterm& o) { return o.rt.debug_on(Debug::Protocol); }

// Reads from the interpreter's own cursor rather than a handler's argument; an empty word is
// reported as a missing argument, so callers can rely on a non-empty name.
int take_name(Ostterm& o, char* name, std::size_t size) {
    copy_word(name, size, &o.interp.cmd_cursor);
    return name[0] ? 0 : E_NOARG;
}

// The caller must have checked that the GET file is open. The last byte and the column count are
// kept here for the line-end and folding rules of write_received and write_get_block.
void put_get_byte(Ostterm& o, int ch) {
    FileState& f = o.files;
    std::fputc(ch, f.get);
    f.last_written = ch;
    if (ch == '\n') f.line_count = 0;
}

int open_get(Ostterm& o, const char* mode) {
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    FileState& f = o.files;
    // Whatever the open GET file holds is on disk before the new one is opened (it may be
    // the same file); a name that cannot be opened leaves the open GET file as it was.
    if (f.get) std::fflush(f.get);
    std::FILE* fp = nullptr;
    const int rc = open_file(&fp, name, mode, S_NOTFOUND, OF_NOERASE | OF_TRACE);
    if (rc != 0) return rc;
    // This clears the open and copying flags, so it has to come before they are set for the new
    // file.
    close_get_file(o);
    mark_status(o, ITEM_GET);
    f.get = fp;
    f.get_open = f.copying = true;
    // Forgetting the old file's last byte keeps a line feed at the start of the new one from being
    // taken as the second half of a CR LF pair.
    f.last_written = 0;
    f.line_count = 0;
    copy_bounded(f.get_name, name, sizeof f.get_name);
    return 0;
}

// Reads a quoted string (at most max - 1 characters) or an operand written as "%lu".
int note_text(Ostterm& o, std::string& out, int max) {
    const char* p = skip_blanks(o.interp.cmd_cursor);
    if (*p == '"') {
        std::vector<char> buf(static_cast<std::size_t>(max));
        const int n = parse_quoted(o, buf.data(), &p, max, 0);
        // On a bad string the interpreter's cursor has not moved yet; it is advanced only once the
        // text has been accepted.
        if (n < 0) return n;
        out.assign(buf.data(), static_cast<std::size_t>(n));
        o.interp.cmd_cursor = p;
        return 0;
    }
    const int var = parse_operand(&p);
    // -1 announces a literal number still to be read, anything lower is an error code, and the
    // rest are variables whose value is fetched.
    if (var < -1) return var;
    const uint32_t v = var == -1 ? read_number(&p) : variable_value(o, var);
    o.interp.cmd_cursor = p;
    out = std::to_string(static_cast<unsigned long>(v));
    return 0;
}

int write_text(std::FILE* f, const std::string& text) {
    // The flush is tested too, because a full disk may show only when the buffered bytes are
    // really written.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
        return code_from_errno(errno, S_DEVERROR);
    return 0;
}

// The phone log: the settings' file (or the given name) in the library folder, else
// "ostrale.phn".
std::string phone_path(const char* configured) {
    char path[kLibPathMax + 1];
    // No name: the package's default log, spelled as the settings name it.
    std::string name = configured && *configured ? configured : "ostrale";
    std::string ext = "phn";
    // The name is split at its first dot: "calls.log" is searched as "calls" with extension "log",
    // while plain "calls" keeps "phn" and also allows the name without an extension.
    const auto dot = name.find('.');
    int opts = LS_COMPOSE;
    if (dot != std::string::npos) {
        ext = name.substr(dot + 1);
        name.resize(dot);
    } else if (!name.empty()) {
        opts |= LS_TRY_PLAIN;
    }
    if (lib_search(path, name.c_str(), ext.c_str(), opts) == 0) return path;
    return "ostrale.phn";
}

// Append mode keeps the earlier entries. The caller gets null on failure and otherwise must close
// the stream.
std::FILE* open_phone_log(const std::string& path) {
    std::FILE* f = nullptr;
    return open_file(&f, path.c_str(), "ab", S_NOTFOUND, OF_RETRY) == 0 ? f : nullptr;
}

const char* shell_path() {
    // An empty SHELL counts as unset.
    const char* sh = std::getenv("SHELL");
    return sh && *sh ? sh : "/bin/sh";
}

// Console handling around a program the user works with.
int with_console_released(Ostterm& o, const std::vector<std::string>& args, bool line_mode,
                          const std::string& notice = "") {
    if (line_mode) setlinemode();
    // The terminal is given back before the program starts and taken over again after it ends,
    // whatever its status. The interrupt handler, status line and panel are then set up anew,
    // since the program may have changed the screen.
    consolerestore();
    // Shown on the terminal the program gets, so that it stays in view while it runs.
    if (!notice.empty()) printmsg(3, "%s", notice.c_str());
    const int status = platform::run_program(args);
    consoleinit(1, o.interp.bridge_mode);
    reinstallctrlhandler();
    pausescreen();
    if (!o.interp.no_banners) showcommandmode();   // consolerestore blanked the status line
    refresh_status(o);
    request_full_redraw(o);
    return status;
}

// Takes everything up to the line end, semicolons included, and trims blanks at both ends: "  ls ;
// pwd  " gives "ls ; pwd". The cursor ends at the line end, so nothing after a semicolon is left
// to run as a separate statement.
int rest_of_line(Ostterm& o, std::string& out) {
    const char* p = o.interp.cmd_cursor;
    while (*p == ' ' || *p == '\t') ++p;
    const char* e = p;
    while (*e && *e != '\n' && *e != '\r') ++e;
    out.assign(p, static_cast<std::size_t>(e - p));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    o.interp.cmd_cursor = e;
    return 0;
}

}  // namespace

// The name buffer is not cleared on closing, so the open flag decides whether the name still
// counts.
const char* get_file_name(Ostterm& o) { return o.files.get_open ? o.files.get_name : ""; }
const char* send_file_name(Ostterm& o) { return o.files.send_open ? o.files.send_name : ""; }


// With no file open this only resets the flags. The status panel is not told; callers that need it
// call mark_status themselves.
void close_get_file(Ostterm& o) {
    FileState& f = o.files;
    if (f.get) std::fclose(f.get);
    f.get = nullptr;
    f.get_open = f.copying = false;
}

// The name in send_name survives, and send_file_step relies on that for its closing message.
void close_send_file(Ostterm& o) {
    FileState& f = o.files;
    if (f.send) std::fclose(f.send);
    f.send = nullptr;
    f.send_open = f.sending = false;
}

void write_received(Ostterm& o, int ch) {
    FileState& f = o.files;
    ch &= 0xFF;
    if (f.get_open && f.copying && f.get) {
        // With the image toggle off, bytes are stored unchanged. With it on, each line end becomes
        // CR LF: "A\r\nB\nC" is stored as "A\r\nB\r\nC", because the line feed after the carriage
        // return is dropped and the lone one gains a carriage return.
        if (!o.rt.toggles.image) {
            put_get_byte(o, ch);
        } else if (ch == '\r') {
            put_get_byte(o, '\r');
            put_get_byte(o, '\n');
            f.last_written = '\r';   // a line feed right after it is dropped
        } else if (ch == '\n') {
            if (f.last_written != '\r') {
                put_get_byte(o, '\r');
                put_get_byte(o, '\n');
            }
            f.last_written = '\n';
        } else {
            put_get_byte(o, ch);
        }
    }
    // The session log gets the byte as received, without the line-end conversion and whether or
    // not a GET file is copying.
    if (f.log) std::fputc(ch, f.log);
}

int write_get_block(Ostterm& o, const char* text, int count) {
    FileState& f = o.files;
    // Having nowhere to write is not an error: callers may pass on blocks whether or not a GET
    // file is copying.
    if (!f.get_open || !f.copying || !f.get || count <= 0) return 0;
    const bool hex = o.rt.toggles.hexget;
    const bool crt = o.rt.debug_on(Debug::Crt);
    // The break comes once the count exceeds the limit. In hex each byte adds two, so 19 bytes
    // give 38, which still fits, and the 20th gives 40 and ends the line.
    const int limit = hex ? 38 : 132;
    if (o.rt.toggles.image || hex) {
        std::FILE* log = f.log;
        // write_received also feeds the log, so without this the converted bytes or hex digits
        // would end up in it; the pointer is put back after the loop.
        f.log = nullptr;   // the session log is set aside meanwhile
        for (int i = 0; i < count; ++i) {
            // The unsigned type keeps the digit indexes within 0 to 15 for bytes above 127: 0xA7
            // becomes "A" and "7".
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (hex) {
                static const char digits[] = "0123456789ABCDEF";
                write_received(o, digits[c >> 4]);
                write_received(o, digits[c & 15]);
                f.line_count += 2;
            } else {
                write_received(o, c);
                // Line-end characters take no column; the count goes back to zero in put_get_byte
                // when a line feed is written.
                if (c != '\n' && c != '\r') ++f.line_count;
            }
            if ((hex || crt) && f.line_count > limit && f.get) {
                std::fputs("\r\n", f.get);
                f.line_count = 0;
                f.last_written = '\n';
            }
        }
        f.log = log;
        return 0;
    }
    if (std::fwrite(text, 1, static_cast<std::size_t>(count), f.get) != static_cast<std::size_t>(count) ||
        std::fflush(f.get) != 0) {
        // Saved at once, because printing the message and closing the file may both change errno.
        const int err = errno;
        if (debug_protocol(o)) printmsg(3, "couldn't write to get file: errno=%d", err);
        // The file is given up after a failed write, so later blocks are skipped quietly instead
        // of failing again.
        close_get_file(o);
        return code_from_errno(err, S_NOTFOUND);
    }
    // Kept up to date in this path too, so a line feed that write_received gets next is still
    // matched with a carriage return ending this block.
    f.last_written = static_cast<unsigned char>(text[count - 1]);
    if (crt) {
        for (int i = 0; i < count; ++i) {
            if (text[i] == '\n') f.line_count = 0;
            else if (++f.line_count > limit) {
                std::fputs("\r\n", f.get);
                f.line_count = 0;
            }
        }
    }
    return 0;
}

void send_file_char(Ostterm& o, int ch) {
    FileState& f = o.files;
    // Stripping comes before the tests below, so with the toggle on 0x8A turns into 0x0A and is
    // handled as a line feed.
    if (o.rt.toggles.strip) ch &= 0x7F;
    ch &= 0xFF;
    if (ch == '\r') f.cr_sent = true;
    if (ch == '\n') {
        // The line just sent leaves the queue and the delay passes before the line feed is dealt
        // with, giving the far end time between lines. With the image toggle on the line feed
        // itself is not sent, so a CR LF file goes out with bare carriage returns.
        o.link.drain_output();
        sleepticks(o.link.send_delay);
        if (o.rt.toggles.image) return;
    }
    o.link.queue_byte(ch);
    if (o.rt.debug_on(Debug::Output) && !o.macros.quiet_dial) {
        screenctl(SC_CODE, SC_REVERSE_ON);
        show_readable(o, ch);
        screenctl(SC_CODE, SC_REVERSE_OFF);
    }
    if (o.rt.debug_on(Debug::Protocol)) show_readable(o, ch);
    // Stall mode paces every queued byte this way, not just line ends.
    if (o.rt.toggles.stall) {
        o.link.drain_output();
        sleepticks(o.link.send_delay);
    }
}

// Sends one byte per call. Zero is returned both for a byte sent and for a normal end of file; a
// caller tells them apart by whether the SEND file is still open.
int send_file_step(Ostterm& o) {
    FileState& f = o.files;
    if (!f.send_open || !f.send) return kFileNotOpen;
    const int c = std::fgetc(f.send);
    if (c != EOF) {
        send_file_char(o, c);
        return 0;
    }
    // The error state and errno are read before the file is closed, since the stream cannot be
    // asked afterwards and closing may change errno.
    const bool failed = std::ferror(f.send) != 0;
    const int err = errno;
    close_send_file(o);
    mark_status(o, ITEM_SEND);
    if (failed) {
        const int code = code_from_errno(err, S_NOTFOUND);
        screenctl(SC_CODE, SC_REVERSE_ON);
        error_message(code);
        screenctl(SC_CODE, SC_REVERSE_OFF);
        return code;
    }
    screenctl(SC_CODE, SC_REVERSE_ON);
    printmsg(3, "%s file transferred", f.send_name);
    screenctl(SC_CODE, SC_REVERSE_OFF);
    return 0;
}

void phone_log_entry(Ostterm& o) {
    FileState& f = o.files;
    const settings_record& s = o.interp.settings;
    // A start time of zero means that no call is being timed.
    if (s.phone_log && f.call_start != 0) {
        const long secs = static_cast<long>(std::time(nullptr)) - f.call_start;
        const std::string path = phone_path(s.phone_log_file);
        std::FILE* fp = open_phone_log(path);
        if (!fp) {
            printmsg(3, "phone file %s:%s", path.c_str(), std::strerror(errno));
        } else {
            char when[40];
            const std::time_t now = std::time(nullptr);
            std::strftime(when, sizeof when, "%m-%d-%Y %H:%M ", std::localtime(&now));
            char line[512];
            // The length is written as hours, minutes and seconds: 3725 seconds gives 1:02:05.
            std::snprintf(line, sizeof line, "%sLength %ld:%02ld:%02ld %s%s \r\n", when, secs / 3600,
                          (secs / 60) % 60, secs % 60, dialed_number(o), f.phone_note);
            const std::size_t n = std::strlen(line);
            if (std::fwrite(line, 1, n, fp) != n || std::fclose(fp) != 0) {
                printmsg(3, "error writing %s to phone file %s:%s", line, path.c_str(), std::strerror(errno));
                fp = nullptr;
            } else {
                fp = nullptr;
            }
            // The note belongs to one call and is dropped once the log could be opened; if it
            // could not, the note stays.
            f.phone_note[0] = '\0';
        }
    }
    // Cleared even when logging is off or failed, so a second call of this function for the same
    // phone call adds no entry.
    f.call_start = 0;
}

// GET empties an existing file, while APPEND keeps its content and writes at the end; the rest of
// the handling is shared in open_get.
int cmd_get(Ostterm& o, Cursor&) { return open_get(o, "wb"); }
int cmd_append(Ostterm& o, Cursor&) { return open_get(o, "ab"); }

int cmd_send(Ostterm& o, Cursor&) {
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    std::FILE* fp = nullptr;
    const int rc = open_file(&fp, name, "rb", S_NOTFOUND, 0);
    if (rc != 0) return rc;   // the open SEND file stays as it was
    close_send_file(o);
    mark_status(o, ITEM_SEND);
    FileState& f = o.files;
    f.send = fp;
    f.send_open = true;
    // Sending does not start by itself: PRESS PUT turns it on. A GET file, by contrast, copies
    // from the moment it is opened.
    f.sending = false;
    f.cr_sent = false;
    copy_bounded(f.send_name, name, sizeof f.send_name);
    return 0;
}

int cmd_close(Ostterm& o, Cursor&) {
    close_get_file(o);
    close_send_file(o);
    // Both items are marked without checking whether a file was open.
    mark_status(o, ITEM_GET);
    mark_status(o, ITEM_SEND);
    return 0;
}

int cmd_capture(Ostterm& o, Cursor&) {
    // The link is checked before the name is read, so without a link no file is created or
    // emptied.
    if (int rc = o.link.require_link()) return rc;
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    // The GET file ends when the capture file is open; a capture that cannot start leaves
    // it as it was.
    if (o.files.get) std::fflush(o.files.get);
    std::FILE* fp = nullptr;
    int rc = open_file(&fp, name, "wb", S_PROTECTION, OF_NOERASE);
    if (rc != 0) return rc;
    if (o.files.get_open) {
        close_get_file(o);
        mark_status(o, ITEM_GET);
    }
    const int eof_key = o.session.eof_key;
    rc = 0;
    for (;;) {
        // Bytes go straight from the link to the capture file, past write_received, so they are
        // neither converted nor put in the session log here.
        const int c = o.link.wait_byte(10000, 1);
        if (c == -1) {
            // A quiet second: pending work (an end-of-session request) may run, and a
            // pseudo-terminal whose far end went away has no carrier to lose: its hang-up
            // ends the capture as a lost line would; so does a network connection that
            // ended. Otherwise wait again.
            interruptpoll();
            const Port* p = o.link.port;
            // Bytes still waiting are taken first; the capture ends only when the port is gone and
            // its receive queue is empty.
            if (port_gone(p) && rxcount(o.link.port) == 0) {
                rc = E_CARRIER;
                break;
            }
            continue;
        }
        if (c == E_CARRIER) { rc = E_INTERRUPT; break; }   // the interrupt key
        if (c == E_RETRIES) { rc = E_CARRIER; break; }     // the carrier went
        if (c < 0) { rc = c; break; }
        // The end-of-file key closes the capture and is not itself stored.
        if (c == eof_key) break;
        if (std::fputc(c, fp) == EOF) {
            rc = code_from_errno(errno, S_PROTECTION);
            break;
        }
    }
    // A failed close can mean lost data, so it is reported, but it does not replace an earlier
    // reason for stopping.
    if (std::fclose(fp) != 0 && rc == 0) rc = code_from_errno(errno, S_PROTECTION);
    // The interrupt has done its work; left pending, it could also stop the next command.
    if (rc == E_INTERRUPT) clearinterrupt();
    beep();
    return rc;
}

int cmd_post(Ostterm& o, Cursor&) {
    if (int rc = o.link.require_link()) return rc;
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    std::FILE* fp = nullptr;
    int rc = open_file(&fp, name, "rb", S_NOTFOUND, 0);
    if (rc != 0) return rc;
    // Held as an int so that EOF stays distinct from the byte 255.
    int c;
    while ((c = std::fgetc(fp)) != EOF) {
        // Going through send_file_char makes the strip, image and stall toggles apply to POST as
        // they do to the SEND file.
        send_file_char(o, c);
        if (interrupt_pending()) {
            std::fclose(fp);
            clearinterrupt();
            return E_INTERRUPT;
        }
        if ((rc = o.link.line_check()) != 0) {
            std::fclose(fp);
            return rc;
        }
    }
    if (std::ferror(fp)) {
        rc = code_from_errno(errno, S_NOTFOUND);
        std::fclose(fp);
        return rc;
    }
    printmsg(3, "%s file transferred.", name);
    std::fclose(fp);
    // The end-of-file key tells the far end that the file is complete, so the returns above for an
    // interrupt, a lost line or a read error leave it unsent.
    send_file_char(o, o.session.eof_key);
    o.link.drain_output();
    beep();
    // Not in full duplex the status panel is drawn afresh afterwards.
    if (o.session.duplex != 0) request_full_redraw(o);
    return 0;
}

// Sends the SEND file up to the given text. The text itself is read but not sent, and the file
// stays open just behind it, so the next TEXTSEND carries on from there.
int cmd_textsend(Ostterm& o, Cursor& cur) {
    char buf[100];
    const char* p = cur;
    const int q = parse_quoted(o, buf, &p, sizeof buf, 0);
    if (q < 0) return q;
    cur = p;
    const std::string text(buf, static_cast<std::size_t>(q));
    if (int rc = o.link.line_check()) return rc;
    FileState& f = o.files;
    if (!f.send_open || !f.send) return kFileNotOpen;
    // An empty text has nothing to search for, so a single step of the file is sent instead.
    if (text.empty()) return send_file_step(o);
    // Counts how many characters of the text have matched so far. They are withheld from the line
    // until the match is complete or broken.
    std::size_t held = 0;
    for (;;) {
        const int c = std::fgetc(f.send);
        if (c == EOF) {
            // An incomplete match at the end of the file is ordinary data and must still go out.
            for (std::size_t i = 0; i < held; ++i) send_file_char(o, text[i]);
            return E_EOF;
        }
        if (interrupt_pending()) {
            for (std::size_t i = 0; i < held; ++i) send_file_char(o, text[i]);
            // This byte has already been read from the file, so it is sent as well; otherwise a
            // later command would continue with a gap.
            send_file_char(o, c);
            clearinterrupt();
            return E_INTERRUPT;
        }
        if (static_cast<unsigned char>(text[held]) == c) {
            if (++held == text.size()) return 0;
            continue;
        }
        // The match broke: send what was held back, then this character (a new match
        // may begin on it).
        for (std::size_t i = 0; i < held; ++i) send_file_char(o, text[i]);
        held = 0;
        // With the text "END" and the file "ENEND", the second E breaks the match: "EN" is sent,
        // the E is held as a new start, and N and D complete it. Only "EN" has gone out.
        if (static_cast<unsigned char>(text[0]) == c) {
            held = 1;
            if (held == text.size()) return 0;
        } else {
            send_file_char(o, c);
        }
    }
}

int cmd_type(Ostterm& o, Cursor&) {
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    std::FILE* fp = nullptr;
    int rc = open_file(&fp, name, "rb", S_NOTFOUND, 0);
    if (rc != 0) return rc;
    int64_t file_size = 0;
    // An empty file or an unknown size counts as 1, which keeps the percentage from dividing by
    // zero.
    long size = platform::regular_file_size(last_opened_path(), &file_size) == 0 && file_size > 0 ? static_cast<long>(file_size) : 1;
    // One row is left over for the "--more--" prompt.
    const int page = screen_rows() - 1;
    long done = 0;
    int lines = 0;
    int c;
    rc = 0;
    while ((c = std::fgetc(fp)) != EOF) {
        ++done;
        if (interrupt_pending()) { clearinterrupt(); rc = E_INTERRUPT; break; }
        if (c == '\n') {
            printmsg(0, "\r\n");
            if (++lines >= page) {
                lines = 0;
                // The figure is the share of bytes read: 512 of 2048 shows 25%.
                printmsg(0, "--more--(%ld%%)", done * 100 / size);
                const int k = getkey(1);
                printmsg(0, "\r");
                screenctl(SC_CODE, SC_EOL);
                // Escape, Q or a failed key read ends the listing as a success; only an interrupt
                // turns it into an error.
                if (k == 27 || k == 'q' || k == 'Q' || k < 0 || interrupt_pending()) {
                    if (interrupt_pending()) { clearinterrupt(); rc = E_INTERRUPT; }
                    break;
                }
            }
        } else {
            printmsg(0, "%c", c);
        }
    }
    if (rc == 0 && std::ferror(fp)) rc = code_from_errno(errno, S_NOTFOUND);
    std::fclose(fp);
    if (rc == 0) pausescreen();
    request_full_redraw(o);
    return rc;
}

int cmd_lookup(Ostterm& o, Cursor&) {
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    // Anything that exists under the name counts, a folder as well as a file.
    if (platform::file_kind(name) != platform::FileKind::None) return 0;
    return code_from_errno(errno, S_NOTFOUND);
}

int cmd_logfile(Ostterm& o, Cursor&) {
    char name[kPathLen + 1];
    if (int rc = take_name(o, name, sizeof name)) return rc;
    FileState& f = o.files;
    // The old log keeps going when the new one cannot be opened.
    if (f.log) std::fflush(f.log);
    std::FILE* fp = nullptr;
    const int rc = open_file(&fp, name, "wb", S_EXISTS, 0);
    if (rc != 0) return rc;
    // The old log is closed only now that the new one is open, and this must come before the new
    // stream is stored, or the old one could no longer be closed.
    session_log_close(o);
    f.log = fp;
    set_screen_log(fp);   // what the screen shows is copied too
    return 0;
}

void session_log_line(Ostterm& o, const char* line) {
    std::FILE* log = o.files.log;
    if (log == nullptr) return;
    std::fputs(line, log);
    std::fputc('\n', log);
    // Flushed line by line, so that lines already logged are not lost in the buffer if the program
    // stops suddenly.
    std::fflush(log);
}

void session_log_close(Ostterm& o) {
    FileState& f = o.files;
    // The screen lets go of the stream before it is closed, so later screen output cannot write to
    // a closed file.
    set_screen_log(nullptr);
    if (f.log) std::fclose(f.log);
    f.log = nullptr;
}

int cmd_note(Ostterm& o, Cursor& cur) {
    static const Keyword kTable[] = {{"get", 3, 0}, {"dial", 1, 1}, {"phone", 3, 2}, {"log", 1, 3}, {"", 0, 0}};
    const char* p = cur;
    while (*p == ' ' || *p == '\t') ++p;
    const int where = match_keyword(kTable, &p);
    if (where < 0) return E_INVALID;
    cur = p;
    std::string text;
    // The limit of 101 includes one spare position, so a quoted note holds at most 100 characters.
    if (int rc = note_text(o, text, 101)) return rc;
    FileState& f = o.files;
    switch (where) {
    case 0:
        // Only an open file is needed: a note is written even while PRESS COPY OFF has stopped the
        // copying.
        if (!f.get_open || !f.get) return kFileNotOpen;
        return write_text(f.get, text);
    case 1:
        // Nothing is written yet. The note waits here for phone_log_entry, which puts it behind
        // the dialed number, and a second NOTE DIAL before that replaces it.
        copy_bounded(f.phone_note, text.c_str(), sizeof f.phone_note);
        return 0;
    case 2: {
        std::FILE* fp = open_phone_log(phone_path(""));
        if (!fp) return code_from_errno(errno, S_NOTFOUND);
        // The text goes into the phone log at once and as it stands, without the time, call length
        // or line end that phone_log_entry adds.
        int rc = write_text(fp, text);
        if (std::fclose(fp) != 0 && rc == 0) rc = code_from_errno(errno, S_DEVERROR);
        return rc;
    }
    default:
        if (!f.log) return kFileNotOpen;
        return write_text(f.log, text);
    }
}

int cmd_pwd(Ostterm&, Cursor&) {
    std::string folder;
    if (const int e = platform::current_folder(folder)) {
        printmsg(3, "system error: %s", std::strerror(e));
        return E_NOMEMORY;
    }
    printmsg(3, "Current working directory is %s", folder.c_str());
    return 0;
}

int cmd_cd(Ostterm& o, Cursor& cur) {
    char name[kPathLen + 1];
    copy_word(name, sizeof name, &cur);
    int rc = 0;
    // Without a name the command changes nothing and just shows the current folder.
    if (name[0]) {
        if (const int e = platform::change_folder(name)) rc = code_from_errno(e, S_NOTFOUND);
        mark_status(o, ITEM_DIR);
    }
    // The folder is shown after a failed change too, so the user sees where they still are; the
    // code returned is that of the change.
    cmd_pwd(o, cur);
    return rc;
}

int cmd_direct(Ostterm& o, Cursor&) {
    std::string args;
    rest_of_line(o, args);
    // The arguments are names, patterns and options for the listing, never commands: they
    // are expanded like a shell's words with command substitution refused, and handed to
    // dir (the coreutils listing in columns).
    std::vector<std::string> argv = {"dir"};
    if (!args.empty()) {
        wordexp_t we{};
        // Apart from command substitution, unquoted shell operators such as ";" or "|" make
        // wordexp fail, and both are reported as "not found".
        if (::wordexp(args.c_str(), &we, WRDE_NOCMD) != 0) return S_NOTFOUND;
        // The words are copied because wordfree releases the originals.
        for (std::size_t i = 0; i < we.we_wordc; ++i) argv.emplace_back(we.we_wordv[i]);
        ::wordfree(&we);
    }
    const int status = with_console_released(o, argv, false);
    return status != 0 ? S_NOTFOUND : 0;
}

int cmd_amos(Ostterm& o, Cursor&) {
    std::string command;
    rest_of_line(o, command);
    int status;
    // No command means an interactive shell that runs until the user leaves it. Otherwise the
    // whole line goes to sh as one argument, so its pipes, quotes and semicolons work as in a
    // shell.
    if (command.empty()) {
        const std::string notice =
            std::string("Accessing shell: To resume Ostrale exit the ") + shell_path() + " shell.";
        status = with_console_released(o, {shell_path()}, false, notice);
    } else {
        status = with_console_released(o, {"/bin/sh", "-c", command}, true);
    }
    // A negative status is translated through errno, while a command that ran and returned
    // something other than zero gives one fixed code, so its exact status does not reach the
    // script.
    if (status < 0) return code_from_errno(errno, E_NOMEMORY);
    return status != 0 ? E_NOMEMORY : 0;
}

int cmd_help(Ostterm& o, Cursor&) {
    char path[kLibPathMax + 1];
    if (lib_search(path, "ostterm", "1", 0) != 0) {
        printmsg(3, "Help is not available.");
        return 0;
    }
    // The manual page goes to man as one argument: no shell sees the path.
    with_console_released(o, {"man", "-l", path}, false);
    return 0;
}

int cmd_press(Ostterm& o, Cursor& cur) {
    static const Keyword kWhich[] = {{"copy", 1, 0}, {"put", 1, 1}, {"", 0, 0}};
    static const Keyword kValue[] = {{"on", 2, 1}, {"off", 2, 0}, {"toggle", 1, 2}, {"", 0, 0}};
    const char* p = cur;
    while (*p == ' ' || *p == '\t') ++p;
    if (is_end_of_statement(*p)) {
        printmsg(3, "PRESS Commands simulate the press of Special Character Keys");
        printmsg(2, "    Copy ON, OFF or TOGGLE");
        printmsg(2, "    Put ON, OFF or TOGGLE");
        return 0;
    }
    const int which = match_keyword(kWhich, &p);
    if (which < 0) return E_INVALID;
    // The equals sign is optional, so "COPY=ON" and "COPY ON" mean the same.
    p = skip_equals(skip_blanks(p));
    const int value = match_keyword(kValue, &p);
    cur = p;
    FileState& f = o.files;
    if (which == 0) {
        if (!f.get_open) return kFileNotOpen;
        // Turning copying off leaves the GET file open, so received data is skipped until it is
        // turned on again and then added to the same file.
        if (value == 1) f.copying = true;
        else if (value == 0) f.copying = false;
        else if (value == 2) f.copying = !f.copying;
        return 0;
    }
    if (value < 0) return E_INVALID;
    if (!f.send_open) return kFileNotOpen;
    // TOGGLE inverts the present state; otherwise ON gives true and OFF gives false. The file
    // position is untouched, so sending can pick up where it paused.
    f.sending = value == 2 ? !f.sending : value == 1;
    return 0;
}

}  // namespace ost
