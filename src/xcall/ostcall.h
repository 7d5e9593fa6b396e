// ostcall: drives ostterm through the bridge from the shell. Runs ostterm under a fresh
// bridge, carries out the requests named on the command line (or read from standard
// input, one a line), prints one reply line for each, then ends the session with QUIT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ost::xcall {

struct CallRequest {
    enum Kind { CMD, TALK, STATUS, SEND, RECV, IRECV, SENDRECV, MACRO, STOP } kind = CMD;
    std::string text;      // CMD line, SEND/SENDRECV text (escapes applied)
    long ms = 0;           // receive time limit
    bool has_match = false;
    std::string match;     // escapes applied
    int number = 0;        // MACRO
};

// C escapes: \r \n \t \\ \" \0 \xHH; 0 or -1 for a bad escape.
int unescape(const std::string& in, std::string* out);
// The data field of a reply line: printable ASCII as is, \" \\ \r \n \t, else \xHH.
std::string escape(const std::string& in);
// Requests from words (the command line after the options); false with *error set.
bool parse_requests(const std::vector<std::string>& words, std::vector<CallRequest>* out, std::string* error);
// One request line of -i: words split at blanks, double quotes group; "cmd" takes the
// rest of the line as it stands. False with *error set; an empty line gives no request.
bool parse_request_line(const std::string& line, std::vector<CallRequest>* out, std::string* error);

int ostcall_main(int argc, char** argv);

}  // namespace ost::xcall
