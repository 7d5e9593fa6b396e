/*
 * Loads the stored hash at start-up and checks a caller's word against it. Both functions rely on
 * crypt_r taking a whole hash as its setting and giving the same hash back when the word is right.
 */
#include "server/password.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace ost::server {

int load_password(const std::string& path, std::string* hash, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + " is not a regular file";
        return -1;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        ::close(fd);
        *error = path + " may be changed by others (chmod go-w)";
        return -1;
    }
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::string line(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find_first_of("\r\n"));
    // A usable hash gives a result of its own length; crypt answers "*..." for one it rejects.
    auto data = std::make_unique<crypt_data>();
    // Hashing a dummy word tests the line's form: a bare two-character DES salt "ab" would give 13
    // characters, and the lengths differ.
    const char* h = line.empty() ? nullptr : crypt_r("x", line.c_str(), data.get());
    if (!h || h[0] == '*' || std::strlen(h) != line.size()) {
        *error = path + " holds no crypt(3) hash (make one with: openssl passwd -6)";
        return -1;
    }
    *hash = line;
    return 0;
}

bool password_matches(const std::string& word, const std::string& hash) {
    if (hash.empty()) return false;
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(word.c_str(), hash.c_str(), data.get());
    if (!h || h[0] == '*') return false;
    const std::size_t n = std::strlen(h);
    if (n != hash.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length, without leaving at the first mismatch.
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    return diff == 0;
}

}  // namespace ost::server
