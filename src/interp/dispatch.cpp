// The dispatcher, the main loop's reader, the abort policy and the end of a session.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "interp/program.h"
#include "comm/port.h"
#include "interp/commands.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/text.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"

namespace ost {

namespace {


// Turns command lines into handler calls and decides what each result does to the session.
// main_loop asks next_line for a line, from an injected FINISH, the go-file stack, the bridge or
// the prompt, and passes it in cmd_buf to execute_line. It then shows the result, replies to the
// bridge, redraws the status and applies the abort policy. The steps share the fields of Interp:
// err0 holds the last status, report_code the one still to be shown. dispatched and
// latch_keepstatus say whether that status counts, and must be read before the next line runs,
// since execute_line clears both.
const char* skip_blank(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Copies the text, because cmd_buf and the go-file stack may both have changed by the time
// abort_policy or exit_message names the command. cmd_start must be set first.
void note_command(Interp& in) {
    std::snprintf(in.cmd_text, sizeof in.cmd_text, "%s", in.cmd_start);
    if (in.line_from_go && in.depth > 0) {
        std::snprintf(in.cmd_go_path, sizeof in.cmd_go_path, "%s", in.path[in.depth - 1]);
    } else {
        in.cmd_go_path[0] = '\0';
    }
}

}  // namespace

int execute_line(Ostterm& o, const char* text) {
    Interp& in = o.interp;
    in.latch_keepstatus = false;
    in.dispatched = false;
    // The line's macros failed earlier, so the stored code stands in for running it. It is cleared
    // at once, or the next line would fail with it too.
    if (in.pending_expansion != 0) {
        const int code = in.pending_expansion;
        in.pending_expansion = 0;
        in.report_code = in.err0 = code;
        in.dispatched = true;
        return code;
    }
    const char* p = skip_blank(text);
    in.cmd_start = in.cmd_cursor = p;
    // A blank line leaves err0 alone and dispatched false, so the abort policy does not act again
    // on an older failure.
    if (is_end_of_statement(*p)) return 0;
    note_command(in);
    in.dispatched = true;

    const Command* c = match_command(o, kCommandTable, &in.cmd_cursor, true);
    if (c == nullptr) {
        // Without this reset, main_loop would take the unknown command for one that keeps the
        // status and skip the abort policy.
        in.latch_keepstatus = false;
        in.latch_missing_ok = false;
        in.report_code = in.err0 = E_COMMAND;
        return E_COMMAND;
    }
    if (!in.latch_rawargs) in.cmd_cursor = skip_blank(in.cmd_cursor);
    if (in.latch_arg && is_end_of_statement(*in.cmd_cursor)) {
        in.report_code = in.err0 = E_NOARG;
        return E_NOARG;
    }
    // Such a command leaves the stored status of the one before it in place, and with dispatched
    // false its own code cannot trigger an abort.
    if (in.latch_keepstatus) {
        in.dispatched = false;
        return c->handler(o, in.cmd_cursor);
    }
    in.err1 = 0;
    const int rc = c->handler(o, in.cmd_cursor);
    in.report_code = in.err0 = rc;
    return rc;
}

int abort_policy(Ostterm& o, int code) {
    Interp& in = o.interp;
    if (in.abort_mode == 0 || code == 0 || code == E_REPORTED || !in.go_active) return ABORT_NONE;
    if (!is_failure(code, 1, 0)) return ABORT_NONE;
    // The first failure is the one kept: a later one, say in the bye file, must not replace it in
    // the exit message.
    if (!in.aborted) {
        in.aborted = true;
        in.abort_code = code;
        std::snprintf(in.abort_cmd, sizeof in.abort_cmd, "%s", in.cmd_text);
        std::snprintf(in.abort_path, sizeof in.abort_path, "%s", in.cmd_go_path);
    }
    // Bit 1 wins: modes 1 and 3 finish with the stack intact, while 2, 4 and 6 unwind it first.
    // Both callers then end the session.
    if (in.abort_mode & 1) return ABORT_FINISH;
    if (in.abort_mode & 6) {
        // Names the outermost file instead of the nested one that failed. This has to precede the
        // unwind, which sets depth to 0; a typed command keeps its empty path.
        if (in.abort_path[0] != '\0' && in.depth > 0) {
            std::snprintf(in.abort_path, sizeof in.abort_path, "%s", in.path[0]);
        }
        unwind_go_files(o);
        return ABORT_UNWOUND;
    }
    return ABORT_NONE;
}

// May take two passes. If a bye file can be started, the session stays up and finish_injection
// makes next_line deliver a FINISH once that file ends. bye_file is cleared before the push, so
// the second pass cannot start it again and goes on to close the port and stop the main loop.
int finish_session(Ostterm& o) {
    Interp& in = o.interp;
    o.qdt->release_session(o);
    char path[kLibPathMax + 1];
    bool bye_started = false;
    if (in.bye_file[0] != '\0' && lib_search(path, in.bye_file, "ogo", 0) == 0) {
        unwind_go_files(o);
        in.bye_file[0] = '\0';
        if (push_go_file(o, path) == 0) {
            in.finish_injection = true;
            bye_started = true;
        }
    }
    if (!bye_started) {
        if (port_is_open(o)) {
            modem_hangup(o);
            port_drain(o);
            port_hang_up_at_close(o.link.port);  // the session ends with a hang-up
            port_close(o);
        }
        in.running = false;
    }
    // Cannot drop a bye file just started, because the unwind before its push already cleared
    // halted.
    if (in.halted) unwind_go_files(o);
    return 0;
}

// A command's message, shown after a pending full redraw: the redraw clears the screen,
// and would take the message with it.
static void show_result(Ostterm& o, int code) {
    if (o.session.full_redraw) refresh_status(o);
    error_message(code);
}

static void show_prompt(Ostterm& o, Interp& in) {
    if (place_prompt(o)) {
        printmsg(0, ">");
    } else {
        printmsg(1, ">");
    }
    in.prompt_shown = true;
}

int next_line(Ostterm& o) {
    Interp& in = o.interp;
    // Covers a go file that ended while its last command ran; the same test further down covers an
    // end found while reading. Clearing the flag delivers FINISH once.
    if (!in.go_active && in.finish_injection) {
        in.finish_injection = false;
        std::snprintf(in.cmd_buf, sizeof in.cmd_buf, "FINISH");
        in.line_from_go = true;
        return NL_LINE;
    }
    // A halted file is passed over so that the prompt appears; single_step lets one line through.
    if (in.go_active && (!in.halted || in.single_step)) {
        if (interruptpoll()) {
            clearinterrupt();
            unwind_go_files(o);
            return NL_NONE;
        }
        if (in.trace) show_prompt(o, in);
        bool halt_now = false;
        if (o.rt.debug_on(Debug::Script) && !in.halted && o.session.pause_key != 0 && consoleready(1)) {
            // Only while scripts are debugged: the waiting key is taken to look at it.
            const int key = getkey(1) & 0x7F;
            if (key == 3) {
                clearinterrupt();
                unwind_go_files(o);
                return NL_NONE;
            }
            if (key == o.session.pause_key) {
                in.halted = true;
                in.single_step = false;
                in.saved_status = in.err0;
                halt_now = true;
            }
        }
        // After a pause key no line is read, so the file later resumes at the line it had reached.
        // At the end of the stack, control falls through to the bridge or the prompt.
        if (!halt_now && next_go_command(o, 0) == NL_LINE) {
            if (in.single_step) in.single_step = false;  // halted again after this line
            return NL_LINE;
        }
        if (!halt_now && in.finish_injection) {
            in.finish_injection = false;
            std::snprintf(in.cmd_buf, sizeof in.cmd_buf, "FINISH");
            in.line_from_go = true;
            return NL_LINE;
        }
    }
    in.line_from_go = false;
    if (in.bridge_mode) {
        char raw[kCmdLen + 1] = {};
        int r = o.bridge->wait_request(raw, kCmdLen);
        if (r == NL_LINE) {
            in.pending_expansion = prepare_line(o, raw);
            session_log_line(o, in.cmd_buf);
        }
        return r;
    }
    in.trace = true;
    in.show_messages = true;
    show_prompt(o, in);
    char raw[kCmdLen + 1];
    switch (edit_line(o, raw)) {
        case ED_LINE:
            begin_command_output(o);
            in.pending_expansion = prepare_line(o, raw);
            session_log_line(o, in.cmd_buf);
            return NL_LINE;
        case ED_TALK:
            return NL_TALK;
        case ED_STEP:
            cmd_sstep(o, in.cmd_cursor);
            return NL_NONE;
        default:
            // End of input (pipe closed) ends the session as FINISH would; otherwise the
            // reader would spin on the interrupt byte that every read now returns.
            if (inputended()) finish_session(o);
            return NL_NONE;
    }
}

void main_loop(Ostterm& o) {
    Interp& in = o.interp;
    // The status panel is drawn before the first line, so that its first full redraw does
    // not clear away what the first command shows.
    refresh_status(o);
    while (in.running) {
        const int r = next_line(o);
        if (r == NL_NONE) {
            // A bridge request carried out while it was read still gets its reply.
            if (in.bridge_mode) o.bridge->reply(in.err0, in.err1 & 0xF);
            continue;
        }
        if (r == NL_TALK) {
            // Talk mode bypasses execute_line, so the status fields are set here by hand for the
            // abort test below.
            in.latch_keepstatus = false;
            in.err1 = 0;
            in.err0 = talk_mode(o);
            in.dispatched = true;
            if (in.err0 != 0) show_result(o, in.err0);
        } else {
            // run_go_file_now returns after the file has ended, so one reply covers all of it. It
            // applies the abort policy line by line itself, hence dispatched is false afterwards.
            if (in.bridge_mode && strncasecmp(in.cmd_buf, "go ", 3) == 0) {
                in.latch_keepstatus = false;
                const char* name = skip_blank(in.cmd_buf + 3);
                in.report_code = in.err0 = run_go_file_now(o, name, -1, -1, true);
                in.dispatched = false;
            } else {
                execute_line(o, in.cmd_buf);
            }
            if (in.err0 == 0 && in.talk_request && in.running) {
                const int t = talk_mode(o);
                in.err0 = in.report_code = t;
            }
            if (in.report_code != 0) {
                show_result(o, in.report_code);
                in.report_code = 0;
            }
        }
        if (in.bridge_mode) o.bridge->reply(in.err0, in.err1 & 0xF);
        refresh_status(o);
        // Comes last, so that the bridge has its reply before the session is closed down.
        if (in.dispatched && !in.latch_keepstatus && abort_policy(o, in.err0) != ABORT_NONE) {
            finish_session(o);
        }
    }
}

void exit_message(Ostterm& o) {
    Interp& in = o.interp;
    // Mode 4 alone gives 4 & 3 = 0: it unwinds like mode 2 but prints nothing here.
    if (!(in.abort_mode & 3)) return;
    const char* cmd = in.cmd_text;
    const char* path = in.cmd_go_path;
    int code = in.err0;
    if (in.aborted) {
        cmd = in.abort_cmd;
        path = in.abort_path;
        code = in.abort_code;
    }
    if (!is_failure(code, 1, 0)) return;
    if (path[0] != '\0') {
        printmsg(1, "Aborted while executing %s in %s", cmd, path);
    } else {
        printmsg(1, "Aborted while executing %s", cmd);
    }
    char text[300];
    error_text(text, sizeof text, code);
    printmsg(3, "Error was %s", text);
}

}  // namespace ost
