// The command-line editor of the prompt.
#include "interp/program.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"

namespace ost {

namespace {

// The keys that act at the prompt. The Meta character is not one of them: it is typed as
// itself, since quoted strings use it for their escapes (say "ls^M").
bool is_special_key(Ostterm& o, int key) {
    const Session& s = o.session;
    return key != 0 && (key == s.break_key || key == s.change_key || key == s.copy_key ||
                        key == s.put_key);
}

}  // namespace

int edit_line(Ostterm& o, char* buf) {
    Interp& in = o.interp;
    int n = 0;
    buf[0] = '\0';
    for (;;) {
        clearinterrupt();
        const int key = getkey(1) & 0x7F;
        if (key == 3) {
            if (!inputended()) beep();
            buf[0] = '\0';
            return ED_CANCEL;
        }
        if (in.halted && o.rt.debug_on(Debug::Script) && o.session.pause_key != 0 && key == o.session.pause_key) {
            in.single_step = true;
            buf[0] = '\0';
            screennewline(0);
            return ED_STEP;
        }
        if (is_special_key(o, key)) {
            buf[0] = '\0';
            if (key == o.session.change_key) return ED_TALK;
            special_key_action(o, key);
            return ED_CANCEL;
        }
        if (key >= 32 && key <= 126) {
            if (n < kCmdLen) {
                buf[n++] = static_cast<char>(key);
                putscreenraw(key);   // the finished line goes to the session log, not each key
            } else {
                beep();
            }
        } else if (key == 8 || key == 127) {
            if (n > 0) {
                --n;
                backspace_erase(1);
            } else {
                beep();
            }
        } else if (key == 21) {
            while (n > 0) {
                --n;
                backspace_erase(1);
            }
        } else if (key == '\n' || key == '\r') {
            break;
        } else {
            beep();
        }
    }
    buf[n] = '\0';
    screennewline(0);
    screen_flush();
    in.prompt_shown = false;
    return ED_LINE;
}

}  // namespace ost
