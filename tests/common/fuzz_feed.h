// The far end's side of a line for the transfer fuzz harnesses: the input bytes one by
// one, then time-outs whose limit moves the clock, so retries cost nothing; and a
// console where no key is ever pressed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "xfer/xfer_io.h"

namespace ost::fuzz {

class FeedLine : public ost::XferLine {
public:
    FeedLine(const uint8_t* d, std::size_t n) : data_(d), size_(n) {}
    int wait_byte(long limit, bool) override {
        if (pos_ < size_) {
            now_ += 1;
            return data_[pos_++];
        }
        now_ += limit > 0 ? limit : 1;
        return ost::kWaitTimeout;
    }
    int send(const uint8_t*, std::size_t) override { return 0; }
    void discard_input() override {}
    bool output_stuck() override { return false; }
    int64_t clock() override { return now_; }

private:
    const uint8_t* data_;
    std::size_t size_, pos_ = 0;
    int64_t now_ = 0;
};

class NoKeys : public ost::XferConsole {
public:
    bool interrupt_pending() override { return false; }
    int read_key() override { return -1; }
    std::time_t now() override { return 0; }
};

}  // namespace ost::fuzz
