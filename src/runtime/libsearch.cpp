#include "runtime/libsearch.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pathio.h"
#include "runtime/errors.h"
#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

namespace {

constexpr char kDefaultSystemConfig[] = "/etc/ostrale.conf";
constexpr char kFixedFolder[] = "/ostrale";

// Where the data folder lies from the program's folder; install() puts programs in bin/
// and the data in share/ostrale/ under the same prefix.
constexpr char kDataFromBin[] = "/../share/ostrale";
constexpr char kConfigFromBin[] = "/../etc/ostrale.conf";

std::string& system_config() {
    static std::string path = kDefaultSystemConfig;
    return path;
}

std::string& data_folder_override() {
    static std::string path;
    return path;
}

// The library folder from OSTRALE or the configuration files; empty when neither names one.
std::string configured_folder(const char* ext) {
    if (const char* env = platform::env_value("OSTRALE")) return env;
    char value[kLibFolderMax + 1];
    return lib_config_folder(ext, value, sizeof value) ? value : "";
}

// A name has an extension when a '.' follows its last '/'.
bool has_extension(const std::string& name) {
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos || dot > slash;
}

void put_dest(char* dest, const std::string& path) {
    std::size_t n = path.size() < kLibPathMax ? path.size() : kLibPathMax;
    std::memcpy(dest, path.data(), n);
    dest[n] = '\0';
}

// Search state for one call: the DEBUG switch and the last system error seen.
struct Search {
    bool debug;
    int last_err = 0;

    __attribute__((format(printf, 2, 3))) void trace(const char* format, ...) {
        if (!debug) return;
        va_list ap;
        va_start(ap, format);
        vprintmsg(2, format, ap);
        va_end(ap);
    }

    // The existing path for candidate (exact or case-blind), or empty; records the error.
    std::string existing(const std::string& candidate) {
        if (candidate.size() > kLibPathMax) {
            last_err = ENAMETOOLONG;
            return {};
        }
        std::string found = platform::resolve_nocase(candidate);
        if (found.empty()) last_err = errno;
        return found;
    }

    // The path of a regular file for candidate, or empty.
    std::string regular(const std::string& candidate) {
        std::string found = existing(candidate);
        if (found.empty()) return {};
        if (platform::file_kind(found) != platform::FileKind::Regular) return {};
        trace("stat returned 0!");
        return found;
    }
};

}  // namespace

void lib_set_system_config(const char* path) { system_config() = path ? path : kDefaultSystemConfig; }

void lib_set_data_folder(const char* path) { data_folder_override() = path ? path : ""; }

std::string lib_data_folder() {
    if (!data_folder_override().empty()) return data_folder_override();
    static const std::string found = [] {
        std::string bin = platform::program_folder();
        return bin.empty() ? std::string() : platform::full_path(bin + kDataFromBin);
    }();
    return found;
}

std::vector<std::string> lib_search_folders(const char* ext) {
    std::vector<std::string> folders{platform::full_path(".")};
    std::string folder = configured_folder(ext);
    std::string data = lib_data_folder();
    const bool data_exists = !data.empty() && platform::file_kind(data) == platform::FileKind::Directory;
    if (!folder.empty()) folders.push_back(folder);
    if (data_exists && data != folder) folders.push_back(data);
    if (folder.empty()) folders.push_back(kFixedFolder);
    return folders;
}

bool lib_config_folder(const char* ext, char* folder, std::size_t size) {
    const char* value_name = ext && ::strcasecmp(ext, "unq") == 0 ? "Unq" : "Library";
    std::string value;
    std::string user = platform::user_config_file();
    // Between the user's file and the system's: the one of the installation the program
    // belongs to (<prefix>/etc/ostrale.conf), when that is not the system's own.
    std::string installed;
    if (system_config() == kDefaultSystemConfig) {
        std::string bin = platform::program_folder();
        if (!bin.empty()) installed = platform::full_path(bin + kConfigFromBin);
        if (installed == system_config()) installed.clear();
    }
    bool found = (!user.empty() && platform::config_lookup(user, value_name, value) && !value.empty()) ||
                 (!installed.empty() && platform::config_lookup(installed, value_name, value) && !value.empty()) ||
                 (platform::config_lookup(system_config(), value_name, value) && !value.empty());
    // A folder that does not fit is not cut short into another folder's name.
    if (!found || value.size() > kLibFolderMax || value.size() >= size) return false;
    std::memcpy(folder, value.c_str(), value.size() + 1);
    return true;
}

