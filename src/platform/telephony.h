// Telephony lines on Linux: a provider with the calls of a line-device telephony
// service (initialise, negotiate a version, capabilities, open, address status, status
// messages, make a call, the call's device, messages, drop, deallocate, close, shut
// down), on records of our own. The lines come from a text file, one line device a line:
//   name TAB device TAB datamodem TAB originates      ("y"/"n" flags, "#" comments)
// A call on a line "connects" at once: its device is the line's serial device, opened as
// the port driver opens one, and handed over as a duplicate descriptor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace ost::plat {

// Results: 0, a positive request identifier, or one of these (as signed 32-bit values).
inline constexpr uint32_t LINEERR_ALLOCATED = 0x80000001;
inline constexpr uint32_t LINEERR_INCOMPATIBLEAPIVERSION = 0x8000000C;
inline constexpr uint32_t LINEERR_INVALPARAM = 0x80000032;
inline constexpr uint32_t LINEERR_NODEVICE = 0x80000042;
inline constexpr uint32_t LINEERR_OPERATIONFAILED = 0x80000048;
inline constexpr uint32_t LINEERR_RESOURCEUNAVAIL = 0x8000004B;
inline constexpr uint32_t LINEERR_STRUCTURETOOSMALL = 0x8000004D;
inline constexpr uint32_t LINEERR_REINIT = 0x80000052;

inline constexpr int32_t line_error(uint32_t e) { return static_cast<int32_t>(e); }

inline constexpr uint32_t LINE_CLOSE = 3;
inline constexpr uint32_t LINE_REPLY = 12;
inline constexpr uint32_t LINEMEDIAMODE_DATAMODEM = 0x10;
inline constexpr uint32_t LINEFEATURE_MAKECALL = 0x08;
inline constexpr uint32_t LINEADDRFEATURE_MAKECALL = 0x02;
inline constexpr uint32_t LINEBEARERMODE_PASSTHROUGH = 0x40;
inline constexpr uint32_t LINECALLPARAMFLAGS_IDLE = 0x02;
inline constexpr uint32_t LINEADDRESSMODE_ADDRESSID = 1;
inline constexpr uint32_t LINECALLPRIVILEGE_NONE = 1;
inline constexpr uint32_t LINECALLSELECT_CALL = 4;
inline constexpr uint32_t LINEINITIALIZEEXOPTION_USEEVENT = 2;

