// The linked port (through the port access helpers) as a transfer engine's line.
#pragma once
#include "xfer/xfer_io.h"

namespace ost {

struct LinkState;

class PortLine : public XferLine {
public:
    explicit PortLine(LinkState& link) : link_(link) {}
    int wait_byte(long limit, bool interruptible) override;
    int send(const uint8_t* data, std::size_t length) override;
    void discard_input() override;
    bool output_stuck() override;
    int64_t clock() override;
    void drain_output() override;
    void push_output() override;
    void send_break() override;
    void pause(long limit) override;
    void purge_output() override;
    std::size_t read_available(uint8_t* buffer, std::size_t max) override;
    void wait_output_below(std::size_t bytes, long limit) override;
    void give_back(const uint8_t* data, std::size_t length) override;

private:
    LinkState& link_;
    double drain_per_unit_ = 0;   // bytes the line took per 0.1 ms in earlier waits
};

}  // namespace ost
