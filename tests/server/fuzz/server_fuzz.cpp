// Feeds arbitrary bytes to tarvsrv's command level as the caller's line: the
// line reader, the keyword lookup and every command (CD, TYPE, DIRECT with its
// options and queries, LOGIN, tarvo) on a scratch root. Nothing outside the root
// may be typed or listed, and the current folder never leaves it. The first byte
// picks whether a login is needed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/commands.h"

namespace ost::server {
// The real check uses crypt(3); here the "hash" is the word itself.
bool password_matches(const std::string& word, const std::string& hash) { return word == hash; }
}  // namespace ost::server

namespace {

const char kSecret[] = "\x01\x02\x03\x04outside";

class FeedLine : public ost::XferLine {
public:
    FeedLine(const uint8_t* d, std::size_t n) : data_(d), size_(n) {}
    int wait_byte(long limit, bool) override {
        if (pos_ < size_) {
            now_ += 1;
            return data_[pos_++];
        }
        now_ += limit > 0 ? limit : 1;
        return ost::kWaitTimeout;
    }
    int send(const uint8_t* d, std::size_t n) override {
        sent.append(reinterpret_cast<const char*>(d), n);
        if (sent.size() > 65536) sent.erase(0, sent.size() - 4096);
        // Control bytes the caller cannot make the server echo: only a typed file brings them.
        if (sent.find(kSecret) != std::string::npos) __builtin_trap();
        return 0;
    }
    void discard_input() override {}
    bool output_stuck() override { return false; }
    int64_t clock() override { return now_; }
    bool done() const { return pos_ >= size_; }
    std::string sent;

private:
    const uint8_t* data_;
    std::size_t size_, pos_ = 0;
    int64_t now_ = 0;
};

class Quiet : public ost::server::ServerConsole {
public:
    void show_command(const std::string& line) override {
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7F) __builtin_trap();  // nothing raw reaches the console
    }
    void show_counters(unsigned long, unsigned long) override {}
    void message(const std::string&) override {}
};

std::filesystem::path g_dir;
std::string g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ost-srvfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(g_dir / "root" / "a" / "b");
    fs::create_directories(g_dir / "outside");
    std::ofstream(g_dir / "outside" / "secret") << kSecret << "\n";
    std::ofstream(g_dir / "root" / "f.txt") << std::string(300, 'x') << "\nline\r\n";
    std::ofstream(g_dir / "root" / "a" / "g") << "g\n";
    fs::create_symlink("/", g_dir / "root" / "up");
    fs::create_symlink(g_dir / "outside", g_dir / "root" / "out");
    fs::create_symlink(g_dir / "outside" / "secret", g_dir / "root" / "leak");
    g_root = fs::canonical(g_dir / "root").string();
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FeedLine line(data + 1, size - 1);
    Quiet console;
    ost::server::CommandProcessor cp(line, console, [&line] { return line.done(); });
    cp.root = g_root;
    cp.first_delay_ms = 0;
    if (data[0] & 1) {
        cp.need_login = true;
        cp.password_hash = "pw";
    }
    for (int rounds = 0; rounds < 1000 && !line.done(); ++rounds) {
        const int rc = cp.run();
        if (rc == ost::server::CommandProcessor::kHangUp) cp.new_call();
        if (cp.cwd.find("..") != std::string::npos || (!cp.cwd.empty() && cp.cwd[0] == '/')) __builtin_trap();
    }
    return 0;
}
