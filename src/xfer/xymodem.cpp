/*
 * Sends and receives files over a serial line in XMODEM and YMODEM blocks. For each file
 * send_command calls Yheader, which waits for the receiver's start character and hands blocks to
 * SendXBlock. In the other direction receive_command asks for a batch header if there is one, and
 * xrecv_file then stores what xrecv_block and recv_body read. Results travel through errcode and
 * abort in the shared Ftx more than through return values. cancel_owed_ is set once a command has
 * begun and cleared when the remote no longer needs a cancel sequence; both commands test it last.
 */
#include "xfer/xymodem.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include "runtime/errors.h"

namespace ost {

namespace {

// The line clock and the wait limits count in units of 0.1 ms, so 600000 makes 60 s.
constexpr long kStartWait = 600000;  // 60 s for the receiver's start character
constexpr long kPurgeWait = 2500;

// Entry i is the CRC of the single byte i, worked out at compile time by shifting it through eight
// steps with the polynomial 0x1021. Entry 1 shifts 0x0100 up to 0x8000, and the eighth step leaves
// 0x1021.
struct CrcTable {
    uint16_t t[256];
    constexpr CrcTable() : t{} {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b)
                c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

}  // namespace

// Passing an earlier result as crc continues it over more data. Starting from 0, the text
// "123456789" gives the well-known check value 0x31C3.
uint16_t crc16_xmodem(const uint8_t* data, std::size_t length, uint16_t crc) {
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc.t[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// Reads the name up to its zero byte, then the size in decimal and the time and mode in octal.
// After the name, "1234 17" means size 1234 and time 15. Numbers that are missing come out as 0.
YHeaderInfo parse_yheader(const uint8_t* block, std::size_t length) {
    YHeaderInfo h{};
    std::size_t n = 0;
    while (n < length && block[n] && n + 1 < sizeof h.name) {
        h.name[n] = static_cast<char>(block[n]);
        ++n;
    }
    h.name[n] = 0;
    // An empty name is how a sender says that no more files follow.
    h.end_of_batch = n == 0;
    // The name may have been cut to fit h.name, so the scan goes on to its real end before the
    // numbers are read. If there is no zero byte, i ends up past length and all numbers are 0.
    std::size_t i = n;
    while (i < length && block[i]) ++i;
    ++i;
    auto number = [&](int base, bool* seen) {
        while (i < length && block[i] == ' ') ++i;
        uint64_t v = 0;
        *seen = false;
        while (i < length && block[i] >= '0' && block[i] < '0' + base) {
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(block[i] - '0');
            // Clamping at each digit keeps a long number from wrapping, since the next product
            // still fits 64 bits.
            if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
            *seen = true;
            ++i;
        }
        return static_cast<uint32_t>(v);
    };
    bool seen = false;
    h.size = number(10, &seen);
    // Tells a stated size of 0 from a header without a size.
    h.has_size = seen;
    h.mtime = number(8, &seen);
    h.mode = number(8, &seen);
    return h;
}

void XyEngine::send(const uint8_t* data, std::size_t length) {
    x_.io.line->send(data, length);
}

int XyEngine::read_byte(long limit) {
    return x_.io.line->wait_byte(limit, true);
}

// file_ is null after a failed open, and clearing it here makes a second call harmless.
void XyEngine::close_file() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

// The sender or receiver at the other end has already given up, so no cancel sequence is owed to
// it. Setting abort ends a batch as well as the current file.
void XyEngine::remote_cancel() {
    x_.set_remote_error();
    cancel_owed_ = false;
    x_.ftx.errcode = E_XFERCANCEL;
    x_.ftx.abort = 1;
}

// Waits for the receiver to ask for data. Returns 1 when it wants a checksum and 2 when it wants a
// CRC, the same codes SendXBlock takes as check, or a negative error.
int XyEngine::watnak(uint32_t flags) {
    XferLine& line = *x_.io.line;
    // One limit for the whole wait, so a peer that chatters cannot hold us forever.
    int64_t deadline = line.clock() + kStartWait;
    int last = -1;
    for (;;) {
        long left = static_cast<long>(deadline - line.clock());
        if (left < 0) left = 0;
        int c = read_byte(left);
        if (c < 0) return x_.xfer_port_error(c);
        x_.debugf("watnak recv'd %d", c);
        if (c == NAK) return 1;
        if (c == 'C') return 2;
        if (c == 'G' && (flags & XY_STREAM)) return 2;
        // A cancel takes two CAN bytes in a row, since a single one may be line noise.
        if (c == CAN && last == CAN) {
            remote_cancel();
            return E_XFERCANCEL;
        }
        last = c;
    }
}

// Empties the input without waiting. SendXBlock calls it between the data and the check bytes, so
// a stale NAK or start character is not taken for the answer to the block being sent. Any wait
// failure except a timeout is recorded like a cancel from the remote.
int XyEngine::gobble_garbage() {
    int last = -1;
    for (;;) {
        int c = x_.io.line->wait_byte(0, false);
        if (c == kWaitTimeout) return 0;
        if (c < 0) {
            remote_cancel();
            return -1;
        }
        x_.debugf("gobble_garbage() recv'd %d", c);
        if (c == CAN && last == CAN) {
            remote_cancel();
            return -1;
        }
        last = c;
    }
}

// Sends one block and waits for its answer, repeating it up to retrylimit times. Returns 0 when
// the block was accepted and -1 otherwise. Data must hold size bytes, which the callers keep to
// 128 or 1024.
int XyEngine::SendXBlock(const uint8_t* data, int size, int number, int check, bool streaming) {
    Ftx& f = x_.ftx;
    XferLine& line = *x_.io.line;
    if (f.retrylimit == 0) {
        f.errcode = E_RETRIES;
        f.abort = 1;
        return -1;
    }
    // The start byte tells the receiver the length, and the block number goes out with its
    // complement so that damage shows. Block 300 is sent as 44 and 211.
    uint8_t head[3] = {static_cast<uint8_t>(size <= 128 ? SOH : STX),
                       static_cast<uint8_t>(number & 0xFF),
                       static_cast<uint8_t>(255 - (number & 0xFF))};
    uint8_t tail[2];
    std::size_t taillen;
    if (check == 1) {
        uint8_t sum = 0;
        for (int i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
        tail[0] = sum;
        taillen = 1;
    } else {
        uint16_t crc = crc16_xmodem(data, static_cast<std::size_t>(size));
        // The CRC goes out high byte first, the order in which recv_body puts it together again.
        tail[0] = static_cast<uint8_t>(crc >> 8);
        tail[1] = static_cast<uint8_t>(crc);
        taillen = 2;
    }
    for (uint32_t attempt = 0; attempt < f.retrylimit; ++attempt) {
        if (x_.xfer_output_stuck()) return -1;
        x_.debugf("SendXBlock: seq:%d size:%d check:%d options:%d", number & 0xFF, size, check,
                  streaming ? 1 : 0);
        x_.xfer_tick();
        send(head, 3);
        send(data, static_cast<std::size_t>(size));
        if (gobble_garbage() != 0) return -1;
        send(tail, taillen);
        // A streaming receiver sends no ACK, so only an answer that has already arrived is looked
        // at.
        long limit = streaming ? 0 : x_.io.settings.timeout;
        int64_t deadline = line.clock() + limit;
        int last = -1;
        bool again = false;
        while (!again) {
            long left = static_cast<long>(deadline - line.clock());
            if (left < 0) left = 0;
            int c = read_byte(left);
            if (c >= 0) x_.debugf("SendXBlock recv'd %d", c);
            if (c == ACK) return 0;
            // A 'C' also means send again: a receiver that has not yet seen a valid block repeats
            // its start character.
            if (c == NAK || c == 'C') {
                again = true;
            } else if (c == CAN && last == CAN) {
                remote_cancel();
                return -1;
            } else if (c == 'G' || c == kWaitTimeout) {
                // While streaming, silence or another 'G' means that nothing went wrong; otherwise
                // the block has to be repeated.
                if (streaming) return 0;
                again = true;
            } else if (c == kWaitInterrupt) {
                // The block on the line is answered before the cancel sequence
                // follows it: receivers commonly discard their input right after
                // answering, and a cancel that overtook the answer would be lost.
                long rest = static_cast<long>(deadline - line.clock());
                if (rest > 0) line.wait_byte(std::min(rest, 10000L), false);
                f.errcode = E_INTERRUPT;
                f.abort = 1;
                return -1;
            } else if (c == kWaitCarrier) {
                // With the carrier gone nobody is left to read a cancel sequence.
                f.errcode = E_CARRIER;
                f.abort = 1;
                cancel_owed_ = false;
                return -1;
            } else if (c < 0) {
                x_.xfer_port_error(c);
                return -1;
            }
            // Other bytes are ignored without moving the deadline, so noise cannot stretch the
            // wait.
            last = c;
        }
        // A streaming sender cannot go back, so a NAK or 'C' ends the transfer with E_RETRIES
        // instead of a repeat.
        if (streaming) break;
        f.retrycount += 1;
    }
    f.errcode = E_RETRIES;
    f.abort = 1;
    return -1;
}

// Sends one file whole: the batch header if asked for, the data blocks and the closing EOT. The
// file stays open in file_ for send_command to close, whatever the outcome.
int XyEngine::Yheader(uint32_t flags, const char* name) {
    Ftx& f = x_.ftx;
    bool streaming = flags & XY_STREAM;
    int size = x_.io.settings.x1k ? 1024 : 128;
    // Opening comes before the wait for the receiver, so a missing file is reported at once and
    // not after up to 60 s.
    int rc = x_.io.open ? x_.io.open(&file_, name, "rb", S_NOTFOUND, 0) : S_NOTFOUND;
    if (rc != 0) {
        file_ = nullptr;
        f.errcode = rc;
        f.abort = 1;
        return rc;
    }
    uint64_t length = 0;
    std::time_t mtime = 0;
    if (!x_.io.files->status(name, &length, &mtime)) mtime = 0;
    f.filsiz = static_cast<uint32_t>(length);
    int check = watnak(flags);
    if (check < 0) return check;
    if (flags & XY_BATCH) {
        uint8_t hdr[128] = {};
        char lower[256];
        std::snprintf(lower, sizeof lower, "%s", name);
        for (char* p = lower; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        std::size_t nl = std::strlen(lower);
        if (nl > 100) nl = 100;  // keep room for the size and time
        std::memcpy(hdr, lower, nl);
        // Writing starts one byte after the name, and the zeroed block supplies the terminator
        // between them. The time is in octal, as parse_yheader expects: size 1234 and time 8 are
        // sent as "1234 10".
        std::snprintf(reinterpret_cast<char*>(hdr) + nl + 1, sizeof hdr - nl - 1, "%lu %lo\n",
                      static_cast<unsigned long>(f.filsiz), static_cast<unsigned long>(mtime));
        x_.debugf("Yheader: name:%s size:%lu date:%lo", lower, static_cast<unsigned long>(f.filsiz),
                  static_cast<unsigned long>(mtime));
        f.pktsize = 128;
        if (SendXBlock(hdr, 128, 0, 2, streaming) != 0) return f.errcode;
        // The receiver asks a second time after the header, and this answer decides the check used
        // for the data.
        check = watnak(flags);
        if (check < 0) return check;
    }
    x_.xfer_show_start(0x2E);
    x_.xfer_file_start_time();
    // Data blocks count from 1, as 0 belongs to the header; after 255 the number wraps to 0.
    int number = 1;
    eof_ = false;
    uint8_t* buf = block_;
    // In a batch the header already says the size: an empty file goes as EOT alone,
    // or a receiver that trusts only the padding would store a block of it.
    if ((flags & XY_BATCH) && f.filsiz == 0) {
        eof_ = true;
        cancel_owed_ = false;
    }
    while (!eof_) {
        if (f.abort) {
            if (!f.errcode) f.errcode = E_INTERRUPT;
            return f.errcode;
        }
        // A short tail goes in small blocks, which carry less padding. In a file of 1500 bytes,
        // 476 remain after the first 1024 and travel as four blocks of 128. The size does not go
        // back up afterwards.
        if (size == 1024 && f.filsiz - f.filepos < 896) size = 128;
        f.pktsize = static_cast<uint32_t>(size);
        x_.xfer_tick();
        std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(size), file_);
        f.filepos += static_cast<uint32_t>(n);
        // A short read marks the end, so there is always room for the 0x1A at buf[n]. A file of
        // exactly 256 bytes ends with a third block that holds only padding.
        if (n < static_cast<std::size_t>(size)) {
            if (std::ferror(file_)) {
                x_.xfer_cancel();
                f.abort = 1;
                f.errcode = code_from_errno(errno, S_NOTFOUND);
                return f.errcode;
            }
            buf[n] = 0x1A;
            std::memset(buf + n + 1, 0, static_cast<std::size_t>(size) - n - 1);
            eof_ = true;
            cancel_owed_ = false;
            x_.debugf("Reached EOF");
        }
        // The result is not tested here: running out of retries sets f.abort, which stops the loop
        // on its next pass or is caught right after it.
        SendXBlock(buf, size, number, check, streaming);
        number = (number + 1) & 0xFF;
    }
    if (f.abort) return f.errcode;
    // End of file: EOT until acknowledged.
    int timeouts = 0;
    for (uint32_t attempt = 0; attempt < f.retrylimit;) {
        x_.xfer_tick();
        x_.debugf("Sending EOT");
        send_byte(EOT);
        int c = read_byte(x_.io.settings.timeout);
        if (c == ACK) {
            cancel_owed_ = false;
            return 0;
        }
        if (c == NAK) {
            ++attempt;
            continue;
        }
        if (c == kWaitTimeout) {
            ++attempt;
            // After four timeouts the file counts as sent, because the receiver may have left
            // after an ACK that was lost. With a retrylimit below four the loop ends in E_RETRIES
            // first.
            if (++timeouts == 4) {
                cancel_owed_ = false;
                return 0;
            }
            continue;
        }
        if (c < 0) return x_.xfer_port_error(c);
        return f.errcode;
    }
    f.errcode = E_RETRIES;
    f.abort = 1;
    return f.errcode;
}

// Sends every file the specification yields, or just the first without XY_BATCH, and closes a
// batch with an empty header. Returns 0 or the error of the file that stopped it.
int XyEngine::send_command(const char* args, uint32_t flags) {
    Ftx& f = x_.ftx;
    x_.io.line->discard_input();
    int rc = x_.xfer_begin(args, 0xCA, kXyOptions, nullptr, 0);
    if (rc != 0) return rc;
    // From here on, an exit through the end of this method must tell the remote unless something
    // has cleared the flag.
    cancel_owed_ = true;
    const int32_t* v = x_.values;
    auto bit = [](int32_t value, uint32_t b) { return value ? b : 0u; };
    uint32_t walk = bit(v[XY_BEFORE], WK_BEFORE) | bit(v[XY_AFTER], WK_AFTER) |
                    bit(v[XY_UDATE], WK_UDATE) | bit(v[XY_CDATE], WK_CDATE) |
                    bit(v[XY_BDATE], 0x40u) | bit(v[XY_PATH], 0x02u) | bit(v[XY_QUERY], WK_QUERY) |
                    flags;
    int result = 0;
    int files = 0;
    while (x_.xfer_next_send(walk)) {
        if (x_.io.console && x_.io.console->interrupt_pending()) {
            f.abort = 1;
            f.errcode = E_INTERRUPT;
            x_.debugf("Sending cancel sequence to remote.");
            x_.xfer_cancel();
            x_.xfer_totals();
            return E_INTERRUPT;
        }
        ++files;
        // The return value is dropped because the outcome is read from f.errcode, after the file
        // is closed and its report written.
        Yheader(flags, f.srcname);
        f.tend = x_.io.console ? x_.io.console->now() : 0;
        close_file();
        x_.xfer_file_end();
        result = f.errcode;
        if (!(flags & XY_BATCH) || f.abort || f.errcode) break;
    }
    if (files == 0) {
        result = f.errcode;
        // Nothing to send is an error for a single-file send.
        if (result == 0 && !(flags & XY_BATCH) && !f.abort) result = f.errcode = S_NOTFOUND;
    }
    if ((flags & XY_BATCH) && !f.abort && result == 0) {
        // The receiver asks for the next header just as it did for the first, and only then may
        // the empty one go out.
        int check = watnak(flags);
        if (check >= 0) {
            x_.debugf("Sending end of batch header");
            uint8_t empty[128] = {};
            // Every file has been acknowledged. A receiver commonly leaves as soon as it has
            // the end of the batch, and its answer can be lost on the way out: two tries
            // are enough, and no answer is not a failure of the files it already has.
            const uint32_t limit = f.retrylimit;
            // SendXBlock takes its limit from the shared Ftx, so the old value is put back right
            // after the call.
            f.retrylimit = std::min<uint32_t>(limit, 2);
            const int rc = SendXBlock(empty, 128, 0, 2, flags & XY_STREAM);
            f.retrylimit = limit;
            if (rc == 0) {
                cancel_owed_ = false;
            } else if (f.errcode == E_RETRIES) {
                x_.debugf("No answer to the end of batch header; every file was acknowledged");
                f.errcode = 0;
                f.abort = 0;
                cancel_owed_ = false;
            } else {
                result = f.errcode;
            }
        } else {
            result = check;
        }
    }
    if (cancel_owed_) {
        x_.debugf("Sending cancel sequence to remote.");
        x_.xfer_cancel();
    }
    x_.io.line->drain_output();
    x_.xfer_totals();
    return result;
}

// Asks the sender for a block. Until a valid block header has been seen it switches between 'C'
// and NAK, which offers a CRC and a checksum in turn; a 'G' is repeated unchanged. Afterwards a
// plain NAK asks for a repeat.
void XyEngine::nak_step() {
    if (x_.io.line->output_stuck()) return;
    if (started_) {
        send_byte(NAK);
        x_.debugf(" Sent A_NAK");
        return;
    }
    if (start_ == NAK) start_ = 'C';
    else if (start_ == 'C') start_ = NAK;
    send_byte(start_);
    x_.debugf(" Sent %d", start_);
}

// Reads the rest of a block once its start byte has been taken. Good leaves the data in buf, Bad
// makes the caller ask again, Repeat means an old block already answered, and PortError puts the
// reason in code.
XyEngine::Body XyEngine::recv_body(uint8_t* buf, int length, int expected, bool streaming,
                                   int* code) {
    Ftx& f = x_.ftx;
    long limit = x_.io.settings.timeout;
    int n = read_byte(limit);
    if (n == kWaitTimeout) return Body::Bad;
    if (n < 0) {
        *code = x_.xfer_port_error(n);
        return Body::PortError;
    }
    x_.debugf(" pack # %d ", n);
    // The previous number means that the sender missed our ACK, so the data is thrown away and
    // acknowledged again. With block 1 expected this catches a repeated block 0. A streaming
    // sender gets no ACK and is not treated this way.
    if (n == ((expected - 1) & 0xFF) && !streaming) {
        x_.debugf("purging n - 1 & acking");
        x_.xfer_purge(length);
        send_byte(ACK);
        x_.debugf("Sent Ack");
        return Body::Repeat;
    }
    if (n != (expected & 0xFF)) return Body::Bad;
    int comp = read_byte(limit);
    if (comp == kWaitTimeout) return Body::Bad;
    if (comp < 0) {
        *code = x_.xfer_port_error(comp);
        return Body::PortError;
    }
    x_.debugf(" ^pack # %d ", comp);
    if (comp != 255 - (expected & 0xFF)) return Body::Bad;
    // The first block with a valid number pair settles the check for the rest of the file: a
    // checksum if our last request was NAK, otherwise a CRC. From then on nak_step no longer
    // switches.
    if (!started_) {
        started_ = true;
        check_ = start_ == NAK ? 1 : 2;
    }
    for (int i = 0; i < length; ++i) {
        int c = read_byte(limit);
        if (c == kWaitTimeout) return Body::Bad;
        if (c < 0) {
            *code = x_.xfer_port_error(c);
            return Body::PortError;
        }
        buf[i] = static_cast<uint8_t>(c);
    }
    if (check_ == 2) {
        int hi = read_byte(limit);
        // If the first CRC byte fails, its code is copied to lo, so one test covers both and no
        // second wait is spent.
        int lo = hi >= 0 ? read_byte(limit) : hi;
        if (hi == kWaitTimeout || lo == kWaitTimeout) return Body::Bad;
        if (hi < 0 || lo < 0) {
            *code = x_.xfer_port_error(hi < 0 ? hi : lo);
            return Body::PortError;
        }
        uint16_t got = static_cast<uint16_t>((hi << 8) | lo);
        uint16_t want = crc16_xmodem(buf, static_cast<std::size_t>(length));
        if (got != want) {
            x_.debugf("Bad CRC, recv'd %4x, should be %4x", got, want);
            f.crcerrs += 1;
            return Body::Bad;
        }
    } else {
        int c = read_byte(limit);
        if (c == kWaitTimeout) return Body::Bad;
        if (c < 0) {
            *code = x_.xfer_port_error(c);
            return Body::PortError;
        }
        uint8_t sum = 0;
        for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
        if (c != sum) {
            x_.debugf("Bad checksum, recv'd %2x, should be %2x", c, sum);
            f.crcerrs += 1;
            return Body::Bad;
        }
    }
    return Body::Good;
}

// Returns the block length, 0 after an EOT that was accepted, or a negative error. Callers tell
// the end of a file by eof_ or by the 0.
int XyEngine::xrecv_block(uint8_t* buf, int expected, uint32_t flags, bool header) {
    Ftx& f = x_.ftx;
    XferLine& line = *x_.io.line;
    bool streaming = flags & XY_STREAM;
    // Lost data cannot be sent again while streaming, so one failure is final there; a header can
    // still be asked for again.
    uint32_t attempts = (streaming && !header) ? 1 : f.retrylimit;
    long limit = x_.io.settings.timeout;
    uint32_t repeats = 0;  // the previous block again: answered, but counted
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        // Every attempt is bounded as a whole: endless noise ends in a retry.
        int64_t deadline = line.clock() + limit;
        bool junk = false;
        int last = -1;
        bool bad = false;
        while (!bad) {
            long left = static_cast<long>(deadline - line.clock());
            if (left <= 0) {
                bad = true;
                break;
            }
            int c = read_byte(left < limit ? left : limit);
            if (c >= 0) x_.debugf(" Recv'd %d ", c);
            if (c == STX || c == SOH) {
                int length = c == STX ? 1024 : 128;
                x_.debugf(c == STX ? " Recving 1024 byte block" : " Recving 128 byte block");
                f.pktsize = static_cast<uint32_t>(length);
                int code = 0;
                Body b = recv_body(buf, length, expected, streaming, &code);
                if (b == Body::Good) {
                    eot_suspect_ = false;
                    // The ACK goes out before the caller has stored the data, so xrecv_file
                    // answers a failed write with a cancel and not a NAK.
                    if (!streaming && !x_.io.line->output_stuck()) {
                        send_byte(ACK);
                        x_.debugf("Sent Ack");
                    }
                    return length;
                }
                if (b == Body::PortError) return code;
                if (b == Body::Repeat) {
                    f.retrycount += 1;
                    if (++repeats >= f.retrylimit) {
                        // A sender that never moves on is given up like any other fault.
                        f.errcode = E_RETRIES;
                        f.abort = 1;
                        return E_RETRIES;
                    }
                    // The sender is clearly alive, so the wait starts anew and this attempt is not
                    // used up.
                    deadline = line.clock() + limit;
                    junk = false;
                    last = -1;
                    continue;
                }
                bad = true;
            } else if (c == EOT) {
                // An EOT inside noise, or one that leaves a known size unreached, is
                // confirmed by asking again: a real one is simply repeated.
                bool early = (flags & XY_BATCH) && !f.sizeunknown && f.filepos < f.filsiz;
                // An EOT after junk is passed over. The attempt then runs into its deadline and
                // the NAK that follows asks for it again.
                if (junk) {
                    last = c;
                    continue;
                }
                // With a header size of 1000 and only 896 bytes stored, the first EOT is answered
                // with NAK and the next one is accepted. A good block in between clears the
                // suspicion.
                if (early && !eot_suspect_) {
                    eot_suspect_ = true;
                    send_byte(NAK);
                    deadline = line.clock() + limit;
                    continue;
                }
                eot_suspect_ = false;
                x_.debugf("Recv'd EOT");
                send_byte(ACK);
                x_.debugf("Sent Ack");
                eof_ = true;
                cancel_owed_ = false;
                return 0;
            } else if (c == CAN && last == CAN) {
                remote_cancel();
                return E_XFERCANCEL;
            } else if (c == kWaitTimeout) {
                bad = true;
            } else if (c < 0) {
                return x_.xfer_port_error(c);
            } else {
                // These four bytes do not mark the input as junk, so an EOT straight after one of
                // them still counts.
                if (c != NAK && c != 'C' && c != 'G' && c != CAN) {
                    x_.debugf("Expecting SOH or STX, recv'd 0x%2x", c);
                    junk = true;
                }
                last = c;
            }
        }
        // The rest of a damaged block has to be off the line before the request goes out, or its
        // bytes would be read as the start of the answer.
        x_.xfer_purge(static_cast<int>(f.pktsize ? f.pktsize : 128));
        nak_step();
        f.retrycount += 1;
        x_.xfer_tick();
    }
    f.errcode = E_RETRIES;
    f.abort = 1;
    return E_RETRIES;
}

// Stores one file under f.dstname, which the caller has already set. The file is left open in
// file_ for receive_command to close; after a failed open file_ is null.
int XyEngine::xrecv_file(uint32_t flags, const char* name) {
    Ftx& f = x_.ftx;
    bool streaming = flags & XY_STREAM;
    (void)name;
    f.pktsize = 128;
    // YMODEM data always travel with a CRC: batch senders take no checksum after a
    // CRC header, whatever the start character says.
    bool crc = x_.io.settings.xcrc || (flags & XY_BATCH);
    start_ = streaming ? uint8_t{'G'} : (crc ? uint8_t{'C'} : uint8_t{NAK});
    int rc = x_.open_received(&file_, "wb");
    if (rc != 0) {
        x_.debugf("couldn't open %s: errno=%d", f.dstname, errno);
        file_ = nullptr;
        f.abort = 1;
        f.errcode = rc;
        return rc;
    }
    x_.writer.write(nullptr, 0, nullptr, false);
    // A batch header has already set these, so they are cleared to let the data settle its own
    // check and its own end.
    started_ = false;
    check_ = 0;
    eof_ = false;
    eot_suspect_ = false;
    send_byte(start_);
    int expected = 1;
    for (;;) {
        int n = xrecv_block(block_, expected, flags, false);
        if (n < 0) break;
        if (eof_) break;
        // A batch size cuts the padding off: for 200 bytes the first block gives 128 and the
        // second 72. Blocks beyond the size are acknowledged but not stored. Without a size the
        // padding goes into the file.
        uint32_t keep = static_cast<uint32_t>(n);
        if ((flags & XY_BATCH) && !f.sizeunknown)
            keep = f.filsiz > f.filepos ? std::min(keep, f.filsiz - f.filepos) : 0;
        if (keep && x_.xfer_write(block_, keep, file_) != keep) {
            x_.xfer_cancel();
            f.abort = 1;
            f.errcode = code_from_errno(errno, S_FULL);
            break;
        }
        f.filepos += keep;
        x_.xfer_tick();
        expected = (expected + 1) & 0xFF;
        if (f.abort) break;
    }
    // The call to finish comes first in the test, so it runs after an earlier error too, while
    // that first error stays the one reported.
    if (file_ && !x_.writer.finish(file_) && !f.errcode) {
        f.abort = 1;
        f.errcode = code_from_errno(errno, S_FULL);
    }
    if (file_ && std::fflush(file_) != 0 && !f.errcode) {
        x_.xfer_cancel();
        f.abort = 1;
        f.errcode = code_from_errno(errno, S_FULL);
    }
    return f.errcode;
}

// Receives one file under the given name, or in a batch as many as the sender announces. Each pass
// resets the per-file state, learns the name, stores the data and reports the file.
int XyEngine::receive_command(const char* args, uint32_t flags) {
    Ftx& f = x_.ftx;
    bool batch = flags & XY_BATCH;
    x_.io.line->discard_input();
    int rc = x_.xfer_begin(args, 0xCA, kXyOptions, nullptr, 1);
    if (rc != 0) return rc;
    const char* spec = x_.file_spec();
    while (*spec == ' ' || *spec == '\t') ++spec;
    // A single-file transfer carries no name, so the user has to supply one.
    if (!batch && !*spec) return E_NOARG;
    if (batch) x_.use_spec_as_destination();
    cancel_owed_ = true;
    for (;;) {
        if (x_.io.console && x_.io.console->interrupt_pending()) {
            f.abort = 1;
            f.errcode = E_INTERRUPT;
            break;
        }
        x_.per_file_reset();
        if (batch) {
            started_ = false;
            check_ = 0;
            eof_ = false;
            if (flags & XY_STREAM) {
                // A streaming sender must know from the first request that no block
                // will be acknowledged, the header included.
                start_ = 'G';
                send_byte(start_);
            } else {
                start_ = NAK;
                nak_step();  // asks with "C": the header always travels with a CRC
            }
            int n;
            do {
                eof_ = false;
                n = xrecv_block(block_, 0, flags, true);
                // A stray EOT here (a repeat of the last one) is answered and ignored.
                if (n == 0 && ++f.retrycount >= f.retrylimit) {
                    f.errcode = E_RETRIES;
                    f.abort = 1;
                    n = E_RETRIES;
                }
                if (n == 0) nak_step();
            } while (n == 0);
            if (n < 0) break;
            YHeaderInfo h = parse_yheader(block_, static_cast<std::size_t>(n));
            // xrecv_block has already answered this header, so both sides are finished and no
            // cancel is owed. The output is drained first to let that last ACK leave.
            if (h.end_of_batch) {
                f.abort = 1;
                cancel_owed_ = false;
                x_.io.line->drain_output();
                x_.xfer_totals();
                return f.errcode;
            }
            // Retries spent on the header are not charged to the file that follows.
            f.retrycount = 0;
            x_.xfer_recv_header(block_, static_cast<std::size_t>(n));
            x_.xfer_show_start(0x0Eu | (f.sizeunknown ? 0u : uint32_t{SS_BARALLOWED}));
        } else {
            x_.build_local_dstname();
            f.sizeunknown = 1;
            f.moddate = 0;
            f.filemode = 0;
            x_.debugf("File info: %s to %s", f.srcname, f.dstname);
            x_.msgf(2, "Receiving %s as %s", f.srcname, f.dstname);
            x_.xfer_show_start(0x0E);
        }
        x_.xfer_file_start_time();
        xrecv_file(flags, f.dstname);
        f.tend = x_.io.console ? x_.io.console->now() : 0;
        // file_ is null when xrecv_file could not open its file, and then there is nothing to
        // close or to date.
        bool opened = file_ != nullptr;
        if (opened) {
            int crc = x_.close_received(file_, f.errcode == 0);
            file_ = nullptr;
            if (crc && !f.errcode) {
                f.errcode = crc;
                f.abort = 1;
            }
        }
        // The time is set only after the file is closed, as a later write would change it again.
        if (opened && batch && f.errcode == 0 && f.moddate > 0)
            x_.io.files->set_mtime(f.dstname, static_cast<std::time_t>(f.moddate));
        x_.xfer_file_end();
        if (!batch || f.abort || f.errcode) break;
    }
    int result = f.errcode;
    if (cancel_owed_) {
        x_.debugf("Sending cancel sequence to remote.");
        x_.xfer_cancel();
        // The sender may still be in the middle of a block, so what it sends after the cancel is
        // cleared away and not left for the next reader of the line.
        x_.xfer_purge(16384);
    }
    x_.io.line->drain_output();
    x_.xfer_totals();
    return result;
}

}  // namespace ost
