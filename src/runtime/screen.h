// Message output. Every message any part of the package shows goes through printmsg.
#pragma once

namespace ost {

// flags: 1 = new line before, 2 = new line after, 0x20 = keep out of the session log.
// Formats with printf rules into a 700-byte buffer. Returns 1.
int printmsg(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ost
