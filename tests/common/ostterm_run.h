// Runs the real ostterm on go files in a private folder (its library folder and working
// directory), in pipe mode with standard input held open, and collects what it printed and
// its exit status (header-only).
//
//   class MyTest : public ost::testing::OsttermRun {};
//   write("s.ogo", "link " + line.a() + "\nquit\n");
//   Result r = run("-t s");
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/settings.h"

#ifndef OST_BIN_DIR
#error "OST_BIN_DIR must name the folder holding ostterm"
#endif

namespace ost::testing {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The text of pipe-mode output without its cursor placements (0x06 row col), which
// appear once the output reaches the bottom row.
inline std::string pipe_text(const std::string& out) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x06' && i + 2 < out.size()) {
            i += 2;
            continue;
        }
        text += out[i];
    }
    return text;
}

class OsttermRun : public ::testing::Test {
protected:
    struct Result {
        int status = -1;
        std::string out;
    };

    void SetUp() override {
        char tmpl[] = "/tmp/ost-sess-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ost::settings_record rec;
        ost::settings_new(rec);
        adjust_settings(rec);
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A test changes the settings file here before it is written.
    virtual void adjust_settings(ost::settings_record&) {}

    void write(const std::string& name, const std::string& body) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << body;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The far end: a shell script on end B of the cable, in raw mode without echo.
    std::string far_end(const std::string& body) const {
        write("far.sh", "stty raw -echo\n" + body);
        return "sh " + path("far.sh");
    }

    // ostterm in pipe mode on a go file; standard input (input, then nothing more) stays
    // open, so only the script ends the session.
    std::string command(const std::string& args, const std::string& input = "quit\n") const {
        write_run(args, input);
        return "bash '" + dir_ + "/run.sh'";
    }
    void write_run(const std::string& args, const std::string& input = "quit\n") const {
        // The input ("quit" by default) waits as type-ahead; the sleeper keeps standard input
        // open meanwhile and is stopped when ostterm has ended.
        write(".in", input);
        std::ofstream(dir_ + "/run.sh")
            << "cd '" << dir_ << "'\n"
            << "exec 3< <(cat .in; exec sleep 45)\nsleeper=$!\n"
            << "env OSTRALE='" << dir_ << "' SKWCTL_TTY=1 OSTRALE_SETTINGS_WAIT=0 timeout 40 '"
            << OST_BIN_DIR << "/ostterm' " << args << " <&3 > .out 2>&1\n"
            << "echo $? > .status\nkill $sleeper 2>/dev/null\n";
    }
    Result run(const std::string& args, const std::string& input = "quit\n") {
        std::system(command(args, input).c_str());
        return collect();
    }
    Result collect() {
        Result r;
        r.out = slurp(path(".out"));
        const std::string st = slurp(path(".status"));
        if (!st.empty()) r.status = std::atoi(st.c_str());
        EXPECT_FALSE(has(r.out, "Sanitizer")) << r.out;
        EXPECT_FALSE(has(r.out, "runtime error")) << r.out;
        return r;
    }

    std::string dir_;
};

}  // namespace ost::testing
