// tarvsrv's command line: options begin with "-" or "/" and a letter of either
// case; a value follows the letter or is the next argument (and is then taken
// as it stands, even when it begins with "-" or "/").
#pragma once
#include <string>

#include "qdt/qdt_packet.h"

namespace ost::server {

struct ServerOptions {
    std::string port;           // -p; empty: ask at the start
    long speed = 115200;        // -b
    bool speed_given = false;
    qdt::Quote quote = qdt::Quote::None;  // -7 STRIP, -x XNET
    bool debug = false;         // -d
    std::string login_dir;      // -u: QDT mode, CD, TYPE and DIRECT need a LOGIN
    std::string password_file;  // -w: the crypt(3) line LOGIN checks
};

// Exit statuses of the program.
enum : int {
    EXIT_OK = 0, EXIT_PORT = 2, EXIT_INTERRUPTED = 3, EXIT_REFUSED = 4,
};

inline constexpr long kLowestSpeed = 50;
inline constexpr long kHighestSpeed = 4000000;

// Reads the options into *o. Returns 0, or EXIT_REFUSED with the reason in *error.
int parse_options(int argc, const char* const* argv, ServerOptions* o, std::string* error);

// Checks a speed text ("9600"); 0 with *speed set, else EXIT_REFUSED.
int parse_speed(const std::string& text, long* speed);

// The acknowledgement time-out before a BID brings the client's: 230400 / speed
// seconds, at least one.
long base_timeout_seconds(long speed);

}  // namespace ost::server
