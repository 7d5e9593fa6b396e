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
    // Block forms of read_byte_now and send_byte, one port lock per call.
    // read_block: the bytes already received, up to max (0 when none; -4 when none and the
    // carrier is lost, CARRIER on; -10 not linked). send_block: queues the whole block
    // under the stall rule (120 s without room for any of it); 0, -1 stalled or the port's
    // error code. A block goes out without the port writer's gathering pause.
    int read_block(void* buffer, int max);
    // read_block that stops after the first byte whose value masked with mask is stop.
    int read_block_through(void* buffer, int max, int stop, int mask);
    // `wait` (units of 100 us): the block is written from this thread while the port's
    // writer is idle, waiting that long for a full device (a_writeblock_wait).
    int send_block(const void* buffer, std::size_t length, long wait = 0);
    // The descriptor to poll() on for the linked port (-1 when none), and the step that
    // clears its wake-up before the caller looks at the port: 1 when something is already
    // there and the caller must not sleep, 0 otherwise (see port_wait_fd in comm/port.h).
    int line_wait_fd();
    int line_wait_arm();
    void discard_input();
    void drain_output();
    void drain_output_briefly();
    // What is queued goes out now instead of after the writer's gathering pause.
    void push_output();
    int bytes_waiting();
    int output_pending();
    int output_free();
    // Bytes read past what the reader wanted, put back to be read next; 0 or -1.
    int give_back(const void* data, int n);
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
