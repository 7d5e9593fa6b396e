// Error codes: messages, the failure rule and the conversion of system error numbers.
#include "runtime/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

namespace {

// Position is meaning here: code -n has its text at index n-1, so E_BUSY (-16) reads index 15,
// "line is busy". Inserting or removing a line in the middle would shift the message of every code
// after it.
constexpr const char* kPackageText[56] = {
    "user interrupt",
    "transfer check count error",
    "transfer retry count exceeded",
    "loss of modem carrier",
    "system does not respond",
    "not found",
    "command error",
    "invalid argument",
    "no argument given",
    "not linked to remote port",
    "invalid baud rate",
    "interface driver or COMSER IDV required but not found",
    "no modem driver",
    "maximum GO file level exceeded",
    "no dial tone",
    "line is busy",
    "no answer",
    "call aborted",
    "modem does not respond",
    "no user activity timeout",
    "No match received",
    "quoted string had bad form",
    "syntax error",
    "macro expansion failed",
    "illegal macro expansion",
    "CMDLIN.SYS required for command",
    "remote system cannot support wildcarding for this command",
    "end of file",
    "missing label in GOTO command",
    "file transfer timed out",
    "file transfer failed",
    "no emulation driver",
    "interface driver does not support this feature",
    "program must be in system memory for badly designed i/o ports",
    "miscellaneous file transfer error",
    "file transfer cancelled",
    "batch transfer cancelled",
    "unexpected packet type",
    "files have same version",
    "files have same hash code",
    "modem driver does not support this feature",
    "table is full",
    "source file is shorter and older",
    "source file is older",
    "output in progress timeout",
    "out of memory",
    "feature not available",
    "port already open",
    "action not defined",
    "action already defined",
    "macro expansion terminated",
    "terminated by a signal",
    "divide by zero",
    "Port is not using IRQ defined in OSTCONF",
    "Miscellaneous port setup error",
    "Terminal emulation session terminated",
};

// Same rule for the positive codes: code n is at index n-1, so S_NOTFOUND (3) reads index 2.
// Entries without a name in the header still count, since the errno tables use some by number,
// such as 29, "record in use".
constexpr const char* kSystemText[40] = {
    "file specification error",
    "insufficient free memory",
    "file not found",
    "file already exists",
    "device not ready",
    "device full",
    "device error",
    "device in use",
    "illegal user code",
    "protection violation",
    "write protected",
    "file type mismatch",
    "device does not exist",
    "illegal block number",
    "buffer not INITed",
    "file not open",
    "file already open",
    "bitmap kaput",
    "device not mounted",
    "invalid filename",
    "BADBLK.SYS has a bad hash total",
    "BADBLK.SYS is in wrong (unsupported) format",
    "BADBLK.SYS not found",
    "insufficient queue blocks",
    "MFD is damaged",
    "first logical unit is not mounted",
    "remote is not responding",
    "file in use",
    "record in use",
    "deadly embrace possible",
    "file cannot be deleted",
    "file cannot be renamed",
    "record not locked",
    "record not locked for output",
    "LOKSER queue is full",
    "device is not file structured",
    "illegal record size",
    "block allocate/deallocate error",
    "invalid argument address",
    "invalid argument",
};

// One row of a conversion table: a C-library errno and the package or system code it becomes. The
// same errno may map differently in each table, so a row is only right for the situation its table
// serves.
struct ErrnoPair {
    int errnum;
    int code;
};

// C-library errors in general use, by symbolic name.
constexpr ErrnoPair kGeneralErrno[] = {
    {E2BIG, S_NOMEM},        {EACCES, S_PROTECTION},  {EBADF, S_BADARG},
    {EBUSY, 29},             {EDEADLK, 30},           {EDOM, S_BADARG},
    {EEXIST, S_EXISTS},      {ENOMEM, S_NOMEM},       {ENXIO, S_NODEVICE},
    {EFAULT, 39},            {EINVAL, S_BADARG},      {EIO, S_DEVERROR},
    {ENAMETOOLONG, S_FILESPEC}, {ENODEV, S_NODEVICE}, {ENOENT, S_NOTFOUND},
    {ENOLCK, 35},            {ENOSPC, S_FULL},
    // Linux reports these where a DOS-style C library says EACCES, ENOENT or ENOSPC.
    {EPERM, S_PROTECTION},   {EROFS, S_PROTECTION},   {EISDIR, S_PROTECTION},
    {ENOTDIR, S_NOTFOUND},   {EDQUOT, S_FULL},
};

// C-library errors when a port is opened; 0 means "the number itself is the result".
constexpr ErrnoPair kPortErrno[] = {
    {EACCES, E_BUSY},  {EAGAIN, E_BUSY},   {EBUSY, E_BUSY},        {EEXIST, E_BUSY},
    {EFAULT, S_PROTECTION}, {EINTR, 0},   {EIO, 0},               {EISDIR, E_BUSY},
    {EMFILE, S_FULL},  {ENAMETOOLONG, 0},  {ENFILE, 0},            {ENOENT, S_NOTFOUND},
    {ENOMEM, S_NOMEM}, {ENOSPC, S_FULL},   {ENOTDIR, S_NOTFOUND},  {ENXIO, S_NOTFOUND},
    {EROFS, S_PROTECTION},
};

// The system error of a failed port open (the errno that open/flock/ioctl left), read
// with the meaning a device open failure has: missing, busy, protected, broken.
constexpr ErrnoPair kPortSystemErrno[] = {
    {ENOENT, S_NOTFOUND},    {ENOTDIR, S_NOTFOUND},  {ENAMETOOLONG, S_NOTFOUND},
    {ELOOP, S_NOTFOUND},     {EBUSY, E_BUSY},        {EWOULDBLOCK, E_BUSY},
    {EACCES, S_PROTECTION},  {EPERM, S_PROTECTION},  {ENOMEM, S_NOMEM},
    {ENODEV, S_NOTFOUND},    {ENXIO, S_NOTFOUND},    {EROFS, S_WRITEPROT},
    {ENOMEDIUM, S_NOTREADY}, {EINVAL, S_BADARG},     {ENOTTY, S_BADARG},
    {EEXIST, S_EXISTS},      {EIO, S_DEVERROR},      {EHOSTUNREACH, S_REMOTEDEAD},
};

// Linear search in which the first matching row wins. N is deduced from the array, so a table can
// grow without a separate count. The result points into the table itself, or is nullptr when the
// errno has no row.
template <std::size_t N>
const ErrnoPair* find_errno(const ErrnoPair (&table)[N], int errnum) {
    for (const ErrnoPair& p : table)
        if (p.errnum == errnum) return &p;
    return nullptr;
}

}  // namespace

