// System facts shown by the status panel and VERSION: the current folder, the local
// time and the kernel's name and version.
#pragma once
#include <cstdint>
#include <string>

namespace ost::platform {

// The current working directory, empty when it can't be read.
std::string current_directory();

struct ClockTime {
    int hour = 0, minute = 0, second = 0;
};
ClockTime local_clock();

// The C library's ctime text of the current time (with its line end).
std::string ctime_now();

struct SystemVersion {
    std::string sysname;   // "Linux"
    unsigned major = 0, minor = 0;
    unsigned short build = 0;   // the third number of the release
};
SystemVersion system_version();

}  // namespace ost::platform
