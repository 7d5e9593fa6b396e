// The password LOGIN checks: one crypt(3) line in a file nobody else may change.
#pragma once
#include <string>

namespace ost::server {

// Reads the hash from path: 0, or -1 with the reason in *error (the file is
// missing, writable by group or others, or holds no crypt(3) hash).
int load_password(const std::string& path, std::string* hash, std::string* error);

// True when word matches hash (compared in constant time).
bool password_matches(const std::string& word, const std::string& hash);

}  // namespace ost::server
