// The interpreter of ostterm: its state record (owned by the program object), the dispatcher,
// the go-file stack and the end of a session. Everything here belongs to the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/settings.h"
#include "runtime/state.h"

namespace ost {

class Ostterm;

inline constexpr int kCmdLen = 132;     // characters of a command line
inline constexpr int kGoLevels = 8;     // nested go files
inline constexpr int kPathLen = 255;    // characters of a stored path
inline constexpr int kLabelLen = 98;    // characters of a GOTO label

// next_line(o) results.
enum NextLine : int { NL_NONE = 0, NL_LINE = 1, NL_TALK = 2 };
// Line editor results.
enum EditResult : int { ED_LINE = 0, ED_CANCEL = 1, ED_TALK = 2, ED_STEP = 3 };
// Abort policy answers.
enum AbortAnswer : int { ABORT_NONE = 0, ABORT_FINISH = 1, ABORT_UNWOUND = 2 };

struct Interp {
    explicit Interp(RuntimeState& r) : err1(r.err1), show_messages(r.show_messages), latch_missing_ok(r.cmd_missing_ok) {}
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // The command line being prepared and executed (keyboard, go file and bridge deliver here).
    char cmd_buf[kCmdLen + 1] = {};
    const char* cmd_cursor = cmd_buf;  // where the next argument starts; handlers advance it
    const char* cmd_start = cmd_buf;   // first non-blank character of the current statement

    int32_t err0 = 0;                  // status of the last non-transparent command
    uint32_t& err1;                    // 8 = the last error came from the remote side
    int32_t report_code = 0;           // shown by the main loop after the command; 0 = nothing
    int32_t pending_expansion = 0;     // macro expansion result of a keyboard/bridge line

    bool running = false;
    bool trace = true;                       // echo go-file lines, show the prompt
    bool& show_messages;                      // informational messages of all parts
    bool display_block = false;              // a ":<" display spans lines
    int abort_mode = 0;                      // 0..7, set by ABORT

    bool halted = false;       // script debugging
    bool single_step = false;
    int32_t saved_status = 0;

    bool talk_request = false;    // start talk mode after this command
    bool chain_pending = false;   // CHAIN accepted: replace the program after the main loop
    char chain_args[kCmdLen + 1] = {};
    char bye_file[kPathLen + 1] = {};
    bool finish_injection = false;  // deliver "FINISH" after the bye file ends

    // Attribute latches of the command just matched.
    bool latch_keepstatus = false;
    bool& latch_missing_ok;
    bool latch_arg = false;
    bool latch_rawargs = false;

    // Go-file stack. Only the innermost level's text is held; callers are read again on return.
    int depth = 0;
    char path[kGoLevels][kPathLen + 1] = {};
    char* text = nullptr;          // tracked block: text, CR, terminator
    std::size_t text_len = 0;
    std::size_t read_off = 0;
    std::size_t saved_off[kGoLevels] = {};
    std::size_t size[kGoLevels] = {};
    bool go_active = false;

    // Where the command being run came from (for the exit message).
    char cmd_go_path[kPathLen + 1] = {};
    char cmd_text[kCmdLen + 1] = {};

    // The settings file as read at start-up (the session takes its values from it).
    settings_record settings{};

    // Set when the abort policy ended the session: the command, its go file and its code,
    // kept for the exit message and the exit status even if a bye file runs afterwards.
    bool aborted = false;
    int32_t abort_code = 0;
    char abort_cmd[kCmdLen + 1] = {};
    char abort_path[kPathLen + 1] = {};

    bool line_from_go = false;  // the line in cmd_buf came from a go file
    bool dispatched = false;    // the last execute_line ran a command that sets err0

    // Start-up options and modes.
    bool bridge_mode = false;
    bool no_banners = false;   // -l
    bool monochrome = false;   // -m
    bool prompt_shown = false;
    int exit_status = 0;
};


// Dispatches one command line: returns the handler's result, -7/-9 from the dispatcher or the
// pending expansion error; an empty statement returns 0 and changes nothing.
int execute_line(Ostterm& o, const char* text);

// Line preparation: comments and trailing blanks removed, macros expanded into o.interp.cmd_buf.
// Returns the expansion result.
int prepare_line(Ostterm& o, const char* raw);
// Label removal in place ("loop: say x" -> " say x").
void remove_label(char* line);
// Strips a comment (first unquoted ';', or a line starting with '#') and trailing blanks
// from src into dst (at most size-1 characters).
void strip_comment(char* dst, std::size_t size, const char* src);

// Go files.
int push_go_file(Ostterm& o, const char* path);
void unwind_go_files(Ostterm& o);
int return_to_caller(Ostterm& o, bool all);
// Reads the next line of the innermost go file into line (kCmdLen + 1 bytes); 1 when a line
// was obtained, 0 when the file ended (control returned to its caller).
int read_go_line(Ostterm& o, char* line);
int goto_label(Ostterm& o, const char* label);
int run_go_file_now(Ostterm& o, const char* name, int trace, int show_messages, bool interruptible);
// Handles a ":" directive line; returns 1 when the line was a directive.
int handle_directive(Ostterm& o, const char* line, bool* run_typed_line);
// Reads go-file lines until one is to be executed (directives, display blocks and labels
// handled); NL_LINE with it in cmd_buf, or NL_NONE once the stack is at or below floor.
int next_go_command(Ostterm& o, int floor);

// Main loop pieces.
int next_line(Ostterm& o);
int abort_policy(Ostterm& o, int code);
int finish_session(Ostterm& o);
void main_loop(Ostterm& o);
void exit_message(Ostterm& o);

// The line editor: reads one line of at most kCmdLen characters into buf.
int edit_line(Ostterm& o, char* buf);

// Program entry of ostterm.
int ostterm_main(int argc, char** argv);

}  // namespace ost
