// Feeds settings-file images to the decoder. Most runs give the fuzzed body a valid
// CRC (the header's CRC field is filled in), so the decoder gets past the check and the
// fuzzer reaches what follows; one run in eight keeps the bytes as they came, wrong CRC
// and all. A decoded record must write back and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool seal = (data[0] & 7) != 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if (seal && file.size() >= 12) {
        std::size_t length = (file[1] | (file[2] << 8)) & ~1u;
        if (length >= 12 && length <= file.size()) {
            uint32_t crc = ost::settings_crc(file.data() + 12, length - 12);
            for (int i = 0; i < 4; ++i) file[4 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
        }
    }
    ost::settings_record rec{};
    int rc = ost::settings_decode(rec, file.data(), file.size());
    if (rc != 0 && (rc < 3 || rc > 8)) __builtin_trap();
    if (rc != 0) return 0;
    // The decoded record, scrambled and sealed again as the writer does, decodes to itself.
    const std::size_t body = 428 - 12;
    std::vector<uint8_t> again(428);
    std::memcpy(again.data(), &rec, 12);
    again[0] = 1;
    again[1] = static_cast<uint8_t>(428 & 0xFF);
    again[2] = static_cast<uint8_t>(428 >> 8);
    ost::settings_scramble(reinterpret_cast<const uint8_t*>(&rec) + 12, again.data() + 12, body);
    uint32_t crc = ost::settings_crc(again.data() + 12, body);
    for (int i = 0; i < 4; ++i) again[4 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    ost::settings_record back{};
    if (ost::settings_decode(back, again.data(), again.size()) != 0) __builtin_trap();
    if (std::memcmp(reinterpret_cast<const uint8_t*>(&back) + 12, reinterpret_cast<const uint8_t*>(&rec) + 12, body) != 0)
        __builtin_trap();
    return 0;
}