// The text may be a constant string of the library instead of buf, so callers must use the
// returned pointer and not read buf. Since it may equally be buf, that must stay alive as long as
// the text is used.
const char* system_text(int errnum, char* buf, std::size_t size) {
    return strerror_r(errnum, buf, size);  // GNU form: returns the text
}

// Both ranges are checked before indexing, so 0, 41, -57 and E_REPORTED (-100) all give nullptr.
// Callers then fall back to printing the number.
const char* code_text(int code) {
    if (code >= -56 && code <= -1) return kPackageText[-code - 1];
    if (code >= 1 && code <= 40) return kSystemText[code - 1];
    return nullptr;
}

// Switching show_messages off silences only codes that have a text. A code without one is still
// printed as a number, just without the REMOTE prefix.
void error_message(int code) {
    const bool remote = rt().err1 == kRemoteMarker;
    const bool shown = rt().show_messages;
    if (code != E_OK && code != E_REPORTED) {
        if (const char* text = code_text(code)) {
            if (shown) {
                if (remote) printmsg(0, "REMOTE ");
                printmsg(2, "%s", text);
            }
        } else {
            if (shown && remote) printmsg(0, "REMOTE ");
            printmsg(2, "Errorcode=%d", code);
        }
    }
    // This stands outside the message block, so the carrier watch is rearmed even when messages
    // are off. The hook is optional and is tested before the call.
    if (code == E_CARRIER && rt().rearm_carrier_watch) rt().rearm_carrier_watch();
}

