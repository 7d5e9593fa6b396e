// The XCALL bridge's shared record and its events segment, as both sides see them: field
// offsets, the request kinds, and the checks ostterm makes on what a client wrote. No I/O
// here; docs/platform.md draws both layouts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ost::xcall {

// Offsets in the record (little-endian numbers).
enum : std::size_t {
    OFF_MODEL = 0, OFF_ERR0 = 12, OFF_ERR1 = 16, OFF_STOPPED = 20, OFF_KIND = 24, OFF_ARGC = 28,
    OFF_MACRO = 32, OFF_OUT_COUNT = 36, OFF_TAKEN = 40, OFF_ROW = 44, OFF_COL = 46, OFF_FG = 48,
    OFF_BG = 50, OFF_MATCH_SIZE = 52, OFF_MATCH_FORM = 56, OFF_DATA_SIZE = 58,
    OFF_DATA_FORM = 62, OFF_LIMIT = 64, OFF_MATCH = 68, OFF_DATA = 3068,
};
inline constexpr std::size_t kHeaderSize = 68;
inline constexpr uint32_t kModel = 2;
inline constexpr uint32_t kMatchMax = 3000;     // the match-text area's room
inline constexpr uint32_t kLengthRoomMax = 65535;  // the 16-bit count's reach
inline constexpr int kEnded = 158;              // err0 once ostterm has ended

// Form flags of an area: bit 2 = NUL-terminated text; none of 2, 4, 8 = ostterm writes
// the received length back into the 16-bit count.
enum : uint16_t { FORM_NUL = 2, FORM_KEEP4 = 4, FORM_KEEP8 = 8 };
inline bool nul_form(uint16_t form) { return (form & FORM_NUL) != 0; }
inline bool writes_length(uint16_t form) { return (form & (FORM_NUL | FORM_KEEP4 | FORM_KEEP8)) == 0; }

// Request kinds at offset 24.
enum : uint32_t {
    KIND_SENDRECV = 0, KIND_COMMAND = 1, KIND_TALK = 2, KIND_STATUS = 3, KIND_RECEIVE = 4,
    KIND_SEND = 5, KIND_MACRO = 6, KIND_IRECEIVE = 7,
};
const char* kind_name(uint32_t kind);

// The events segment "/NAME.ev": magic, version, both process ids, the three flags.
enum : std::size_t {
    EV_MAGIC = 0, EV_VERSION = 4, EV_CLIENT_PID = 8, EV_OSTTERM_PID = 12, EV_E1 = 16, EV_E2 = 20,
    EV_E3 = 24, EV_SIZE = 28,
};
inline constexpr uint32_t kEventsMagic = 0x4C4C4358;  // "XCLL" read as little-endian bytes
inline constexpr uint32_t kEventsVersion = 1;

uint32_t get32(const uint8_t* p);
uint16_t get16(const uint8_t* p);
void put32(uint8_t* p, uint32_t v);
void put16(uint8_t* p, uint16_t v);

// The client-written part of a request, copied out once.
struct Header {
    uint32_t model = 0, kind = 0, argc = 0, macro = 0;
    uint16_t row = 0, col = 0, fg = 0, bg = 0;
    uint32_t match_size = 0, data_size = 0;
    uint16_t match_form = 0, data_form = 0;
    int32_t limit = 0;
};
Header parse_header(const uint8_t* bytes);  // kHeaderSize bytes

// Which areas a request kind reads or writes.
bool uses_data(uint32_t kind);
bool uses_match(const Header& h);  // a receive kind with 5 or more call arguments

// Checks every size the client wrote against the segment's real size before anything
// is carried out: 0, or -8 with a short reason in *why.
int check_request(const Header& h, int64_t segment_size, const char** why);

// The room of an area for received text: its size less the 2-byte count in length form.
uint32_t area_room(uint32_t size, uint16_t form);

// The text of an area (size bytes at area): in NUL form up to the first NUL; in length
// form the 16-bit count, which, when it exceeds the room, is cut to it and *oversize set.
std::string area_text(const uint8_t* area, uint32_t size, uint16_t form, bool* oversize);

// A whole decoded request, as the fuzz harness and the tests see it: the header checked
// against the image's size, then the texts.
struct Decoded {
    int check = 0;  // 0 or -8
    Header h;
    std::string data, match;
    bool data_oversize = false, match_oversize = false;
};
Decoded decode_request(const uint8_t* image, std::size_t size);

}  // namespace ost::xcall
