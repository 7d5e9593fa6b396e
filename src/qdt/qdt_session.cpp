/*
 * Carries out file transfers over a packet link, either as the client that starts the far server
 * or as the server that answers. A client command attaches the link, calls open() and bid(), then
 * trades descriptors through offer() and take_desc() until the file is accepted or refused;
 * send_file and receive_file move the data. serve() takes requests in a loop and uses the same two
 * routines with the roles turned round. x_ must point at the current transfer before files or the
 * line are used, and fixed_ selects the layout of outgoing descriptors. Results are codes, with 0
 * for success.
 */
#include "qdt/qdt_session.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/errors.h"

namespace ost::qdt {

namespace {

constexpr int kMaxReplies = 16;  // replies awaited for one offer before giving up

// DFXACK is what offer() sends in place of FREPLY in the fixed layout, so both count as a reply.
bool reply_type(int t) { return t == FREPLY || t == DFXACK; }

std::string base_name(const std::string& path) {
    const std::size_t s = path.find_last_of('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// The result can be joined to a file name with a slash: "a.txt" gives ".", "/a.txt" gives "/" and
// "/d/a.txt" gives "/d".
std::string dir_name(const std::string& path) {
    const std::size_t s = path.find_last_of('/');
    if (s == std::string::npos) return ".";
    if (s == 0) return "/";
    return path.substr(0, s);
}

// The counters shown to the user are 32 bits wide, so a 5 GiB file is shown as 4294967295. The
// transfer loops themselves count in 64 bits.
uint32_t clamp32(int64_t v) { return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

// Dereferences x_ unchecked, so it may be called only after an entry point such as transmit() or
// serve() has set x_.
XferFiles& Engine::files() const { return *x_->io.files; }

int64_t Engine::clock() const { return x_ && x_->io.line ? x_->io.line->clock() : 0; }

// Text beyond 699 characters is cut. The finished text is passed on as an argument to "%s", so a
// percent sign in a remote file name is not taken as a format a second time.
void Engine::message(const char* format, ...) {
    if (!x_) return;
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    x_->msgf(2, "%s", buf);
}

void Engine::tick() {
    if (!x_) return;
    x_->ftx.filepos = clamp32(now_size_);
    x_->ftx.pktsize = static_cast<uint32_t>(link.cur_size);
    x_->xfer_tick();
}

// Sends a descriptor in the layout the two ends settled on. In the fixed layout the caller's type
// is mapped, FINFO to DEFX and anything else to DFXACK, so callers name only the element form. An
// encoding error returns before anything is queued.
int Engine::offer(int type, const Desc& d) {
    if (!fixed_) {
        const std::vector<uint8_t> data = encode_desc(d);
        return link.queue(type, data.data(), data.size());
    }
    // A client's request carries its file name in the option text.
    const bool request = !server && type == FINFO && !(d.p & P_CLIENT_SENDS);
    std::vector<uint8_t> data;
    if (int rc = encode_fixed(d, request, (link.peer_attr & 0x20) != 0, &data)) return rc;
    return link.queue(type == FINFO ? DEFX : DFXACK, data.data(), data.size());
}

// The decoder is chosen by the type of the packet that arrived and not by fixed_, so a reply is
// read in the form it was sent in.
int Engine::take_desc(Desc* d) {
    const int t = link.rx_type();
    if (t == DEFX || t == DFXACK) return decode_fixed(link.rx_data(), link.rx_length(), d);
    return decode_desc(link.rx_data(), link.rx_length(), d, x_);
}

// Folds the options written in a request into its flag bits, then leaves the bare file name in
// spec. When there is no separate option text the options are read out of spec itself, so spec may
// be replaced only after the reading.
void Engine::apply_request_options(Desc& r) const {
    int32_t v[kOptValues];
    std::string spec;
    read_request_options(r.options.empty() ? r.spec : r.options, v, &spec);
    r.spec = spec;
    // An option has three states: 1 sets the bit, 0 clears it, and any other value keeps what the
    // client's flags already said.
    auto set = [&](int i, uint8_t& field, uint8_t bit) {
        if (v[i] == 1) field |= bit;
        if (v[i] == 0) field &= static_cast<uint8_t>(~bit);
    };
    set(7, r.p, P_REPLACE_OK);  // DELETE
    set(9, r.q, Q_EXISTING);
    set(11, r.q, Q_HASH);
    set(16, r.q, Q_TEXT);
    set(18, r.q, Q_VERSION);
    set(20, r.p, P_RANDOMIZE);
    // This bit has the opposite sense to its option: 0 sets Q_NOSTAMP and 1 clears it, so set()
    // cannot be used.
    if (v[15] == 0) r.q |= Q_NOSTAMP;  // /NOSTAMP
    if (v[15] == 1) r.q &= static_cast<uint8_t>(~Q_NOSTAMP);
    if (v[19] >= 0) r.replace = v[19] ? 1 : 0;
}

// Fills in a descriptor for a local file. On failure the code is both returned and left in d->err,
// together with the system error when there was one, so the caller may either stop or send the
// descriptor as a refusal.
int Engine::describe(const std::string& path, const std::string& spec, Desc* d) {
    *d = Desc{};
    for (int i = 0; i < 5; ++i) d->sep[i] = kLocalSeparators[i];
    d->spec = spec;
    struct tm tm{};
    const std::time_t t = std::time(nullptr);
    localtime_r(&t, &tm);
    // tm_gmtoff counts seconds east of UTC and the sign is turned here, so one hour east gives
    // "-3600".
    d->tz = std::to_string(-static_cast<long>(tm.tm_gmtoff));
    d->q = Q_STAMPS;
    if (!opt_.stamp) d->q |= Q_NOSTAMP;
    if (opt_.hash) d->q |= Q_HASH;
    if (opt_.text) d->q |= Q_TEXT;
    if (opt_.existing) d->q |= Q_EXISTING;
    if (opt_.randomize) d->p |= P_RANDOMIZE;
    platform::PathInfo st;
    std::FILE* f = nullptr;
    // The file is opened just to learn whether it can be read, then closed. send_file opens it
    // again later, so size and contents may have changed by then.
    const int e = files().open_read(path.c_str(), &f, &st);
    if (f) std::fclose(f);
    if (e != 0 || st.kind != platform::PathKind::Regular) {
        d->err = e ? code_from_errno(e, S_NOTFOUND) : 12;
        d->syserr = e;
        if (e) d->errtext = std::strerror(e);
        return static_cast<int>(d->err);
    }
    d->size = static_cast<int64_t>(st.size);
    d->mode = st.mode;
    d->mtime = st.mtime;
    if (opt_.version && !opt_.randomize && st.size > 6) {
        d->version = file_version(files(), path.c_str());
        d->q |= Q_VERSION;
    }
    return 0;
}

void Engine::drop_everything() { link.pump(DISCARD | NO_INTERRUPT | CLEAR_UNACKED | WAIT_FLUSH); }

// Clears the link and tells the far end why the exchange ends. Nothing is sent after a lost
// carrier or stuck output, since the line cannot carry it, and an abort that came from the far end
// is not answered with another. Only the low eight bits of the code travel. Setting ftx.abort is
// what ends the file loops in transmit() and receive().
void Engine::abort_handling(int code) {
    if (code == E_OUTPUTSTUCK || code == E_CARRIER) return;
    drop_everything();
    if (link.last_type() != DABORT) {
        const uint8_t b = static_cast<uint8_t>(code & 0xFF);
        if (link.queue(DABORT, &b, 1) == 0) link.pump(WAIT_FLUSH | NO_INTERRUPT);
        if (x_) x_->ftx.abort = 1;
    }
}

// Prepares the link and starts the far server unless qdt_mode says an earlier command left it
// running. When the start fails the buffers are released here, so a caller can return the code at
// once.
int Engine::open() {
    // nocompress clears bit 0x02 and a missing element form clears bit 0x40. With neither
    // restriction the byte is 0xFF; without the element form alone it is 0xBF, the value serve()
    // uses too.
    link.local_attr = static_cast<uint8_t>((nocompress ? 0xFD : 0xFF) & (element_form ? 0xFF : ~0x40));
    if (int rc = link.alloc()) return rc;
    link.reset();
    if (qdt_mode) return 0;
    link.cur_size = std::max<std::size_t>(64, packet_size);
    link.promote_reset();
    link.peer_attr = 0;
    const int rc = start_server();
    qdt_mode = rc == 0;
    if (rc != 0) link.free_buffers(0);
    return rc;
}

// Types the server command at the far end's prompt and decides from the response whether it runs.
// There are two ways to succeed: an '=' arrives, or the far end stays silent and does not echo a
// test character. After four attempts that end with an echo it gives up with E_NORESPONSE.
int Engine::start_server() {
    XferLine* line = x_->io.line;
    auto failed = [](int c) { return c == kWaitInterrupt ? E_INTERRUPT : E_CARRIER; };
    // What the far end said before is of no interest.
    for (;;) {
        const int c = line->wait_byte(kSecond, true);
        // Interrupt and lost carrier are tested ahead of the general c < 0, which here just means
        // that the line has gone quiet.
        if (c == kWaitInterrupt || c == kWaitCarrier) return failed(c);
        if (c < 0) break;
    }
    // The switch follows the local quoting mode, because both ends must quote the same way.
    const char* text = link.quote == Quote::Xnet ? "tarvo /x" : link.quote == Quote::Strip ? "tarvo /7" : "tarvo /s";
    std::string bytes = "\x11\x03\r";
    bytes += text;
    bytes += "\r";
    // Accepts 0x3D and also 0xBD, the same character with its top bit set, as a line with parity
    // may deliver it.
    auto started = [](int c) { return c == '=' || c == ('=' | 0x80); };
    const bool show = x_->debug_on() || (x_->io.settings.debug);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // Attempts 1 and 3 type without looking at the echo; attempts 2 and 4 wait for an echo
        // after each character and give up when none comes.
        const bool echo = attempt == 2 || attempt == 4;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const uint8_t b = static_cast<uint8_t>(bytes[i]);
            if (line->send(&b, 1) != 0) return E_CARRIER;
            if (echo) {
                const int c = line->wait_byte(5000, true);
                if (c == kWaitInterrupt || c == kWaitCarrier) return failed(c);
                if (c < 0) return E_INTERRUPT;  // no echo
                if (show) x_->debugf("echo %02X", c);
            }
            // Between characters the line is read for up to 333 clock units and the input is
            // thrown away. The last character gets no such pause, so the start of the server's
            // answer is left for the loop below.
            if (i + 1 < bytes.size()) {
                const int64_t until = clock() + 333;
                while (clock() < until) {
                    const int c = line->wait_byte(static_cast<long>(until - clock()), true);
                    if (c == kWaitInterrupt || c == kWaitCarrier) return failed(c);
                    if (c < 0) break;
                }
            }
        }
        bool reported = false;
        const int64_t until = clock() + 6 * kSecond;
        while (clock() < until) {
            const int c = line->wait_byte(static_cast<long>(until - clock()), true);
            if (c == kWaitInterrupt || c == kWaitCarrier) return failed(c);
            if (c < 0) break;
            if (started(c)) {
                x_->debugf("got tarvo started (=) symbol");
                return 0;
            }
            // From the first '?' on, the rest of the answer is shown as the remote system's error
            // text. An '=' still counts as a start even then, because it is tested first.
            if (c == '?' && !reported) {
                reported = true;
                message("?Cannot execute tarvo on remote system:");
                message("Remote system reports:");
            } else if (reported) {
                char s[2] = {static_cast<char>(c), 0};
                message("%s", visible(s).c_str());
            }
        }
        // Nothing usable: does the far end echo what we type?
        const uint8_t j = 'J';
        if (line->send(&j, 1) != 0) return E_CARRIER;
        bool echoed = false;
        const int64_t jend = clock() + 5000;
        while (clock() < jend) {
            const int c = line->wait_byte(static_cast<long>(jend - clock()), true);
            if (c == kWaitInterrupt || c == kWaitCarrier) return failed(c);
            if (c < 0) break;
            if (c == 'J' || c == 'j') {
                echoed = true;
                break;
            }
        }
        // A prompt would have echoed the letter, so an echo means the command did not take and the
        // next attempt follows.
        if (!echoed) return 0;  // silent: the server is running
    }
    return E_NORESPONSE;
}

// Opens a session by telling the server our attributes, timeout and packet size, then takes the
// limits from its answer. answer_bid() is the other half and reads the four bytes by position. On
// failure qdt_mode is cleared, which also ends the loop in transmit().
int Engine::bid() {
    link.reset();
    x_->io.line->discard_input();
    link.reset_sequences();
    uint8_t b[4];
    b[0] = link.local_attr;
    // The timeout travels as whole seconds in one byte, held between 1 and 255.
    b[1] = static_cast<uint8_t>(std::clamp<int64_t>(link.base_timeout / kSecond, 1, 255));
    int units = link.locbsz;
    // Sizes travel in units of 64 bytes, rounded up: a packet_size of 1000 gives (1000 + 63) / 64
    // = 16 units, or 1024 bytes.
    if (packet_frozen) units = std::min<int>(units, static_cast<int>((packet_size + 63) / 64));
    b[2] = static_cast<uint8_t>(std::max(1, units));
    b[3] = packet_frozen ? 1 : 0;
    link.frozen = packet_frozen;
    // However the far end behaves, the answer is awaited for a bounded time.
    const int64_t limit = std::max<int64_t>(30 * kSecond, (x_->ftx.retrylimit + 2) * link.base_timeout);
    link.deadline = clock() + limit;
    int rc = link.queue(BID, b, sizeof b);
    uint32_t wait = WAIT_FLUSH | WAIT_PACKET;
    while (rc == 0) {
        rc = link.pump(wait);
        wait = WAIT_PACKET;
        if (rc == 0 && link.rx_type() == BIDACK) break;
    }
    // Cleared on success and failure alike, so the limit for the bid does not reach into the
    // transfer that follows.
    link.deadline = 0;
    if (rc != 0) {
        // The next command starts the server again.
        qdt_mode = false;
        return rc;
    }
    const uint8_t* d = link.rx_data();
    const std::size_t n = link.rx_length();
    // An empty answer counts as no attributes, which leaves bit 0x40 clear and so selects the
    // fixed layout below.
    link.peer_attr = n > 0 ? d[0] : 0;
    if (n >= 2) {
        const int units_peer = std::max<int>(1, d[1]);
        // The smaller of the two ends' limits wins, and never less than one unit: a peer offering
        // 32 units against a local 16 gives 1024 bytes.
        link.largest = std::max<std::size_t>(64, 64 * static_cast<std::size_t>(std::min(units_peer, link.locbsz)));
    } else {
        link.largest = kInitialLargest;
    }
    if (link.cur_size > link.largest) link.cur_size = link.largest;
    if (packet_frozen) link.cur_size = std::min(link.largest, std::max<std::size_t>(64, packet_size));
    // A server that does not read the element form gets the fixed layout.
    fixed_ = !element_form || !(link.peer_attr & 0x40);
    return 0;
}

// Takes the client's limits from its BID and answers with our own. Fields absent from a short BID
// get defaults: no attributes, 10 seconds, kInitialLargest and a size that is not frozen.
void Engine::answer_bid() {
    const uint8_t* d = link.rx_data();
    const std::size_t n = link.rx_length();
    link.peer_attr = n > 0 ? d[0] : 0;
    link.base_timeout = (n > 1 ? std::max<int>(1, d[1]) : 10) * kSecond;
    if (n > 2) {
        link.largest = std::max<std::size_t>(64, 64 * static_cast<std::size_t>(std::min<int>(std::max<int>(1, d[2]), link.locbsz)));
    } else {
        link.largest = kInitialLargest;
    }
    link.frozen = n > 3 && (d[3] & 1);
    if (link.frozen) link.cur_size = link.largest;
    if (link.cur_size > link.largest) link.cur_size = link.largest;
    const uint8_t answer[2] = {link.local_attr, static_cast<uint8_t>(link.locbsz)};
    link.queue(BIDACK, answer, sizeof answer);
}

// Decides whether an offered file is wanted: 0 means take it, any other code says why not. The
// cheap tests come first, and contents are compared by hash only when the file exists, may be
// replaced and the offer asks for it. Callers pass one Desc as both off and reply, so each change
// to reply shows in off too; the test of Q_HASH must therefore stay ahead of the line that clears
// it.
int Engine::decide(const Desc& off, Desc& reply, const std::string& path, int rtype) {
    if (off.size < 0) return S_BADARG;  // an offer without a size is not taken
    platform::PathInfo st;
    if (!files().examine(path.c_str(), true, &st)) {
        if (st.error == ENOENT) return (off.q & Q_EXISTING) ? S_NOTFOUND : 0;
        return code_from_errno(st.error, S_PROTECTION);
    }
    if (st.kind != platform::PathKind::Regular) return 12;
    // A server needs just the client's permission to replace. A client also needs its own delete
    // option and a noerase setting that is off.
    const bool may_replace = (off.p & P_REPLACE_OK) && (server || (opt_.del && !x_->io.settings.noerase));
    if (!may_replace) return S_EXISTS;
    if (!files().may_write(path.c_str())) return S_PROTECTION;
    if ((off.q & Q_VERSION) && file_version(files(), path.c_str()) == off.version) return E_SAMEVERSION;
    if (!(off.q & Q_HASH)) return 0;
    // Binary files of different sizes cannot be equal, so the server saves the round trip. Text is
    // still compared, as its size may differ between systems.
    if (server && !(off.q & Q_TEXT) && static_cast<int64_t>(st.size) != off.size) return 0;
    // Turns the reply into a question. Wanting a hash without having one asks for it, and
    // P_PENDING keeps the sender from taking the reply as an acceptance; receive_file clears that
    // bit.
    reply.q |= Q_WANT_HASH;
    reply.q &= static_cast<uint8_t>(~Q_HAS_HASH);
    reply.p |= P_PENDING;
    if (int rc = offer(rtype, reply)) return rc;
    // The question goes out before the local file is read, so the two ends can work out their
    // hashes at the same time.
    if (int rc = link.pump(WAIT_FLUSH)) return rc;
    uint32_t hash = 0;
    int64_t count = 0;
    if (int rc = file_hash(files(), path.c_str(), (off.q & Q_TEXT) != 0, &hash, &count)) return rc;
    Desc ans;
    bool got = false;
    // A client answers the question with FINFO and a server with FREPLY, or with their
    // fixed-layout forms. Other packets are skipped, up to kMaxReplies in all.
    const int want = server ? FINFO : FREPLY;
    for (int i = 0; i < kMaxReplies && !got; ++i) {
        if (int rc = link.pump(WAIT_PACKET)) return rc;
        const int t = link.rx_type();
        if (t != want && !(server ? t == DEFX : t == DFXACK)) continue;
        if (int rc = take_desc(&ans)) return rc;
        if (ans.err) return static_cast<int>(ans.err);
        got = (ans.q & Q_HAS_HASH) != 0;
    }
    if (!got) return E_UNEXPECTED;
    if (server) {
        reply.q |= Q_HAS_HASH;  // the acceptance that may follow is not another question
    } else {
        reply.q &= static_cast<uint8_t>(~(Q_HASH | Q_WANT_HASH | Q_HAS_HASH));
    }
    // The fixed layout carries no count: the hash alone decides there.
    const bool counted = (ans.letters & letter_bit('u')) != 0;
    // For text the character count must agree as well, provided the answer carried one.
    const bool same = ans.hash == hash && (!(off.q & Q_TEXT) || !counted || ans.hcount == count);
    return same ? E_SAMEHASH : 0;
}

// Sends exactly size bytes, the length that was offered, so anything added to the file since then
// is left out. Success means the receiver has sent FILACK, which receive_file does only once the
// file stands under its final name.
int Engine::send_file(const std::string& path, int64_t size) {
    Ftx& f = x_->ftx;
    std::FILE* in = nullptr;
    platform::PathInfo info;
    if (const int e = files().open_read(path.c_str(), &in, &info)) {
        const int code = code_from_errno(e, S_NOTFOUND);
        abort_handling(code);
        return code;
    }
    f.filsiz = clamp32(size);
    x_->xfer_show_start(0x0E | SS_BARALLOWED);
    x_->xfer_file_start_time();
    std::vector<uint8_t> buf(static_cast<std::size_t>(link.locbsz) * 64);
    int64_t sent = 0;
    now_size_ = 0;
    auto stop = [&](int code) {
        std::fclose(in);
        abort_handling(code);
        return code;
    };
    while (sent < size) {
        const std::size_t size_now = std::min<std::size_t>(link.cur_size, buf.size());
        // size_now must be greater than kOverhead, or the subtraction would go below zero. A
        // 64-byte packet leaves 51 bytes of data.
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(size_now - kOverhead, size - sent));
        const std::size_t n = std::fread(buf.data(), 1, want, in);
        // The file shrank (or cannot be read): what was offered cannot be sent.
        if (n == 0) return stop(std::ferror(in) ? static_cast<int>(S_DEVERROR) : static_cast<int>(E_CHECKCOUNT));
        // Escapes may leave less room than was read, and the rest is put back by seeking. If 51
        // bytes begin with ten 0x7B, those cost 20 and 31 plain bytes fill the room: k is 41 and
        // the file moves back by 10. At least one byte is taken, so the loop always advances.
        const std::size_t k = std::max<std::size_t>(1, data_that_fits(buf.data(), n, size_now));
        if (k < n && ::fseeko(in, -static_cast<off_t>(n - k), SEEK_CUR) != 0) return stop(S_DEVERROR);
        if (int rc = link.queue(DAT, buf.data(), k)) return stop(rc);
        if (int rc = link.pump(WAIT_WINDOW)) return stop(rc);
        sent += static_cast<int64_t>(k);
        now_size_ = sent;
        tick();
    }
    std::fclose(in);
    if (int rc = link.pump(WAIT_FLUSH)) {
        abort_handling(rc);
        return rc;
    }
    // Taken after the last data has been flushed but before the wait for FILACK, so the receiver's
    // closing work does not count in the transfer time.
    f.tend = x_->io.console ? x_->io.console->now() : 0;
    if (int rc = link.pump(WAIT_PACKET)) {
        abort_handling(rc);
        return rc;
    }
    if (link.rx_type() != FILACK) {
        abort_handling(E_CHECKCOUNT);
        return E_CHECKCOUNT;
    }
    f.filepos = clamp32(size);
    return link.pump(WAIT_FLUSH | WAIT_ACKED);
}

// Accepts the offer and stores the data. The temporary file is made before the acceptance goes
// out, so a folder that cannot be written to is noticed before any data is sent.
int Engine::receive_file(Desc& off, const std::string& path, int rtype) {
    Ftx& f = x_->ftx;
    // The data go to a new file beside the destination, which is replaced in
    // one step only when everything has arrived.
    const std::string dir = dir_name(path);
    std::string temp;
    std::FILE* out = nullptr;
    const unsigned tag = files().process_tag() & 0xFFFF;
    int e = 0;
    for (int i = 0; i < 100 && !out; ++i) {
        char name[64];
        // With the tag 0x1a2b the names tried are qd1a2b.tmp, then qd1a2b-1.tmp up to
        // qd1a2b-99.tmp. Only a name already in use leads to another try; other errors end the
        // search.
        if (i == 0)
            std::snprintf(name, sizeof name, "qd%x.tmp", tag);
        else
            std::snprintf(name, sizeof name, "qd%x-%d.tmp", tag, i);
        temp = dir + "/" + name;
        e = files().create_new(temp.c_str(), 0600, &out);
        if (e != 0 && e != EEXIST) break;
    }
    if (!out) {
        const int code = code_from_errno(e, S_PROTECTION);
        abort_handling(code);
        return code;
    }
    // The one way out on failure while the temporary file exists: it closes and removes the file
    // before telling the far end. It must not be used after the rename.
    auto stop = [&](int code) {
        if (out) std::fclose(out);
        files().remove(temp.c_str());
        abort_handling(code);
        return code;
    };
    // With P_PENDING gone the descriptor becomes the acceptance that client_send_one and serve_one
    // wait for before they send data.
    off.p &= static_cast<uint8_t>(~P_PENDING);
    if (int rc = offer(rtype, off)) return stop(rc);
    if (int rc = link.pump(WAIT_FLUSH | NO_INTERRUPT)) return stop(rc);
    f.filsiz = clamp32(off.size);
    x_->xfer_show_start(0x0E | SS_BARALLOWED);
    x_->xfer_file_start_time();
    x_->xfer_write(nullptr, 0, out);
    int64_t got = 0;
    int empty = 0;
    now_size_ = 0;
    // An empty file needs no DAT packet: the loop is skipped and FILACK follows at once, which
    // matches send_file for size 0.
    while (got < off.size) {
        if (int rc = link.pump(WAIT_PACKET)) return stop(rc);
        if (link.rx_type() != DAT) return stop(E_CHECKCOUNT);
        const uint8_t* data = nullptr;
        const long n = link.expand(&data);
        // Malformed runs, more than was offered, or endless empty packets.
        if (n < 0 || n > off.size - got || (n == 0 && ++empty > 64)) return stop(E_CHECKCOUNT);
        if (n > 0 && x_->xfer_write(data, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n))
            return stop(code_from_errno(errno, S_FULL));
        got += n;
        now_size_ = got;
        tick();
    }
    f.tend = x_->io.console ? x_->io.console->now() : 0;
    if (!x_->writer.finish(out)) return stop(code_from_errno(errno, S_FULL));
    const int closed = files().sync_close(out);
    // sync_close has taken the file, and clearing the pointer keeps stop() from closing it a
    // second time.
    out = nullptr;
    if (closed != 0) return stop(code_from_errno(closed, S_FULL));
    // Mode: permission bits only; without one from the sender, the usual default.
    unsigned mode = 0666 & ~files().creation_mask();
    if ((off.q & Q_STAMPS) && off.mode != 0) mode = static_cast<unsigned>(off.mode & 0777);
    files().set_permissions(temp.c_str(), mode);
    if ((off.q & Q_STAMPS) && !(off.q & Q_NOSTAMP)) {
        const std::time_t t = std::time(nullptr);
        files().set_times(temp.c_str(), off.atime ? static_cast<std::time_t>(off.atime) : t,
                          off.mtime ? static_cast<std::time_t>(off.mtime) : t);
    }
    // Mode and times are set before this step, so the file appears under its final name with both
    // in place.
    if (const int e2 = files().rename_over(temp.c_str(), path.c_str())) return stop(code_from_errno(e2, S_PROTECTION));
    f.filepos = clamp32(got);
    // The file is now in place, so a link error from here on is returned but does not undo the
    // transfer.
    if (int rc = link.queue(FILACK, nullptr, 0)) return rc;
    return link.pump(WAIT_FLUSH | WAIT_ACKED);
}

// ---- Client ------------------------------------------------------------------

int Engine::client_send_one(const std::string& path) {
    // Offers one file and follows the receiver's answers until it refuses, asks for a hash or
    // accepts. A refusal is returned without an abort, which leaves the session usable for the
    // next file.
    Desc d;
    if (int rc = describe(path, base_name(path), &d)) return rc;
    d.p = P_CLIENT_SENDS;
    if (opt_.del && !x_->io.settings.noerase) d.p |= P_REPLACE_OK;
    // Only the name sent to the far end is lowered; the local path keeps its case.
    if (x_->io.settings.lower) std::transform(d.spec.begin(), d.spec.end(), d.spec.begin(), ::tolower);
    x_->ftx.filsiz = clamp32(d.size);
    if (int rc = offer(FINFO, d)) return rc;
    uint32_t wait = WAIT_FLUSH | WAIT_PACKET;
    int hash_answers = 0;
    for (int i = 0; i < kMaxReplies; ++i) {
        if (int rc = link.pump(wait)) {
            abort_handling(rc);
            return rc;
        }
        wait = WAIT_PACKET;
        if (!reply_type(link.rx_type())) continue;
        Desc r;
        if (int rc = take_desc(&r)) {
            abort_handling(rc);
            return rc;
        }
        if (r.err) return static_cast<int>(r.err);
        // Both bits together mean an acceptance from a server that already has the hash, so only a
        // want without a have is a question.
        if ((r.q & Q_WANT_HASH) && !(r.q & Q_HAS_HASH)) {
            if (++hash_answers > 1) break;  // one hash answer per file
            // The hash is taken in the same form, text or binary, that describe() announced in
            // d.q, because decide() hashes its own copy by that bit.
            if (int rc = file_hash(files(), path.c_str(), opt_.text, &d.hash, &d.hcount)) {
                abort_handling(rc);
                return rc;
            }
            d.q |= Q_HAS_HASH;
            if (int rc = offer(FINFO, d)) return rc;
            continue;
        }
        if (!(r.p & P_PENDING)) return send_file(path, d.size);
    }
    abort_handling(E_UNEXPECTED);
    return E_UNEXPECTED;
}

// Sends each file that the arguments select, with a new bid for each one. The code returned is
// that of the last file tried.
int Engine::transmit(Xfer& xfer, const char* args) {
    x_ = &xfer;
    link.attach(&xfer);
    server = false;
    stop_ = false;
    xfer.io.line->discard_input();
    if (int rc = xfer.xfer_begin(args, 0xCA, kQdtOptions, &kRemoteSyntax, 0)) return rc;
    opt_ = Options::from_values(xfer.values);
    link.base_timeout = std::max<int64_t>(kSecond, xfer.io.settings.timeout);
    if (int rc = open()) return rc;
    const int32_t* v = xfer.values;
    auto bit = [](int32_t value, uint32_t b) { return value ? b : 0u; };
    const uint32_t walk = bit(opt_.query, WK_QUERY) | bit(v[4], WK_CDATE) | bit(v[17], WK_UDATE) |
                          bit(v[1], WK_AFTER) | bit(v[3], WK_BEFORE);
    Ftx& f = xfer.ftx;
    int result = 0, files = 0;
    while (!f.abort && xfer.xfer_next_send(walk)) {
        ++files;
        int rc = bid();
        if (rc == 0) rc = client_send_one(f.srcname);
        f.errcode = rc;
        result = rc;
        xfer.xfer_file_end();
        // These codes mean that the link or the user ended the session, and a cleared qdt_mode
        // means that the bid failed; in both cases trying another file has no point. Other codes
        // are left to is_failure.
        if (rc == E_CARRIER || rc == E_INTERRUPT || rc == E_OUTPUTSTUCK || !qdt_mode) break;
        if (is_failure(rc, !opt_.existing, 0)) break;
    }
    // Nothing matched a request for a single file. A list that matches nothing is not an error.
    if (files == 0 && result == 0 && !f.multi) result = f.errcode = S_NOTFOUND;
    // The server at the far end went with the call.
    if (result == E_CARRIER) qdt_mode = false;
    xfer.xfer_totals();
    if (result != E_OUTPUTSTUCK && link.allocated()) {
        drop_everything();
        link.clrreq();
    }
    xfer.io.line->discard_input();
    link.free_buffers(0);
    xfer.io.line->drain_output();
    return result;
}

// Asks the server for files and takes them one by one. Unlike transmit() it bids once, because a
// single request covers the whole list and the server then leads with a descriptor for each file.
int Engine::receive(Xfer& xfer, const char* args) {
    x_ = &xfer;
    link.attach(&xfer);
    server = false;
    xfer.io.line->discard_input();
    if (int rc = xfer.xfer_begin(args, 0xCA, kQdtOptions, nullptr, 1)) return rc;
    opt_ = Options::from_values(xfer.values);
    link.base_timeout = std::max<int64_t>(kSecond, xfer.io.settings.timeout);
    if (int rc = open()) return rc;
    Ftx& f = xfer.ftx;
    int result = bid();
    if (result != 0) {
        link.free_buffers(0);
        return result;
    }
    Desc req;
    for (int i = 0; i < 5; ++i) req.sep[i] = kLocalSeparators[i];
    req.spec = std::string(xfer.file_spec()).substr(0, 500);
    if (xfer.io.settings.lower) std::transform(req.spec.begin(), req.spec.end(), req.spec.begin(), ::tolower);
    if (opt_.hash) req.q |= Q_HASH;
    if (opt_.existing) req.q |= Q_EXISTING;
    if (opt_.text) req.q |= Q_TEXT;
    if (opt_.version) req.q |= Q_VERSION;
    if (opt_.del && !xfer.io.settings.noerase) req.p |= P_REPLACE_OK;
    if (f.multi) req.p |= P_MULTI;
    req.replace = opt_.replace ? 1 : 0;
    int rc = offer(FINFO, req);
    uint32_t wait = WAIT_FLUSH | WAIT_PACKET;
    int idle = 0;
    while (rc == 0 && !f.abort) {
        xfer.per_file_reset();
        if ((rc = link.pump(wait)) != 0) {
            f.errcode = rc;
            abort_handling(rc);
            break;
        }
        wait = WAIT_PACKET;
        if (!reply_type(link.rx_type())) {
            // Counts packets in a row that are not replies; a reply sets the count back to zero.
            if (++idle > kMaxReplies) {
                rc = E_UNEXPECTED;
                abort_handling(rc);
                break;
            }
            continue;
        }
        idle = 0;
        Desc r;
        if ((rc = take_desc(&r)) != 0) {
            abort_handling(rc);
            break;
        }
        if (r.err) {
            rc = static_cast<int>(r.err);
            f.errcode = rc;
            xfer.xfer_file_end();
            break;
        }
        if (r.p & P_END_OF_LIST) break;
        std::snprintf(f.srcname, sizeof f.srcname, "%s", r.spec.c_str());
        std::string leaf;
        // The name is translated from the sender's separators and reduced to a leaf, so the
        // destination is built from dest_dir and that leaf alone.
        int code = received_leaf(translate_name(r.spec, r.sep), &leaf);
        if (code == 0 && xfer.io.settings.lower) std::transform(leaf.begin(), leaf.end(), leaf.begin(), ::tolower);
        const std::string dst = dest_dir.empty() ? leaf : dest_dir + "/" + leaf;
        std::snprintf(f.dstname, sizeof f.dstname, "%s", dst.c_str());
        f.filsiz = clamp32(r.size);
        if (code == 0) code = decide(r, r, dst, FREPLY);
        bool skip = code != 0;
        if (!skip && (opt_.query || (r.p & P_ASK)) && xfer.io.console) {
            message("%s ?", visible(r.spec).c_str());
            const int a = xfer.io.console->ask_yes_no();
            // -1 cancels the whole batch, so the server is sent an abort. Any other answer than
            // 'Y' passes over this file only.
            if (a == -1) {
                const uint8_t b = static_cast<uint8_t>(E_BATCHCANCEL & 0xFF);
                drop_everything();
                if (link.queue(DABORT, &b, 1) == 0) link.pump(WAIT_FLUSH | NO_INTERRUPT);
                f.abort = 1;
                rc = f.errcode = E_BATCHCANCEL;
                xfer.xfer_file_end();
                break;
            }
            skip = a != 'Y';
        }
        if (skip) {
            // With these codes the exchange itself has failed, so the request ends. Any other code
            // is a decision about one file: SKPFIL tells the server to pass on to the next, and
            // serve_one counts that as success.
            if (code == E_INTERRUPT || code == E_CARRIER || code == E_RETRIES || code == E_OUTPUTSTUCK ||
                code == E_UNEXPECTED || code == E_CHECKCOUNT || code == E_XFERFAILED) {
                rc = f.errcode = code;
                abort_handling(code);
                xfer.xfer_file_end();
                break;
            }
            if (link.queue(SKPFIL, nullptr, 0) == 0) link.pump(WAIT_FLUSH);
            f.errcode = code;
        } else {
            f.errcode = receive_file(r, dst, FREPLY);
        }
        rc = f.errcode;
        xfer.xfer_file_end();
        if (rc == E_CARRIER || rc == E_INTERRUPT || rc == E_OUTPUTSTUCK) break;
        const bool missing_ok = opt_.existing && (abort_mode & 6);
        if (is_failure(rc, missing_ok, req.p == 0)) break;
        // A request in the fixed layout always carries its text, which makes
        // it a list: the server ends it with its end-of-list reply.
        if (!f.multi && !fixed_) break;
        // A result that was let through above must not end the loop, which runs only while rc is
        // 0.
        rc = 0;
    }
    // f.errcode is looked at first because rc is cleared at the end of each turn.
    result = f.errcode ? f.errcode : rc;
    // The server at the far end went with the call.
    if (result == E_CARRIER) qdt_mode = false;
    xfer.xfer_totals();
    link.free_buffers(0);
    xfer.io.line->drain_output();
    return result;
}

// Asks the far server to leave packet mode. qdt_mode is cleared first, so the next command starts
// the server again whether or not this one gets an answer.
int Engine::release(Xfer& xfer) {
    x_ = &xfer;
    link.attach(&xfer);
    qdt_mode = false;
    message("Releasing remote site from QDT mode.");
    if (int rc = link.alloc()) return rc;
    link.reset();
    link.reset_sequences();
    // Ends any partial packet at the server, then a whole NLB with sequence 0.
    static const uint8_t kRelease[17] = {0x7B, 0x00, 0x7B, 0x17, 0x7B, 0x01, 0x01, 0x0D, 0x00,
                                         0x00, 0x02, 0x7B, 0x03, 0x0A, 0x01, 0x7B, 0x17};
    for (int attempt = 0; attempt < 4; ++attempt) {
        link.forget_last();
        // The line is polled after each byte, so an interrupt is noticed within the sequence and
        // not just at its end.
        for (uint8_t b : kRelease) {
            // Quoted like every packet byte: a network link that eats NUL
            // would otherwise cut the release short.
            if (link.send_quoted(&b, 1) != 0) break;
            const int c = link.poll(200, true);
            if (c == kWaitInterrupt) return link.free_buffers(E_INTERRUPT);
        }
        for (int i = 0; i < 50; ++i) {
            const int c = link.poll(200, true);
            if (c == kWaitInterrupt) return link.free_buffers(E_INTERRUPT);
            const int rc = link.pump(0);
            if (rc == E_INTERRUPT) return link.free_buffers(E_INTERRUPT);
            // The release carries sequence number 0, so an ACK for 0 is its answer. forget_last()
            // at the start of the attempt keeps an older ACK from being taken for it.
            if (link.last_type() == ACK && link.last_seq() == 0) return link.free_buffers(0);
        }
    }
    // Four attempts without an answer also return 0: a server that has already gone has nothing
    // left to release.
    return link.free_buffers(0);
}

// ---- Server ------------------------------------------------------------------

int Engine::serve(Xfer& xfer) {
    // Handles one request for each turn of the loop below and returns when the client releases the
    // server, the link is lost or the retries run out. The state for the next turn lies in reset,
    // which starts the link afresh after a failed request, and in bid_pending_, which says that
    // the next packet has already been read.
    x_ = &xfer;
    link.attach(&xfer);
    server = true;
    opt_ = Options{};
    bid_pending_ = false;
    link.local_attr = element_form ? 0xFF : 0xBF;
    if (int rc = link.alloc()) return rc;
    bool reset = true;
    xfer.ftx.retrylimit = server_retries;
    for (;;) {
        if (reset) {
            link.reset();
            link.reset_sequences();
            link.cur_size = std::max<std::size_t>(64, packet_size);
            link.largest = std::max(link.largest, link.cur_size);
            link.promote_reset();
            link.base_timeout = default_timeout;
            reset = false;
        }
        xfer.per_file_reset();
        xfer.ftx.errcode = 0;
        if (!bid_pending_) {
            // The tests below ask what the last packet was, so one from the previous request must
            // not linger.
            link.forget_last();
            const int rc = link.pump(WAIT_PACKET);
            if (rc != 0) {
                server = !(link.flags() & NLB_SEEN);
                if (!server) return 0;
                if (link.last_type() == DABORT || (rc == E_RETRIES && wait_forever)) {
                    reset = true;  // an abort from the client: wait for the next request
                    continue;
                }
                return rc;
            }
        }
        bid_pending_ = false;
        const int type = link.rx_type();
        int rc = 0;
        if (type == BID) {
            answer_bid();
            continue;
        }
        if (type == FINFO || type == DEFX) {
            // Replies go in the form of the request.
            fixed_ = type == DEFX || !element_form;
            Desc r;
            rc = take_desc(&r);
            if (rc == 0) {
                apply_request_options(r);
                rc = (r.p & P_CLIENT_SENDS) ? serve_transmit(r) : serve_receive(r);
            } else {
                abort_handling(rc);
            }
        } else {
            rc = E_UNEXPECTED;
            abort_handling(rc);
        }
        // A release may also arrive in the middle of a request, and it outranks whatever code the
        // request returned.
        if (link.flags() & NLB_SEEN) {
            server = false;
            return 0;
        }
        if (link.last_type() == BID && link.rx_type() == BID && rc != 0) {
            // reset stays false here, so the link keeps the BID and the next turn answers it
            // without waiting for a packet.
            bid_pending_ = true;  // a new session began in the middle of a request
            continue;
        }
        // An abort from the client ends only its request.
        if (link.last_type() != DABORT && (rc == E_CARRIER || rc == E_INTERRUPT)) return rc;
        if (rc != 0) reset = true;
    }
}

// Just joins the text: with a cwd of "/srv/in", "a.txt" becomes "/srv/in/a.txt" and "/a.txt" stays
// as it is. Parts such as ".." are left in place for resolve_beneath.
std::string Engine::in_cwd(const std::string& name) const {
    if (cwd.empty() || name.empty() || name[0] == '/') return name;
    return cwd + "/" + name;
}

// Takes a file that the client wants to send: finds its place beneath root, lets decide() judge it
// and then receives it. Identical contents are refused in the same way as errors, with the code in
// the reply.
int Engine::serve_transmit(Desc& r) {
    std::string leafname = in_cwd(translate_name(r.spec, r.sep));
    std::string path;
    int code = resolve_beneath(files(), root, leafname, &path);
    if (code == S_NOTFOUND && !(r.q & Q_EXISTING)) code = S_NOTFOUND;  // the folder is missing
    std::snprintf(x_->ftx.srcname, sizeof x_->ftx.srcname, "%s", r.spec.c_str());
    if (code == 0) code = decide(r, r, path, FREPLY);
    if (code != 0) {
        char text[200];
        error_text(text, sizeof text, code);
        message("%s - not transferred: %s", visible(r.spec).c_str(), text);
        // With these codes the link can no longer carry a refusal, so none is sent.
        if (code == E_INTERRUPT || code == E_CARRIER || code == E_RETRIES || code == E_OUTPUTSTUCK) return code;
        // client_send_one reads err as the end of this file only and may go on to another.
        r.err = code;
        if (offer(FREPLY, r) == 0) link.pump(WAIT_FLUSH | NO_INTERRUPT);
        return code;
    }
    const int rc = receive_file(r, path, FREPLY);
    if (rc == 0) ++files_received;
    return rc;
}

// Offers one file to the client and sends it once accepted. A nonzero code from the caller means
// there is nothing to send, and the descriptor then just carries the error. The exchange mirrors
// client_send_one, except that SKPFIL is also an answer and counts as success.
int Engine::serve_one(const std::string& path, const std::string& shown, int code, const Desc& req) {
    Desc d;
    // describe() works from opt_, so settings left by the previous file are dropped and only the
    // version request is passed on. The client's other wishes are added to the flags afterwards.
    opt_ = Options{};
    opt_.version = (req.q & Q_VERSION) != 0;
    if (code == 0) code = describe(path, shown, &d);
    if (code != 0) {
        // Starts from an empty descriptor, so nothing that describe() filled in before it failed
        // goes out with the error.
        d = Desc{};
        for (int i = 0; i < 5; ++i) d.sep[i] = kLocalSeparators[i];
        d.spec = shown;
        d.err = code;
    } else {
        message("tarvo sending %s as %s", visible(path).c_str(), visible(shown).c_str());
    }
    d.p = static_cast<uint8_t>(req.p & (P_REPLACE_OK | P_CLIENT_SENDS | P_MULTI | P_END_OF_LIST));
    d.q |= static_cast<uint8_t>(req.q & (Q_HASH | Q_VERSION | Q_EXISTING | Q_TEXT | Q_NOSTAMP));
    if (int rc = offer(FREPLY, d)) return rc;
    if (d.err) {
        link.pump(WAIT_FLUSH | NO_INTERRUPT);
        return static_cast<int>(d.err);
    }
    uint32_t wait = WAIT_FLUSH | WAIT_PACKET;
    int hash_answers = 0;
    for (int i = 0; i < kMaxReplies; ++i) {
        if (int rc = link.pump(wait)) return rc;
        wait = WAIT_PACKET;
        const int t = link.rx_type();
        if (t == SKPFIL) return 0;
        if (!reply_type(t)) return E_UNEXPECTED;
        Desc r;
        if (int rc = take_desc(&r)) return rc;
        if (r.err) return static_cast<int>(r.err);
        if ((r.q & Q_WANT_HASH) && !(r.q & Q_HAS_HASH)) {
            if (++hash_answers > 1) return E_UNEXPECTED;
            // Hashes in the form named in the client's question, so that both ends compare the
            // same thing.
            if (int rc = file_hash(files(), path.c_str(), (r.q & Q_TEXT) != 0, &d.hash, &d.hcount)) return rc;
            d.q |= Q_HAS_HASH | Q_WANT_HASH;
            if (int rc = offer(FREPLY, d)) return rc;
            continue;
        }
        if (!(r.p & P_PENDING)) {
            const int rc = send_file(path, d.size);
            if (rc == 0) ++files_sent;
            return rc;
        }
    }
    return E_UNEXPECTED;
}

// Splits the request into names, expands wildcards and passes each match to serve_one. A name that
// leads nowhere still yields one entry with its error code, so the client hears about it.
int Engine::serve_receive(Desc& req) {
    const std::string spec = translate_name(req.spec, req.sep);
    // The request names one or more files, separated by blanks or commas.
    std::vector<std::string> specs;
    std::string cur;
    for (char c : spec) {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!cur.empty()) specs.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) specs.push_back(cur);
    // An empty request still passes through the loop once and so gets a reply.
    if (specs.empty()) specs.push_back("");
    const bool multi = (req.p & P_MULTI) != 0;
    int rc = 0;
    for (const auto& given : specs) {
        const std::string s = in_cwd(given);
        const std::size_t slash = s.find_last_of('/');
        const std::string dpart = slash == std::string::npos ? "" : s.substr(0, slash);
        const std::string pattern = slash == std::string::npos ? s : s.substr(slash + 1);
        struct Entry {
            std::string path, shown;
            int code;
        };
        std::vector<Entry> entries;
        if (pattern.find_first_of("*?[") != std::string::npos) {
            std::string dir;
            int code = folder_beneath(files(), root, dpart, &dir);
            if (code == 0) {
                std::vector<std::string> all, names;
                if (files().list(dir.c_str(), &all)) {
                    for (const auto& n : all)
                        if (n[0] != '.' && ::fnmatch(pattern.c_str(), n.c_str(), 0) == 0) names.push_back(n);
                    // Sorting makes the order of sending independent of the order in which the
                    // folder lists its names.
                    std::sort(names.begin(), names.end());
                    for (const auto& n : names) {
                        const std::string rel = dpart.empty() ? n : dpart + "/" + n;
                        std::string full;
                        // Only regular files beneath the root are offered.
                        platform::PathInfo st;
                        if (resolve_beneath(files(), root, rel, &full) == 0 && files().examine(full.c_str(), true, &st) &&
                            st.kind == platform::PathKind::Regular)
                            entries.push_back({full, rel, 0});
                    }
                }
                // Used only if no entry was added. A failure to reach the folder skips this line
                // and keeps its own code.
                code = S_NOTFOUND;
            }
            if (entries.empty()) entries.push_back({"", s, code});
        } else {
            std::string full;
            int code = resolve_beneath(files(), root, s, &full);
            platform::PathInfo st;
            if (code == 0 && !files().examine(full.c_str(), true, &st)) code = S_NOTFOUND;
            entries.push_back({code == 0 ? full : "", s, code});
        }
        for (const auto& [path, shown, code] : entries) {
            x_->per_file_reset();
            rc = serve_one(path, shown, code, req);
            // A missing file and a file the client already has do not end the request. The next
            // line makes an exception for a missing file when a single one was asked for.
            if (rc != 0 && rc != S_NOTFOUND && rc != E_SAMEHASH && rc != E_SAMEVERSION) break;
            if (rc == S_NOTFOUND && !multi) break;
        }
        if (rc != 0 && rc != S_NOTFOUND) break;
    }
    message("end of tarvo send");
    // The client's loop in receive() cannot tell how many files a list holds, so it runs until
    // this flag arrives.
    if (multi && (rc == 0 || rc == S_NOTFOUND)) {
        Desc end;
        for (int i = 0; i < 5; ++i) end.sep[i] = kLocalSeparators[i];
        end.p = P_END_OF_LIST;
        if (offer(FREPLY, end) == 0) link.pump(WAIT_FLUSH | NO_INTERRUPT);
        return 0;
    }
    // The client has already had the missing file reported in a descriptor. Returning 0 keeps
    // serve() from treating the request as failed and resetting the link.
    return rc == S_NOTFOUND ? 0 : rc;
}

}  // namespace ost::qdt
