// The package's file opener: every file is opened here, so LOWER, NOERASE and RENAME
// apply everywhere and every failure becomes an error code.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "platform/pathio.h"
#include "platform/process.h"
#include "runtime/errors.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

constexpr int kOpenAttempts = 10;
constexpr long kMaxWaitUnits = 50000;  // 5 s in units of 100 us
constexpr int kNamesPerLetter = 100;   // tries before the counter letter moves on
constexpr char kUniqueSecond = 'o';    // fixed second letter of made-up names

char g_last_path[256];
char g_counter = 'a';

void sleep_units(long units) {
    std::this_thread::sleep_for(std::chrono::microseconds(units * 100));
}
OpenWait g_wait = sleep_units;

std::minstd_rand& rng() {
    static std::minstd_rand gen(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ platform::process_id()));
    return gen;
}

bool exists(const std::string& name) { return platform::file_kind(name) != platform::FileKind::None; }

// The lower-cased form of the name's first word. Only the last path component is
// lowered: the folders above it are real folders on a case-sensitive file system.
// mixed is set when that component holds both lower- and upper-case letters.
std::string lowered_name(const char* path, bool* mixed) {
    std::string word(path, std::strcspn(path, "\t\n\r ;"));
    std::size_t base = word.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    bool lower = false, upper = false;
    for (std::size_t i = base; i < word.size(); ++i) {
        char& c = word[i];
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') {
            upper = true;
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    *mixed = lower && upper;
    return word;
}

// Creates a file under a made-up name in the current folder (counter letter, fixed
// letter, six random letters and digits) and opens it with mode. O_EXCL makes the name
// ours alone. Returns 0, 4 when no name can be made, or the converted error.
int open_unique(std::FILE** out, const char* mode, int default_code) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
    while (g_counter < 'z') {
        for (int n = 0; n < kNamesPerLetter; ++n) {
            char name[9] = {g_counter, kUniqueSecond};
            for (int i = 2; i < 8; ++i) name[i] = kChars[pick(rng())];
            std::FILE* f = nullptr;
            const int e = platform::create_exclusive(name, mode, &f);
            if (e == EEXIST) continue;
            if (e != 0) return code_from_errno(e, default_code);
            copy_bounded(g_last_path, name, sizeof g_last_path);
            *out = f;
            return 0;
        }
        ++g_counter;
    }
    return S_EXISTS;
}

}  // namespace

const char* last_opened_path() { return g_last_path; }

OpenWait set_open_wait(OpenWait wait) {
    OpenWait old = g_wait;
    g_wait = wait ? wait : sleep_units;
    return old;
}

void reset_unique_names() { g_counter = 'a'; }

int open_file(std::FILE** out, const char* path, const char* mode, int default_code, int flags) {
    if (!out) return S_BADARG;
    *out = nullptr;
    if (!path || !mode || !*mode) return S_FILESPEC;

    std::string name = path;
    if (rt().toggles.lower || (flags & OF_LOWER)) {
        bool mixed = false;
        std::string low = lowered_name(path, &mixed);
        if ((flags & OF_LOWER) || !mixed) name = std::move(low);
    }
    // Reading finds a file whatever the letter case it is named in, so a script that
    // names REPORT.TXT reads the report.txt a transfer stored.
    if (mode[0] == 'r' && !exists(name)) {
        std::string found = platform::resolve_nocase(name);
        if (!found.empty()) name = std::move(found);
    }
    copy_bounded(g_last_path, name.c_str(), sizeof g_last_path);

    const bool refuse = (flags & OF_NOERASE) && rt().toggles.noerase;
    const bool rename = (flags & OF_RENAME) && rt().toggles.rename;
    if ((refuse || rename) && exists(name)) {
        if (rename) return open_unique(out, mode, default_code);
        return S_EXISTS;
    }

    // Under NOERASE a file that appears between the check and the open is not truncated.
    std::string how = mode;
    if (refuse && how[0] == 'w' && how.find('x') == std::string::npos) how += 'x';

    const int attempts = (flags & OF_RETRY) ? kOpenAttempts : 1;
    if (flags & OF_RETRY)
        rng().seed(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    int result = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) g_wait(std::uniform_int_distribution<long>(0, kMaxWaitUnits - 1)(rng()));
        std::FILE* f = std::fopen(name.c_str(), how.c_str());
        int e = errno;
        if (f) {
            if (platform::is_folder_stream(f)) {
                std::fclose(f);  // a folder is not a file to read or write
                f = nullptr;
                e = EISDIR;
            }
        }
        if (f) {
            *out = f;
            return 0;
        }
        result = code_from_errno(e, default_code);
        if ((flags & OF_TRACE) && rt().debug_on(Debug::Protocol)) {
            char sys[200];
            printmsg(2, "couldn't open %s: (%d) %s", name.c_str(), e, system_text(e, sys, sizeof sys));
        }
        if (refuse && e == EEXIST) break;
    }
    return result;
}

}  // namespace ost
