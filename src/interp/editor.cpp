// The command-line editor of the prompt.
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/keyboard.h"
#include "runtime/screen.h"

namespace ost {

namespace {

bool is_special_key(const Interp& in, int key) {
    return key != 0 && (key == in.break_key || key == in.change_key || key == in.copy_key ||
                        key == in.eof_key || key == in.meta_key || key == in.put_key);
}

}  // namespace

int edit_line(char* buf) {
    Interp& in = interp();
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
        if (in.halted && rt().debug_on(Debug::Script) && in.pause_key != 0 && key == in.pause_key) {
            in.single_step = true;
            buf[0] = '\0';
            screennewline(0);
            return ED_STEP;
        }
        if (is_special_key(in, key)) {
            buf[0] = '\0';
            if (key == in.change_key) return ED_TALK;
            special_key_action(key);
            return ED_CANCEL;
        }
        if (key >= 32 && key <= 126) {
            if (n < kCmdLen) {
                buf[n++] = static_cast<char>(key);
                putscreen(key);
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
