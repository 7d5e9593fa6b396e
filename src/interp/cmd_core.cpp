// The interpreter's own commands: ABORT, BYE, CHAIN, FINISH, GO, GOTO, HALTPOINT, QUIT,
// RESUME, SSTEP and ":".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interp/program.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/errors.h"
#include "runtime/text.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"

namespace ost {

namespace {


// Copies the word at the cursor (up to a blank or the end of the statement) and advances.
void take_word(char* dst, std::size_t size, const char** cursor) {
    std::size_t n = 0;
    const char* p = *cursor;
    while (!is_end_of_statement(*p) && *p != ' ' && *p != '\t') {
        // One byte is kept for the terminator. A longer word is cut to fit, yet the cursor still
        // passes all of it, so its tail is not read as the next argument.
        if (n + 1 < size) dst[n++] = *p;
        ++p;
    }
    dst[n] = '\0';
    *cursor = p;
}

}  // namespace

int cmd_abort(Ostterm& o, Cursor& cur) {
    Interp& in = o.interp;
    const char* p = cur;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    long value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Growth stops once the value reaches a million, so a long run of digits cannot overflow
        // and still fails the test against 7.
        if (value < 1000000) value = value * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    if (neg) value = -value;
    // The cursor moves before the range test, so it stands past the number even when the value is
    // refused.
    cur = p;
    if (digits == 0 || value < 0 || value > 7 ||
        !(is_end_of_statement(*p) || *p == ' ' || *p == '\t')) {
        return range_error(0, 7);
    }
    // Mode 2 is stored as 3; the other accepted values are stored as given.
    in.abort_mode = value == 2 ? 3 : static_cast<int>(value);
    mark_status(o, 26);
    return 0;
}

int cmd_bye(Ostterm& o, Cursor& cur) {
    Interp& in = o.interp;
    char name[kCmdLen + 1];
    take_word(name, sizeof name, &cur);
    char path[kLibPathMax + 1];
    const int rc = lib_search(path, name, "ogo", 0);
    if (rc != 0) {
        // A failed search also forgets the file set by an earlier BYE.
        in.bye_file[0] = '\0';
        return rc;
    }
    std::snprintf(in.bye_file, sizeof in.bye_file, "%s", path);
    return 0;
}

int cmd_chain(Ostterm& o, Cursor& cur) {
    Interp& in = o.interp;
    if (in.bridge_mode) {
        printmsg(3, "The chain command is not allowed via the XCALL.");
        return E_COMMAND;
    }
    std::size_t n = 0;
    const char* p = cur;
    // Only the end of the line stops the copy, so blanks and semicolons become part of the chained
    // arguments.
    while (*p != '\0' && *p != '\n' && *p != '\r' && n + 1 < sizeof in.chain_args) {
        in.chain_args[n++] = *p++;
    }
    in.chain_args[n] = '\0';
    cur = p;
    in.chain_pending = true;
    in.running = false;
    return 0;
}

int cmd_finish(Ostterm& o, Cursor&) { return finish_session(o); }

int cmd_go(Ostterm& o, Cursor& cur) {
    char name[kCmdLen + 1];
    take_word(name, sizeof name, &cur);
    char path[kLibPathMax + 1];
    // Whatever made the search fail is reported as "not found", whereas cmd_bye passes the
    // search's own code on.
    if (lib_search(path, name, "ogo", 0) != 0) return S_NOTFOUND;
    return push_go_file(o, path);
}

int cmd_goto(Ostterm& o, Cursor& cur) { return goto_label(o, cur); }

int cmd_haltpoint(Ostterm& o, Cursor&) {
    Interp& in = o.interp;
    // Outside a running script, or without script debugging, the command does nothing and reports
    // success.
    if (o.rt.debug_on(Debug::Script) && in.go_active) {
        in.halted = true;
        in.single_step = false;
        // The script's status is set aside here because commands typed during the halt may change
        // it; RESUME and SSTEP put it back.
        in.saved_status = in.err0;
        printmsg(3, "\ahaltpoint!");
    }
    return 0;
}

int cmd_quit(Ostterm& o, Cursor&) {
    Interp& in = o.interp;
    if (port_is_open(o)) {
        // Draining comes before closing, while there is still an open port for the queued output
        // to leave by.
        port_drain(o);
        port_close(o);
    }
    in.running = false;
    return 0;
}

int cmd_resume(Ostterm& o, Cursor&) {
    Interp& in = o.interp;
    if (!in.halted) {
        printmsg(3, "No script to resume.");
        return 0;
    }
    in.err0 = in.saved_status;
    in.halted = false;
    in.single_step = false;
    return 0;
}

int cmd_sstep(Ostterm& o, Cursor&) {
    Interp& in = o.interp;
    if (!in.halted) {
        printmsg(3, "Not halted, can't single step.");
        return 0;
    }
    in.err0 = in.saved_status;
    // Unlike RESUME, this leaves the halted flag set, so a further SSTEP or a RESUME is still
    // accepted afterwards.
    in.single_step = true;
    return 0;
}

int cmd_colon(Ostterm& o, Cursor& cur) {
    Interp& in = o.interp;
    if (!in.bridge_mode) return E_COMMAND;
    bool typed = false;
    handle_directive(o, in.cmd_start, &typed);
    // The directive is read from the start of the command, so the cursor skips the whole text and
    // nothing in it is run again as a command.
    cur = in.cmd_start + std::strlen(in.cmd_start);
    return 0;
}

}  // namespace ost
