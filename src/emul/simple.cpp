// The plain receivers: tty (a teletype), native and skimwire (pass-through).
#include "emul/emulator.h"

namespace ost {

void Emulator::ttyreceive(uint8_t b) {
    if (!(getmode_ & GM_PRINTER)) capture_raw(b);
    switch (b) {
    case 7: host_.beep(); break;                                   // BEL
    case 8:                                                        // BS
        host_.backspace_erase(false);
        if (m_.col > 1) --m_.col;
        break;
    case 9:                                                        // HT: stops at 1, 9, 17, ...
        do {
            host_.putscreen(' ');
            if (m_.col < m_.width) ++m_.col;
        } while ((m_.col - 1) % 8 != 0 && m_.col < m_.width);
        break;
    case 10:                                                       // LF
        if (getmode_ == GM_TEXT && host_.capture_open()) host_.capture_write("\n", 1);
        host_.screennewline();
        break;
    case 12: break;                                                // FF
    case 13:                                                       // CR
        ctl(-1, 2);
        m_.col = 1;
        break;
    case 127:                                                      // DEL
        host_.backspace_erase(true);
        if (m_.col > 1) --m_.col;
        break;
    default:
        host_.putscreen(b);
        if (m_.col < m_.width) ++m_.col;
        break;
    }
}

void Emulator::nativereceive(uint8_t b) {
    capture_raw(b);
    host_.putscreen(b);
}

void Emulator::skimwirereceive(uint8_t b) {
    capture_raw(b);
    if (b == 27) host_.putscreenraw(0x9B);
    else host_.putscreen(b);
}

}  // namespace ost
