// Placeholders for services of subsystems not built yet (see hooks.h). One line each.
#include <cstring>

#include "interp/hooks.h"
#include "interp/interp.h"

namespace ost {

void apply_settings(bool) {}
void init_kermit() {}
int bridge_attach(const char*, const char*) { return 0; }
int bridge_wait_request(char*, int) { return 0; }
void bridge_reply(int, unsigned) {}
void bridge_detach() {}

}  // namespace ost
