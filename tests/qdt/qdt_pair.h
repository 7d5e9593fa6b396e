// A client and a server engine on the two ends of a simulated line, with a
// scratch folder holding the client's files (src), the server's root (root)
// and the client's receiving folder (in).
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../xfer/sim_link.h"
#include "qdt/qdt_session.h"

namespace qdttest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(g());
    return b;
}

inline void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Names in a folder (for "nothing else was left behind").
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

class Pair {
public:
    explicit Pair(const char* name) {
        base = fs::temp_directory_path() / (std::string("qdt-") + name + "-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "src");
        fs::create_directories(base / "root");
        fs::create_directories(base / "in");
        old_cwd = fs::current_path();
        fs::current_path(base / "src");
        server.root = (base / "root").string();
        server.wait_forever = false;
        client.dest_dir = (base / "in").string();
        client_side.xfer.ftx.retrylimit = 12;
    }
    ~Pair() {
        fs::current_path(old_cwd);
        fs::remove_all(base);
    }

    // Runs fn on the client while the far end answers the start text and serves.
    void run(const std::function<void()>& fn) {
        w.engine_done = false;
        simlink::run_pair(
            w,
            [&] {
                fn();
                w.engine_done = true;
            },
            [&] { command_mode(); });
    }

    // The far end's command level: waits for the start text, answers it, serves.
    void command_mode() {
        std::string seen;
        for (;;) {
            const int c = server_side.end.wait_byte(10000, false);
            if (c < 0) {
                if (w.engine_done) return;
                continue;
            }
            seen.push_back(static_cast<char>(c));
            if (seen.size() > 64) seen.erase(0, 32);
            const bool s = seen.find("tarvo /s\r") != std::string::npos;
            const bool strip = seen.find("tarvo /7\r") != std::string::npos;
            const bool xnet = seen.find("tarvo /x\r") != std::string::npos;
            if (s || strip || xnet) {
                server.link.quote = strip ? ost::qdt::Quote::Strip : xnet ? ost::qdt::Quote::Xnet : ost::qdt::Quote::None;
                seen.clear();
                ++starts;
                const uint8_t answer[2] = {'=', '=' | 0x80};
                server_side.end.send(answer, 2);
                server_rc = server.serve(server_side.xfer);
                ++serves;
            }
        }
    }

    int transmit(const std::string& args) { return client.transmit(client_side.xfer, args.c_str()); }
    int receive(const std::string& args) { return client.receive(client_side.xfer, args.c_str()); }
    int release() { return client.release(client_side.xfer); }

    fs::path base, old_cwd;
    simlink::Wire w;
    simlink::Side client_side{w, 0}, server_side{w, 1};
    ost::qdt::Engine client, server;
    std::atomic<int> starts{0}, serves{0};
    std::atomic<int> server_rc{0};
};

}  // namespace qdttest
