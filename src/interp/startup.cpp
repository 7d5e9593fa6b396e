// Program entry of ostterm: options, settings, start-up script, main loop and exit.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interp/program.h"
#include "platform/pathio.h"
#include "platform/process.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "runtime/cli.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"
#include "runtime/settings.h"
#include "interp/session.h"

namespace ost {

namespace {

// Seconds ostterm waits before it ends on a missing or damaged settings file, so the user
// can read why. OSTRALE_SETTINGS_WAIT overrides it (tests set 0).
long settings_wait_seconds() {
    const char* v = std::getenv("OSTRALE_SETTINGS_WAIT");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        long s = std::strtol(v, &end, 10);
        if (end != v && s >= 0 && s <= 3600) return s;
    }
    return 30;
}

// Waits so the user can read the report; at the console any key ends the wait. (Piped
// input is a script's commands, not a reader's answer, and leaves the wait as it is.)
void wait_seconds(long seconds) {
    const bool console = screen_mode() == SCR_CONSOLE;
    for (long t = 0; t < seconds * 10; ++t) {
        sleepticks(1000);
        if (interruptpoll() || (console && consoleready(1))) break;
    }
    discard_typeahead();
}

// What to do about a settings file that could not be read, on one line after the report.
void settings_hint(int code, const char* path) {
    const char* key = screen_mode() == SCR_CONSOLE ? " Press a key." : "";
    if (code == 2) {
        std::string where;
        for (const std::string& f : lib_search_folders("unq")) where += (where.empty() ? "" : ", ") + f;
        printmsg(2, "No settings file OSTRALE.unq in %s: ostconf creates one (man ostconf).%s",
                 where.c_str(), key);
    } else {
        printmsg(2, "ostconf %s rewrites it from the defaults (I).%s", path, key);
    }
}

std::string usage_text() {
    std::string data = lib_data_folder();
    if (data.empty()) data = "share/ostrale";
    return "Usage: ostterm [-l] [-m] [-n] [-t] [GO-FILE] [$N:TEXT ...]\n"
           "A scripted terminal for serial lines and Hayes modems: go-file scripts, VT100,\n"
           "VT52, ANSI and Wyse emulation, XMODEM, YMODEM, ZMODEM, Kermit and QDT transfers.\n"
           "\n"
           "  -l          no command-mode and talk-mode banners in the status line\n"
           "  -m          monochrome: the settings file's colours are not applied\n"
           "  -n          no start-up script (ostrale.ini) when no GO-FILE is named\n"
           "  -t          start in terse mode\n"
           "  -b NAME -s SIZE  be driven by another program through the bridge NAME\n"
           "  GO-FILE     go file to run first (.ogo is added when needed)\n"
           "  $N:TEXT     macro assignments, as SETMACRO N:TEXT\n"
           "  --help      show this text and exit\n"
           "  --version   show the version and exit\n"
           "Options may also start with '/'.\n"
           "\n"
           "The settings file OSTRALE.unq (any letter case) is looked for in the current\n"
           "folder, then in the library folder: $OSTRALE, else the Unq= line of\n"
           "~/.config/ostrale/ostrale.conf, ../etc/ostrale.conf or /etc/ostrale.conf;\n"
           "then in the data folder " + data + "\n"
           "and in /ostrale. Go files, key files and the dialer directory are found the\n"
           "same way. ostconf creates and edits the settings file.\n"
           "\n"
           "At the > prompt TALK enters talk mode, HELP shows the manual and QUIT ends.\n"
           "Read more: man ostterm, man ostconf.\n";
}

// Splits the CHAIN text into at most 10 words and replaces the program. Returns only on
// failure, with the converted system error.
int chain_program(const char* text) {
    std::vector<std::string> args;
    for (const char* p = text; *p != '\0' && args.size() < 10;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        const char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        args.emplace_back(word, static_cast<std::size_t>(p - word));
    }
    if (args.empty()) return S_NOTFOUND;
    return code_from_errno(platform::replace_process(args), S_NOTFOUND);
}

void apply_session_settings(Ostterm& o) {
    Interp& in = o.interp;
    const settings_record& s = in.settings;
    session_from_settings(o, s);
    if (!in.monochrome) {
        apply_settings_colours(s.foreground.get(), s.background.get(), s.keep_colors.b[0] != 0);
    }
}

}  // namespace

