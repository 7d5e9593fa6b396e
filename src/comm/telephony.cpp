/*
 * Turns a named telephony line into a terminal descriptor for a port by driving an asynchronous
 * provider. Opening initialises the provider once, walks its devices, and for a matching one opens
 * the line, places the call and reads the descriptor out of a variable-size record. Provider calls
 * return 0 for done, a negative code for failure, or a positive request number whose outcome
 * arrives later as a message, so most steps pass through one shared wait loop. The handles app_
 * and line_ are zero when nothing is held, which makes the teardown steps repeatable. Teardown
 * runs in a fixed order: call, line, provider.
 */
#include "comm/telephony.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "comm/port.h"
#include "platform/tty.h"
#include "runtime/errors.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

using namespace plat;

namespace {

// Guards messages that are only of diagnostic interest; failures that go through telephony_report
// are shown whatever this returns.
bool port_debug() { return rt().debug_on(Debug::Port); }

// Sizes the records start with; a provider asking for more gets it up to the cap.
constexpr std::size_t kDevCapsSize = 1292, kAddressStatusSize = 1088, kDeviceIdSize = 1048;
// Upper bound on what a provider's own size fields can make this code allocate. A record that
// needs more than 65536 bytes is treated as a failure.
constexpr std::size_t kRecordCap = 64 * 1024;
// How often a record is asked for again (too small, or initialisation restarting).
constexpr int kRecordTries = 4;
constexpr int kReinitTries = 50;   // 100 ms apart: five seconds


// The number of the service's message for a result code.
uint32_t message_number(int32_t code) {
    uint32_t c = static_cast<uint32_t>(code);
    if (c >= 0xFFFF0001u) return c & 0xFFFFu;
    if (c & 0x10000000u) return c + 0x7000F000u;
    return c - 0x7FFF2000u;
}

}  // namespace

// The result is never null: an unlisted code gives an empty string, and telephony_report relies on
// that when it looks at the first character. The strings are static, so callers need not free or
// copy them.
const char* TelephonyLines::error_text(int32_t code) {
    struct Text {
        uint32_t number;
        const char* text;
    };
    // Keyed by the output of message_number, not by the raw result code; a new entry must use the
    // converted number.
    static const Text kTexts[] = {
        {0xE001, "The line is in use by another program."},
        {0xE00C, "The line does not support the requested interface version."},
        {0xE032, "A parameter is not valid."},
        {0xE042, "No telephony line is installed."},
        {0xE048, "The operation failed."},
        {0xE04B, "No resource is free to complete the call."},
        {0xE04D, "The record given is too small."},
        {0xE052, "The telephony service is restarting."},
    };
    const uint32_t n = message_number(code);
    for (const Text& t : kTexts)
        if (t.number == n) return t.text;
    return "";
}

// A null result is an ordinary outcome here. init then answers E_PORTSETUP, and since no provider
// was stored, the next open runs the search again.
std::unique_ptr<TelephonyProvider> library_telephony_provider() {
    char path[kLibPathMax + 1];
    if (lib_search(path, "tapi.dat", "dat", 0) != 0) return nullptr;
    return std::make_unique<FileTelephony>(path, [](const char* text) {
        if (port_debug()) printmsg(2, "%s", text);
    });
}

// A space goes in only when the text is not empty, does not already end in one, and there is a
// service text to follow. "LineOpen failed:" with 0x80000048 gives "LineOpen failed: The operation
// failed.", while an unlisted code leaves the text as it was. Anything beyond 700 characters is
// cut off.
void telephony_report(const char* text, int32_t code) {
    char line[701];
    const char* service = TelephonyLines::error_text(code);
    std::size_t n = std::strlen(text);
    const char* sep = (n && text[n - 1] != ' ' && *service) ? " " : "";
    std::snprintf(line, sizeof line, "%s%s%s", text, sep, service);
    printmsg(2, "%s", line);
}

