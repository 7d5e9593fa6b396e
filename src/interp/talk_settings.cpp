// Where talk mode finds DUPLEX, IDLE, the receive mask and the special keys.
#include "interp/interp.h"
#include "interp/talk.h"
#if __has_include("interp/session.h")
#include "interp/session.h"
#define OST_HAVE_SESSION 1
#endif

namespace ost {

TalkSettings talk_settings() {
    TalkSettings t;
#ifdef OST_HAVE_SESSION
    const Session& s = session();
    t.duplex = s.duplex;
    t.idle_units = s.idle_units;
    t.rx_mask = s.rx_mask;
    t.break_key = s.break_key;
    t.change_key = s.change_key;
    t.copy_key = s.copy_key;
    t.put_key = s.put_key;
#else
    const Interp& in = interp();
    t.break_key = in.break_key;
    t.change_key = in.change_key;
    t.copy_key = in.copy_key;
    t.put_key = in.put_key;
#endif
    return t;
}

void drop_full_redraw() {
#ifdef OST_HAVE_SESSION
    session().full_redraw = false;
#endif
}

}  // namespace ost
