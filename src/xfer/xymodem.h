// XMODEM, XMODEM-1K, XMODEM-G, YMODEM and YMODEM-G: one engine for the eight
// commands. It reaches the line, keyboard, clock and files only through the
// framework's XferIo, so it runs the same against a pty peer or another engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "xfer/xfer.h"

namespace ost {

enum : uint32_t { XY_STREAM = 0x0800, XY_BATCH = 0x1000 };

enum : uint8_t { SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18 };

// CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR.
uint16_t crc16_xmodem(const uint8_t* data, std::size_t length, uint16_t crc = 0);

// Parses the text after a batch header's name ("size mtime-octal mode-octal").
struct YHeaderInfo {
    char name[256];
    bool has_size;
    uint32_t size;
    uint32_t mtime;
    uint32_t mode;
    bool end_of_batch;  // an empty name
};
YHeaderInfo parse_yheader(const uint8_t* block, std::size_t length);

class XyEngine {
public:
    explicit XyEngine(Xfer& xfer) : x_(xfer) {}

    // XTRANSMIT, XGTRANSMIT, YTRANSMIT, YGTRANSMIT: args are options then the files.
    int send_command(const char* args, uint32_t protoflags);
    // XRECEIVE, XGRECEIVE, YRECEIVE, YGRECEIVE.
    int receive_command(const char* args, uint32_t protoflags);

    // Pieces, public for the tests.
    int SendXBlock(const uint8_t* buffer, int size, int number, int check, bool streaming);
    // A block's length (128 or 1024), 0 when EOT arrived, or a negative code.
    int xrecv_block(uint8_t* buffer, int expected, uint32_t flags, bool header);
    int watnak(uint32_t flags);
    int Yheader(uint32_t flags, const char* name);
    int xrecv_file(uint32_t flags, const char* name);

    bool cancel_owed() const { return cancel_owed_; }

private:
    enum class Body { Good, Bad, Repeat, PortError };
    Body recv_body(uint8_t* buffer, int length, int expected, bool streaming, int* code);
    int read_byte(long limit);
    void send(const uint8_t* data, std::size_t length);
    void send_byte(uint8_t c) { send(&c, 1); }
    void nak_step();
    int gobble_garbage();
    void close_file();
    void remote_cancel();

    Xfer& x_;
    std::FILE* file_ = nullptr;
    uint8_t block_[1024 + 8];
    int check_ = 0;          // 1 checksum, 2 CRC, 0 not known yet
    uint8_t start_ = NAK;    // the receiver's start character
    bool started_ = false;
    bool eof_ = false;
    bool cancel_owed_ = false;
    bool eot_suspect_ = false;  // an EOT was refused once; the next one is taken
};

}  // namespace ost
