// Telephony lines as ports: "TAPI:name" finds a data-modem line of the telephony
// provider, opens it, makes a pass-through call without a number and hands the call's
// device to the port driver; "TAPI:LIST" lists the usable lines. One line is open at
// a time; the provider is initialised by the first open and shut down at the end.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/telephony.h"

namespace ost {

struct Port;

class TelephonyLines {
public:
    // provider_factory makes the provider at the first open (null: no telephony).
    // interrupt is the interrupt poll the waits honour.
    TelephonyLines(std::function<std::unique_ptr<plat::TelephonyProvider>()> provider_factory,
                   std::function<bool()> interrupt);
    ~TelephonyLines();
    TelephonyLines(const TelephonyLines&) = delete;
    TelephonyLines& operator=(const TelephonyLines&) = delete;

    // name: the port name after "TAPI:". 0 with the port's device, call and name set;
    // or -1, -6, -16, -55; a listing ends with -100.
    int open(Port* p, bool listing, const char* name);
    // Drops and deallocates the port's call, then closes the open line (after the
    // port driver closed the device). Nothing when there is neither.
    void close(Port* p);

    uint32_t open_line() const { return line_; }
    plat::TelephonyProvider* provider() { return provider_.get(); }

    // The service's own text for a result code ("" when it has none).
    static const char* error_text(int32_t code);

private:
    int init();
    void exit();
    int open_line(Port* p, uint32_t d);
    int32_t wait_message(int32_t request, int32_t message, uint32_t timeout_ms);
    int32_t check_result(int32_t result, int32_t message, uint32_t timeout_ms, const char* name);
    bool read_devcaps(uint32_t d, plat::VarRecord* block);
    bool read_address_status(plat::VarRecord* block);
    void close_line();
    void drop_call(Port* p, const char* drop_name, const char* deallocate_name);

    std::function<std::unique_ptr<plat::TelephonyProvider>()> factory_;
    std::function<bool()> interrupt_;
    std::unique_ptr<plat::TelephonyProvider> provider_;
    uint32_t app_ = 0;
    uint32_t lines_ = 0;
    uint32_t version_ = 0x00020000;
    uint32_t line_ = 0;
    bool interrupted_ = false;   // the last wait ended at the interrupt key
};

// The provider of the lines listed in tapi.dat in the library folder; null when there is
// no such file. Malformed lines are named under DEBUG port.
std::unique_ptr<plat::TelephonyProvider> library_telephony_provider();

// The telephony report: always shown, with the service's text for code appended.
void telephony_report(const char* text, int32_t code);

}  // namespace ost
