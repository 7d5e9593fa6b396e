// The linked port (through the port access helpers) as a transfer engine's line.
#pragma once
#include "xfer/xfer_io.h"

namespace ost {

class PortLine : public XferLine {
public:
    int wait_byte(long limit, bool interruptible) override;
    int send(const uint8_t* data, std::size_t length) override;
    void discard_input() override;
    bool output_stuck() override;
    int64_t clock() override;
    void drain_output() override;
    void push_output() override;
};

}  // namespace ost
