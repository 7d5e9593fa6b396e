// Weak stand-ins for runtime conversions, so this binary links while the runtime
// library is young; the runtime's own definitions win as soon as they exist.
#include <cstdio>

#include "runtime/errors.h"

namespace ost {

__attribute__((weak)) int code_from_errno(int errnum, int default_code) {
    return errnum ? default_code : 0;
}

__attribute__((weak)) int error_text(char* buf, std::size_t size, int code) {
    return std::snprintf(buf, size, "Errorcode=%d", code);
}

}  // namespace ost
