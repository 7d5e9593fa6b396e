/*
 * Runs ostterm as a child process and drives it through shared memory. start makes the record, the
 * events segment and two semaphores under a fresh name, spawns the child and waits until it has
 * attached. request then fills the record, and post_and_wait releases s1, waits on s2 and reads
 * the reply. Meanwhile a reader thread empties the child's output pipe and keeps the count of
 * bytes taken in the record. stopped_ and ended_ bar further requests, and finish ends the child,
 * joins the thread and removes the objects.
 */
#include "xcall/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/shm.h"
#include "platform/term.h"
#include "xcall/record.h"

namespace ost::xcall {

namespace plat = ost::platform;

namespace {
// Both processes use these words at once, hence the atomic access. base must be mapped and off a
// multiple of 4.
std::atomic_ref<uint32_t> word(uint8_t* base, std::size_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + off));
}
}  // namespace

Client::~Client() { finish(2000); }

uint32_t Client::event(std::size_t offset) const {
    if (ev_ == nullptr) return 0;
    return word(ev_, offset).load();
}

// Unmaps, closes and removes the record, the flags and the semaphores.
void Client::release_objects() {
    // The reader thread uses both mappings, so it must have ended: finish joins it first, and
    // start comes here only before creating it.
    plat::unmap(rec_, rec_size_);
    rec_ = nullptr;
    plat::unmap(ev_, EV_SIZE);
    ev_ = nullptr;
    plat::close_fd(rec_fd_);
    plat::close_fd(ev_fd_);
    rec_fd_ = ev_fd_ = -1;
    plat::sem_close_handle(s1_);
    plat::sem_close_handle(s2_);
    s1_ = s2_ = nullptr;
    remove_names();
}

// Works once. Handles and mappings that are already open outlive the names, so a running session
// is not cut off.
void Client::remove_names() {
    if (!names_made_) return;
    names_made_ = false;
    plat::shm_remove(name_.c_str());
    plat::shm_remove((name_ + ".ev").c_str());
    plat::sem_remove((name_ + ".s1").c_str());
    plat::sem_remove((name_ + ".s2").c_str());
}

// Returns 0 once ostterm has attached. ECHILD means that it ended before that; the objects then
// remain until finish.
int Client::start(const ClientOptions& opt) {
    opt_ = opt;
    // The counted form needs two bytes for its count, and the size subtractions in request rely on
    // it.
    if (opt_.area < 2) opt_.area = 2;
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    char buf[80];
    // Process id, a serial number within this process and a random part keep names apart, as in
    // "/ostx-4711-0-1a2b3c4d".
    std::snprintf(buf, sizeof buf, "/ostx-%d-%u-%08x", int(plat::own_pid()), serial.fetch_add(1), unsigned(rd()));
    name_ = buf;
    rec_size_ = OFF_DATA + opt_.area;

    auto fail = [this](int e) {
        release_objects();
        return e;
    };
    names_made_ = true;  // from here on, a failure removes whatever was made
    if (int e = plat::shm_create(name_.c_str(), rec_size_, &rec_fd_); e != 0) return fail(e);
    if (int e = plat::shm_create((name_ + ".ev").c_str(), EV_SIZE, &ev_fd_); e != 0) return fail(e);
    if (int e = plat::sem_create((name_ + ".s1").c_str(), &s1_); e != 0) return fail(e);
    if (int e = plat::sem_create((name_ + ".s2").c_str(), &s2_); e != 0) return fail(e);
    rec_ = static_cast<uint8_t*>(plat::map_shared(rec_fd_, rec_size_));
    ev_ = static_cast<uint8_t*>(plat::map_shared(ev_fd_, EV_SIZE));
    if (rec_ == nullptr || ev_ == nullptr) return fail(errno);
    put32(rec_ + OFF_MODEL, opt_.model);
    if (opt_.record_mode != 0600)
        if (int e = plat::fd_set_mode(rec_fd_, opt_.record_mode); e != 0) return fail(e);
    put32(ev_ + EV_MAGIC, kEventsMagic);
    put32(ev_ + EV_VERSION, kEventsVersion);
    put32(ev_ + EV_CLIENT_PID, uint32_t(plat::own_pid()));

    // Drops the leading slash, which attach puts back. The 1 after -s only has to be nonzero;
    // ostterm takes the size from the record.
    std::vector<std::string> args{opt_.ostterm, "-b" + name_.substr(1), "-s1"};
    for (const std::string& a : opt_.args) args.push_back(a);
    plat::PipedChild child;
    if (int e = plat::spawn_piped(args, opt_.env, &child); e != 0) return fail(e);
    child_pid_ = child.pid;
    to_child_ = child.to_child;
    from_child_ = child.from_child;
    // Started before the wait below, so a child that prints a lot before it attaches does not
    // block on a full pipe.
    reader_ = std::thread([this] { reader(); });

    // Attached: ostterm wrote its process id into the events segment.
    for (;;) {
        if (word(ev_, EV_OSTTERM_PID).load() != 0) return 0;
        if (child_gone()) return ECHILD;
        // Sleeps while E1 is 0, at most 20 ms, so a child that dies early is noticed too.
        plat::futex_wait_ms(reinterpret_cast<uint32_t*>(ev_ + EV_E1), 0, 20);
    }
}

