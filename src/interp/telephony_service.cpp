// The program's telephony lines: "TAPI:" port names through the provider whose lines
// are listed in the library file tapi.dat.
#include <memory>

#include "comm/telephony.h"
#include "interp/services.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"
#include "runtime/state.h"

namespace ost {

namespace {

class TelephonyService : public Telephony {
public:
    TelephonyService()
        : lines_(
              [] {
                  char path[kLibPathMax + 1];
                  if (lib_search(path, "tapi.dat", "dat", 0) != 0) return std::unique_ptr<plat::TelephonyProvider>();
                  return std::unique_ptr<plat::TelephonyProvider>(new plat::FileTelephony(path, [](const char* text) {
                      if (rt().debug_on(Debug::Port)) printmsg(2, "%s", text);
                  }));
              },
              [] { return interruptpoll() != 0; }) {}

    int open(Port* p, const char* line, bool list) override { return lines_.open(p, list, line); }
    void close(Port* p) override { lines_.close(p); }

private:
    TelephonyLines lines_;
};

}  // namespace

std::unique_ptr<Telephony> make_telephony_service() { return std::make_unique<TelephonyService>(); }

}  // namespace ost
