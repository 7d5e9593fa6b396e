// The commands of subsystems that plug into the program: each hands the line to the
// program's service object (a null object answers -47 "feature not available").
#include "interp/handlers.h"
#include "interp/program.h"

namespace ost {

int cmd_kermit(Ostterm& o, Cursor& cur) { return o.kermit->kermit(o, cur); }
int cmd_kreceive(Ostterm& o, Cursor& cur) { return o.kermit->kreceive(o, cur); }
int cmd_ktransmit(Ostterm& o, Cursor& cur) { return o.kermit->ktransmit(o, cur); }
int cmd_receive(Ostterm& o, Cursor& cur) { return o.qdt->receive(o, cur); }
int cmd_release(Ostterm& o, Cursor& cur) { return o.qdt->release(o, cur); }
int cmd_transmit(Ostterm& o, Cursor& cur) { return o.qdt->transmit(o, cur); }
int cmd_zreceive(Ostterm& o, Cursor& cur) { return o.zmodem->zreceive(o, cur); }
int cmd_ztransmit(Ostterm& o, Cursor& cur) { return o.zmodem->ztransmit(o, cur); }

}  // namespace ost