int lib_search(char* dest, const char* libfil, const char* ext, int options) {
    if (!libfil) libfil = "";
    if (!ext) ext = "";
    Search s{rt().debug_on(Debug::Libsrch)};
    const bool compose = options & LS_COMPOSE;
    const char* value_name = ::strcasecmp(ext, "unq") == 0 ? "Unq" : "Library";
    const std::string suffix = "." + std::string(ext).substr(0, 3);
    s.trace("libfil=%s, ext=%s, options=%d", libfil, ext, options);

    std::string name = libfil;
    if (name.empty()) {
        name = "OSTRALE";
    } else if (rt().toggles.lower) {
        // Only the file's own name: the folders above it are real folders on a
        // case-sensitive file system.
        const std::size_t slash = name.find_last_of('/');
        for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < name.size(); ++i)
            name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    if (!(options & LS_TRY_PLAIN) && !has_extension(name)) name += suffix;
    put_dest(dest, name);
    s.trace("path=%s", name.c_str());

    std::string last;  // the last candidate tried
    if (!compose) {
        last = platform::full_path(name);
        s.trace("trying1 %s", last.c_str());
        std::string found = s.regular(last);
        if (found.empty() && !has_extension(last)) {
            last += suffix;
            s.trace("trying1 %s", last.c_str());
            found = s.regular(last);
        }
        if (!found.empty()) {
            put_dest(dest, found);
            return 0;
        }
    } else if (!has_extension(name)) {
        name += suffix;
    }
    s.trace("didn't work: %s", (compose ? name : last).c_str());

    std::string folder;
    if (const char* env = platform::env_value("OSTRALE")) {
        folder = env;
    } else {
        char value[kLibFolderMax + 1];
        bool ok = lib_config_folder(ext, value, sizeof value);
        s.trace("Trying registry key %s yields %s.", value_name, ok ? value : "no match");
        if (ok) folder = value;
    }
    s.trace("found env1=%s", folder.c_str());
    const bool configured = !folder.empty();
    if (folder.empty()) folder = (*libfil && compose) ? "" : kFixedFolder;
    const bool relative = libfil[0] != '/';

    // The installed data folder: after a library folder that was set, before "/ostrale".
    // Only files that exist are taken from it (nothing is ever created there), and a miss
    // leaves the candidate and error that name the missing file as they were.
    auto from_data_folder = [&]() -> bool {
        if (compose || !relative) return false;
        std::string data = lib_data_folder();
        if (data.empty() || data == folder || platform::file_kind(data) != platform::FileKind::Directory) return false;
        Search quiet{s.debug};
        std::string candidate = data + "/" + name;
        s.trace("trying data folder %s", candidate.c_str());
        std::string found = quiet.regular(candidate);
        if (found.empty() && !has_extension(candidate)) found = quiet.regular(candidate + suffix);
        if (found.empty()) return false;
        put_dest(dest, found);
        return true;
    };
    if (!configured && from_data_folder()) return 0;

    if (relative && !folder.empty()) {
        s.trace("found env2=%s", folder.c_str());
        s.trace("path2=%s", name.c_str());
        last = folder;
        if (last.back() != '/') last += '/';
        last += name;
        s.trace("trying2 %s", last.c_str());
        if (compose) {
            if (last.size() <= kLibPathMax) {
                put_dest(dest, last);
                return 0;
            }
            s.last_err = ENAMETOOLONG;
        } else {
            std::string found = s.existing(last);
            if (found.empty() && !has_extension(last)) {
                last += suffix;
                found = s.regular(last);
            }
            if (!found.empty()) {
                put_dest(dest, found);
                return 0;
            }
        }
    }
    if (configured && from_data_folder()) return 0;

    if (!*libfil) put_dest(dest, platform::full_path(last));
    return s.last_err ? code_from_errno(s.last_err, S_NOTFOUND) : S_NOTFOUND;
}

}  // namespace ost
