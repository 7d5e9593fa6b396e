// Handlers whose commands are not built yet: they answer -47 "feature not available".
// Building a command means deleting its line here.
#include "interp/handlers.h"
#include "runtime/errors.h"

namespace ost {

int cmd_receive() { return E_NOFEATURE; }
int cmd_release() { return E_NOFEATURE; }
int cmd_transmit() { return E_NOFEATURE; }
int cmd_zreceive() { return E_NOFEATURE; }
int cmd_ztransmit() { return E_NOFEATURE; }

}  // namespace ost