// Ends when the pipe closes or fails. on_output runs on this thread, so it must not call finish,
// which joins it.
void Client::reader() {
    uint8_t buf[16384];
    for (;;) {
        const long n = plat::read_some(from_child_, buf, sizeof buf);
        if (n <= 0) break;
        if (opt_.on_output) {
            opt_.on_output(buf, std::size_t(n));
        } else {
            std::lock_guard<std::mutex> g(out_lock_);
            out_.append(reinterpret_cast<const char*>(buf), std::size_t(n));
        }
        // Counted only after the bytes are stored or handed over, so when drain reports success
        // output() already holds them.
        const uint32_t t = taken_.fetch_add(uint32_t(n)) + uint32_t(n);
        // A record cut short by someone else must not fault this process.
        int64_t size = 0;
        if (rec_ != nullptr && plat::fd_size(rec_fd_, &size) == 0 && size >= int64_t(OFF_TAKEN + 4)) {
            word(rec_, OFF_TAKEN).store(t);
            // Lowers E2 only when the announced output has been read completely.
            if (word(rec_, OFF_OUT_COUNT).load() == t) word(ev_, EV_E2).store(0);
        }
    }
}

// Collects the exit status with a wait of 0 ms. An ended child can be waited for only once, so the
// result is kept for later calls and for finish.
bool Client::child_gone() {
    if (child_pid_ <= 0) return true;
    if (exit_status_ >= 0 || ended_) return true;
    int st = 0;
    if (plat::wait_child(child_pid_, 0, &st)) {
        exit_status_ = st;
        ended_ = true;
        return true;
    }
    return false;
}

int Client::ended_reply(Reply* r) {
    if (r) {
        *r = Reply{};
        r->err0 = kEnded;
        r->stopped = true;
    }
    return kEnded;
}

