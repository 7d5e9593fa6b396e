// Error codes: the package's signed result space, its messages and conversions,
// and the file opener that applies LOWER, NOERASE and RENAME.
#pragma once
#include <cstddef>
#include <cstdio>

namespace ost {

// Package codes (-1 .. -56) by name where code refers to them.
enum : int {
    E_OK = 0,
    E_INTERRUPT = -1, E_CHECKCOUNT = -2, E_RETRIES = -3, E_CARRIER = -4, E_NORESPONSE = -5,
    E_NOTFOUND = -6, E_COMMAND = -7, E_INVALID = -8, E_NOARG = -9, E_NOTLINKED = -10,
    E_BAUD = -11, E_NOIDV = -12, E_NOMODEM = -13, E_GOLEVEL = -14, E_NODIALTONE = -15,
    E_BUSY = -16, E_NOANSWER = -17, E_CALLABORTED = -18, E_MODEMSILENT = -19, E_IDLE = -20,
    E_NOMATCH = -21, E_QUOTED = -22, E_SYNTAX = -23, E_MACROFAIL = -24, E_MACROILLEGAL = -25,
    E_CMDLIN = -26, E_NOWILD = -27, E_EOF = -28, E_NOLABEL = -29, E_XFERTIMEOUT = -30,
    E_XFERFAILED = -31, E_NOEMULATION = -32, E_NOTSUPPORTED = -33, E_SYSMEM = -34,
    E_XFERMISC = -35, E_XFERCANCEL = -36, E_BATCHCANCEL = -37, E_UNEXPECTED = -38,
    E_SAMEVERSION = -39, E_SAMEHASH = -40, E_MODEMFEATURE = -41, E_TABLEFULL = -42,
    E_SHORTEROLDER = -43, E_OLDER = -44, E_OUTPUTSTUCK = -45, E_NOMEMORY = -46,
    E_NOFEATURE = -47, E_PORTOPEN = -48, E_NOACTION = -49, E_ACTIONDEFINED = -50,
    E_MACROSTOP = -51, E_SIGNAL = -52, E_DIVZERO = -53, E_IRQ = -54, E_PORTSETUP = -55,
    E_EMULEND = -56,
    E_REPORTED = -100,  // failure already reported; nothing is shown
};

// System codes (1 .. 40) by name where code refers to them.
enum : int {
    S_FILESPEC = 1, S_NOMEM = 2, S_NOTFOUND = 3, S_EXISTS = 4, S_NOTREADY = 5, S_FULL = 6,
    S_DEVERROR = 7, S_INUSE = 8, S_PROTECTION = 10, S_WRITEPROT = 11, S_NODEVICE = 13,
    S_BADNAME = 20, S_REMOTEDEAD = 27, S_BADARG = 40,
};

// open_file flags.
enum : int {
    OF_NOERASE = 1,   // fail with 4 when NOERASE is on and the file exists
    OF_TRACE = 2,     // trace failed attempts under DEBUG PROTOCOL
    OF_LOWER = 4,     // always use the lower-cased name
    OF_RENAME = 8,    // open a made-up unique name when RENAME is on and the file exists
    OF_RETRY = 16,    // up to 10 attempts
};

// Table text of a code, or nullptr when the code has none.
const char* code_text(int code);

// The system's text for an errno value, written into buf when it must be (at most size-1).
const char* system_text(int errnum, char* buf, std::size_t size);

// Shows the message of a code through printmsg.
void error_message(int code);

// Writes the message into buf (at most size-1 characters, terminated); returns its length.
int error_text(char* buf, std::size_t size, int code);

int is_failure(int code, int honour_missing_ok, int exists_is_error);

int code_from_errno(int errnum, int default_code);
int code_from_last_errno(int default_code);
// errnum 0 means "look at the last system error" (the errno path on Linux).
int code_from_port_error(int default_code, int errnum);

// Opens path with a C mode ("rb", "wb", "ab"); the stream goes to *out on success.
int open_file(std::FILE** out, const char* path, const char* mode, int default_code, int flags);

// The path open_file finally used (at most 255 characters).
const char* last_opened_path();

// The wait between open_file attempts, in units of 100 us; tests shorten it.
using OpenWait = void (*)(long units);
OpenWait set_open_wait(OpenWait wait);  // returns the previous one
// Starts the unique-name template over at its first counter letter.
void reset_unique_names();

// "%Out of range, must be %ld to %ld"; returns -8.
int range_error(long lo, long hi);
// ABORT's form: shows the message and returns -1 when value lies outside lo..hi, else 0.
int check_range(long value, long lo, long hi);

}  // namespace ost
