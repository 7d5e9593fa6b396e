// Placeholders for services of subsystems not built yet (see services.h). One line each.
#include "interp/services.h"

namespace ost {

bool qdt_active() { return false; }
void show_qdt_attributes(std::FILE*) {}

}  // namespace ost
