// Waiting in tests for something another thread or process makes happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ost_test {

// Looks at cond every step_ms until it holds or ms pass; the last look decides.
inline bool wait_for(const std::function<bool()>& cond, int ms, int step_ms = 2) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return cond();
}

}  // namespace ost_test
