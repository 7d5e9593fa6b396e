// The library search: finds a package file named without a full path in the current
// directory, then in the package's library folder (OSTRALE, then the configuration
// file), then in the installed data folder, then in "/ostrale", using a name that differs
// only in letter case when the exact name does not exist.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace ost {

inline constexpr std::size_t kLibPathMax = 255;    // longest path lib_search produces
inline constexpr std::size_t kLibFolderMax = 199;  // longest library folder accepted

// lib_search options.
enum : int {
    LS_COMPOSE = 1,      // compose only: test nothing, skip the current directory
    LS_TRY_PLAIN = 2,    // try the name unchanged first, then with the extension
};

// Searches for libfil (may be empty: the settings file "OSTRALE"), adding ".ext" (first
// three characters of ext) when the name has no extension. dest must hold
// kLibPathMax + 1 bytes. Returns 0 with the path found in dest, or a package error code;
// even then dest holds a path: the name itself, or for an empty libfil the full path of
// the last candidate tried, so the caller can name the missing file.
int lib_search(char* dest, const char* libfil, const char* ext, int options);

// The library folder from the configuration files, looked up under the value name that
// lib_search uses for ext ("Unq" for "unq", else "Library"). Returns false when no
// configuration file names one.
bool lib_config_folder(const char* ext, char* folder, std::size_t size);

// The data folder that an installation ships (the default settings file, key files, the
// manual page HELP shows): share/ostrale beside the program's bin folder, so an installed
// tree works wherever it was put. Empty when the program's folder is unknown. Tests point
// it elsewhere; nullptr restores the one found from the program.
std::string lib_data_folder();
void lib_set_data_folder(const char* path);

// The folders the search for a file with extension ext looks in, in order, for messages
// that tell the user where to put one: the current directory, the library folder (or
// "/ostrale" when none is set) and the data folder when it exists.
std::vector<std::string> lib_search_folders(const char* ext);

// The system-wide configuration file read after the user's (normally /etc/ostrale.conf).
// Tests point it elsewhere; nullptr restores the built-in path.
void lib_set_system_config(const char* path);

}  // namespace ost
