// Runs test jobs side by side: each job in a child process, at most `width` at once,
// its result the child's exit status (a signed byte; 98 when it did not exit).
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace ost::testing {

inline std::vector<int> run_all(const std::vector<std::function<int()>>& jobs, std::size_t width = 4) {
    std::vector<int> rcs(jobs.size(), 99);
    std::vector<std::pair<pid_t, std::size_t>> running;
    auto reap = [&] {
        int st = 0;
        pid_t done = waitpid(-1, &st, 0);
        for (auto it = running.begin(); it != running.end(); ++it) {
            if (it->first != done) continue;
            rcs[it->second] = WIFEXITED(st) ? static_cast<int8_t>(WEXITSTATUS(st)) : 98;
            running.erase(it);
            break;
        }
    };
    std::fflush(nullptr);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        while (running.size() >= width) reap();
        pid_t pid = fork();
        if (pid == 0) {
            int rc = jobs[i]();
            std::fflush(nullptr);
            _exit(rc & 0xFF);
        }
        if (pid < 0) ADD_FAILURE() << "fork failed";
        else running.push_back({pid, i});
    }
    while (!running.empty()) reap();
    return rcs;
}

}  // namespace ost::testing
