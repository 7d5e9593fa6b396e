/*
 * Reads and checks the shared record without doing any I/O. The header is copied into a Header
 * first, check_request then tests its sizes against the real segment, and only after that may
 * area_text read the areas. decode_request runs these steps in that order on a whole image.
 */
#include "xcall/record.h"

#include <cstring>

namespace ost::xcall {

const char* kind_name(uint32_t kind) {
    static const char* const names[] = {"send-receive", "command", "talk", "status",
                                        "receive", "send", "macro", "interruptible receive"};
    return kind < 8 ? names[kind] : "unknown";
}

// Built from single bytes, so it works at any alignment, which the data size at offset 58 needs,
// and on any byte order.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

Header parse_header(const uint8_t* b) {
    Header h;
    h.model = get32(b + OFF_MODEL);
    h.kind = get32(b + OFF_KIND);
    h.argc = get32(b + OFF_ARGC);
    h.macro = get32(b + OFF_MACRO);
    h.row = get16(b + OFF_ROW);
    h.col = get16(b + OFF_COL);
    h.fg = get16(b + OFF_FG);
    h.bg = get16(b + OFF_BG);
    h.match_size = get32(b + OFF_MATCH_SIZE);
    h.match_form = get16(b + OFF_MATCH_FORM);
    h.data_size = get32(b + OFF_DATA_SIZE);
    h.data_form = get16(b + OFF_DATA_FORM);
    // The cast brings back the sign: 0xFFFFFFFF is read as -1.
    h.limit = int32_t(get32(b + OFF_LIMIT));
    return h;
}

// An unknown kind, 8 or more, uses no area, so check_request does not look at its sizes.
bool uses_data(uint32_t kind) { return kind != KIND_TALK && kind != KIND_STATUS && kind < 8; }

bool uses_match(const Header& h) {
    return (h.kind == KIND_SENDRECV || h.kind == KIND_RECEIVE || h.kind == KIND_IRECEIVE) && h.argc >= 5;
}

namespace {
int check_area(uint32_t size, uint16_t form, const char** why) {
    if (nul_form(form)) {
        if (size < 1) return *why = "NUL-form area of no bytes", -8;
    } else {
        if (size < 2) return *why = "length-form area smaller than its count", -8;
        // The largest length-form area is therefore 65537 bytes, 2 for the count and 65535 of
        // text.
        if (size - 2 > kLengthRoomMax) return *why = "length-form area past the 16-bit count", -8;
    }
    return 0;
}
}  // namespace

int check_request(const Header& h, int64_t segment_size, const char** why) {
    static const char* unused;
    // A null why is pointed at a spare variable, so the code below can set a reason without
    // testing for it.
    if (why == nullptr) why = &unused;
    *why = "";
    if (segment_size < int64_t(OFF_DATA)) return *why = "segment smaller than the header and match area", -8;
    if (uses_match(h)) {
        if (h.match_size > kMatchMax) return *why = "match size past 3000", -8;
        if (int rc = check_area(h.match_size, h.match_form, why); rc != 0) return rc;
    }
    if (uses_data(h.kind)) {
        // Compared in 64 bits so that a huge size cannot wrap. A segment of 7164 bytes leaves 7164
        // - 3068 = 4096 for data.
        if (int64_t(h.data_size) > segment_size - int64_t(OFF_DATA)) return *why = "data size past the segment", -8;
        if (int rc = check_area(h.data_size, h.data_form, why); rc != 0) return rc;
    }
    return 0;
}

uint32_t area_room(uint32_t size, uint16_t form) { return nul_form(form) ? size : (size >= 2 ? size - 2 : 0); }

std::string area_text(const uint8_t* area, uint32_t size, uint16_t form, bool* oversize) {
    if (oversize) *oversize = false;
    if (nul_form(form)) {
        // Without a NUL the whole area is the text; the search does not go past size.
        const void* nul = std::memchr(area, 0, size);
        const std::size_t n = nul ? std::size_t(static_cast<const uint8_t*>(nul) - area) : size;
        return std::string(reinterpret_cast<const char*>(area), n);
    }
    if (size < 2) return {};
    uint32_t n = get16(area);
    // An area of 10 bytes with a count of 20 gives 8 bytes of text and sets *oversize.
    if (n > size - 2) {
        n = size - 2;
        if (oversize) *oversize = true;
    }
    return std::string(reinterpret_cast<const char*>(area + 2), n);
}

Decoded decode_request(const uint8_t* image, std::size_t size) {
    Decoded d;
    // parse_header reads 68 bytes without a check of its own, so a shorter image is refused here.
    if (size < kHeaderSize) {
        d.check = -8;
        return d;
    }
    d.h = parse_header(image);
    d.check = check_request(d.h, int64_t(size), nullptr);
    if (d.check != 0) return d;
    if (uses_data(d.h.kind)) d.data = area_text(image + OFF_DATA, d.h.data_size, d.h.data_form, &d.data_oversize);
    if (uses_match(d.h)) d.match = area_text(image + OFF_MATCH, d.h.match_size, d.h.match_form, &d.match_oversize);
    return d;
}

}  // namespace ost::xcall