// Builds the same wording as error_message but ignores show_messages and never rearms the carrier
// watch. With a null buf or size 0 nothing is written; otherwise buf is terminated even for the
// codes that have no message.
int error_text(char* buf, std::size_t size, int code) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    if (code == E_OK || code == E_REPORTED) return 0;
    const char* prefix = rt().err1 == kRemoteMarker ? "REMOTE " : "";
    const char* text = code_text(code);
    int n = text ? std::snprintf(buf, size, "%s%s", prefix, text)
                 : std::snprintf(buf, size, "%sErrorcode=%d", prefix, code);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have had, so a cut text needs the smaller
    // figure. With size 10, "file not found" counts 14 characters, but 9 were stored and 9 is
    // returned.
    return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size - 1);
}

// Returns 0 for outcomes that are no failure, such as end of file or a file skipped as older, and
// 1 otherwise. A missing file is excused only if the caller asks for it and cmd_missing_ok is set
// too. That covers S_NOTFOUND alone; E_NOTFOUND falls to the default and counts as a failure.
int is_failure(int code, int honour_missing_ok, int exists_is_error) {
    switch (code) {
        case E_OK:
        case E_REPORTED:
        case E_EOF:
        case E_SAMEVERSION:
        case E_SAMEHASH:
        case E_SHORTEROLDER:
        case E_OLDER:
            return 0;
        case S_NOTFOUND:
            return (honour_missing_ok && rt().cmd_missing_ok) ? 0 : 1;
        case S_EXISTS:
            return exists_is_error ? 1 : 0;
        default:
            return 1;
    }
}

// An errno without a row in kGeneralErrno is shown to the user as a system error and becomes
// default_code. The value -1 takes the same path silently.
int code_from_errno(int errnum, int default_code) {
    if (errnum == 0) return 0;
    char sys[200];
    if (rt().debug_on(Debug::Protocol))
        printmsg(2, "convert_error(%d(%s)", errnum, system_text(errnum, sys, sizeof sys));
    if (const ErrnoPair* p = find_errno(kGeneralErrno, errnum)) return p->code;
    if (errnum != -1) printmsg(3, "system error: %s", system_text(errnum, sys, sizeof sys));
    return default_code;
}

// Call this directly after the failing call, because any library call in between may overwrite
// errno.
int code_from_last_errno(int default_code) { return code_from_errno(errno, default_code); }

// The two paths read the same errno differently: EACCES passed as errnum gives E_BUSY, while
// EACCES found in errno with errnum 0 gives S_PROTECTION. default_code matters only on the second
// path.
int code_from_port_error(int default_code, int errnum) {
    char sys[201];
    int result;
    if (errnum != 0) {
        const ErrnoPair* p = find_errno(kPortErrno, errnum);
        result = (p && p->code != 0) ? p->code : errnum;
        if (rt().debug_on(Debug::Port))
            printmsg(2, "strerror(%d:%s) converted to %d", errnum,
                     system_text(errnum, sys, sizeof sys), result);
        return result;
    }
    // errno is copied before the tracing below, whose own library calls could change it. If it is
    // 0 the search is skipped and default_code is the result.
    const int last = errno;
    const ErrnoPair* p = last ? find_errno(kPortSystemErrno, last) : nullptr;
    result = p ? p->code : default_code;
    if (rt().debug_on(Debug::Port))
        printmsg(2, "GetWIN32Error(%d:%s) converted to %d", last,
                 system_text(last, sys, sizeof sys), result);
    return result;
}

// Tests nothing itself: the caller has already found the value out of range and can return this
// result directly. The doubled percent sign prints as one.
int range_error(long lo, long hi) {
    printmsg(2, "%%Out of range, must be %ld to %ld", lo, hi);
    return E_INVALID;
}

// Both ends belong to the range, so 10 passes for 1 to 10 and 11 does not.
int check_range(long value, long lo, long hi) {
    if (value >= lo && value <= hi) return 0;
    printmsg(2, "%%Out of range, must be %ld to %ld", lo, hi);
    return -1;
}

}  // namespace ost
