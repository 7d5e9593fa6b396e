// Port access helpers: the rules every byte to and from the remote side obeys —
// "not linked", carrier supervision (CARRIER toggle), the interrupt key, time
// limits in units of 100 us and the two-minute rule for output that cannot be
// queued. They work on the program's linked port.
#pragma once
#include <cstddef>
#include <ctime>
#include <functional>

namespace ost {

struct Port;

// The program's link: the linked port (LINK) and the rules every byte to and from the
// remote side obeys. The program object owns one.
struct LinkState {
    Port* port = nullptr;             // the linked port (LINK), or none
    bool output_stalled = false;      // a byte could not be queued for 120 s
    std::time_t first_refusal = 0;    // when the current refusal run began, 0 when none
    int stall_limit = 120;            // seconds a byte may wait for room before output stalls
    bool modem_selected = false;      // MODEM named a modem
    long send_delay = 0;              // DELAY, units of 100 us
    // Called when line_check finds the carrier lost (ends talk mode).
    std::function<void()> on_carrier_lost;

    // Links the port (nullptr unlinks) and clears the output-stalled flag.
    void set_link(Port* p);
    void clear_output_stall();

    int require_link();
    int carrier_ok();
    int line_check();
    int read_byte_now();
    int read_byte_echo();
    int wait_byte(long limit, int interruptible);
    int wait_byte_left(long* limit_in_out, int interruptible);
    int send_byte(int ch);
    int queue_byte(int ch);
    int send_paced(const void* buffer, std::size_t length);
    void discard_input();
    void drain_output();
    void drain_output_briefly();
    // What is queued goes out now instead of after the writer's gathering pause.
    void push_output();
    int bytes_waiting();
    int output_pending();
    int output_free();
    int unread(int n);
    int drop_dtr();
    int modem_ready();

private:
    bool carrier_lost();
    int offer(int ch, bool check_flag);
    void drain(int max_checks);
};

// The interrupt flag as the access helpers see it (the console layer's flag).
bool interrupt_pending();

}  // namespace ost