// A variable-size record: a zero-filled block whose first three 32-bit words are the
// total size (what the caller gave), the size the service needs and the size it used.
// The fields after them are 32-bit words at fixed offsets (below); texts lie in the
// variable part at an offset and size given by two of the words.
class VarRecord {
public:
    explicit VarRecord(std::size_t size = 0) { resize(size); }
    // Zero-filled, total size set.
    void resize(std::size_t size);
    std::size_t size() const { return bytes_.size(); }
    uint32_t word(std::size_t offset) const;
    void set_word(std::size_t offset, uint32_t value);
    uint32_t total() const { return word(0); }
    uint32_t needed() const { return word(4); }
    uint32_t used() const { return word(8); }
    // The text at [offset, offset + size) when it lies inside the used part, else "".
    bool text(uint32_t offset, uint32_t size, std::string* out) const;
    // Appends bytes to the variable part when they fit the total size; the needed size
    // grows either way. Returns the offset, 0 when they did not fit.
    uint32_t append(const void* data, std::size_t length);
    uint8_t* data() { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// Offsets of the fields read from the records.
namespace devcaps {   // line capabilities; fixed part 28 bytes
inline constexpr std::size_t kNameSize = 12, kNameOffset = 16, kMediaModes = 20, kLineFeatures = 24,
                             kFixed = 28;
}
namespace addrstatus {   // address status; fixed part 16 bytes
inline constexpr std::size_t kAddressFeatures = 12, kFixed = 16;
}
namespace varstring {   // device identifier; fixed part 24 bytes
inline constexpr std::size_t kFormat = 12, kStringSize = 16, kStringOffset = 20, kFixed = 24;
}

struct InitParams {
    uint32_t total_size = 24, needed_size = 0, used_size = 0;
    uint32_t options = 0;
    uint32_t event = 0;
    uint32_t completion_key = 0;
};

struct CallParams {
    uint32_t total_size = 176;
    uint32_t bearer_mode = 0, min_rate = 0, max_rate = 0, media_mode = 0;
    uint32_t call_param_flags = 0, address_mode = 0, address_id = 0;
    uint32_t dial_pause = 0, dial_speed = 0, digit_duration = 0, wait_for_dialtone = 0;
};

struct LineMessage {
    uint32_t device = 0, message = 0, callback_instance = 0;
    uint32_t param1 = 0, param2 = 0, param3 = 0;
};

// The calls of the service. Handles are nonzero 32-bit numbers.
class TelephonyProvider {
public:
    virtual ~TelephonyProvider() = default;
    virtual int32_t initialize(uint32_t* app, const char* app_name, uint32_t* lines,
                               uint32_t* api_version, InitParams* params) = 0;
    virtual int32_t negotiate_version(uint32_t app, uint32_t line, uint32_t low, uint32_t high,
                                      uint32_t* version) = 0;
    virtual int32_t dev_caps(uint32_t app, uint32_t line, uint32_t version, VarRecord* caps) = 0;
    virtual int32_t open(uint32_t app, uint32_t line, uint32_t* hline, uint32_t version,
                         uint32_t privileges, uint32_t media_modes) = 0;
    virtual int32_t address_status(uint32_t hline, uint32_t address, VarRecord* status) = 0;
    virtual int32_t set_status_messages(uint32_t hline, uint32_t line_states, uint32_t address_states) = 0;
    virtual int32_t make_call(uint32_t hline, uint32_t* hcall, const CallParams& params) = 0;
    // The call's device: a descriptor number in the first word at the string offset.
    virtual int32_t get_id(uint32_t hline, uint32_t address, uint32_t hcall, uint32_t select,
                           VarRecord* id, const char* device_class) = 0;
    virtual int32_t get_message(uint32_t app, LineMessage* message, uint32_t timeout_ms) = 0;
    virtual int32_t drop(uint32_t hcall) = 0;
    virtual int32_t deallocate_call(uint32_t hcall) = 0;
    virtual int32_t close(uint32_t hline) = 0;
    virtual int32_t shutdown(uint32_t app) = 0;
};

// The provider whose lines come from a file (see the top of this file).
class FileTelephony : public TelephonyProvider {
public:
    // diagnostic receives "line N of FILE: ..." for each malformed line.
    FileTelephony(std::string path, std::function<void(const char*)> diagnostic);
    ~FileTelephony() override;
    FileTelephony(const FileTelephony&) = delete;
    FileTelephony& operator=(const FileTelephony&) = delete;

    int32_t initialize(uint32_t* app, const char* app_name, uint32_t* lines, uint32_t* api_version,
                       InitParams* params) override;
    int32_t negotiate_version(uint32_t app, uint32_t line, uint32_t low, uint32_t high,
                              uint32_t* version) override;
    int32_t dev_caps(uint32_t app, uint32_t line, uint32_t version, VarRecord* caps) override;
    int32_t open(uint32_t app, uint32_t line, uint32_t* hline, uint32_t version, uint32_t privileges,
                 uint32_t media_modes) override;
    int32_t address_status(uint32_t hline, uint32_t address, VarRecord* status) override;
    int32_t set_status_messages(uint32_t hline, uint32_t line_states, uint32_t address_states) override;
    int32_t make_call(uint32_t hline, uint32_t* hcall, const CallParams& params) override;
    int32_t get_id(uint32_t hline, uint32_t address, uint32_t hcall, uint32_t select, VarRecord* id,
                   const char* device_class) override;
    int32_t get_message(uint32_t app, LineMessage* message, uint32_t timeout_ms) override;
    int32_t drop(uint32_t hcall) override;
    int32_t deallocate_call(uint32_t hcall) override;
    int32_t close(uint32_t hline) override;
    int32_t shutdown(uint32_t app) override;

    // Times the lines file was read (tests: a second open does not read it again).
    int reads() const { return reads_; }

private:
    struct Line {
        std::string name, device;
        bool datamodem = false, originates = false;
        int fd = -1;          // the device while the line is open
        uint32_t call = 0;    // the call on it, 0 when none
    };
    Line* line_of(uint32_t hline);
    Line* line_of_call(uint32_t hcall);
    uint32_t request(uint32_t device, int32_t result);

    std::string path_;
    std::function<void(const char*)> diagnostic_;
    std::vector<Line> lines_;
    std::deque<LineMessage> messages_;
    uint32_t app_ = 0;
    uint32_t next_request_ = 1;
    int reads_ = 0;
};

}  // namespace ost::plat
