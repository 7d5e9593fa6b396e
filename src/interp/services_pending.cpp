// Placeholders for services of subsystems not built yet (see services.h). One line each.
#include "interp/services.h"

namespace ost {


}  // namespace ost
