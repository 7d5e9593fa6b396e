// Handlers whose commands are not built yet: they answer -47 "feature not available".
// Building a command means deleting its line here.
#include "interp/handlers.h"
#include "runtime/errors.h"

namespace ost {

int cmd_kermit() { return E_NOFEATURE; }
int cmd_kreceive() { return E_NOFEATURE; }
int cmd_ktransmit() { return E_NOFEATURE; }
int cmd_zreceive() { return E_NOFEATURE; }
int cmd_ztransmit() { return E_NOFEATURE; }

}  // namespace ost
