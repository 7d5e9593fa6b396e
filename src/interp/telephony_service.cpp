// The program's telephony lines: "TAPI:" port names through the provider whose lines
// are listed in the library file tapi.dat.
#include <memory>

#include "comm/telephony.h"
#include "interp/services.h"
#include "runtime/keyboard.h"

namespace ost {

namespace {

class TelephonyService : public Telephony {
public:
    TelephonyService() : lines_(library_telephony_provider, [] { return interruptpoll() != 0; }) {}

    int open(Port* p, const char* line, bool list) override { return lines_.open(p, list, line); }
    void close(Port* p) override { lines_.close(p); }

private:
    TelephonyLines lines_;
};

}  // namespace

std::unique_ptr<Telephony> make_telephony_service() { return std::make_unique<TelephonyService>(); }

}  // namespace ost
