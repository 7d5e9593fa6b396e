// DIALER: the directory of sites. The chosen entry's fields go into macros $a..$f and the
// library's "dialer.ogo" does the calling (or runs a command entry's commands).
#include "interp/program.h"
#include "interp/macros.h"
#include "dialer/databases.h"
#include "dialer/dialer.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"

namespace ost {

namespace {

// The dialer's layout goes; the status panel comes back and what follows (the result's
// message, the script's output) is written below the prompt as for any command.
void back_to_command_mode(Ostterm& o) {
    screenctl(-1, SC_CLEAR);
    screenctl(1, 1);
    showcommandmode();
    request_full_redraw(o);
    refresh_status(o);
    begin_command_output(o);
}

}  // namespace

int cmd_dialer(Ostterm& o, Cursor&) {
    if (const int rc = register_database("dialer"); rc != 0) return rc;
    DialerTable table;
    DialerScreen::KeyFn keys = o.dialer_keys;
    if (!keys) keys = [] { return getkey(1); };
    DialerScreen screen(table, keys);
    screen.draw_frame();
    int rc = dialer_load_directory(table, screen);
    if (rc != 0) {
        table.release();
        unregister_database("dialer");
        back_to_command_mode(o);
        return rc;
    }
    const int outcome = screen.run();
    if (outcome == DIALER_SELECTED) {
        constexpr int kMacroA = 10;  // $a; $b..$f follow
        const DialerMacros m = dialer_macros(screen.selected());
        for (int i = 0; i < 6; ++i) set_macro(o, kMacroA + i, m.text[i].data(), static_cast<int>(m.text[i].size()));
        back_to_command_mode(o);
        // The screen is the script's from here on: what it shows (a failed call, say) stays.
        rc = run_go_file_now(o, "dialer", -1, -1, true);
    } else {
        rc = outcome < 0 ? outcome : 0;
        back_to_command_mode(o);
    }
    table.release();
    unregister_database("dialer");
    return rc;
}

}  // namespace ost
