// Subsystems that plug into the program object. Each is an interface whose base class is
// the null object: until the subsystem is built, its commands answer -47 "feature not
// available" and its other operations do nothing. Building one means deriving from its
// interface and installing the object in the Ostterm constructor.
#pragma once
#include <cstdio>

#include "runtime/errors.h"

namespace ost {

class Ostterm;
using Cursor = const char*;

// QDT: TRANSMIT, RECEIVE and RELEASE, and the session that holds the remote server.
class QdtService {
public:
    virtual ~QdtService() = default;
    virtual int transmit(Ostterm&, Cursor&) { return E_NOFEATURE; }
    virtual int receive(Ostterm&, Cursor&) { return E_NOFEATURE; }
    virtual int release(Ostterm&, Cursor&) { return E_NOFEATURE; }
    // A session holds the remote server (SAY and the end of a session release it first).
    virtual bool active() { return false; }
    // Ends a session that holds the remote server.
    virtual void release_session(Ostterm&) {}
    // The remote side's attribute lines for VERSION (nothing before a session reported them).
    virtual void show_attributes(std::FILE* also_to) { (void)also_to; }
    // Line errors the remote server reported: framing, overrun, parity.
    virtual void remote_errors(unsigned long counts[3]) { counts[0] = counts[1] = counts[2] = 0; }
};

// Kermit: KERMIT (settings and sub-commands), KTRANSMIT and KRECEIVE.
class KermitService {
public:
    virtual ~KermitService() = default;
    virtual int kermit(Ostterm&, Cursor&) { return E_NOFEATURE; }
    virtual int ktransmit(Ostterm&, Cursor&) { return E_NOFEATURE; }
    virtual int kreceive(Ostterm&, Cursor&) { return E_NOFEATURE; }
    // The defaults, set once at start-up.
    virtual void init_defaults() {}
};

// ZMODEM: ZTRANSMIT, ZRECEIVE and the automatic download that talk mode starts.
class ZmodemService {
public:
    virtual ~ZmodemService() = default;
    virtual int ztransmit(Ostterm&, Cursor&) { return E_NOFEATURE; }
    virtual int zreceive(Ostterm&, Cursor&) { return E_NOFEATURE; }
    // Talk mode saw "*" and CAN with ZAUTO on: runs the download, returns when talk mode
    // may go on.
    virtual int auto_download(Ostterm&) { return 0; }
};

// The XCALL bridge through which another program drives ostterm.
class Bridge {
public:
    virtual ~Bridge() = default;
    // -b NAME -s SIZE on the command line; true when attached.
    virtual bool attach(const char* b_arg, const char* s_arg) {
        (void)b_arg;
        (void)s_arg;
        return false;
    }
    // Waits for the next request and carries it out: NL_LINE with its command line in
    // buffer, NL_TALK, or NL_NONE (done here, or the client went away).
    virtual int wait_request(char* buffer, int max) {
        (void)buffer;
        (void)max;
        return 0;
    }
    virtual void reply(int code, unsigned err_bits) {
        (void)code;
        (void)err_bits;
    }
    virtual void detach() {}
    // The client signalled its stop event.
    virtual bool stop_requested() { return false; }
    // The screen layer wrote count more bytes to standard output (0: it flushed).
    virtual void output_notice(int count) { (void)count; }
};

// Telephony lines ("TAPI:" port names): opens the line's device on the port record.
struct Port;
class Telephony {
public:
    virtual ~Telephony() = default;
    // 0, or the error code; list shows the lines instead.
    virtual int open(Port*, const char* line, bool list) {
        (void)line;
        (void)list;
        return E_PORTSETUP;
    }
    // Gives the port's line back after its device was closed.
    virtual void close(Port*) {}
};

}  // namespace ost
