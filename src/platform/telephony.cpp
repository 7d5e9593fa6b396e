/*
 * Offers a telephony-style line service on top of terminal devices listed in a text file. A caller
 * initializes, negotiates a version, opens a line, makes a call and asks get_id for a descriptor
 * to talk through; deallocate_call, close and shutdown undo this. make_call and drop return a
 * request id at once and queue the outcome, which get_message hands out later. Variable-size
 * answers travel in VarRecord, whose first three words hold the total, needed and used sizes. All
 * calls work on the shared list of lines, where an open descriptor marks a line as open and a
 * nonzero call marks it as busy.
 */
#include "platform/telephony.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/tty.h"

namespace ost::plat {

void VarRecord::resize(std::size_t size) {
    // Old contents are wiped, not kept. Word 0 gets the total size only when the three size words,
    // 12 bytes, fit.
    bytes_.assign(size, 0);
    if (size >= 12) set_word(0, static_cast<uint32_t>(size));
}

uint32_t VarRecord::word(std::size_t offset) const {
    // A read outside the record yields 0, and set_word ignores a write there. Both copy with
    // memcpy() because an offset need not be aligned.
    if (offset + 4 > bytes_.size()) return 0;
    uint32_t v;
    std::memcpy(&v, bytes_.data() + offset, 4);
    return v;
}

void VarRecord::set_word(std::size_t offset, uint32_t value) {
    if (offset + 4 > bytes_.size()) return;
    std::memcpy(bytes_.data() + offset, &value, 4);
}

bool VarRecord::text(uint32_t offset, uint32_t size, std::string* out) const {
    out->clear();
    // Summed in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and pass
    // the range tests.
    const uint64_t end = uint64_t{offset} + size;
    // Offsets below 12 would point into the size words themselves.
    if (size == 0 || offset < 12 || end > used() || end > bytes_.size()) return false;
    const char* p = reinterpret_cast<const char*>(bytes_.data() + offset);
    // Stops at the first NUL, or at size when the text has none.
    out->assign(p, strnlen(p, size));
    return true;
}

// The needed size grows even when the data doesn't fit, so the caller learns how much to allocate.
// With 64 bytes, 60 of them used, appending 10 sets needed to 70, leaves used at 60 and returns 0,
// which start_record's fixed part keeps from being a real offset.
uint32_t VarRecord::append(const void* data, std::size_t length) {
    uint32_t used_now = used();
    uint32_t needed_now = needed() > used_now ? needed() : used_now;
    set_word(4, needed_now + static_cast<uint32_t>(length));
    if (uint64_t{used_now} + length > bytes_.size()) return 0;
    std::memcpy(bytes_.data() + used_now, data, length);
    set_word(8, used_now + static_cast<uint32_t>(length));
    return used_now;
}

namespace {

constexpr uint32_t kApp = 0x4F53;         // the one application handle
constexpr uint32_t kCallBase = 0x1000;    // call handles: kCallBase + line handle
constexpr uint32_t kLowestVersion = 0x00020000, kHighestVersion = 0x00020002;

// A fixed part, then the used size set to it.
void start_record(VarRecord* r, std::size_t fixed) {
    // Resizing to the same size clears what an earlier call left and restores the total size.
    r->resize(r->size());
    r->set_word(4, static_cast<uint32_t>(fixed));
    r->set_word(8, static_cast<uint32_t>(fixed));
}

// False means that the field is neither letter, not that the flag is off; *out is then untouched.
bool flag(const std::string& f, bool* out) {
    if (f == "y" || f == "Y") *out = true;
    else if (f == "n" || f == "N") *out = false;
    else return false;
    return true;
}

}  // namespace

FileTelephony::FileTelephony(std::string path, std::function<void(const char*)> diagnostic)
    : path_(std::move(path)), diagnostic_(std::move(diagnostic)) {}

FileTelephony::~FileTelephony() {
    for (auto& l : lines_)
        if (l.fd >= 0) tty_close(l.fd);
}

int32_t FileTelephony::initialize(uint32_t* app, const char*, uint32_t* lines, uint32_t* api_version,
                                  InitParams* params) {
    if (!app || !lines || !api_version || !params || params->total_size < 24)
        return line_error(LINEERR_INVALPARAM);
    lines_.clear();
    // The file is read anew on each call, so edits take effect at the next initialize. Accepted
    // lines are numbered from 0 in file order, and skipped ones take no number.
    ++reads_;
    std::ifstream in(path_);
    std::string text;
    int number = 0;
    while (in && std::getline(in, text)) {
        ++number;
        // getline() leaves the '\r' of a CRLF file, which would spoil the last flag.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#') continue;
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (;;) {
            // Empty fields are kept: two tabs in a row make an empty field, which the tests below
            // can reject.
            std::size_t tab = text.find('\t', at);
            fields.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        Line l;
        // The count is tested first because the other tests index the fields. The flags are stored
        // into l as they are checked. A bad line is reported and skipped, and the rest of the file
        // still loads.
        if (fields.size() != 4 || fields[0].empty() || fields[1].empty() || fields[0].size() > 200 ||
            !flag(fields[2], &l.datamodem) || !flag(fields[3], &l.originates)) {
            if (diagnostic_) {
                char msg[600];
                std::snprintf(msg, sizeof msg, "line %d of %s is not \"name<TAB>device<TAB>y|n<TAB>y|n\"",
                              number, path_.c_str());
                diagnostic_(msg);
            }
            continue;
        }
        l.name = fields[0];
        l.device = fields[1];
        lines_.push_back(std::move(l));
    }
    if (lines_.empty()) return line_error(LINEERR_NODEVICE);
    app_ = kApp;
    *app = app_;
    *lines = static_cast<uint32_t>(lines_.size());
    // The version is only ever lowered; a caller that names an older one keeps it.
    if (*api_version > kHighestVersion) *api_version = kHighestVersion;
    params->event = 0;
    return 0;
}

int32_t FileTelephony::negotiate_version(uint32_t app, uint32_t line, uint32_t low, uint32_t high,
                                         uint32_t* version) {
    if (app != app_ || line >= lines_.size() || !version) return line_error(LINEERR_INVALPARAM);
    // Refused only when the two ranges don't meet; otherwise the highest common version is chosen.
    // A high of 0x00020001 is returned as it is, while 0x00030000 becomes 0x00020002.
    if (high < kLowestVersion || low > kHighestVersion) return line_error(LINEERR_INCOMPATIBLEAPIVERSION);
    *version = high < kHighestVersion ? high : kHighestVersion;
    return 0;
}

int32_t FileTelephony::dev_caps(uint32_t app, uint32_t line, uint32_t, VarRecord* caps) {
    if (app != app_ || line >= lines_.size() || !caps) return line_error(LINEERR_INVALPARAM);
    // set_word would silently drop fields outside the record, so one too small for the fixed part
    // is refused.
    if (caps->size() < devcaps::kFixed) return line_error(LINEERR_STRUCTURETOOSMALL);
    const Line& l = lines_[line];
    start_record(caps, devcaps::kFixed);
    caps->set_word(devcaps::kMediaModes, l.datamodem ? LINEMEDIAMODE_DATAMODEM : 0);
    caps->set_word(devcaps::kLineFeatures, l.originates ? LINEFEATURE_MAKECALL : 0);
    // The name goes in with its terminator. If it doesn't fit, the call still succeeds: offset and
    // size stay 0, and the needed size tells the caller how much to allocate.
    uint32_t at = caps->append(l.name.c_str(), l.name.size() + 1);
    if (at) {
        caps->set_word(devcaps::kNameOffset, at);
        caps->set_word(devcaps::kNameSize, static_cast<uint32_t>(l.name.size() + 1));
    }
    return 0;
}

FileTelephony::Line* FileTelephony::line_of(uint32_t hline) {
    // A line handle is the index plus 1, so that 0 is never valid.
    if (hline == 0 || hline > lines_.size()) return nullptr;
    Line* l = &lines_[hline - 1];
    return l->fd >= 0 ? l : nullptr;
}

FileTelephony::Line* FileTelephony::line_of_call(uint32_t hcall) {
    if (hcall <= kCallBase) return nullptr;
    Line* l = line_of(hcall - kCallBase);
    // The handle must also be the line's current call, so one already deallocated is refused.
    return l && l->call == hcall ? l : nullptr;
}

// Queues the reply before the id is even returned: the work is already decided, and only its
// report is deferred.
uint32_t FileTelephony::request(uint32_t device, int32_t result) {
    uint32_t id = next_request_++;
    // Ids run from 1 to 0x7FFFFFFE, so that as int32_t they stay positive, apart from 0.
    if (next_request_ >= 0x7FFFFFFF) next_request_ = 1;
    LineMessage m;
    m.device = device;
    m.message = LINE_REPLY;
    m.param1 = id;
    m.param2 = static_cast<uint32_t>(result);
    messages_.push_back(m);
    return id;
}

int32_t FileTelephony::open(uint32_t app, uint32_t line, uint32_t* hline, uint32_t, uint32_t,
                            uint32_t media_modes) {
    if (app != app_ || line >= lines_.size() || !hline) return line_error(LINEERR_INVALPARAM);
    Line& l = lines_[line];
    // A line has one opener at a time; the same code is given below when the device itself is
    // busy.
    if (l.fd >= 0) return line_error(LINEERR_ALLOCATED);
    if ((media_modes & LINEMEDIAMODE_DATAMODEM) && !l.datamodem) return line_error(LINEERR_INVALPARAM);
    if (path_kind(l.device.c_str()) != PathKind::CharDevice) return line_error(LINEERR_NODEVICE);
    bool pty = false;
    int err = tty_open(l.device.c_str(), true, &l.fd, &pty);
    if (err == EBUSY) return line_error(LINEERR_ALLOCATED);
    if (err != 0) {
        // fd must be negative after a failure, because line_of takes any other value as open.
        l.fd = -1;
        return line_error(LINEERR_NODEVICE);
    }
    *hline = line + 1;
    return 0;
}

int32_t FileTelephony::address_status(uint32_t hline, uint32_t address, VarRecord* status) {
    Line* l = line_of(hline);
    if (!l || address != 0 || !status) return line_error(LINEERR_INVALPARAM);
    if (status->size() < addrstatus::kFixed) return line_error(LINEERR_STRUCTURETOOSMALL);
    start_record(status, addrstatus::kFixed);
    // A call can be offered only while the line has none; make_call applies the same test.
    status->set_word(addrstatus::kAddressFeatures, l->originates && !l->call ? LINEADDRFEATURE_MAKECALL : 0);
    return 0;
}

int32_t FileTelephony::set_status_messages(uint32_t hline, uint32_t, uint32_t) {
    return line_of(hline) ? 0 : line_error(LINEERR_INVALPARAM);
}

int32_t FileTelephony::make_call(uint32_t hline, uint32_t* hcall, const CallParams& params) {
    Line* l = line_of(hline);
    if (!l || !hcall || params.total_size < sizeof(CallParams)) return line_error(LINEERR_INVALPARAM);
    // A busy or receive-only line still yields a request id, and the error arrives in its reply.
    // Only bad arguments fail directly.
    if (!l->originates || l->call) return static_cast<int32_t>(request(hline, line_error(LINEERR_RESOURCEUNAVAIL)));
    // Line handle 3 gives call 0x1003, from which line_of_call gets the line back by subtraction.
    l->call = kCallBase + hline;
    *hcall = l->call;
    return static_cast<int32_t>(request(hline, 0));
}

int32_t FileTelephony::get_id(uint32_t hline, uint32_t, uint32_t hcall, uint32_t select, VarRecord* id,
                              const char* device_class) {
    Line* l = line_of(hline);
    if (!l || select != LINECALLSELECT_CALL || !id || !device_class ||
        std::strcmp(device_class, "comm/datamodem") != 0 || line_of_call(hcall) != l)
        return line_error(LINEERR_INVALPARAM);
    if (id->size() < varstring::kFixed) return line_error(LINEERR_STRUCTURETOOSMALL);
    start_record(id, varstring::kFixed);
    // The handle word, then the device's name.
    uint8_t block[4 + 256] = {};
    // Cut to 255 bytes so that the zeroed block always keeps a terminator after the name.
    std::size_t name_len = l->device.size() < 255 ? l->device.size() : 255;
    std::memcpy(block + 4, l->device.data(), name_len);
    // Checked before the descriptor is duplicated, since the caller would never learn of one made
    // for a record that is too small. "/dev/ttyS0" needs 4 + 10 + 1 = 15 bytes beyond the fixed
    // part.
    if (uint64_t{id->used()} + 4 + name_len + 1 > id->size()) {
        id->set_word(4, id->used() + static_cast<uint32_t>(4 + name_len + 1));
        return 0;   // the caller sees the needed size and calls again
    }
    // The caller gets a descriptor of its own, which stays open when the line is closed and which
    // it has to close itself.
    int fd = ::fcntl(l->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return line_error(LINEERR_RESOURCEUNAVAIL);
    uint32_t handle = static_cast<uint32_t>(fd);
    std::memcpy(block, &handle, 4);
    uint32_t at = id->append(block, 4 + name_len + 1);
    id->set_word(varstring::kStringOffset, at);
    id->set_word(varstring::kStringSize, static_cast<uint32_t>(4 + name_len + 1));
    id->set_word(varstring::kFormat, 4);   // binary
    return 0;
}

int32_t FileTelephony::get_message(uint32_t app, LineMessage* message, uint32_t timeout_ms) {
    if (app != app_ || !message) return line_error(LINEERR_INVALPARAM);
    // One call sleeps at most 1000 ms, so with a longer timeout the caller has to ask again.
    if (messages_.empty()) {
        // Our service never makes messages of its own accord: a wait is only a wait.
        if (timeout_ms) ::usleep(static_cast<useconds_t>(timeout_ms > 1000 ? 1000 : timeout_ms) * 1000);
        return line_error(LINEERR_OPERATIONFAILED);
    }
    *message = messages_.front();
    messages_.pop_front();
    return 0;
}

int32_t FileTelephony::drop(uint32_t hcall) {
    Line* l = line_of_call(hcall);
    if (!l) return line_error(LINEERR_INVALPARAM);
    // The position in lines_ plus 1 is the line handle again. The call stays on the line until
    // deallocate_call or close clears it.
    return static_cast<int32_t>(request(static_cast<uint32_t>(l - lines_.data()) + 1, 0));
}

int32_t FileTelephony::deallocate_call(uint32_t hcall) {
    Line* l = line_of_call(hcall);
    if (!l) return line_error(LINEERR_INVALPARAM);
    l->call = 0;
    return 0;
}

int32_t FileTelephony::close(uint32_t hline) {
    Line* l = line_of(hline);
    if (!l) return line_error(LINEERR_INVALPARAM);
    tty_close(l->fd);
    l->fd = -1;
    // A call left here would make the line look busy to make_call after it is opened again.
    l->call = 0;
    return 0;
}

int32_t FileTelephony::shutdown(uint32_t app) {
    // Zero marks the uninitialized state, so a handle of 0 would otherwise match it.
    if (app != app_ || app_ == 0) return line_error(LINEERR_INVALPARAM);
    for (auto& l : lines_) {
        if (l.fd >= 0) tty_close(l.fd);
        l.fd = -1;
        l.call = 0;
    }
    // Replies not yet fetched are dropped, so that they can't turn up after a later initialize.
    messages_.clear();
    app_ = 0;
    return 0;
}

}  // namespace ost::plat
