// ostterm run for real on go files, with standard input from a pipe: output and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string out;     // standard output and standard error
};

class Ostterm : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ost::settings_record rec;
        ost::settings_new(rec);
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << body;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs ostterm in pipe mode. Standard input is a pipe that stays open while go files run
    // (its end is the interrupt key); input is written at once and the pipe is closed when
    // ostterm waits at the command prompt, which ends the session.
    Result run(const std::vector<std::string>& args, const std::string& input,
               const std::vector<std::string>& env = {}) {
        Result r;
        int fds[2];
        if (::pipe(fds) != 0) return r;
        const std::string out_path = dir_ + "/.out";
        const std::string bin = std::string(OST_BIN_DIR) + "/ostterm";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(dir_.c_str()) != 0) _exit(126);
            ::setenv("OSTRALE", dir_.c_str(), 1);
            ::setenv("SKWCTL_TTY", "1", 1);
            ::setenv("OSTRALE_SETTINGS_WAIT", "0", 1);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(bin.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            _exit(127);
        }
        ::close(fds[0]);
        ::signal(SIGPIPE, SIG_IGN);
        if (!input.empty() && ::write(fds[1], input.data(), input.size()) < 0) {}
        int wfd = fds[1];
        int status = 0;
        std::size_t last_size = 0;
        int stable = 0;
        for (int tick = 0;; ++tick) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (tick > 3000) {   // 30 s: something hangs
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "ostterm did not end";
                break;
            }
            ::usleep(10000);
            if (wfd < 0) continue;
            std::string out = slurp(out_path);
            stable = out.size() == last_size ? stable + 1 : 0;
            last_size = out.size();
            if (stable >= 20 && !out.empty() && out.back() == '>') {
                ::close(wfd);
                wfd = -1;
            }
        }
        if (wfd >= 0) ::close(wfd);
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = slurp(out_path);
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
        return r;
    }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(Ostterm, NinthNestedGoFileFails) {
    for (int i = 1; i <= 9; ++i) {
        write("lvl" + std::to_string(i) + ".ogo",
              ":<enter " + std::to_string(i) + ">\ngo lvl" + std::to_string(i + 1) + "\n:<leave " +
                  std::to_string(i) + ">\n");
    }
    Result r = run({"-n", "lvl1"}, "");
    EXPECT_TRUE(has(r.out, "enter 8")) << r.out;
    EXPECT_FALSE(has(r.out, "enter 9")) << r.out;
    EXPECT_TRUE(has(r.out, "leave 1")) << r.out;    // the running files go on
    EXPECT_EQ(r.status, 256 - 14) << r.out;         // last err0 is -14, as the shell sees it
}

TEST_F(Ostterm, GotoIndentedLabel) {
    write("g.ogo",
          "goto there\n"
          ":<skipped>\n"
          "x there:\n"
          ":<wrong>\n"
          "  \t there:\n"
          ":<reached>\n"
          "goto missing\n");
    Result r = run({"g"}, "");
    EXPECT_TRUE(has(r.out, "reached")) << r.out;
    EXPECT_FALSE(has(r.out, "skipped")) << r.out;
    EXPECT_FALSE(has(r.out, "wrong")) << r.out;
    EXPECT_TRUE(has(r.out, "Label {missing} not found.")) << r.out;
    EXPECT_EQ(r.status, 256 - 29);
}

TEST_F(Ostterm, AbortOneRunsTheByeFileAndNamesTheCommand) {
    write("b.ogo", ":<bye runs>\n");
    write("m.ogo", "bye b\nabort 1\nnosuchcommand x\n:<after>\n");
    Result r = run({"m"}, ":<typed>\n");
    EXPECT_TRUE(has(r.out, "bye runs")) << r.out;
    EXPECT_FALSE(has(r.out, "after")) << r.out;
    EXPECT_FALSE(has(r.out, "typed")) << r.out;
    EXPECT_TRUE(has(r.out, "Aborted while executing nosuchcommand x in " + path("m.ogo")))
        << r.out;
    EXPECT_TRUE(has(r.out, "Error was ")) << r.out;
    EXPECT_EQ(r.status, 256 - 7) << r.out;
}