TelephonyLines::TelephonyLines(std::function<std::unique_ptr<TelephonyProvider>()> provider_factory,
                               std::function<bool()> interrupt)
    : factory_(std::move(provider_factory)), interrupt_(std::move(interrupt)) {}

TelephonyLines::~TelephonyLines() { exit(); }

// Polls for a message of the given kind and request (-1 accepts any request) and returns its
// second parameter. Without a match it returns the second parameter of the last message seen, or 0
// if none came. Callers that pass -1 or -2 as the message want no particular one: they drain the
// queue until it has been quiet for timeout_ms.
int32_t TelephonyLines::wait_message(int32_t request, int32_t message, uint32_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    int32_t value = 0;
    // Each wait clears the flag, so a caller that cares about an interrupt has to test it before
    // starting another wait.
    interrupted_ = false;
    const auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    // A service that keeps talking still ends a wait for quiet: messages extend it, but
    // never past ten times its length and a second.
    const auto limit = start + std::chrono::milliseconds(uint64_t{timeout_ms} * 10 + 1000);
    for (;;) {
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Long waits are taken in slices so the interrupt key is seen.
        const uint32_t slice = left <= 0 ? 0 : static_cast<uint32_t>(left < 100 ? left : 100);
        LineMessage m;
        int32_t r = provider_->get_message(app_, &m, slice);
        if (r == 0) {
            value = static_cast<int32_t>(m.param2);
            if (static_cast<int32_t>(m.message) == message &&
                (request == -1 || static_cast<int32_t>(m.param1) == request))
                return value;
            // An unrelated message restarts the quiet period from now, clamped to the limit so
            // that a steady stream cannot postpone the end forever.
            deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            // LINEERR_OPERATIONFAILED is taken as nothing having arrived within the slice, so the
            // loop goes on; other errors are reported and end the wait.
            if (deadline > limit) deadline = limit;
        } else if (static_cast<uint32_t>(r) != LINEERR_OPERATIONFAILED) {
            telephony_report("lineGetMessage: ", r);
            return value;
        }
        if (Clock::now() >= deadline) return value;
        if (interrupt_ && interrupt_()) {
            interrupted_ = true;
            return value;
        }
    }
}

// Folds the three kinds of provider result into one value: 0 passes through, a positive request
// number is waited for and replaced by the value the wait returns, and a negative code is reported
// under name and handed back. A caller therefore tests only the returned value.
int32_t TelephonyLines::check_result(int32_t result, int32_t message, uint32_t timeout_ms, const char* name) {
    if (result == 0) return 0;
    if (result > 0) return wait_message(result, message, timeout_ms);
    char text[200];
    std::snprintf(text, sizeof text, "%s: ", name);
    telephony_report(text, result);
    return result;
}

