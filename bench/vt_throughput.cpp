// Terminal throughput: two 50 MB streams through Emulator::receiveblock into the model
// and the screen layer rendering terminal sequences to /dev/null, next to libvterm parsing
// the same stream into its screen in the same run. The mixed stream has text, SGR, cursor
// moves, erases, scroll regions and line drawing; the plain one is what `cat` of a large
// log file sends (lines of text, some longer than the screen, CR LF). Prints MB per CPU
// second for both and their ratio. The utf8 row is the plain one with words in UTF-8
// (accents, symbols, CJK) from a far end set to utf-8. OST_BENCH_MB sets the stream size.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vterm.h>

#include "emul/emulator.h"
#include "runtime/screenbuf.h"

namespace {

std::string make_stream(std::size_t bytes) {
    std::string block;
    uint32_t x = 2463534242u;
    auto rnd = [&x](uint32_t n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    };
    const char* words[] = {"serial ", "line ", "modem ", "carrier ", "baud ", "frame ", "parity ", "ostrale "};
    while (block.size() < (1u << 20)) {
        switch (rnd(10)) {
        case 0: block += "\033[" + std::to_string(1 + rnd(24)) + ";" + std::to_string(1 + rnd(80)) + "H"; break;
        case 1: block += "\033[" + std::to_string(rnd(2)) + ";3" + std::to_string(rnd(8)) + ";4" + std::to_string(rnd(8)) + "m"; break;
        case 2: block += rnd(2) ? "\033[K" : "\033[1K"; break;
        case 3: block += "\033(0lqqqqqqqqk\033(B"; break;
        case 4: block += "\033[" + std::to_string(1 + rnd(5)) + ";" + std::to_string(15 + rnd(10)) + "r\033[24;1H\n\n\033[r"; break;
        case 5: block += rnd(8) ? "\r\n" : "\033[J"; break;
        case 6: block += "\033[0m"; break;
        default:
            for (int k = 1 + rnd(6); k > 0; --k) block += words[rnd(8)];
            break;
        }
    }
    std::string s;
    s.reserve(bytes + block.size());
    while (s.size() < bytes) s += block;
    s.resize(bytes);
    return s;
}

// Log lines: time stamp, level, source, message; one in eight longer than 80 columns.
std::string make_log(std::size_t bytes, bool utf8 = false) {
    std::string block;
    uint32_t x = 88172645u;
    auto rnd = [&x](uint32_t n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    };
    const char* levels[] = {"INFO ", "DEBUG", "WARN ", "ERROR"};
    const char* words[] = {"connection", "from", "accepted", "closed", "port", "retry", "timeout",
                           "session", "carrier", "detected", "bytes", "queued", "line", "modem"};
    const char* utf8_words[] = {"connexion", "reçue", "fermée", "port", "réessai", "délai", "\u2713",
                                "\u25CF", "porteuse", "détectée", "\u4E2D\u6587", "octets", "ligne", "modem"};
    if (utf8) std::copy(std::begin(utf8_words), std::end(utf8_words), words);
    while (block.size() < (1u << 20)) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2026-12-16 %02u:%02u:%02u.%03u %s [worker-%u] ", rnd(24),
                      rnd(60), rnd(60), rnd(1000), levels[rnd(4)], rnd(16));
        block += stamp;
        unsigned n = rnd(8) == 0 ? 12 + rnd(20) : 3 + rnd(8);
        for (unsigned k = 0; k < n; ++k) {
            block += words[rnd(14)];
            block += k + 1 < n ? " " : "";
        }
        block += "\r\n";
    }
    std::string s;
    s.reserve(bytes + block.size());
    while (s.size() < bytes) s += block;
    s.resize(bytes);
    return s;
}

struct ScreenHost : ost::EmulHost {
    ost::Screen& scr;
    explicit ScreenHost(ost::Screen& s) : scr(s) {}
    void screenctl(int row, int col) override { scr.screenctl(row, col); }
    void putscreen(uint8_t ch) override { scr.putscreen(ch, false); }
    void putscreen_run(const uint8_t* b, std::size_t n) override { scr.putscreen_run(b, n, false); }
    void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n) override {
        scr.putchar_unicode(ch, raw, n, false);
    }
    int screenquery(int kind) override { return scr.screenquery(kind); }
    int send_key(int) override { return 0; }
    void set_deferred_flush(bool on) override { scr.deferred = scr.batch = on; }
    void flush_output() override { scr.flush(); }
};

// CPU time of this thread: the machine may be shared, so wall time would measure the load.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds for our receiver and for libvterm over the same stream.
struct Times {
    double ours, theirs;
    double out_ratio;   // bytes written to the terminal per byte received
};

Times run(const std::string& stream, bool utf8 = false) {
    const std::size_t chunk = 4096;
    std::FILE* null = std::fopen("/dev/null", "w");
    if (!null) return {-1, -1, 0};
    ost::Screen scr;
    scr.configure(ost::SCR_CONSOLE, ost::Screen::Render::Terminal, true, 25, 80);
    std::size_t written = 0;
    scr.sink = [null, &written](const char* p, std::size_t n) {
        std::fwrite(p, 1, n, null);
        written += n;
    };
    ScreenHost host(scr);
    ost::Emulator emu(host);
    emu.choose(ost::Emul::Vt100);
    if (utf8) emu.set_charset(ost::Charset::Utf8);

    double t0 = cpu_now();
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
        std::size_t n = std::min(chunk, stream.size() - off);
        emu.receiveblock(reinterpret_cast<const uint8_t*>(stream.data() + off), n);
    }
    double ours = cpu_now() - t0;

    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, utf8 ? 1 : 0);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_reset(vs, 1);
    t0 = cpu_now();
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
        std::size_t n = std::min(chunk, stream.size() - off);
        vterm_input_write(vt, stream.data() + off, n);
    }
    double theirs = cpu_now() - t0;
    vterm_free(vt);
    std::fclose(null);
    return {ours, theirs, static_cast<double>(written) / static_cast<double>(stream.size())};
}

void report(const char* name, std::size_t bytes, Times t) {
    double size_mb = static_cast<double>(bytes) / (1 << 20);
    std::printf("vt_throughput %-6s %4.0f MB: ostrale %7.1f MB/s  libvterm %7.1f MB/s  ratio %5.2f"
                "  (terminal output %.2f bytes a byte)\n",
                name, size_mb, size_mb / t.ours, size_mb / t.theirs, t.theirs / t.ours, t.out_ratio);
}

}  // namespace

int main() {
    std::size_t mb = 50;
    if (const char* e = std::getenv("OST_BENCH_MB")) mb = std::strtoul(e, nullptr, 10);
    // OST_BENCH_ONLY=mixed or plain runs one of the two (for profiling).
    const char* only = std::getenv("OST_BENCH_ONLY");
    const std::string which = only ? only : "";
    if (which.empty() || which == "mixed") {
        const std::string mixed = make_stream(mb << 20);
        report("mixed", mixed.size(), run(mixed));
    }
    if (which.empty() || which == "plain") {
        const std::string log = make_log(mb << 20);
        report("plain", log.size(), run(log));
    }
    if (which.empty() || which == "utf8") {
        const std::string log = make_log(mb << 20, true);
        report("utf8", log.size(), run(log, true));
    }
    return 0;
}