TEST_F(Ostterm, AbortFourUnwindsAndNamesTheOutermostFile) {
    write("inner.ogo", "abort 4\nnosuchcommand\n:<after inner>\n");
    write("outer.ogo", "go inner\n:<after outer>\n");
    Result r = run({"outer"}, "");
    EXPECT_FALSE(has(r.out, "after")) << r.out;
    EXPECT_FALSE(has(r.out, "Aborted while")) << r.out;   // bit 2 alone shows no exit message
    EXPECT_EQ(r.status, 256 - 7) << r.out;
    write("inner.ogo", "abort 6\nnosuchcommand\n");
    r = run({"outer"}, "");
    EXPECT_TRUE(has(r.out, "Aborted while executing nosuchcommand in " + path("outer.ogo")))
        << r.out;
}

TEST_F(Ostterm, DirectivesLeaveAndSwitchMessages) {
    write("sub.ogo", ":<in sub>\n:X\n:<not shown>\n");
    write("m.ogo", ":T\ngo sub\n:U\n:<back>\nabort 0\n");
    Result r = run({"m"}, "");
    EXPECT_TRUE(has(r.out, "in sub")) << r.out;
    EXPECT_FALSE(has(r.out, "not shown")) << r.out;
    EXPECT_TRUE(has(r.out, "back")) << r.out;
    EXPECT_TRUE(has(r.out, "go sub\n")) << r.out;       // traced while :T is on
    EXPECT_FALSE(has(r.out, "abort 0")) << r.out;      // not after :U
    EXPECT_EQ(r.status, 0);
}

TEST_F(Ostterm, LastLineWithoutLineFeedAndCtrlZ) {
    write("z.ogo", std::string(":<a\x1a" "b\x1a>\r\n\x1a:<last>", 18));
    Result r = run({"z"}, "");
    EXPECT_TRUE(has(r.out, "ab\n")) << r.out;
    EXPECT_TRUE(has(r.out, "last")) << r.out;
}

TEST_F(Ostterm, KeyboardLinesAndExitStatus) {
    // Empty, comment-only and status-transparent lines leave the last status alone; the end
    // of input ends the session.
    Result r = run({"-n"}, "g\n\n   \n# comment\nabort 3\n");
    EXPECT_EQ(r.status, 256 - 7) << r.out;
    r = run({"-n"}, "g\nquit\ng\n");
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({"-n"}, "go nosuch\n");
    EXPECT_EQ(r.status, 3) << r.out;
}

