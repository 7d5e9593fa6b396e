// Placeholders for services of subsystems not built yet (see services.h). One line each.
#include "interp/services.h"

namespace ost {

bool qdt_active() { return false; }
void show_qdt_attributes(std::FILE*) {}
const char* modem_name() { return ""; }
const char* dialed_number() { return ""; }
long call_seconds() { return -1; }
void modem_unlink() {}

}  // namespace ost
