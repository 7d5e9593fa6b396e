// Plain message output to standard output, used until the screen layer takes over.
#include "runtime/screen.h"

#include <cstdarg>
#include <cstdio>

namespace ost {

int printmsg(int flags, const char* format, ...) {
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (flags & 1) std::fputc('\n', stdout);
    std::fputs(buf, stdout);
    if (flags & 2) std::fputc('\n', stdout);
    std::fflush(stdout);
    return 1;
}

}  // namespace ost
