// The Kermit engine: state tables for sending, receiving, GET and the commands of a
// remote server, run one packet at a time (stop and wait).
#include "xfer/kermit.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "runtime/errors.h"

namespace ost {

namespace {

bool valid_prefix(uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

bool contains_nocase(const std::string& text, const char* word) {
    std::string low = text;
    for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return low.find(word) != std::string::npos;
}

// Remote text with its control bytes made visible.
std::string visible(const uint8_t* data, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t c = data[i];
        if (c < 32) {
            s += '^';
            s += static_cast<char>(c + 64);
        } else if (c == 127) {
            s += "^?";
        } else if (c >= 0x80 && c < 0xA0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            s += hex;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

}  // namespace

KermitEngine::KermitEngine(Xfer& xfer, KermitConfig& config, KermitLine line)
    : x_(xfer), cfg_(config), line_(line) {
    if (cfg_.set.debug) x_.io.settings.debug = true;
}

KermitEngine::~KermitEngine() {
    if (src_file_) std::fclose(src_file_);
    rollback_received();
    // What came after the last packet (the far end's prompt) is the next reader's.
    if (inpos_ < inlen_) x_.io.line->give_back(inbuf_ + inpos_, inlen_ - inpos_);
}

void KermitEngine::debugf(const char* format, ...) {
    if (!x_.io.settings.debug || !x_.io.debug) return;
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    x_.io.debug(buf);
}

void KermitEngine::reset_link() {
    const KermitSettings& s = cfg_.set;
    partner_ = KermitParams{};
    partner_.eol = 0x0D;
    out_codec_ = KermitCodec{};
    out_codec_.start = s.start;
    out_codec_.eol = s.endline;
    out_codec_.minimal = s.minimal;
    out_codec_.rept = line_.nocompress ? 0 : '~';
    in_codec_ = out_codec_;
    in_codec_.minimal = false;
    reader_ = KermitReader{};
    reader_.start = s.start;
    reader_.seven = line_.seven_bit;
    reader_.maxlen = std::max(s.packetsize, 94);
    send_max_ = std::min(s.packetsize, 94);
    long_ok_ = false;
    agreed_ = false;
    agreed_check_ = 1;
    limit_ = static_cast<long>(s.timeout) * 10000;
    seq_ = 0;
    initialised_ = got_error_ = discard_ = text_mode_ = false;
    window_ = 1;
    srtt_ = -1;
    rttvar_ = 0;
    last_resend_ = INT64_MIN;
    naks_ = 0;
    packet_gap_ = last_arrival_ = -1;
    silences_ = 0;
    out_seq_ = -1;
    out_len_ = 0;
    cfg_.last.rept_on = out_codec_.rept != 0;
    cfg_.last.qbin_on = false;
    cfg_.last.packetsize = s.packetsize;
}

std::size_t KermitEngine::our_params(uint8_t* out, bool answering) const {
    const KermitSettings& s = cfg_.set;
    std::size_t n = 0;
    out[n++] = ktochar(std::min(s.packetsize, 94));
    out[n++] = ktochar(s.timeout > 94 ? 94 : s.timeout);
    out[n++] = ktochar(0);
    out[n++] = kctl(0);
    out[n++] = ktochar(s.endline & 0x1F ? s.endline & 0x1F : 13);
    out[n++] = '#';
    // Answering an S, a prefix it asked for is agreed to.
    if (answering && out_codec_.qbin) out[n++] = line_.seven_bit ? out_codec_.qbin : 'Y';
    else out[n++] = line_.seven_bit ? '&' : 'Y';
    out[n++] = static_cast<uint8_t>('0' + (answering ? agreed_check_ : s.blockcheck));
    out[n++] = line_.nocompress ? ' ' : '~';
    bool longp = s.packetsize >= 95, windows = s.window > 1;
    if (longp || windows) {
        out[n++] = ktochar((longp ? 2 : 0) | (windows ? 4 : 0));
        out[n++] = ktochar(windows ? (answering ? window_ : s.window) : 0);
    }
    if (longp) {
        out[n++] = ktochar(s.packetsize / 95);
        out[n++] = ktochar(s.packetsize % 95);
    }
    return n;
}

void KermitEngine::take_params(const uint8_t* data, std::size_t n, bool answering) {
    const KermitSettings& s = cfg_.set;
    partner_ = kermit_parse_params(data, n);
    limit_ = static_cast<long>(partner_.time) * 10000;
    in_codec_.qctl = partner_.qctl;
    uint8_t ours = line_.seven_bit ? '&' : 'Y';
    uint8_t q = partner_.qbin, qbin = 0;
    if (q == 'Y') qbin = line_.seven_bit ? '&' : 0;
    else if (valid_prefix(q) && (ours == 'Y' || ours == q)) qbin = q;
    out_codec_.qbin = in_codec_.qbin = qbin;
    uint8_t r = partner_.rept;
    uint8_t rept = (valid_prefix(r) && !line_.nocompress) ? r : 0;
    out_codec_.rept = in_codec_.rept = rept;
    // Answering, we take the partner's check; as the sender, an answer that differs from
    // what we asked for means neither side may assume more than type 1.
    int chk = partner_.chkt;
    if (!answering && chk != s.blockcheck) chk = 1;
    agreed_check_ = chk;
    send_max_ = std::min(partner_.maxl, std::min(s.packetsize, 94));
    long_ok_ = partner_.maxlx > 0 && s.packetsize > 94;
    if (long_ok_) send_max_ = std::min(partner_.maxlx, s.packetsize);
    // Both sides must offer windows; the smaller one is used.
    window_ = 1;
    if (s.window > 1 && (partner_.capas & 0x04) && partner_.window > 1)
        window_ = std::min({s.window, partner_.window, 31});
    if (windowed()) {
        slots_.assign(64, Slot{});
        for (Slot& sl : slots_) sl.buf.resize(kKermitMaxData + 32);
    }
    cfg_.last.window = window_;
    KermitLast& last = cfg_.last;
    last.check = chk;
    last.qctl = partner_.qctl;
    last.qbin = qbin ? qbin : '&';
    last.qbin_on = qbin != 0;
    last.rept = rept ? rept : '~';
    last.rept_on = rept != 0;
    last.packetsize = send_max_;
    last.padc = partner_.padc;
    last.npad = partner_.npad;
    last.eol = partner_.eol;
    debugf("Partner: maxl %d time %d npad %d eol %d qctl %c qbin %c chkt %d rept %c maxlx %d window %d",
           partner_.maxl, partner_.time, partner_.npad, partner_.eol, partner_.qctl,
           qbin ? qbin : 'N', chk, rept ? rept : ' ', partner_.maxlx, window_);
}

void KermitEngine::next_seq() {
    seq_ = (seq_ + 1) & 63;
    tries_ = 0;
    out_seq_ = -1;
}

// ---------------------------------------------------------------------------------------
// The line.

void KermitEngine::send_packet(char type, const uint8_t* data, std::size_t n, int seq) {
    // A server reads the command that opens a transaction with type 1, whatever an
    // earlier I agreed; the answer may come either way.
    int check = (type == 'S' || type == 'I' || type == 'R' || type == 'G' || !agreed_) ? 1 : agreed_check_;
    reader_.fallback1 = type == 'G' || type == 'R';
    if (seq == out_seq_ && out_len_ && out_[3] == static_cast<uint8_t>(type)) x_.ftx.retrycount += 1;
    out_len_ = kermit_build(cfg_.set.start, type, seq, data, n, check, out_);
    out_seq_ = seq;
    debugf("Sending %c packet #%d, len=%d, ", type, seq, static_cast<int>(n));
    resend();
}

void KermitEngine::resend() { transmit(out_, out_len_); }

// True when this state's packet has not gone out yet (the caller builds and sends it);
// back in the same state, the packet goes again as it was.
bool KermitEngine::fresh_or_resend() {
    if (out_seq_ != seq_) return true;
    resend();
    return false;
}

// Pads, the packet and the end-of-line character. Stop and wait drops what came in
// before; with a window, later packets and answers are already on their way, and each
// packet leaves at once instead of being gathered with the next.
void KermitEngine::transmit(const uint8_t* packet, std::size_t n) {
    XferLine& line = *x_.io.line;
    if (!windowed()) drop_input();
    uint8_t pad[96];
    int npad = std::min(partner_.npad, 94);
    if (npad > 0) {
        std::memset(pad, partner_.padc, static_cast<std::size_t>(npad));
        line.send(pad, static_cast<std::size_t>(npad));
    }
    line.send(packet, n);
    uint8_t eol = partner_.eol;
    if (eol) line.send(&eol, 1);
    if (windowed()) line.push_output();
}

void KermitEngine::ack(const uint8_t* data, std::size_t n) {
    send_packet('Y', data, n, seq_);
}

void KermitEngine::nak() {
    send_packet('N', nullptr, 0, seq_);
}

void KermitEngine::send_error(const char* text) {
    std::size_t n = std::min<std::size_t>(std::strlen(text), 90);
    uint8_t enc[300];
    std::size_t len = 0;
    kermit_encode(out_codec_, reinterpret_cast<const uint8_t*>(text), n, enc, sizeof enc, &len);
    send_packet('E', enc, len, (seq_ + 1) & 63);
    x_.io.line->drain_output();
}

void KermitEngine::drop_input() {
    inpos_ = inlen_ = 0;
    x_.io.line->discard_input();
}

void KermitEngine::send_error_code(int code) {
    char text[200];
    error_text(text, sizeof text, code);
    send_error(text);
}

void KermitEngine::ack_next(const uint8_t* data, std::size_t n) {
    ack(data, n);
    remember_ack();
    next_seq();
}

int KermitEngine::read_packet(long limit, bool quiet) {
    XferLine& line = *x_.io.line;
    timed_out_ = false;
    reader_.check = agreed_ ? agreed_check_ : 1;
    // With a window, a packet cut off by a packet timer is finished by the next read.
    if (!windowed()) reader_.reset();
    const long span = limit < 0 ? limit_ : limit;
    int64_t deadline = line.clock() + span;
    for (;;) {
        int c;
        if (inpos_ < inlen_) {
            c = inbuf_[inpos_++];
        } else {
            // One byte through the wait (it sees the interrupt key), then whatever
            // else has come with it in one block.
            inpos_ = inlen_ = 0;
            long left = static_cast<long>(deadline - line.clock());
            if (left <= 0 && limit != 0) return 0;
            c = line.wait_byte(std::max(left, 0L), true);
            if (c >= 0) inlen_ = line.read_available(inbuf_, sizeof inbuf_);
            if (c >= 0 && quiet) deadline = line.clock() + span;
        }
        if (c == kWaitTimeout) {
            if (limit != 0) debugf("Timeout waiting for a packet");
            timed_out_ = true;
            return 0;
        }
        if (c < 0) {
            int code = x_.xfer_port_error(c);
            if (!x_.ftx.errcode) x_.ftx.errcode = code;
            x_.ftx.abort = 1;
            return -1;
        }
        KermitReader::Result r = reader_.feed(static_cast<uint8_t>(c));
        if (r == KermitReader::More) continue;
        if (r == KermitReader::Bad) {
            x_.ftx.crcerrs += 1;
            debugf(" Recv'd packet #%2d, type %c, chktyp %d, checks UNEQUAL: recv %x : calc %x", reader_.seq,
                   reader_.type ? reader_.type : '?', reader_.used_check, reader_.got_check, reader_.calc_check);
            return 0;
        }
        debugf(" Recv'd packet #%2d, type %c, chktyp %d, checks match: recv %x : calc %x", reader_.seq,
               reader_.type, reader_.used_check, reader_.got_check, reader_.calc_check);
        in_type_ = reader_.type;
        in_seq_ = reader_.seq;
        in_len_ = static_cast<std::size_t>(reader_.length);
        std::memcpy(in_data_, reader_.data(), in_len_);
        return 1;
    }
}

bool KermitEngine::is_repeat() const { return in_seq_ == ((seq_ + 63) & 63); }

char KermitEngine::port_failed() {
    Ftx& f = x_.ftx;
    f.abort = 1;
    if (f.errcode == E_INTERRUPT) {
        // The packet on the line is answered before the E follows it: a partner
        // commonly drops its input right after answering, and an E that overtook
        // the answer would be lost.
        XferLine& line = *x_.io.line;
        int64_t deadline = line.clock() + std::min(limit_, 10000L);
        reader_.reset();
        for (long left; (left = static_cast<long>(deadline - line.clock())) > 0;) {
            int c = line.wait_byte(left, false);
            if (c < 0 || reader_.feed(static_cast<uint8_t>(c)) == KermitReader::Packet) break;
        }
        send_error("user interrupt");
    }
    return 'A';
}

char KermitEngine::on_error_packet() {
    Ftx& f = x_.ftx;
    uint8_t text[400];
    long n = kermit_decode(in_codec_, in_data_, in_len_, text, sizeof text);
    std::string msg = visible(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    x_.msgf(2, "Kermit transfer aborting with the following error: %s", msg.c_str());
    int code = 0;
    if (contains_nocase(msg, "full")) code = S_FULL;
    if (contains_nocase(msg, "file not found")) code = S_NOTFOUND;
    if (contains_nocase(msg, "write protected")) code = S_WRITEPROT;
    if (contains_nocase(msg, "protection")) code = S_PROTECTION;
    if (code) f.errcode = code;
    if (!f.errcode) f.errcode = E_XFERMISC;
    x_.set_remote_error();
    got_error_ = true;
    f.abort = 1;
    rollback_received();
    return 'A';
}

char KermitEngine::unexpected() {
    Ftx& f = x_.ftx;
    debugf("Unexpected packet type %c", in_type_);
    f.errcode = E_UNEXPECTED;
    f.abort = 1;
    send_error("Unexpected packet type");
    return 'A';
}

// ---------------------------------------------------------------------------------------
// The driver.

int KermitEngine::run_table(const Entry* table) {
    Ftx& f = x_.ftx;
    char state = table[0].state;
    int result = 0;
    tries_ = 0;
    table_result_ = 0;
    for (;;) {
        if (++tries_ > static_cast<int>(f.retrylimit)) {
            if (!f.errcode) f.errcode = E_RETRIES;
            f.abort = 1;
            send_error_code(f.errcode);
            rollback_received();
            return 1;
        }
        x_.xfer_tick();
        debugf("routsw state %c, retries=%d", state, tries_);
        const Entry* e = table;
        while (e->state && e->state != state) ++e;
        char next = (this->*(e->action))();
        if (next == 0) break;
        state = next;
    }
    result = table_result_;
    return result;
}

char KermitEngine::s_complete() {
    table_result_ = 2;
    return 0;
}

char KermitEngine::s_abort() {
    Ftx& f = x_.ftx;
    if (!f.errcode) f.errcode = E_XFERMISC;
    f.abort = 1;
    rollback_received();
    table_result_ = 1;
    return 0;
}

// The answer to the packet in hand: 1 with a packet for it in in_* (a NAK for the next
// sequence counts as an empty acknowledgement), 0 to send again, -1 failed.
int KermitEngine::await_answer() {
    for (int skipped = 0; skipped < 20; ++skipped) {
        int r = read_packet();
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (in_type_ == 'E') return 1;
        if (in_type_ == 'N') {
            if (in_seq_ == ((seq_ + 1) & 63)) {
                in_type_ = 'Y';
                in_len_ = 0;
                return 1;
            }
            if (in_seq_ == seq_) return 0;
            continue;
        }
        if (in_seq_ == seq_) return 1;
        debugf("Skipping packet #%d, type %c", in_seq_, in_type_);
    }
    return 0;
}

// The answer to the packet in hand: 0 with it in in_*, else the next state (`again`
// to send once more, or abort after a port failure).
char KermitEngine::await_or(char again) {
    int r = await_answer();
    if (r < 0) return port_failed();
    return r == 0 ? again : 0;
}

// An E packet ends the table; any other answer not listed is unexpected.
char KermitEngine::other_answer() { return in_type_ == 'E' ? on_error_packet() : unexpected(); }

// ---------------------------------------------------------------------------------------
// Sending.

char KermitEngine::s_init() {
    seq_ = 0;
    out_seq_ = -1;
    return initialised_ ? 'C' : 'S';
}

char KermitEngine::s_send_init() {
    if (fresh_or_resend()) {
        uint8_t p[20];
        std::size_t n = our_params(p);
        send_packet(init_type_, p, n, seq_);
    }
    if (char again = await_or('S')) return again;
    switch (in_type_) {
    case 'Y':
        take_params(in_data_, in_len_, false);
        agreed_ = true;
        initialised_ = true;
        next_seq();
        return 'C';
    case 'N':
        return 'S';
    case 'E':
        if (init_type_ == 'I') {
            // A server without I takes our parameters from the S or R that follows.
            initialised_ = true;
            next_seq();
            return 'C';
        }
        return on_error_packet();
    default:
        return unexpected();
    }
}

int KermitEngine::open_send_file() {
    Ftx& f = x_.ftx;
    int rc = x_.io.open ? x_.io.open(&src_file_, f.srcname, "rb", S_NOTFOUND, 0) : S_NOTFOUND;
    if (rc != 0) {
        src_file_ = nullptr;
        f.errcode = rc;
        return rc;
    }
    uint64_t size = 0;
    std::time_t mtime = 0;
    if (!x_.io.files->status(f.srcname, &size, &mtime)) size = 0;
    f.filsiz = static_cast<uint32_t>(size);
    src_len_ = src_pos_ = 0;
    src_eof_ = prev_cr_ = false;
    discard_ = false;
    return 0;
}

void KermitEngine::fill_source() {
    if (src_pos_ > 0) {
        std::memmove(src_, src_ + src_pos_, src_len_ - src_pos_);
        src_len_ -= src_pos_;
        src_pos_ = 0;
    }
    while (!src_eof_ && src_len_ < sizeof src_ / 2) {
        uint8_t raw[4096];
        std::size_t want = send_text_ ? std::min(sizeof raw, (sizeof src_ - src_len_) / 2)
                                      : std::min(sizeof raw, sizeof src_ - src_len_);
        std::size_t got = std::fread(raw, 1, want, src_file_);
        if (got < want) {
            src_eof_ = true;
            if (std::ferror(src_file_)) read_error_ = errno ? errno : EIO;
        }
        for (std::size_t i = 0; i < got; ++i) {
            if (send_text_ && raw[i] == '\n' && !prev_cr_) src_[src_len_++] = '\r';
            src_[src_len_++] = raw[i];
            prev_cr_ = raw[i] == '\r';
        }
    }
}

int KermitEngine::data_room() const {
    int chk = agreed_ ? agreed_check_ : 1;
    int room;
    if (long_ok_ && send_max_ > 94) room = send_max_ - chk - 7;
    else room = std::min(send_max_, 94) - 2 - chk;
    return std::max(1, std::min(room, kKermitMaxData));
}

bool KermitEngine::next_data() {
    fill_source();
    if (read_error_) return false;
    std::size_t avail = src_len_ - src_pos_;
    if (avail == 0) return false;
    if (line_.seven_bit && !out_codec_.qbin) {
        // Without the eighth-bit prefix a seven-bit line would lose bit 7.
        for (std::size_t i = 0; i < avail && i < 2048; ++i)
            if (src_[src_pos_ + i] & 0x80) {
                seven_bit_refused_ = true;
                return false;
            }
    }
    std::size_t len = 0;
    std::size_t took = kermit_encode(out_codec_, src_ + src_pos_, avail, data_,
                                     static_cast<std::size_t>(data_room()), &len);
    if (took == 0) return false;
    data_len_ = len;
    data_src_ = took;
    src_pos_ += took;
    x_.ftx.pktsize = static_cast<uint32_t>(len);
    return true;
}

char KermitEngine::s_file() {
    Ftx& f = x_.ftx;
    if (fresh_or_resend()) {
        const char* name = f.dstname;
        std::size_t n = std::min<std::size_t>(std::strlen(name), 94);
        uint8_t enc[kKermitMaxData];
        std::size_t len = 0;
        kermit_encode(out_codec_, reinterpret_cast<const uint8_t*>(name), n, enc,
                      static_cast<std::size_t>(data_room()), &len);
        send_packet('F', enc, len, seq_);
    }
    if (char again = await_or('F')) return again;
    switch (in_type_) {
    case 'Y': {
        if (in_len_) {
            uint8_t name[400];
            long n = kermit_decode(in_codec_, in_data_, in_len_, name, sizeof name);
            if (n > 0) {
                std::string shown = visible(name, static_cast<std::size_t>(n));
                x_.xfer_message(shown.c_str(), "Remote is using the filename: ");
            }
        }
        next_seq();
        return next_data() ? 'D' : 'Z';
    }
    default:
        return other_answer();
    }
}

char KermitEngine::s_data() {
    Ftx& f = x_.ftx;
    if (f.skipfile && !discard_) {
        // Ctrl-X: the rest of the file is not sent and the receiver discards it.
        discard_ = true;
        f.errcode = E_XFERCANCEL;
        return 'Z';
    }
    if (windowed()) return s_window();
    if (fresh_or_resend()) send_packet('D', data_, data_len_, seq_);
    if (char again = await_or('D')) return again;
    switch (in_type_) {
    case 'Y':
        f.filepos += static_cast<uint32_t>(data_src_);
        take_skip_request();
        next_seq();
        x_.xfer_tick();
        if (discard_) return 'Z';
        return next_data() ? 'D' : 'Z';
    default:
        return other_answer();
    }
}

// An acknowledgement of data that carries X or Z: the receiver wants the rest of the
// file, or of the batch, not sent.
void KermitEngine::take_skip_request() {
    Ftx& f = x_.ftx;
    if (in_len_ == 0 || (in_data_[0] != 'Z' && in_data_[0] != 'X')) return;
    discard_ = true;
    if (in_data_[0] == 'Z') {
        f.abort = 1;
        f.errcode = E_BATCHCANCEL;
    } else {
        f.errcode = E_XFERCANCEL;
    }
    x_.set_remote_error();
}

// The data of a file with a window: up to window_ D packets in flight; a NAK sends that
// one packet again (selective repeat), and so does the timer of the oldest packet not
// acknowledged. Returns to Z once every packet is acknowledged.
//
// Only the oldest packet runs a timer: a receiver commonly holds back the
// acknowledgements of later packets until a missing one has arrived, so their timers
// would only send again what it has. The timer runs from that packet's last sending or
// from the window's last move, whichever is later (a burst of held-back answers, or a
// queue lengthened by packets sent again, keeps moving it), for the measured round trip
// (at least a second, at most the partner's time-out, doubled each time it runs out for
// the same packet): a packet lost twice costs about one round trip rather than the
// partner's whole time-out.
char KermitEngine::s_window() {
    Ftx& f = x_.ftx;
    XferLine& line = *x_.io.line;
    int base = seq_, count = 0;
    bool more = true;  // data_ holds the next packet's data
    int64_t moved = line.clock();  // when the window last moved
    for (;;) {
        if (f.skipfile && !discard_) {
            // Ctrl-X: what is in flight finishes, then Z asks the receiver to discard.
            discard_ = true;
            f.errcode = E_XFERCANCEL;
        }
        while (more && !discard_ && count < window_) {
            int s = (base + count) & 63;
            Slot& sl = slots_[static_cast<std::size_t>(s)];
            sl.len = kermit_build(cfg_.set.start, 'D', s, data_, data_len_, agreed_check_, sl.buf.data());
            sl.src = data_src_;
            sl.used = true;
            sl.acked = false;
            sl.tries = 1;
            sl.timeouts = 0;
            sl.sent = line.clock();
            debugf("Sending D packet #%d, len=%d, ", s, static_cast<int>(data_len_));
            transmit(sl.buf.data(), sl.len);
            ++count;
            seq_ = (base + count) & 63;
            more = next_data();
        }
        if (count == 0) {
            tries_ = 0;
            out_seq_ = -1;
            return 'Z';
        }
        // The window slides past every acknowledged packet: the oldest one is not.
        Slot& oldest = slots_[static_cast<std::size_t>(base)];
        int64_t now = line.clock(), due = std::max(oldest.sent, moved) + window_timer(oldest);
        // Once the timer has run out, what has arrived already still comes first.
        int r = read_packet(due > now ? static_cast<long>(due - now) : 0);
        if (r < 0) return port_failed();
        if (r == 0 && line.clock() >= due) {
            debugf("Timer of D packet #%d ran out", base);
            ++oldest.timeouts;
            if (!resend_slot(base)) return 'A';
            continue;
        }
        if (r == 0) continue;
        if (in_type_ == 'E') return on_error_packet();
        int off = (in_seq_ - base) & 63;
        if (in_type_ == 'N' && off < count) {
            if (!slots_[static_cast<std::size_t>(in_seq_)].acked && !resend_slot(in_seq_)) return 'A';
            continue;
        }
        if (in_type_ == 'N' && off == count) {
            // A NAK for the packet after the window acknowledges the last one sent, and
            // only that one: the receiver may still lack an earlier one. It is waiting,
            // so every packet not acknowledged goes again at once (lost once more, or
            // its acknowledgement was).
            slots_[static_cast<std::size_t>((base + count - 1) & 63)].acked = true;
            for (int k = 0; k < count; ++k) {
                int s = (base + k) & 63;
                if (!slots_[static_cast<std::size_t>(s)].acked && !resend_slot(s)) return 'A';
            }
        } else if (in_type_ == 'Y' && off < count) {
            Slot& sl = slots_[static_cast<std::size_t>(in_seq_)];
            if (!sl.acked) {
                take_skip_request();
                measure_round_trip(sl);
            }
            sl.acked = true;
        } else {
            debugf("Skipping packet #%d, type %c", in_seq_, in_type_);
            continue;
        }
        while (count > 0 && slots_[static_cast<std::size_t>(base)].acked) {
            Slot& sl = slots_[static_cast<std::size_t>(base)];
            sl.used = sl.acked = false;
            f.filepos += static_cast<uint32_t>(sl.src);
            base = (base + 1) & 63;
            --count;
            moved = line.clock();
        }
        x_.xfer_tick();
    }
}

// A packet sent once, acknowledged after nothing went again: its round trip goes into
// the smoothed estimate and its variation.
void KermitEngine::measure_round_trip(const Slot& sl) {
    if (sl.tries != 1 || sl.sent <= last_resend_) return;
    int64_t rtt = x_.io.line->clock() - sl.sent;
    if (rtt < 0) return;
    if (srtt_ < 0) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
    } else {
        int64_t diff = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
        rttvar_ = (3 * rttvar_ + diff) / 4;
        srtt_ = (7 * srtt_ + rtt) / 8;
    }
}

// The timer of a window's packet: the partner's time-out until a round trip is
// measured, then the round trip and four times its variation, between a second and the
// partner's time-out, doubled for each time it ran out for this packet.
long KermitEngine::window_timer(const Slot& sl) const {
    if (srtt_ < 0) return limit_;
    const long floor = std::min(10000L, limit_);
    long t = static_cast<long>(std::clamp<int64_t>(srtt_ + 4 * rttvar_, floor, limit_));
    for (int i = 0; i < sl.timeouts && t < limit_; ++i) t = std::min(2 * t, limit_);
    return t;
}

// One packet of the window again; false once its tries are used up.
bool KermitEngine::resend_slot(int seq) {
    Ftx& f = x_.ftx;
    Slot& sl = slots_[static_cast<std::size_t>(seq)];
    if (++sl.tries > static_cast<int>(f.retrylimit)) {
        f.errcode = E_RETRIES;
        f.abort = 1;
        send_error_code(f.errcode);
        return false;
    }
    f.retrycount += 1;
    sl.sent = last_resend_ = x_.io.line->clock();
    debugf("Sending D packet #%d again", seq);
    transmit(sl.buf.data(), sl.len);
    return true;
}

char KermitEngine::s_eof() {
    Ftx& f = x_.ftx;
    if (fresh_or_resend()) {
        if (src_file_) {
            std::fclose(src_file_);
            src_file_ = nullptr;
        }
        if (seven_bit_refused_) {
            f.errcode = E_XFERFAILED;
            f.abort = 1;
            send_error("Eighth-bit prefixing refused on a seven-bit line");
            return 'A';
        }
        if (read_error_) {
            f.errcode = code_from_errno(read_error_, S_NOTFOUND);
            f.abort = 1;
            send_error_code(f.errcode);
            return 'A';
        }
        const uint8_t d = 'D';
        send_packet('Z', &d, discard_ ? 1 : 0, seq_);
    }
    if (char again = await_or('Z')) return again;
    switch (in_type_) {
    case 'Y':
        next_seq();
        return 'C';
    default:
        return other_answer();
    }
}

char KermitEngine::s_break() {
    if (fresh_or_resend()) send_packet('B', nullptr, 0, seq_);
    if (char again = await_or('B')) return again;
    switch (in_type_) {
    case 'Y':
        next_seq();
        return 'C';
    default:
        return other_answer();
    }
}

void KermitEngine::send_startup(const std::string& text) {
    XferLine& line = *x_.io.line;
    for (unsigned char c : text) {
        if (c == 0xFF) {
            int64_t until = line.clock() + 5000;
            for (long left; (left = static_cast<long>(until - line.clock())) > 0;)
                line.wait_byte(left, false);
            continue;
        }
        line.send(&c, 1);
    }
}

int KermitEngine::send_command(const char* args) {
    Ftx& f = x_.ftx;
    reset_link();
    int rc = x_.xfer_begin(args, 0xDE, kKermitSendOptions, nullptr, 0);
    if (rc != 0) return rc;
    f.retrylimit = static_cast<uint32_t>(cfg_.set.retries);
    send_text_ = x_.values[18] != 0;
    uint32_t walk = x_.values[22] ? 0x02u : 0u;
    drop_input();
    if (cfg_.set.autosend) send_startup(cfg_.set.apc_send);
    init_type_ = 'S';
    static const Entry kInit[] = {{'I', &KermitEngine::s_init}, {'S', &KermitEngine::s_send_init},
                                  {'C', &KermitEngine::s_complete}, {0, &KermitEngine::s_abort}};
    static const Entry kFile[] = {{'F', &KermitEngine::s_file}, {'D', &KermitEngine::s_data},
                                  {'Z', &KermitEngine::s_eof}, {'C', &KermitEngine::s_complete},
                                  {0, &KermitEngine::s_abort}};
    static const Entry kBreak[] = {{'B', &KermitEngine::s_break}, {'C', &KermitEngine::s_complete},
                                   {0, &KermitEngine::s_abort}};
    int files = 0;
    while (x_.xfer_next_send(walk)) {
        if (x_.io.console && x_.io.console->interrupt_pending()) {
            f.abort = 1;
            f.errcode = E_INTERRUPT;
            if (initialised_) send_error("user interrupt");
            got_error_ = true;
            break;
        }
        ++files;
        read_error_ = 0;
        seven_bit_refused_ = false;
        if (open_send_file() == 0) {
            x_.xfer_show_start(0x3E);
            x_.xfer_file_start_time();
            int ok = initialised_ ? 2 : run_table(kInit);
            if (ok == 2) run_table(kFile);
            if (f.abort && !f.errcode) f.errcode = E_XFERMISC;
        }
        if (src_file_) {
            std::fclose(src_file_);
            src_file_ = nullptr;
        }
        f.tend = x_.io.console ? x_.io.console->now() : 0;
        bool stop = is_failure(f.errcode, 0, x_.io.settings.noerase) || f.abort;
        x_.xfer_file_end();
        if (stop) break;
    }
    if (files == 0 && f.errcode == 0 && !f.abort) f.errcode = S_NOTFOUND;
    int result = f.errcode;
    if (initialised_ && !got_error_ && !(f.abort && f.errcode == E_INTERRUPT)) {
        int keep = f.errcode;
        uint8_t abort = f.abort;
        f.errcode = 0;
        f.abort = 0;
        int ok = run_table(kBreak);
        if (keep || ok != 2) result = keep ? keep : f.errcode;
        f.errcode = result;
        f.abort = abort;
    }
    x_.io.line->drain_output();
    x_.xfer_totals();
    return result;
}

// ---------------------------------------------------------------------------------------
// Receiving.

// Reads the next packet of a receive state: 1 with a packet in hand, 0 to go round again
// (a time-out or a bad packet got a NAK, a repeat its acknowledgement again), -1 failed.
int KermitEngine::receive_packet() {
    if (windowed()) return receive_window();
    int r = read_packet();
    if (r < 0) return -1;
    if (r == 0) {
        nak();
        return 0;
    }
    if (in_type_ == 'E') return 1;
    if (in_seq_ != seq_) {
        if (is_repeat() && last_ack_len_) {
            // Our answer was lost: the same answer again, nothing else.
            transmit(last_ack_, last_ack_len_);
            x_.ftx.retrycount += 1;
        } else if (in_type_ != 'N' && in_type_ != 'Y') {
            nak();
        }
        return 0;
    }
    return 1;
}

// receive_packet with a window: packets that arrive ahead of their turn are kept and
// acknowledged (D packets) at once, and every missing one before them is NAKed once;
// the packet whose turn it is comes out of the store or off the line.
//
// A damaged packet NAKs the packet whose turn it is only when that one was not asked
// for yet (a damaged later one shows up as a gap with the next packet): each NAK costs
// the sender a packet. A NAK whose answer was lost is sent again when a packet asked
// for by a later NAK arrives (the sender answers NAKs in turn), or when the line has
// been silent for a few packets' time (at least half a second, at most the partner's
// time-out, doubled for each silence in a row).
int KermitEngine::receive_window() {
    XferLine& line = *x_.io.line;
    for (;;) {
        Slot& turn = slots_[static_cast<std::size_t>(seq_)];
        if (turn.used) {
            in_type_ = turn.type;
            in_seq_ = seq_;
            in_len_ = turn.len;
            std::memcpy(in_data_, turn.buf.data(), in_len_);
            turn.used = turn.acked = turn.naked = false;
            return 1;
        }
        int r = read_packet(silence_timer(), true);
        if (r < 0) return -1;
        if (r == 0) {
            if (timed_out_) {
                ++silences_;
                last_arrival_ = -1;  // the silence is not a packet's time
                nak_slot(seq_);  // the oldest missing
            } else if (!turn.naked) {
                nak_slot(seq_);
            }
            return 0;
        }
        silences_ = 0;
        int64_t now = line.clock();
        if (last_arrival_ >= 0) {
            int64_t gap = now - last_arrival_;
            packet_gap_ = packet_gap_ < 0 ? gap : (7 * packet_gap_ + gap) / 8;
        }
        last_arrival_ = now;
        if (in_type_ == 'E') return 1;
        int ahead = (in_seq_ - seq_) & 63;
        if (ahead == 0) {
            if (turn.naked) nak_again_before(turn.nak_order);
            turn.naked = false;
            return 1;
        }
        if (in_type_ == 'N' || in_type_ == 'Y') continue;
        if (ahead < window_) {
            Slot& sl = slots_[static_cast<std::size_t>(in_seq_)];
            bool asked = !sl.used && sl.naked;
            unsigned order = sl.nak_order;
            if (!sl.used) {
                sl.used = true;
                sl.naked = false;
                sl.type = in_type_;
                sl.len = in_len_;
                std::memcpy(sl.buf.data(), in_data_, in_len_);
                sl.acked = in_type_ == 'D';
            }
            if (sl.acked) send_packet('Y', nullptr, 0, in_seq_);
            for (int k = 0; k < ahead; ++k) {
                Slot& gap = slots_[static_cast<std::size_t>((seq_ + k) & 63)];
                if (gap.used || gap.naked) continue;
                nak_slot((seq_ + k) & 63);
            }
            if (asked) nak_again_before(order);
            continue;
        }
        if (ahead >= 64 - window_) {
            // One we took already: its acknowledgement was lost.
            if (is_repeat() && last_ack_len_) transmit(last_ack_, last_ack_len_);
            else send_packet('Y', nullptr, 0, in_seq_);
            x_.ftx.retrycount += 1;
            return 0;
        }
    }
}

void KermitEngine::nak_slot(int seq) {
    Slot& sl = slots_[static_cast<std::size_t>(seq)];
    sl.naked = true;
    sl.nak_order = ++naks_;
    send_packet('N', nullptr, 0, seq);
}

// A packet asked for by NAK number `order` has arrived: the answers to earlier NAKs
// should have come before it, so those still missing are asked for again.
void KermitEngine::nak_again_before(unsigned order) {
    for (int k = 0; k < window_; ++k) {
        int s = (seq_ + k) & 63;
        const Slot& gap = slots_[static_cast<std::size_t>(s)];
        if (!gap.used && gap.naked && gap.nak_order < order) nak_slot(s);
    }
}

// How long the line may stay silent before the receiver asks again: four packets' time,
// at least half a second, at most the partner's time-out, doubled per silence in a row;
// the partner's time-out until packets have been timed.
long KermitEngine::silence_timer() const {
    if (packet_gap_ < 0) return limit_;
    const long floor = std::min(5000L, limit_);
    long t = static_cast<long>(std::clamp<int64_t>(4 * packet_gap_, floor, limit_));
    for (int i = 0; i < silences_ && t < limit_; ++i) t = std::min(2 * t, limit_);
    return t;
}

void KermitEngine::remember_ack() {
    std::memcpy(last_ack_, out_, out_len_);
    last_ack_len_ = out_len_;
}

char KermitEngine::r_init() {
    drop_input();
    seq_ = 0;
    out_seq_ = -1;
    return 'R';
}

char KermitEngine::answer_init() {
    take_params(in_data_, in_len_, true);
    uint8_t p[20];
    std::size_t n = our_params(p, true);
    agreed_ = false;  // the answer to S goes with the type-1 check
    ack(p, n);
    remember_ack();
    agreed_ = true;
    // The eighth-bit field of our answer depends on what was agreed.
    cfg_.last.check = agreed_check_;
    next_seq();
    return 0;
}

char KermitEngine::r_wait_init() {
    int r = receive_packet();
    if (r < 0) return port_failed();
    if (r == 0) return 'R';
    switch (in_type_) {
    case 'S':
        answer_init();
        return 'F';
    case 'Y':
    case 'N':
        return 'R';
    default:
        return other_answer();
    }
}

char KermitEngine::r_file() {
    int r = receive_packet();
    if (r < 0) return port_failed();
    if (r == 0) return file_state_;
    switch (in_type_) {
    case 'F': {
        int rc = open_received(in_data_, in_len_);
        if (rc != 0) return fail_received(rc);
        std::string base = final_name_;
        std::size_t slash = base.find_last_of('/');
        if (slash != std::string::npos) base.erase(0, slash + 1);
        uint8_t enc[kKermitMaxData];
        std::size_t len = 0;
        kermit_encode(out_codec_, reinterpret_cast<const uint8_t*>(base.data()),
                      std::min<std::size_t>(base.size(), 60), enc, 80, &len);
        ack_next(enc, len);
        return 'D';
    }
    case 'X': {
        text_mode_ = true;
        long n = kermit_decode(in_codec_, in_data_, in_len_, decoded_, sizeof decoded_);
        std::string head = visible(decoded_, n > 0 ? static_cast<std::size_t>(n) : 0);
        x_.msgf(2, "server text from remote system: %s", head.c_str());
        ack_next();
        return 'D';
    }
    case 'B':
        ack_next();
        return 'C';
    default:
        return other_answer();
    }
}

// A received file that cannot go on: the sender hears why, the partial file goes, the
// command stops.
char KermitEngine::fail_received(int code) {
    Ftx& f = x_.ftx;
    f.errcode = code;
    f.abort = 1;
    send_error_code(code);
    rollback_received();
    x_.xfer_file_end();
    return 'A';
}

char KermitEngine::r_data() {
    Ftx& f = x_.ftx;
    int r = receive_packet();
    if (r < 0) return port_failed();
    if (r == 0) return 'D';
    switch (in_type_) {
    case 'D': {
        long n = kermit_decode(in_codec_, in_data_, in_len_, decoded_, sizeof decoded_);
        if (n < 0) {
            // A field that ends inside a prefix: not taken, asked for again.
            x_.ftx.crcerrs += 1;
            nak();
            return 'D';
        }
        f.pktsize = static_cast<uint32_t>(in_len_);
        if (text_mode_) {
            show_remote_text(decoded_, static_cast<std::size_t>(n), false);
        } else if (!discard_ && !write_data(decoded_, static_cast<std::size_t>(n))) {
            return fail_received(code_from_errno(errno, S_FULL));
        }
        x_.xfer_tick();
        uint8_t answer = 0;
        if (f.abort && f.skipfile) {
            answer = 'Z';  // Ctrl-Z: the sender stops the batch
        } else if (f.skipfile) {
            answer = 'X';
            discard_ = true;
        }
        ack_next(&answer, answer ? 1 : 0);
        return 'D';
    }
    case 'Z': {
        if (text_mode_) {
            show_remote_text(nullptr, 0, true);
            text_mode_ = false;
            ack_next();
            return file_state_;
        }
        bool drop = (in_len_ >= 1 && in_data_[0] == 'D') || discard_;
        if (in_len_ >= 1 && in_data_[0] == 'D') {
            x_.msgf(2, "%s", "Sender requests to abort transfer and delete file.");
            f.errcode = E_XFERCANCEL;
            x_.set_remote_error();
        } else if (discard_ && !f.errcode) {
            f.errcode = E_XFERCANCEL;
        }
        if (drop) {
            rollback_received();
        } else if (int rc = commit_received()) {
            return fail_received(rc);
        }
        f.tend = x_.io.console ? x_.io.console->now() : 0;
        x_.xfer_file_end();
        ack_next();
        discard_ = false;
        if (f.abort) return 'A';
        f.errcode = drop ? f.errcode : 0;
        return file_state_;
    }
    default:
        return other_answer();
    }
}

void KermitEngine::show_remote_text(const uint8_t* data, std::size_t n, bool flush) {
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t c = data[i];
        if (c == '\n') {
            x_.msgf(2, "%s", text_line_.c_str());
            text_line_.clear();
        } else if (c != '\r') {
            text_line_ += visible(&c, 1);
            if (text_line_.size() > 2000) {
                x_.msgf(2, "%s", text_line_.c_str());
                text_line_.clear();
            }
        }
    }
    if (flush && !text_line_.empty()) {
        x_.msgf(2, "%s", text_line_.c_str());
        text_line_.clear();
    }
}

// A received name as a plain name of the current folder: no folder part, no control
// bytes; nothing usable left gives the made-up name.
void kermit_local_name(const uint8_t* name, std::size_t n, char* out, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':') start = i + 1;
    std::string s;
    for (std::size_t i = start; i < n; ++i)
        if (name[i] >= 32 && name[i] != 127) s += static_cast<char>(name[i]);
    if (s.empty() || s == "." || s == "..") {
        convert_received_name("", out, size);
        return;
    }
    std::snprintf(out, size, "%s", s.c_str());
}

int KermitEngine::open_received(const uint8_t* data, std::size_t n) {
    Ftx& f = x_.ftx;
    rollback_received();
    x_.per_file_reset();
    long dn = kermit_decode(in_codec_, data, n, decoded_, sizeof decoded_);
    if (dn < 0) dn = 0;
    if (dn > 94) dn = 94;
    char name[256];
    kermit_local_name(decoded_, static_cast<std::size_t>(dn), name, sizeof name);
    std::string shown = visible(decoded_, static_cast<std::size_t>(dn));
    x_.build_kept_dstname(name);
    std::snprintf(f.srcname, sizeof f.srcname, "%s", shown.c_str());
    x_.msgf(2, "Receiving %s as %s", f.srcname, f.dstname);
    f.sizeunknown = 1;
    discard_ = false;
    created_ = replacing_ = false;
    old_length_ = -1;
    final_name_ = f.dstname;
    temp_name_.clear();
    if (!x_.io.open) return S_NOTFOUND;
    uint64_t size = 0;
    std::time_t mtime = 0;
    bool exists = x_.io.files->status(f.dstname, &size, &mtime);
    int rc;
    if (append_) {
        rc = x_.io.open(&dst_file_, f.dstname, "ab", S_EXISTS, OF_NOERASE);
        if (rc == 0) {
            if (exists) old_length_ = static_cast<long>(size);
            else created_ = true;
        }
    } else if (exists && (x_.io.settings.noerase || x_.io.settings.rename)) {
        rc = x_.io.open(&dst_file_, f.dstname, "wbx", S_EXISTS, OF_NOERASE | OF_RENAME);
        if (rc == 0) {
            created_ = true;
            const char* opened = x_.io.opened_name ? x_.io.opened_name() : nullptr;
            if (opened && std::strcmp(opened, f.dstname) != 0) {
                std::snprintf(f.dstname, sizeof f.dstname, "%s", opened);
                x_.xfer_message(f.dstname, "File renamed to: ");
            }
            final_name_ = f.dstname;
        }
    } else if (exists && !x_.io.files->is_regular(f.dstname)) {
        // A device (/dev/null, a terminal) is written into; only regular files are
        // replaced through a temporary.
        rc = x_.io.open(&dst_file_, f.dstname, "wb", S_EXISTS, 0);
    } else if (exists) {
        // The old file stays whole until the new one is complete.
        std::string dir = final_name_;
        std::size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
        rc = S_EXISTS;
        for (int i = 0; i < 100 && rc == S_EXISTS; ++i) {
            char tmp[64];
            std::snprintf(tmp, sizeof tmp, ".kermit-%lx-%d.part",
                          static_cast<unsigned long>(x_.io.line->clock() & 0xFFFFFF), i);
            temp_name_ = dir + tmp;
            rc = x_.io.open(&dst_file_, temp_name_.c_str(), "wbx", S_EXISTS, 0);
        }
        if (rc == 0) replacing_ = true;
        else temp_name_.clear();
    } else {
        rc = x_.io.open(&dst_file_, f.dstname, "wbx", S_EXISTS, OF_NOERASE);
        if (rc == 0) created_ = true;
    }
    if (rc != 0) {
        dst_file_ = nullptr;
        return rc;
    }
    x_.writer.write(nullptr, 0, nullptr, false);
    x_.xfer_show_start(0x3C);
    x_.xfer_file_start_time();
    return 0;
}

bool KermitEngine::write_data(const uint8_t* data, std::size_t n) {
    if (!dst_file_) return true;
    if (n == 0) return true;
    if (x_.xfer_write(data, n, dst_file_) != n) return false;
    x_.ftx.filepos += static_cast<uint32_t>(n);
    return true;
}

int KermitEngine::commit_received() {
    if (!dst_file_) return 0;
    bool ok = x_.writer.finish(dst_file_);
    ok = std::fflush(dst_file_) == 0 && ok;
    int err = errno;
    ok = std::fclose(dst_file_) == 0 && ok;
    dst_file_ = nullptr;
    if (!ok) {
        int code = code_from_errno(err ? err : EIO, S_FULL);
        rollback_received();
        return code;
    }
    if (replacing_) {
        if (std::rename(temp_name_.c_str(), final_name_.c_str()) != 0) {
            int code = code_from_errno(errno, S_FULL);
            std::remove(temp_name_.c_str());
            temp_name_.clear();
            replacing_ = false;
            return code;
        }
    }
    created_ = replacing_ = false;
    temp_name_.clear();
    old_length_ = -1;
    return 0;
}

void KermitEngine::rollback_received() {
    if (dst_file_) {
        std::fclose(dst_file_);
        dst_file_ = nullptr;
    } else if (!created_ && !replacing_ && old_length_ < 0) {
        return;
    }
    std::error_code ec;
    if (replacing_ && !temp_name_.empty()) std::remove(temp_name_.c_str());
    else if (created_) std::remove(final_name_.c_str());
    else if (old_length_ >= 0)
        std::filesystem::resize_file(final_name_, static_cast<std::uintmax_t>(old_length_), ec);
    created_ = replacing_ = false;
    old_length_ = -1;
    temp_name_.clear();
}

int KermitEngine::receive_command(const char* args) {
    Ftx& f = x_.ftx;
    reset_link();
    int rc = x_.xfer_begin(args, 0x1FC, kKermitRecvOptions, nullptr, 0);
    if (rc != 0) return rc;
    f.retrylimit = static_cast<uint32_t>(cfg_.set.retries);
    append_ = x_.values[1] != 0;
    drop_input();
    if (cfg_.set.autoreceive) {
        const char* spec = x_.file_spec();
        while (*spec == ' ' || *spec == '\t') ++spec;
        send_startup(cfg_.set.apc_receive + spec + "\r");
    }
    file_state_ = 'F';
    static const Entry kReceive[] = {{'I', &KermitEngine::r_init}, {'R', &KermitEngine::r_wait_init},
                                     {'F', &KermitEngine::r_file}, {'D', &KermitEngine::r_data},
                                     {'C', &KermitEngine::s_complete}, {0, &KermitEngine::s_abort}};
    run_table(kReceive);
    rollback_received();
    x_.io.line->drain_output();
    x_.xfer_totals();
    return f.errcode;
}

// ---------------------------------------------------------------------------------------
// A remote server.

char KermitEngine::g_seq0() {
    seq_ = 0;
    out_seq_ = -1;
    return request_state_;
}

char KermitEngine::g_request() {
    if (fresh_or_resend()) {
        uint8_t enc[kKermitMaxData];
        std::size_t len = 0;
        kermit_encode(out_codec_, reinterpret_cast<const uint8_t*>(request_.data()), request_.size(), enc,
                      90, &len);
        send_packet('R', enc, len, seq_);
    }
    if (char again = await_or('R')) return again;
    switch (in_type_) {
    case 'Y':
        next_seq();
        return 'F';
    case 'S':
        answer_init();
        return 'F';
    case 'F': {
        // A server that skips the S: the file comes at once.
        int rc = open_received(in_data_, in_len_);
        if (rc != 0) {
            x_.ftx.errcode = rc;
            send_error_code(rc);
            return 'A';
        }
        ack_next();
        return 'D';
    }
    case 'N':
        return 'R';
    default:
        return other_answer();
    }
}

char KermitEngine::g_command() {
    if (fresh_or_resend()) {
        // The whole field is prefixed: a length character may be a prefix character.
        uint8_t enc[kKermitMaxData];
        std::size_t len = 0;
        kermit_encode(out_codec_, reinterpret_cast<const uint8_t*>(request_.data()), request_.size(), enc,
                      static_cast<std::size_t>(data_room()), &len);
        send_packet('G', enc, len, seq_);
    }
    if (char again = await_or('G')) return again;
    switch (in_type_) {
    case 'Y':
        if (in_len_) {
            long n = kermit_decode(in_codec_, in_data_, in_len_, decoded_, sizeof decoded_);
            x_.msgf(2, "%s", "Remote system:");
            show_remote_text(decoded_, n > 0 ? static_cast<std::size_t>(n) : 0, true);
        }
        next_seq();
        return 'C';
    case 'S':
        answer_init();
        return 'X';
    case 'N':
        return 'G';
    default:
        return other_answer();
    }
}

int KermitEngine::server_init() {
    init_type_ = 'I';
    static const Entry kInit[] = {{'I', &KermitEngine::s_init}, {'S', &KermitEngine::s_send_init},
                                  {'C', &KermitEngine::s_complete}, {0, &KermitEngine::s_abort}};
    int ok = run_table(kInit);
    if (ok != 2) {
        Ftx& f = x_.ftx;
        if (f.errcode != E_INTERRUPT && f.errcode != E_CARRIER) f.errcode = E_XFERFAILED;
        return f.errcode;
    }
    return 0;
}

int KermitEngine::get_command(const char* args) {
    Ftx& f = x_.ftx;
    reset_link();
    int rc = x_.xfer_begin(args, 0xDA, kKermitRecvOptions, nullptr, 0);
    if (rc != 0) return rc;
    f.retrylimit = static_cast<uint32_t>(cfg_.set.retries);
    append_ = x_.values[1] != 0;
    const char* spec = x_.file_spec();
    while (*spec == ' ' || *spec == '\t') ++spec;
    request_ = spec;
    if (std::size_t eq = request_.find('='); eq != std::string::npos) request_.erase(0, eq + 1);
    while (!request_.empty() && request_[0] == ' ') request_.erase(0, 1);
    while (!request_.empty() && (request_.back() == ' ' || request_.back() == '\t')) request_.pop_back();
    if (request_.empty()) return E_NOARG;
    if (request_.size() > 90) request_.resize(90);
    drop_input();
    if (server_init() == 0) {
        file_state_ = 'F';
        request_state_ = 'R';
        static const Entry kGet[] = {{'I', &KermitEngine::g_seq0}, {'R', &KermitEngine::g_request},
                                     {'F', &KermitEngine::r_file}, {'D', &KermitEngine::r_data},
                                     {'C', &KermitEngine::s_complete}, {0, &KermitEngine::s_abort}};
        run_table(kGet);
    }
    rollback_received();
    x_.io.line->drain_output();
    x_.xfer_totals();
    return f.errcode;
}

int KermitEngine::server_command(char letter, const char* args) {
    Ftx& f = x_.ftx;
    reset_link();
    int rc = x_.xfer_begin(args, 0x30, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    f.retrylimit = static_cast<uint32_t>(cfg_.set.retries);
    std::string text = args ? args : "";
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.erase(0, 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.pop_back();
    if (text.size() > 80) text.resize(80);
    request_.assign(1, letter);
    if ((letter == 'C' || letter == 'E' || letter == 'D') && !text.empty()) {
        request_ += static_cast<char>(ktochar(static_cast<int>(text.size())));
        request_ += text;
    }
    drop_input();
    if (server_init() == 0) {
        // Parameters were agreed by the I exchange; the G packet goes with them.
        file_state_ = 'X';
        request_state_ = 'G';
        static const Entry kServer[] = {{'I', &KermitEngine::g_seq0}, {'G', &KermitEngine::g_command},
                                        {'X', &KermitEngine::r_file}, {'D', &KermitEngine::r_data},
                                        {'C', &KermitEngine::s_complete}, {0, &KermitEngine::s_abort}};
        run_table(kServer);
    }
    show_remote_text(nullptr, 0, true);
    rollback_received();
    x_.io.line->drain_output();
    return f.errcode;
}

}  // namespace ost
