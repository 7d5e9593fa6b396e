// Port access helpers: interim bodies until the driver lands.
#include "comm/access.h"
#include "comm/port.h"
#include "runtime/errors.h"

namespace ost {

LinkState& link_state() { static LinkState s; return s; }
void set_link(Port* p) { link_state().port = p; link_state().output_stalled = false; }
void clear_output_stall() { link_state().output_stalled = false; link_state().first_refusal = 0; }
int require_link() { return link_state().port ? 0 : E_NOTLINKED; }
int carrier_ok() { return 1; }
int line_check() { return link_state().port ? portstatus(link_state().port) : 0; }
int read_byte_now() { return link_state().port ? a_getc(link_state().port) : E_NOTLINKED; }
int read_byte_echo() { return read_byte_now(); }
int wait_byte(long, int) { return -1; }
int wait_byte_left(long*, int) { return -1; }
int send_byte(int) { return E_NOTLINKED; }
int queue_byte(int) { return E_NOTLINKED; }
int send_paced(const void*, std::size_t) { return E_NOTLINKED; }
void discard_input() {}
void drain_output() {}
void drain_output_briefly() {}
int bytes_waiting() { return 0; }
int output_pending() { return 0; }
int output_free() { return 0; }
int unread(int) { return E_NOTLINKED; }
int drop_dtr() { return 0; }
int modem_ready() { return link_state().port ? (link_state().modem_selected ? 0 : E_NOMODEM) : E_NOTLINKED; }
bool interrupt_pending() { return false; }

}  // namespace ost