// From the release of s1 until s2 comes back the record belongs to ostterm. The wait goes in
// slices of 200 ms so that a dead child ends it.
int Client::post_and_wait(Reply* r) {
    if (s1_ == nullptr || stopped_ || ended_) return ended_reply(r);
    if (plat::sem_release(s1_) != 0) return ended_reply(r);
    for (;;) {
        const int e = plat::sem_wait_ms(s2_, 200);
        if (e == 0) break;
        if (e != ETIMEDOUT || child_gone()) return ended_reply(r);
    }
    Reply out;
    out.err0 = int32_t(get32(rec_ + OFF_ERR0));
    out.err1 = get32(rec_ + OFF_ERR1);
    out.stopped = get32(rec_ + OFF_STOPPED) != 0;
    out.row = get16(rec_ + OFF_ROW);
    out.col = get16(rec_ + OFF_COL);
    out.limit = int32_t(get32(rec_ + OFF_LIMIT));
    const uint32_t kind = get32(rec_ + OFF_KIND);
    if (kind == KIND_RECEIVE || kind == KIND_IRECEIVE || kind == KIND_SENDRECV || kind == KIND_MACRO) {
        const uint32_t size = get32(rec_ + OFF_DATA_SIZE);
        // A size beyond the mapped area would read past its end, so the data is left empty then.
        if (size <= opt_.area) out.data = area_text(rec_ + OFF_DATA, size, get16(rec_ + OFF_DATA_FORM), nullptr);
    }
    if (out.stopped) stopped_ = true;
    if (out.err0 == kEnded && out.stopped) ended_ = ended_ || child_gone();
    if (r) *r = out;
    // Tells only whether the session answered; the result of the request is in the reply. A
    // receive that times out returns 0 here, with err0 -100 and err1 6.
    return out.err0 == kEnded && out.stopped ? kEnded : 0;
}

// There is one record and no lock, so requests must be made one at a time.
int Client::request(const Request& q, Reply* r) {
    if (rec_ == nullptr || stopped_ || ended_) return ended_reply(r);
    const uint16_t form = opt_.length_form ? 0 : FORM_NUL;
    put32(rec_ + OFF_KIND, q.kind);
    put32(rec_ + OFF_ARGC, q.argc);
    put32(rec_ + OFF_MACRO, q.macro);
    put16(rec_ + OFF_ROW, q.row);
    put16(rec_ + OFF_COL, q.col);
    put16(rec_ + OFF_FG, q.fg);
    put16(rec_ + OFF_BG, q.bg);
    put32(rec_ + OFF_MATCH_SIZE, kMatchMax);
    put16(rec_ + OFF_MATCH_FORM, form);
    // A length-form area holds no more than its 16-bit count can say.
    const uint32_t area = form == FORM_NUL ? opt_.area : std::min<uint32_t>(opt_.area, kLengthRoomMax + 2);
    put32(rec_ + OFF_DATA_SIZE, area);
    put16(rec_ + OFF_DATA_FORM, form);
    put32(rec_ + OFF_LIMIT, uint32_t(q.limit));
    // Cuts longer text without a message: an area of 10 takes 9 bytes and a terminator, or a
    // two-byte count and 8 bytes.
    auto fill = [form](uint8_t* area, uint32_t size, const std::string& text) {
        if (form == FORM_NUL) {
            const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
            std::memcpy(area, text.data(), n);
            area[n] = 0;
        } else {
            const std::size_t n = std::min<std::size_t>(text.size(), std::min<std::size_t>(size - 2, 65535));
            put16(area, uint16_t(n));
            std::memcpy(area + 2, text.data(), n);
        }
    };
    fill(rec_ + OFF_DATA, area, q.data);
    fill(rec_ + OFF_MATCH, kMatchMax, q.match);
    return post_and_wait(r);
}

int Client::command(const std::string& line, Reply* r) {
    Request q;
    q.kind = KIND_COMMAND;
    q.data = line;
    return request(q, r);
}

int Client::talk(Reply* r) {
    Request q;
    q.kind = KIND_TALK;
    return request(q, r);
}

int Client::status(Reply* r) {
    Request q;
    q.kind = KIND_STATUS;
    return request(q, r);
}

int Client::send(const std::string& text, Reply* r) {
    Request q;
    q.kind = KIND_SEND;
    q.data = text;
    return request(q, r);
}

// A null match sends no match text and leaves argc at its default.
int Client::receive(int32_t limit, const std::string* match, Reply* r, bool interruptible) {
    Request q;
    q.kind = interruptible ? KIND_IRECEIVE : KIND_RECEIVE;
    q.limit = limit;
    if (match != nullptr) {
        q.argc = 5;
        q.match = *match;
    }
    return request(q, r);
}

