// An in-memory line between two (or more) blocking parties with a simulated
// clock: time moves only when every party waits, so a 60-second time-out costs
// nothing and results never depend on the machine's speed. Bytes can be
// delayed, rate-limited and hit by bit errors on their way.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "xfer/xfer.h"

namespace simlink {

struct Wire {
    std::mutex m;
    std::condition_variable cv;
    int64_t now = 0;
    int parties = 0;
    int blocked = 0;
    std::deque<std::pair<int64_t, uint8_t>> q[2];
    int64_t last_arrival[2] = {0, 0};
    int64_t deadline[2] = {0, 0};
    bool waiting[2] = {false, false};
    double ber = 0;          // bit error rate on both directions
    int64_t latency = 5;     // units of 100 us
    int64_t byte_time = 0;   // units per byte (0: unlimited)
    std::mt19937_64 rng{12345};
    uint64_t flips = 0;
    std::vector<uint8_t> sent[2];  // what each side put on the line, before errors
    bool record = false;
    std::atomic<bool> engine_done{false};  // scripted peers stop when this is set
    int64_t engine_end = 0;                 // when the engine under test returned

    void join() {
        std::lock_guard<std::mutex> g(m);
        ++parties;
    }
    void leave() {
        std::lock_guard<std::mutex> g(m);
        --parties;
        advance_locked();
        cv.notify_all();
    }
    // Called with the lock held: when everyone waits, jump to the next event.
    void advance_locked() {
        if (parties <= 0 || blocked < parties) return;
        int64_t next = INT64_MAX;
        for (int i = 0; i < 2; ++i) {
            if (!waiting[i]) continue;
            next = std::min(next, deadline[i]);
            if (!q[i].empty()) next = std::min(next, q[i].front().first);
        }
        if (next != INT64_MAX && next > now) now = next;
        cv.notify_all();
    }
};

class End : public ost::XferLine {
public:
    End(Wire& w, int side) : w_(w), me_(side) {}
    std::function<bool()> interrupt;  // the side's interrupt key
    bool stuck = false;

    int wait_byte(long limit, bool interruptible) override {
        std::unique_lock<std::mutex> g(w_.m);
        int64_t deadline = w_.now + limit;
        for (;;) {
            if (interruptible && interrupt && interrupt()) return ost::kWaitInterrupt;
            auto& q = w_.q[me_];
            if (!q.empty() && q.front().first <= w_.now) {
                uint8_t c = q.front().second;
                q.pop_front();
                return c;
            }
            if (w_.now >= deadline) return ost::kWaitTimeout;
            w_.waiting[me_] = true;
            w_.deadline[me_] = deadline;
            int64_t seen = w_.now;
            ++w_.blocked;
            w_.advance_locked();
            w_.cv.wait(g, [&] {
                return w_.now != seen || (!q.empty() && q.front().first <= w_.now);
            });
            --w_.blocked;
            w_.waiting[me_] = false;
        }
    }
    int send(const uint8_t* data, std::size_t n) override {
        if (stuck) return -1;
        std::lock_guard<std::mutex> g(w_.m);
        int other = 1 - me_;
        auto& q = w_.q[other];
        int64_t& t = w_.last_arrival[other];
        if (w_.record) w_.sent[me_].insert(w_.sent[me_].end(), data, data + n);
        std::uniform_real_distribution<double> u(0, 1);
        for (std::size_t i = 0; i < n; ++i) {
            uint8_t c = data[i];
            if (w_.ber > 0)
                for (int b = 0; b < 8; ++b)
                    if (u(w_.rng) < w_.ber) {
                        c ^= static_cast<uint8_t>(1u << b);
                        ++w_.flips;
                    }
            t = std::max(t, w_.now) + w_.byte_time;
            q.emplace_back(t + w_.latency, c);
        }
        w_.cv.notify_all();
        return 0;
    }
    void discard_input() override {
        std::lock_guard<std::mutex> g(w_.m);
        auto& q = w_.q[me_];
        while (!q.empty() && q.front().first <= w_.now) q.pop_front();
    }
    bool output_stuck() override { return stuck; }
    int64_t clock() override {
        std::lock_guard<std::mutex> g(w_.m);
        return w_.now;
    }

private:
    Wire& w_;
    int me_;
};

class Console : public ost::XferConsole {
public:
    explicit Console(Wire& w) : w_(w) {}
    bool interrupt_pending() override {
        std::lock_guard<std::mutex> g(w_.m);
        return intr || (intr_at >= 0 && w_.now >= intr_at);
    }
    int read_key() override { return -1; }
    int ask_yes_no() override {
        if (answers.empty()) return 'Y';
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    std::time_t now() override {
        std::lock_guard<std::mutex> g(w_.m);
        return static_cast<std::time_t>(w_.now / 10000);
    }
    bool intr = false;
    int64_t intr_at = -1;  // the interrupt key is pressed at this time
    std::vector<int> answers;

private:
    Wire& w_;
};

inline int plain_open(std::FILE** out, const char* path, const char* mode, int dflt, int) {
    *out = std::fopen(path, mode);
    return *out ? 0 : dflt;
}

// One side: line end, console and framework record, ready for an engine.
struct Side {
    Side(Wire& w, int side) : end(w, side), console(w), xfer(make_io()) {
        // Called with the wire's lock held.
        end.interrupt = [this, &w] {
            return console.intr || (console.intr_at >= 0 && w.now >= console.intr_at);
        };
    }
    ost::XferIo make_io() {
        ost::XferIo io;
        io.line = &end;
        io.console = &console;
        io.open = plain_open;
        io.settings.show_messages = false;
        io.message = [this](int, const char* t) { messages += t; messages += "\n"; };
        return io;
    }
    End end;
    Console console;
    ost::Xfer xfer;
    std::string messages;
};

// Runs two parties to the end; both count before either starts.
inline void run_pair(Wire& w, const std::function<void()>& a, const std::function<void()>& b) {
    w.join();
    w.join();
    std::thread ta([&] {
        a();
        w.leave();
    });
    std::thread tb([&] {
        b();
        w.leave();
    });
    ta.join();
    tb.join();
}

}  // namespace simlink
