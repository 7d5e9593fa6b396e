// The go-file stack: loading, line reading, nesting and return to the caller, GOTO.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interp/program.h"
#include "platform/pathio.h"
#include "platform/process.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Reads the whole file at path into a tracked block with a CR and a terminator appended.
int load_text(const char* path, char** out, std::size_t* len) {
    int64_t file_size = 0;
    if (const int e = platform::regular_file_size(path, &file_size)) {
        // A path that names a directory is reported like a file that does not exist.
        return e == EISDIR || e == EINVAL ? S_NOTFOUND : code_from_errno(e, S_NOTFOUND);
    }
    const std::size_t size = static_cast<std::size_t>(file_size);
    // The two spare bytes take the CR and the terminator, so an empty file still yields a valid
    // text of length 1.
    char* buf = static_cast<char*>(OST_ALLOC(size + 2));
    if (buf == nullptr) return S_NOMEM;
    std::FILE* fp = nullptr;
    int rc = open_file(&fp, path, "rb", S_NOTFOUND, 0);
    if (rc != 0) {
        OST_FREE(buf);
        return rc;
    }
    std::size_t got = std::fread(buf, 1, size, fp);
    // errno is saved before fclose, which may overwrite it.
    int err = std::ferror(fp) ? errno : 0;
    std::fclose(fp);
    if (err != 0) {
        OST_FREE(buf);
        return code_from_errno(err, S_NOTFOUND);
    }
    // A file that shrank since stat: keep what was read.
    buf[got] = '\r';
    buf[got + 1] = '\0';
    *out = buf;
    *len = got + 1;
    return 0;
}

// Interp owns one text block, that of the running file. The files waiting below it are kept only
// as a path and a resume offset.
void release_text(Interp& in) {
    if (in.text != nullptr) OST_FREE(in.text);
    in.text = nullptr;
    in.text_len = 0;
}

// Puts back the state in which no go file runs; trace goes on again for the prompt.
void empty_stack(Interp& in) {
    release_text(in);
    in.depth = 0;
    in.go_active = false;
    in.read_off = 0;
    in.halted = false;
    in.single_step = false;
    in.trace = true;
}

}  // namespace

// The new text is loaded before the stack or the current text is touched, so a file that cannot be
// read leaves the caller running where it was.
int push_go_file(Ostterm& o, const char* path) {
    Interp& in = o.interp;
    if (std::strlen(path) > static_cast<std::size_t>(kPathLen)) return S_BADNAME;
    if (in.trace) printmsg(3, "Using %s", path);

    if (in.go_active && in.depth > 0 && std::strcmp(path, in.path[in.depth - 1]) == 0) {
        // GO of the running file restarts it at the same level; the caller keeps its own
        // resume offset.
        char* text = nullptr;
        std::size_t len = 0;
        int rc = load_text(path, &text, &len);
        if (rc != 0) return rc;
        release_text(in);
        in.text = text;
        in.text_len = len;
        in.size[in.depth - 1] = len;
        in.read_off = 0;
        return 0;
    }
    // Tested after the restart case, so a file at the deepest level can still restart itself.
    if (in.depth >= kGoLevels) return E_GOLEVEL;

    char* text = nullptr;
    std::size_t len = 0;
    int rc = load_text(path, &text, &len);
    if (rc != 0) return rc;

    // Only the first file sets these defaults; a nested one inherits what its caller has set.
    if (!in.go_active) {
        in.trace = false;
        in.show_messages = true;
        in.display_block = false;
    } else if (in.depth > 0) {
        // read_off is already past the line that started the new file, so the caller later resumes
        // with the line after it.
        in.saved_off[in.depth - 1] = in.read_off;
    }
    release_text(in);
    std::snprintf(in.path[in.depth], sizeof in.path[in.depth], "%s", path);
    in.text = text;
    in.text_len = len;
    in.size[in.depth] = len;
    in.read_off = 0;
    in.depth++;
    in.go_active = true;
    return 0;
}

