// Handlers whose commands are not built yet: they answer -47 "feature not available".
// Building a command means deleting its line here.
#include "interp/handlers.h"
#include "runtime/errors.h"

namespace ost {

int cmd_alarm() { return E_NOFEATURE; }
int cmd_amos() { return E_NOFEATURE; }
int cmd_append() { return E_NOFEATURE; }
int cmd_bargraph() { return E_NOFEATURE; }
int cmd_baud() { return E_NOFEATURE; }
int cmd_break() { return E_NOFEATURE; }
int cmd_capture() { return E_NOFEATURE; }
int cmd_carrier() { return E_NOFEATURE; }
int cmd_cd() { return E_NOFEATURE; }
int cmd_change() { return E_NOFEATURE; }
int cmd_close() { return E_NOFEATURE; }
int cmd_commands() { return E_NOFEATURE; }
int cmd_control() { return E_NOFEATURE; }
int cmd_copy() { return E_NOFEATURE; }
int cmd_cparms() { return E_NOFEATURE; }
int cmd_data() { return E_NOFEATURE; }
int cmd_debug() { return E_NOFEATURE; }
int cmd_delay() { return E_NOFEATURE; }
int cmd_dial() { return E_NOFEATURE; }
int cmd_dialer() { return E_NOFEATURE; }
int cmd_direct() { return E_NOFEATURE; }
int cmd_dump() { return E_NOFEATURE; }
int cmd_duplex() { return E_NOFEATURE; }
int cmd_eof() { return E_NOFEATURE; }
int cmd_fkey() { return E_NOFEATURE; }
int cmd_flow() { return E_NOFEATURE; }
int cmd_fold() { return E_NOFEATURE; }
int cmd_get() { return E_NOFEATURE; }
int cmd_guard() { return E_NOFEATURE; }
int cmd_hangup() { return E_NOFEATURE; }
int cmd_help() { return E_NOFEATURE; }
int cmd_hexget() { return E_NOFEATURE; }
int cmd_idle() { return E_NOFEATURE; }
int cmd_if() { return E_NOFEATURE; }
int cmd_image() { return E_NOFEATURE; }
int cmd_key() { return E_NOFEATURE; }
int cmd_kermit() { return E_NOFEATURE; }
int cmd_kreceive() { return E_NOFEATURE; }
int cmd_ktransmit() { return E_NOFEATURE; }
int cmd_link() { return E_NOFEATURE; }
int cmd_logfile() { return E_NOFEATURE; }
int cmd_lookup() { return E_NOFEATURE; }
int cmd_lower() { return E_NOFEATURE; }
int cmd_macro() { return E_NOFEATURE; }
int cmd_meta() { return E_NOFEATURE; }
int cmd_modem() { return E_NOFEATURE; }
int cmd_mlt() { return E_NOFEATURE; }
int cmd_nocompress() { return E_NOFEATURE; }
int cmd_noerase() { return E_NOFEATURE; }
int cmd_note() { return E_NOFEATURE; }
int cmd_packetsize() { return E_NOFEATURE; }
int cmd_parity() { return E_NOFEATURE; }
int cmd_pause() { return E_NOFEATURE; }
int cmd_post() { return E_NOFEATURE; }
int cmd_press() { return E_NOFEATURE; }
int cmd_put() { return E_NOFEATURE; }
int cmd_pwd() { return E_NOFEATURE; }
int cmd_receive() { return E_NOFEATURE; }
int cmd_redial() { return E_NOFEATURE; }
int cmd_release() { return E_NOFEATURE; }
int cmd_remfkey() { return E_NOFEATURE; }
int cmd_rename() { return E_NOFEATURE; }
int cmd_say() { return E_NOFEATURE; }
int cmd_send() { return E_NOFEATURE; }
int cmd_set() { return E_NOFEATURE; }
int cmd_setmacro() { return E_NOFEATURE; }
int cmd_show() { return E_NOFEATURE; }
int cmd_sleep() { return E_NOFEATURE; }
int cmd_stall() { return E_NOFEATURE; }
int cmd_stop() { return E_NOFEATURE; }
int cmd_strip() { return E_NOFEATURE; }
int cmd_terse() { return E_NOFEATURE; }
int cmd_textsend() { return E_NOFEATURE; }
int cmd_then() { return E_NOFEATURE; }
int cmd_timeout() { return E_NOFEATURE; }
int cmd_transmit() { return E_NOFEATURE; }
int cmd_type() { return E_NOFEATURE; }
int cmd_unlink() { return E_NOFEATURE; }
int cmd_until() { return E_NOFEATURE; }
int cmd_version() { return E_NOFEATURE; }
int cmd_x1k() { return E_NOFEATURE; }
int cmd_xcrc() { return E_NOFEATURE; }
int cmd_xnet() { return E_NOFEATURE; }
int cmd_xy() { return E_NOFEATURE; }
int cmd_zauto() { return E_NOFEATURE; }
int cmd_zreceive() { return E_NOFEATURE; }
int cmd_ztransmit() { return E_NOFEATURE; }

}  // namespace ost
