/*
 * Holds the names of loaded databases in eight fixed slots, where an empty first byte marks a free
 * one; registering, removing and testing share one case-blind search.
 */
#include "dialer/databases.h"

#include <strings.h>

#include <cstring>

#include "runtime/errors.h"

namespace ost {

namespace {

constexpr int kDatabases = 8;
constexpr int kNameLen = 15;
char g_names[kDatabases][kNameLen + 1];

// Names are stored and compared by their first 15 characters, so longer names alike that far count
// as the same one.
int find(const char* name) {
    for (int i = 0; i < kDatabases; ++i)
        if (g_names[i][0] != '\0' && strncasecmp(g_names[i], name, kNameLen) == 0) return i;
    return -1;
}

}  // namespace

int register_database(const char* name) {
    if (find(name) >= 0) return E_ACTIONDEFINED;
    for (auto& slot : g_names) {
        if (slot[0] == '\0') {
            std::strncpy(slot, name, kNameLen);
            slot[kNameLen] = '\0';
            return 0;
        }
    }
    return E_TABLEFULL;
}

void unregister_database(const char* name) {
    const int i = find(name);
    if (i >= 0) g_names[i][0] = '\0';
}

bool database_registered(const char* name) { return find(name) >= 0; }

}  // namespace ost
