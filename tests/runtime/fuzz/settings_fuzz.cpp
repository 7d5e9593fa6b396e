// Feeds arbitrary bytes to the settings-file decoder.
#include <cstddef>
#include <cstdint>

#include "runtime/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ost::settings_record rec{};
    int rc = ost::settings_decode(rec, data, size);
    if (rc != 0 && (rc < 3 || rc > 8)) __builtin_trap();
    return 0;
}