int ostterm_main(int argc, char** argv) {
    if (answer_gnu_options(argc, argv, "ostterm", usage_text().c_str())) return 0;
    Ostterm program;
    Ostterm& o = program;
    wire_program(o);
    struct Unwire {
        ~Unwire() { unwire_program(); }
    } unwire;
    Interp& in = o.interp;

    // 1-2: options, then the start-up script and macro assignments.
    request_full_redraw(o);
    bool want_startup = true;
    const char* script = nullptr;
    int first_plain = argc;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '/' && a[0] != '-') {
            first_plain = i;
            break;
        }
        switch (std::tolower(static_cast<unsigned char>(a[1]))) {
            case 'b':
                if (i + 1 < argc && o.bridge->attach(a, argv[i + 1])) in.bridge_mode = true;
                break;
            case 'l': in.no_banners = true; break;
            case 'm': in.monochrome = true; break;
            case 'n': want_startup = false; break;
            case 't': o.rt.toggles.terse = true; break;
            default: break;
        }
    }
    if (first_plain < argc && argv[first_plain][0] != '$') script = argv[first_plain];

    // 3-5: control handler, screen, banner.
    installctrlhandler();
    screen_options().colour_enabled = !in.monochrome;
    screen_options().status_line_enabled = !in.no_banners;
    consoleinit(0, in.bridge_mode ? 1 : 0);
    if (!in.bridge_mode) printmsg(2, "Ostrale ostterm 2.0 - serial communications");

    // 6: the settings file.
    char path[kLibPathMax + 1];
    lib_search(path, "", "unq", 0);
    const int sr = settings_read(in.settings, path);
    if (sr != 0) {
        settings_report(sr, path);
        settings_hint(sr, path);
        wait_seconds(settings_wait_seconds());
        consolerestore();
        removectrlhandler();
        return 1;
    }

    // 7-9: settings applied, emulation and Kermit defaults, command mode.
    apply_session_settings(o);
    init_emulation(o);
    o.kermit->init_defaults();
    clearstatusline();
    if (!in.no_banners) showcommandmode();
    reinstallctrlhandler();
    clearinterrupt();
    in.running = true;

    // 10: macro assignments from the command line.
    int macros_from = argc;
    if (first_plain < argc) {
        if (argv[first_plain][0] == '$') macros_from = first_plain;
        else if (first_plain + 1 < argc && argv[first_plain + 1][0] == '$') macros_from = first_plain + 1;
    }
    for (int i = macros_from; i < argc; ++i) {
        // "$1:text": the dollar marks the word as an assignment; "1:text" is what is assigned.
        const char* a = argv[i][0] == '$' ? argv[i] + 1 : argv[i];
        const int rc = assign_macros(o, a, 1);
        if (rc != 0) error_message(rc);
    }

    // 11: the start-up script.
    if (!in.bridge_mode && (script != nullptr || want_startup)) {
        if (script != nullptr) {
            int rc = lib_search(path, script, "ogo", LS_TRY_PLAIN);
            if (rc == 0) rc = push_go_file(o, path);
            if (rc != 0) {
                error_message(rc);
                consolerestore();
                removectrlhandler();
                return 2;
            }
        } else if (lib_search(path, "ostrale.ini", "ogo", LS_TRY_PLAIN) == 0) {
            const int rc = push_go_file(o, path);
            if (rc != 0) {
                error_message(rc);
                consolerestore();
                removectrlhandler();
                return 2;
            }
        }
    }

    // 12-13: the main loop, then the end of the session.
    main_loop(o);
    exit_message(o);
    int status = in.aborted ? in.abort_code : in.err0;
    unwind_go_files(o);
    consolerestore();
    removectrlhandler();
    if (in.chain_pending) {
        const int rc = chain_program(in.chain_args);
        // Still here: the program could not be started.
        error_message(rc);
        status = rc;
    }
    session_log_close(o);
    std::fflush(nullptr);
    return status & 0xFF;
}

}  // namespace ost