int Client::send_receive(const std::string& text, int32_t limit, const std::string* match, Reply* r) {
    Request q;
    q.kind = KIND_SENDRECV;
    q.data = text;
    q.limit = limit;
    if (match != nullptr) {
        q.argc = 5;
        q.match = *match;
    }
    return request(q, r);
}

int Client::macro(int number, Reply* r) {
    Request q;
    q.kind = KIND_MACRO;
    // A negative number turns into a large one, which ostterm refuses like any other above 15.
    q.macro = uint32_t(number);
    return request(q, r);
}

// Codes become BEL, a prefix and a character picked by the offset in the range: 160 gives BEL and
// "1", 195 gives BEL and "[4". An empty result means the code has no such form.
std::string Client::key_bytes(int key) {
    static const char kKeyChars[] = "123456789:;\"'`~";
    auto form = [](const char* prefix, int offset) {
        std::string s("\a");
        s += prefix;
        s += kKeyChars[offset];
        return s;
    };
    if (key >= 160 && key <= 174) return form("", key - 160);
    if (key >= 192 && key <= 201) return form("[", key - 192);
    if (key >= 202 && key <= 216) return form("]", key - 202);
    if (key >= 224 && key <= 238) return form("<", key - 224);
    return "";
}

int Client::write_input(const std::string& bytes) {
    if (to_child_ < 0) return EPIPE;
    return plat::write_all(to_child_, bytes.data(), bytes.size());
}

int Client::write_key(int key) {
    const std::string form = key_bytes(key);
    if (!form.empty()) return write_input(form);
    // Other codes go out as their low byte, so 65 is sent as "A".
    return write_input(std::string(1, char(key & 0xFF)));
}

// Only raises the flag that stop_requested reads on the other side; it does not wait for an
// effect.
void Client::stop() {
    if (ev_ == nullptr) return;
    word(ev_, EV_E3).store(1);
    plat::futex_wake_all(reinterpret_cast<uint32_t*>(ev_ + EV_E3));
}

// Covers output that ostterm has already announced. A timeout of 0 tests once.
bool Client::drain(int timeout_ms) {
    const int64_t until = plat::now_ms() + timeout_ms;
    while (rec_ != nullptr) {
        if (word(rec_, OFF_OUT_COUNT).load() == taken_.load()) return true;
        if (plat::now_ms() >= until) return false;
        plat::sleep_us(2000);
    }
    return false;
}

// Neither waits for the child nor closes anything; finish still has to do that.
void Client::abandon() {
    remove_names();
    if (child_pid_ > 0 && !ended_) plat::kill_child(child_pid_);
}

// Returns a copy, because the reader may be appending. It stays empty when on_output takes the
// bytes.
std::string Client::output() {
    std::lock_guard<std::mutex> g(out_lock_);
    return out_;
}

// The timeout covers only the wait for the child's exit, not the answer to QUIT. Closing the input
// pipe gives ostterm the end of its input; a child that outstays the timeout is killed and waited
// for again.
int Client::finish(int timeout_ms) {
    // A session still running is asked to end as a calling program would: QUIT.
    if (rec_ != nullptr && !stopped_ && !ended_ && child_pid_ > 0) command("quit", nullptr);
    if (to_child_ >= 0) {
        plat::close_fd(to_child_);
        to_child_ = -1;
    }
    if (child_pid_ > 0 && !ended_) {
        int st = -1;
        if (!plat::wait_child(child_pid_, timeout_ms, &st)) {
            plat::kill_child(child_pid_);
            plat::wait_child(child_pid_, -1, &st);
        }
        exit_status_ = st;
        ended_ = true;
    }
    // Joined after the child has ended, since the reader stops only when the pipe does, and before
    // the descriptor and mappings it uses are released.
    if (reader_.joinable()) reader_.join();
    plat::close_fd(from_child_);
    from_child_ = -1;
    release_objects();
    return exit_status_;
}

}  // namespace ost::xcall
