// Arbitrary record images through the request decoder: the checks must refuse every size
// that does not fit the image, and never read outside it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "xcall/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace ost::xcall;
    // An exact-size copy, so the sanitizer sees any read past the image.
    std::vector<uint8_t> image(data, data + size);
    const Decoded d = decode_request(image.data(), image.size());
    if (d.check == 0) {
        if (uses_data(d.h.kind) && OFF_DATA + uint64_t(d.h.data_size) > size) std::abort();
        if (uses_match(d.h) && d.h.match_size > kMatchMax) std::abort();
        if (d.data.size() > d.h.data_size || d.match.size() > d.h.match_size) std::abort();
        if (!nul_form(d.h.data_form) && uses_data(d.h.kind) && d.h.data_size < 2) std::abort();
    }
    return 0;
}
