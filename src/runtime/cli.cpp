/*
 * Scans a program's arguments for the two GNU options and writes the first answer to stdout,
 * flushed before it returns true.
 */
#include "runtime/cli.h"

#include <cstdio>
#include <cstring>

#ifndef OST_VERSION
// A build that defines OST_VERSION itself overrides this default, which --version then prints.
#define OST_VERSION "2.0"
#endif

namespace ost {

const char* package_version() { return OST_VERSION; }

bool answer_gnu_options(int argc, const char* const* argv, const char* program, const char* usage) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s (Ostrale) %s\n", program, package_version());
        } else {
            continue;
        }
        std::fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace ost
