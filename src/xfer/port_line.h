// The linked port (through the port access helpers) as a transfer engine's line.
#pragma once
#include "xfer/xfer_io.h"

namespace ost {

struct LinkState;
struct Port;

class PortLine : public XferLine {
public:
    explicit PortLine(LinkState& link) : link_(link) {}
    ~PortLine() override;
    PortLine(const PortLine&) = delete;
    PortLine& operator=(const PortLine&) = delete;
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
    void take_line() override;

private:
    void measure_line(int pending);

    LinkState& link_;
    Port* claimed_ = nullptr;      // the port whose reads this line holds, or null
    bool direct_ = false;          // blocks are written from the engine's thread
    uint64_t sent_ = 0;            // bytes handed to the port
    int64_t sample_at_ = -1;       // start of the current speed sample (clock units)
    uint64_t sample_gone_ = 0;     // bytes that had left then
    double drain_per_unit_ = 0;    // the line's speed, bytes per 0.1 ms (0: not known yet)
};

}  // namespace ost
