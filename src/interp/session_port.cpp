// The port as QUIT and FINISH end a session with it.
#include "comm/access.h"
#include "comm/port.h"
#include "interp/hooks.h"
#include "runtime/screen.h"

namespace ost {

bool port_is_open() { return link_state().port != nullptr; }

void port_drain() {
    Port* p = link_state().port;
    if (p == nullptr) return;
    // At most 50 checks 10 ms apart; the interrupt key throws the rest away.
    for (int i = 0; i < 50 && txpending(p) > 0; ++i) {
        if (interrupt_pending()) {
            purgetx(p);
            break;
        }
        sleepticks(100);
    }
}

void port_close() {
    LinkState& ls = link_state();
    if (ls.port != nullptr) portclose(ls.port);
    set_link(nullptr);
    ls.modem_selected = false;
}

}  // namespace ost
