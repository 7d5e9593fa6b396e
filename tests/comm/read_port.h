// Reading what a port received, in tests.
#pragma once

#include <chrono>
#include <string>

#include "comm/port.h"

namespace ost_test {

// Reads from the port until `want` bytes came or ms passed.
inline std::string read_port(ost::Port* p, std::size_t want, int ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        char buf[4096];
        const int n = ost::a_read(p, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else ost::waitrx(p, 200);
    }
    return got;
}

}  // namespace ost_test