TEST_F(Ostterm, ChainReplacesTheProgram) {
    write("c.ogo", "chain /bin/echo chained\t  with   words\n:<not reached>\n");
    Result r = run({"c"}, "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "chained with words\n")) << r.out;
    EXPECT_FALSE(has(r.out, "not reached")) << r.out;
    // A program that cannot be started is reported and fails the exit status.
    write("c.ogo", "chain ./no-such-program x\n");
    r = run({"c"}, "");
    EXPECT_EQ(r.status, 3) << r.out;
}

TEST_F(Ostterm, MissingNamedScriptExitsTwo) {
    Result r = run({"nosuch"}, "");
    EXPECT_EQ(r.status, 2) << r.out;
}

TEST_F(Ostterm, DamagedSettingsFileExitsOne) {
    write("ostrale.unq", std::string("\x01\xAC\x01garbage-garbage", 18));
    Result r = run({"-n"}, "quit\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, path("ostrale.unq"))) << r.out;   // the report names the file
    EXPECT_FALSE(has(r.out, "\n>")) << r.out;                 // no prompt: nothing ran
    fs::remove(path("ostrale.unq"));
    r = run({"-n"}, "quit\n");
    EXPECT_EQ(r.status, 1) << r.out;
    // The wait before the end, bounded here to one second.
    auto t0 = std::chrono::steady_clock::now();
    r = run({"-n"}, "quit\n", {"OSTRALE_SETTINGS_WAIT=1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
}

TEST_F(Ostterm, HostileGoFilesNeverCrash) {
    // Long lines, a long label, unterminated quotes, control bytes and high bytes.
    std::string body = ":<" + std::string(10000, 'x') + ">\n>\n";   // ">" is cut off: a block
    body += std::string(200, 'L') + ": :<long label>\n";
    body += "goto " + std::string(200, 'L') + "\n";
    body += "say \"unterminated;quote\n";
    body += ":<\"open;quote>\n";
    body += std::string("\x00\x01\x7f\xff\xfe:<high>\n", 10);
    write("h.ogo", body);
    Result r = run({"h"}, "");
    ASSERT_NE(r.status, -1) << r.out;
    EXPECT_TRUE(has(r.out, std::string(130, 'x') + "\n")) << r.out;
    EXPECT_FALSE(has(r.out, std::string(131, 'x'))) << r.out;
    EXPECT_TRUE(has(r.out, "Label {")) << r.out;
    EXPECT_TRUE(has(r.out, "\"open;quote")) << r.out;
}

TEST_F(Ostterm, BinaryGarbageGoFile) {
    std::string body;
    unsigned x = 777;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        char c = static_cast<char>(x >> 16);
        if ((c & 0x7F) == ':' || (c & 0x7F) == '!') c = '.';
        if (body.empty() || (body.back() & 0x7F) == '\n') c = '7';
        body += c;
    }
    write("garbage.ogo", body);
    Result r = run({"garbage"}, "");
    EXPECT_EQ(r.status, 256 - 7) << r.out.substr(0, 2000);
}

TEST_F(Ostterm, EmulateRunsTheKeyFileOfTheEmulation) {
    write("keys.an1", "emset answerback \"from keys^M\"\n");
    Result r = run({"-n"}, "emulate vt100\nemset\nemulate v\nemset\n");
    EXPECT_TRUE(has(r.out, "Answerback \"from keys^M\"")) << r.out;
    EXPECT_TRUE(has(r.out, "Emulation is vt100")) << r.out;
    EXPECT_FALSE(has(r.out, "Emulation is tty")) << r.out;  // "v" is refused and changes nothing
}

// Screen read-back is a wyse60 setting, off until turned on; EMSET shows it and its help
// lists it.
TEST_F(Ostterm, EmsetReadbackUnderWyse60) {
    Result r = run({"-n"}, "emulate wyse60\nemset\nemset readback on\nemset\nemset readback maybe\n"
                           "emset ?\nemulate vt100\nemset readback on\n");
    const std::size_t off = r.out.find("Readback: off"), on = r.out.find("Readback: on");
    EXPECT_NE(off, std::string::npos) << r.out;
    EXPECT_NE(on, std::string::npos) << r.out;
    EXPECT_LT(off, on) << r.out;
    EXPECT_TRUE(has(r.out, "Readback On|Off")) << r.out;
    // "maybe" is refused, and so is the sub-command under vt100.
    int refused = 0;
    for (std::size_t p = r.out.find("invalid argument"); p != std::string::npos; p = r.out.find("invalid argument", p + 1))
        ++refused;
    EXPECT_EQ(refused, 2) << r.out;
}

}  // namespace

// LOGFILE records what the screen shows and the command lines typed at the keyboard,
// until the next LOGFILE.
TEST_F(Ostterm, SessionLogHoldsScreenOutputAndTypedLines) {
    write("l.ogo",
          "logfile first.log\n"
          ":<shown-$0>\n"
          "logfile second.log\n"
          ":<later>\n");
    Result r = run({"-n", "l", "$0:zz"}, "cd $0\n");
    const std::string first = slurp(path("first.log"));
    EXPECT_TRUE(has(first, "shown-zz")) << first;
    EXPECT_FALSE(has(first, "later")) << first;
    const std::string second = slurp(path("second.log"));
    EXPECT_TRUE(has(second, "later")) << second;
    EXPECT_TRUE(has(second, "cd zz\n")) << second;   // the typed line as it ran
    EXPECT_FALSE(has(second, "cd $0")) << second;    // once, not also as it was typed
}

// Macro words after the script name: the first starts with "$", the rest follow it.
TEST_F(Ostterm, CommandLineMacroWords) {
    write("m.ogo", ":<[$1][$2][$3]>\n");
    struct Row {
        std::vector<std::string> args;
        const char* shown;
    };
    for (const Row& r : {Row{{"-n", "m", "$1:one", "2:<two words>"}, "[one][two words][]"},
                         Row{{"-n", "m", "$", "3:x"}, "[][][x]"}}) {
        Result res = run(r.args, "");
        EXPECT_TRUE(has(res.out, r.shown)) << res.out;
    }
}