// Drops the running file and loads its caller from disk again, or with all set empties the whole
// stack. A caller that cannot be loaded is dropped with a message and the one below it is tried,
// so the loop ends with a running file or an empty stack.
int return_to_caller(Ostterm& o, bool all) {
    Interp& in = o.interp;
    release_text(in);
    if (in.depth > 0) in.depth--;
    while (true) {
        if (in.depth == 0 || all) {
            empty_stack(in);
            return 0;
        }
        const int level = in.depth - 1;
        char* text = nullptr;
        std::size_t len = 0;
        if (load_text(in.path[level], &text, &len) == 0) {
            in.text = text;
            in.text_len = len;
            // The caller may have become shorter on disk meanwhile. The offset is then held at the
            // new end, where the next read finds the file finished.
            in.read_off = in.saved_off[level] < len ? in.saved_off[level] : len;
            return 0;
        }
        printmsg(3, "\a%%Could not return to %s go file.", in.path[level]);
        sleepticks(50000);
        in.depth--;
    }
}

void unwind_go_files(Ostterm& o) {
    Interp& in = o.interp;
    if (in.go_active || in.depth > 0) return_to_caller(o, true);
    in.halted = false;
    in.single_step = false;
}

// Returns 1 with a line, which may be empty, or 0 without one. On 0 the running file may have
// changed or the stack emptied, so callers must look at go_active and depth again before reading
// on.
int read_go_line(Ostterm& o, char* line) {
    Interp& in = o.interp;
    if (!in.go_active || in.text == nullptr) return 0;
    if (in.read_off >= in.text_len) {
        return_to_caller(o, false);
        return 0;
    }
    int n = 0;
    bool ended_by_lf = false;
    while (in.read_off < in.text_len) {
        char c = static_cast<char>(in.text[in.read_off++] & 0x7F);
        if (c == '\n') {
            ended_by_lf = true;
            break;
        }
        // Dropping CR makes CR LF and plain LF files read alike, and hides the CR that load_text
        // appends. Code 26 is Ctrl-Z, an old end-of-file mark.
        if (c == '\r' || c == 26) continue;
        // An overlong line is cut at kCmdLen, but its rest is still consumed, so the tail never
        // runs as a command of its own.
        if (n < kCmdLen) line[n++] = c;
    }
    line[n] = '\0';
    // A last line without LF still counts; if only the appended CR was left, the file is over.
    if (ended_by_lf || n > 0) return 1;
    return_to_caller(o, false);
    return 0;
}

int goto_label(Ostterm& o, const char* cursor) {
    Interp& in = o.interp;
    // Two more than kCmdLen, for the colon added below and the terminator.
    char label[kCmdLen + 2];
    int n = 0;
    for (const char* p = cursor; *p != '\0' && std::strchr(";=/: ,\t\n\r", *p) == nullptr; ++p) {
        if (n < kCmdLen) label[n++] = *p;
    }
    label[n] = '\0';
    if (n > 0 && n <= kLabelLen && in.go_active && in.text != nullptr) {
        label[n] = ':';
        label[n + 1] = '\0';
        const std::size_t want = static_cast<std::size_t>(n) + 1;
        // Searches the running file from its top, so jumps go both ways and the first match wins.
        // The comparison is case-sensitive.
        for (std::size_t at = 0; at + want <= in.text_len; ++at) {
            if (std::memcmp(in.text + at, label, want) != 0) continue;
            // Only blanks may stand before the label on its line: "  again:" matches, "say again:"
            // does not.
            std::size_t b = at;
            while (b > 0 && (in.text[b - 1] == ' ' || in.text[b - 1] == '\t')) --b;
            if (b == 0 || in.text[b - 1] == '\n' || in.text[b - 1] == '\r') {
                // Reading resumes on the label's own line, so a command after the colon runs too;
                // next_go_command removes the label.
                in.read_off = at;
                return 0;
            }
        }
        label[n] = '\0';
    }
    printmsg(3, "Label {%s} not found.", label);
    return E_NOLABEL;
}

// Runs a go file to its end before returning, with a command loop of its own. A result of 0 means
// the file was started, not that its commands succeeded.
int run_go_file_now(Ostterm& o, const char* name, int trace, int show_messages, bool interruptible) {
    Interp& in = o.interp;
    char path[kLibPathMax + 1];
    if (lib_search(path, name, "ogo", 0) != 0) return S_NOTFOUND;
    // The depth before the push marks where to stop: lines of the files already on the stack are
    // left to whoever was reading them.
    const int floor = in.depth;
    // Saved before the push, which changes both settings when no other file is active.
    const bool outer_trace = in.trace;
    const bool outer_show = in.show_messages;
    int rc = push_go_file(o, path);
    if (rc != 0) return rc;
    // Given values hold while the file runs; the caller's settings come back afterwards.
    if (trace != -1) in.trace = trace != 0;
    if (show_messages != -1) in.show_messages = show_messages != 0;
    while (in.running && in.go_active && in.depth > floor) {
        // Leaves one level here; the loop after this one removes what remains above floor.
        if (interruptible && interruptpoll()) {
            clearinterrupt();
            return_to_caller(o, false);
            break;
        }
        if (next_go_command(o, floor) != NL_LINE) break;
        execute_line(o, in.cmd_buf);
        if (in.report_code != 0) {
            error_message(in.report_code);
            in.report_code = 0;
        }
        if (in.dispatched && !in.latch_keepstatus && abort_policy(o, in.err0) != ABORT_NONE) {
            finish_session(o);
            break;
        }
    }
    while (in.go_active && in.depth > floor) return_to_caller(o, false);
    if (trace != -1) in.trace = outer_trace;
    if (show_messages != -1) in.show_messages = outer_show;
    return 0;
}

