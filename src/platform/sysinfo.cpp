/*
 * Takes snapshots of the folder, clock and kernel version, returning defaults or empty text when
 * the folder or kernel query fails.
 */
#include "platform/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace ost::platform {

std::string current_directory() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return {};
    return buf;
}

ClockTime local_clock() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string ctime_now() {
    std::time_t t = std::time(nullptr);
    char buf[64];
    if (::ctime_r(&t, buf) == nullptr) return "\n";
    return buf;
}

SystemVersion system_version() {
    SystemVersion v;
    struct utsname u{};
    if (::uname(&u) != 0) return v;
    v.sysname = u.sysname;
    char* p = u.release;
    // strtoul() moves p to the first character it can't use, so each number starts after the dot
    // before it: "6.8.0-45-generic" gives 6, 8 and 0. A missing part keeps its default.
    v.major = static_cast<unsigned>(std::strtoul(p, &p, 10));
    if (*p == '.') v.minor = static_cast<unsigned>(std::strtoul(p + 1, &p, 10));
    if (*p == '.') v.build = static_cast<unsigned short>(std::strtoul(p + 1, &p, 10));
    return v;
}

}  // namespace ost::platform