// A nonzero app_ means the service is already running, so later opens return at once. Each failure
// path puts app_ back to 0, which lets the next open start afresh with the provider object already
// made.
int TelephonyLines::init() {
    if (app_) return 0;
    if (!provider_ && factory_) provider_ = factory_();
    if (!provider_) {
        if (port_debug()) printmsg(2, "No Telephony devices installed.");
        return E_PORTSETUP;
    }
    InitParams params;
    params.options = LINEINITIALIZEEXOPTION_USEEVENT;
    params.completion_key = 0x12345678;
    // Set again before initialising because the provider gets a pointer to it and may change it,
    // and because open overwrites it with the version negotiated for a device.
    version_ = 0x00020000;
    int32_t r = provider_->initialize(&app_, "ostterm", &lines_, &version_, &params);
    // The service restarting: asked again a little later, a bounded number of times.
    for (int tries = 0; static_cast<uint32_t>(r) == LINEERR_REINIT; ++tries) {
        if ((interrupt_ && interrupt_()) || tries >= kReinitTries) {
            if (port_debug()) printmsg(2, "Unable to initialize TAPI:");
            app_ = 0;
            return tries >= kReinitTries ? E_PORTSETUP : E_INTERRUPT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = provider_->initialize(&app_, "ostterm", &lines_, &version_, &params);
    }
    if (static_cast<uint32_t>(r) == LINEERR_NODEVICE) {
        if (port_debug()) printmsg(2, "No Telephony devices installed.");
        app_ = 0;
        return E_PORTSETUP;
    }
    if (r != 0) {
        telephony_report("lineInitializeEx:", r);
        app_ = 0;
        return E_PORTSETUP;
    }
    return 0;
}

// Shuts the service down and forgets both handles, even when the shutdown reports an error. The
// provider object itself stays. The wait uses message -1, so it only gives the service a short
// time to settle.
void TelephonyLines::exit() {
    if (!app_ || !provider_) return;
    int32_t r = provider_->shutdown(app_);
    if (r > 0) wait_message(r, -1, 10);
    else if (r < 0) telephony_report("TAPI_exit: ", r);
    app_ = 0;
    line_ = 0;
}

// A record of at least size bytes, zero-filled (the block is reused when big enough).
static bool line_struct(VarRecord* block, std::size_t size) {
    if (size > kRecordCap) return false;
    block->resize(block->size() >= size ? block->size() : size);
    return true;
}

// Fills a variable-size record by call, growing it while the service asks for more (a
// few times, up to the cap); false after the report.
static bool read_record(VarRecord* block, std::size_t size, const char* report,
                        const std::function<int32_t(VarRecord*)>& call) {
    for (int tries = 0; tries < kRecordTries; ++tries) {
        if (!line_struct(block, size)) break;
        int32_t r = call(block);
        if (static_cast<uint32_t>(r) == LINEERR_STRUCTURETOOSMALL) {
            size = block->size() * 2;
            continue;
        }
        if (r != 0) {
            telephony_report(report, r);
            return false;
        }
        if (block->needed() > block->total()) {
            size = block->needed();
            continue;
        }
        return true;
    }
    // Reached when the tries or the size cap run out. No provider error is at hand at this point,
    // so the too-small code is supplied for the report.
    telephony_report(report, line_error(LINEERR_STRUCTURETOOSMALL));
    return false;
}

bool TelephonyLines::read_devcaps(uint32_t d, VarRecord* block) {
    return read_record(block, kDevCapsSize, "lineGetDevCaps unhandled error:",
                       [&](VarRecord* b) { return provider_->dev_caps(app_, d, version_, b); });
}

bool TelephonyLines::read_address_status(VarRecord* block) {
    return read_record(block, kAddressStatusSize, "lpLineAddressStatus unhandled error:",
                       [&](VarRecord* b) { return provider_->address_status(line_, 0, b); });
}

// The drop comes first and its reply is awaited for up to 30 seconds, because the call handle is
// still needed until then; deallocating gives the handle up. The two names only label error
// reports. tapi_call is cleared whatever happened, so a second call does nothing.
void TelephonyLines::drop_call(Port* p, const char* drop_name, const char* deallocate_name) {
    if (!p->tapi_call) return;
    int32_t r = provider_->drop(p->tapi_call);
    if (r > 0) wait_message(r, LINE_REPLY, 30000);
    else if (r < 0) check_result(r, -2, 10, drop_name);
    r = provider_->deallocate_call(p->tapi_call);
    if (r > 0) wait_message(r, -2, 10);
    else if (r < 0) check_result(r, -2, 10, deallocate_name);
    p->tapi_call = 0;
}

void TelephonyLines::close_line() {
    if (!line_) return;
    int32_t r = provider_->close(line_);
    if (r > 0) wait_message(r, LINE_CLOSE, 10);
    else if (r < 0) telephony_report("lineclose: ", r);
    line_ = 0;
}

// Needs a running service and the version_ negotiated for device d. On success the line and the
// call stay open and the port holds the descriptor; on failure both handles are released again
// before the error is returned.
int TelephonyLines::open_line(Port* p, uint32_t d) {
    int result = 0;
    int32_t r = provider_->open(app_, d, &line_, version_, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM);
    if (r != 0) {
        line_ = 0;
        if (static_cast<uint32_t>(r) == LINEERR_ALLOCATED) return E_BUSY;
        telephony_report("LineOpen failed:", r);
        return E_PORTSETUP;
    }
    VarRecord status;
    VarRecord id;
    // The loop runs once. It exists so that a break from any step lands on the shared cleanup
    // below, which copes with a call that was never made.
    do {
        if (!read_address_status(&status)) {
            result = E_BUSY;
            break;
        }
        if (!(status.word(addrstatus::kAddressFeatures) & LINEADDRFEATURE_MAKECALL)) {
            if (port_debug()) printmsg(2, "TAPI line is busy");
            result = E_BUSY;
            break;
        }
        if (check_result(provider_->set_status_messages(line_, 0, 0), -2, 10, "lineSetStatusMessages") < 0) {
            result = E_PORTSETUP;
            break;
        }
        CallParams params;
        params.bearer_mode = LINEBEARERMODE_PASSTHROUGH;
        params.media_mode = LINEMEDIAMODE_DATAMODEM;
        params.call_param_flags = LINECALLPARAMFLAGS_IDLE;
        params.address_mode = LINEADDRESSMODE_ADDRESSID;
        // Quiet for a second before the call.
        wait_message(1, -2, 1000);
        if (interrupted_) {
            result = E_INTERRUPT;
            break;
        }
        r = provider_->make_call(line_, &p->tapi_call, params);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (r < 0) {
            telephony_report("lineMakeCall", r);
            result = E_PORTSETUP;
            break;
        }
        if (r > 0) {
            // A positive result only means the request was accepted; the real outcome is the value
            // of the LINE_REPLY, where a negative one is an error code. Lack of resources counts
            // as a busy line and is not reported.
            int32_t reply = wait_message(r, LINE_REPLY, 200000);
            if (interrupted_) {
                result = E_INTERRUPT;
                break;
            }
            if (reply < 0) {
                if (static_cast<uint32_t>(reply) != LINEERR_RESOURCEUNAVAIL) {
                    telephony_report("TAPI lineMakeCall failed: ", reply);
                    result = E_PORTSETUP;
                } else {
                    result = E_BUSY;
                }
                break;
            }
        }
        // The call's device.
        std::size_t size = kDeviceIdSize;
        // Preset to failure so that each break in the loop below leaves an error, and only a
        // checked descriptor turns it into 0.
        result = E_PORTSETUP;
        for (int tries = 0; tries < kRecordTries; ++tries) {
            if (!line_struct(&id, size)) {
                if (port_debug()) printmsg(2, "Out of mem:lineGetID");
                break;
            }
            r = check_result(provider_->get_id(line_, 0, p->tapi_call, LINECALLSELECT_CALL, &id, "comm/datamodem"),
                             -2, 10, "lineGetID");
            if (static_cast<uint32_t>(r) == LINEERR_STRUCTURETOOSMALL) {
                size = id.size() * 2;
                continue;
            }
            if (r != 0) {
                telephony_report("lineGetID failed!", r);
                break;
            }
            if (id.needed() > id.total()) {
                size = id.needed();
                continue;
            }
            // The handle word must lie inside what the service filled in, and be an open
            // descriptor that is a terminal.
            const uint32_t at = id.word(varstring::kStringOffset);
            const uint32_t length = id.word(varstring::kStringSize);
            // The offset must lie past the fixed header, and both sums are made in 64 bits: in 32
            // bits an offset of 0xFFFFFFFE plus 4 would wrap to 2 and pass the test.
            if (at < varstring::kFixed || length < 4 || uint64_t{at} + 4 > id.used() ||
                uint64_t{at} + length > id.used())
                break;
            const int fd = static_cast<int32_t>(id.word(at));
            if (fd < 0 || !descriptor_is_tty(fd)) {
                // The descriptor was handed over with the record, so one that is open but no
                // terminal is closed here, as no port will take it.
                if (fd >= 0 && descriptor_open(fd)) tty_close(fd);
                break;
            }
            p->fd = fd;
            p->is_pty = tty_is_pty(fd);
            result = 0;
            break;
        }
    } while (false);
    if (result == 0) return 0;
    drop_call(p, "a_open:lineDrop", "a_open:lineDeallocateCall");
    close_line();
    return result;
}

// Tries matching lines in device order until one opens, so after several failures the caller sees
// the result of the last attempt. A listing never opens anything and ends with E_REPORTED even
// when no line was found.
int TelephonyLines::open(Port* p, bool listing, const char* name) {
    const bool wildcard = std::strchr(name, '*') != nullptr;
    if (int rc = init()) {
        printmsg(2, "Unable to initialize TAPI:");
        return rc;
    }
    int result = listing ? E_REPORTED : E_NOTFOUND;
    VarRecord caps;
    // Only the characters before the first '*' are compared, ignoring case, and a name without one
    // is a prefix too: "mod" matches "Modem 1". With "*" alone the length is 0 and each named line
    // is a candidate.
    const std::size_t want = std::strcspn(name, "*");
    for (uint32_t d = 0; d < lines_; ++d) {
        uint32_t version = 0;
        int32_t r = provider_->negotiate_version(app_, d, 0x00020000, 0x00020002, &version);
        if (static_cast<uint32_t>(r) == LINEERR_INCOMPATIBLEAPIVERSION) continue;
        if (r != 0) {
            if (!listing || port_debug()) telephony_report("lineNegotiateAPIVersion: ", r);
            continue;
        }
        // Must be stored before the capabilities are read and the line is opened, since both pass
        // version_ to the provider.
        version_ = version;
        if (!read_devcaps(d, &caps)) {
            if (port_debug()) printmsg(2, "Unable to read LineDevCaps: null record");
            continue;
        }
        std::string line_name;
        if (!caps.text(caps.word(devcaps::kNameOffset), caps.word(devcaps::kNameSize), &line_name) ||
            line_name.empty())
            continue;
        if (!listing && want > 0) {
            if (line_name.size() < want) continue;
            bool same = true;
            for (std::size_t i = 0; i < want && same; ++i)
                same = std::tolower(static_cast<unsigned char>(name[i])) ==
                       std::tolower(static_cast<unsigned char>(line_name[i]));
            if (!same) continue;
        }
        if (!(caps.word(devcaps::kMediaModes) & LINEMEDIAMODE_DATAMODEM)) {
            if (port_debug()) printmsg(2, "%s {not a datamodem}", line_name.c_str());
            // A listing or a wildcard skips unsuitable lines, but a name given without '*' is
            // still tried, leaving the decision to the provider.
            if (listing || wildcard) continue;
        }
        if (!(caps.word(devcaps::kLineFeatures) & LINEFEATURE_MAKECALL)) {
            if (port_debug()) printmsg(2, "%s {doesn't originate calls}", line_name.c_str());
            if (listing || wildcard) continue;
        } else if (listing) {
            printmsg(2, "TAPI datamodem: %s", line_name.c_str());
            continue;
        }
        result = open_line(p, d);
        if (result == 0) {
            // Names of up to 15 characters are kept whole; longer ones become 12 characters and
            // three dots, so "Standard Modem 56K" is stored as "Standard Mod...".
            if (line_name.size() < 16) std::snprintf(p->name, sizeof p->name, "%s", line_name.c_str());
            else std::snprintf(p->name, sizeof p->name, "%12.12s...", line_name.c_str());
            break;
        }
        // The interrupt key ends the whole search, where other failures move on to the next line.
        if (result == E_INTERRUPT) break;
    }
    return result;
}

// The call belongs to the line, so it is released before the line is closed. The service stays
// initialised for the next open.
void TelephonyLines::close(Port* p) {
    if (!provider_ || !p) return;
    drop_call(p, "linedrop", "lineDeallocateCall");
    close_line();
}

}  // namespace ost
