// Where talk mode finds DUPLEX, IDLE, the receive mask and the special keys.
#include "interp/program.h"
#include "interp/session.h"
#include "interp/talk.h"

namespace ost {

TalkSettings talk_settings(Ostterm& o) {
    TalkSettings t;
    const Session& s = o.session;
    t.duplex = s.duplex;
    t.idle_units = s.idle_units;
    t.rx_mask = s.rx_mask;
    t.break_key = s.break_key;
    t.change_key = s.change_key;
    t.copy_key = s.copy_key;
    t.put_key = s.put_key;
    return t;
}

void drop_full_redraw(Ostterm& o) { o.session.full_redraw = false; }

}  // namespace ost