// Directive letters of go-file lines.
static bool is_directive_letter(char c) {
    return c != '\0' && std::strchr("<KkRrSsTtUuXx", c) != nullptr;
}

// Returns 1 when the line was a directive and is used up, 0 when the caller should treat it as a
// command. run_typed_line is set only if :K obtained a line, now in cmd_buf; after a cancelled
// edit the file just continues.
int handle_directive(Ostterm& o, const char* line, bool* run_typed_line) {
    Interp& in = o.interp;
    *run_typed_line = false;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (p[0] != ':' || !is_directive_letter(p[1])) return 0;
    switch (p[1]) {
        case '<': {
            const char* text = p + 2;
            // With a closing > the text is shown at once. Without one, display_block makes
            // next_go_command show the following lines until a > turns up.
            const char* close = std::strchr(text, '>');
            if (close != nullptr) {
                printmsg(2, "%.*s", static_cast<int>(close - text), text);
            } else {
                printmsg(2, "%s", text);
                in.display_block = true;
            }
            break;
        }
        case 'K': case 'k': {
            char raw[kCmdLen + 1];
            if (!in.trace) printmsg(1, ">");
            if (edit_line(o, raw) == ED_LINE) {
                in.pending_expansion = prepare_line(o, raw);
                session_log_line(o, in.cmd_buf);
                *run_typed_line = true;
            }
            break;
        }
        case 'R': case 'r': in.show_messages = true; break;
        case 'S': case 's': in.show_messages = false; break;
        case 'T': case 't': in.trace = true; in.show_messages = true; break;
        case 'U': case 'u': in.trace = false; in.show_messages = false; break;
        case 'X': case 'x': return_to_caller(o, false); break;
    }
    return 1;
}

// Skips directives and message text until it has a line to run. When a file ends, reading goes on
// in its caller, but only while depth is above floor; NL_NONE means nothing is left above it.
int next_go_command(Ostterm& o, int floor) {
    Interp& in = o.interp;
    char raw[kCmdLen + 1];
    while (in.go_active && in.depth > floor) {
        if (!read_go_line(o, raw)) continue;
        char stripped[kCmdLen + 1];
        strip_comment(stripped, sizeof stripped, raw);
        // Macros are expanded before the line is classified, so they also work in message text and
        // directives.
        const int expanded = expand_macros(o, in.cmd_buf, stripped, kCmdLen, 0);
        if (expanded != 0) {
            // A line whose macros could not be expanded runs nothing, not even the part
            // before the fault: the dispatcher reports the code in its place (the message
            // is already shown).
            in.cmd_buf[0] = '\0';
            in.pending_expansion = expanded;
            in.line_from_go = true;
            return NL_LINE;
        }
        // Inside a message block each line is only text, even if it looks like a command or
        // directive. Whatever follows the > is dropped.
        if (in.display_block) {
            const char* close = std::strchr(in.cmd_buf, '>');
            if (close != nullptr) {
                in.display_block = false;
                printmsg(2, "%.*s", static_cast<int>(close - in.cmd_buf), in.cmd_buf);
            } else {
                printmsg(2, "%s", in.cmd_buf);
            }
            continue;
        }
        bool typed = false;
        if (handle_directive(o, in.cmd_buf, &typed)) {
            if (typed) {
                // The line came from the keyboard, so note_command must not name the go file for
                // it.
                in.line_from_go = false;
                return NL_LINE;
            }
            continue;
        }
        remove_label(in.cmd_buf);
        if (in.trace) printmsg(2, "%s", in.cmd_buf);
        in.line_from_go = true;
        return NL_LINE;
    }
    return NL_NONE;
}

}  // namespace ost
