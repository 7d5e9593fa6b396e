// Talk mode end to end: 20 MB of mixed VT100 (OST_BENCH_MB changes it) sent by the far
// end of an unlimited linesim line into ostterm's talk mode in a tmux pane, timed next to
// `cat` of the same bytes into the same kind of pane. Checks that both panes end showing
// what libvterm shows for the stream, and prints ostterm's CPU time and peak memory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vterm.h>

#include "../tests/common/tmux.h"
#include "runtime/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
// Its capitals do not occur in the word list, so finding it on a screen means the stream has been
// played to its end.
constexpr const char* kEnd = "BENCH-STREAM-END";

// Text, colours, cursor moves, erases, scroll regions, line insert/delete and long lines:
// operations whose result a VT100 and libvterm agree on, so the final screens compare.
std::string make_stream(std::size_t bytes) {
    std::string block;
    // A fixed seed gives the same stream in each run. It must not be zero, because the shifts and
    // xors below would then yield zero for ever.
    uint32_t x = 2463534242u;
    auto rnd = [&x](uint32_t n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    };
    // Gives 1 to n, as terminal rows, columns and counts start at 1: num(24) is 1 to 24.
    auto num = [&](uint32_t n) { return std::to_string(1 + rnd(n)); };
    const char* words[] = {"serial ", "line ", "modem ", "carrier ", "baud ", "frame ", "parity ", "ostrale "};
    while (block.size() < (1u << 20)) {
        // Cases 0 to 9 are control sequences; 10 to 13 fall to the default, so about 4 in 14 steps
        // add a run of 1 to 12 words.
        switch (rnd(14)) {
        case 0: block += "\033[" + num(24) + ";" + num(80) + "H"; break;
        case 1: block += "\033[" + std::to_string(rnd(2)) + ";3" + std::to_string(rnd(8)) + ";4" + std::to_string(rnd(8)) + "m"; break;
        case 2: block += "\033[" + std::to_string(rnd(3)) + "K"; break;
        case 3: block += "\033[" + num(10) + "C"; break;
        // The top margin is 1 to 5 and the bottom 15 to 24, so the region is always valid. The
        // line feeds on row 24 scroll it only when the bottom margin is 24; below the region they
        // do nothing. The last sequence restores full-screen scrolling for the steps after it.
        case 4: block += "\033[" + num(5) + ";" + std::to_string(15 + rnd(10)) + "r\033[24;1H\n\n\033[r"; break;
        case 5: block += rnd(16) ? "\r\n" : "\033[J"; break;
        case 6: block += "\033[0m"; break;
        // Terminals differ in the column where they leave the cursor after inserting lines, so an
        // absolute column follows. Deleting lines is treated the same way.
        case 7: block += "\033[" + num(3) + "L\033[" + num(80) + "G"; break;
        case 8: block += "\033[" + num(3) + "M\033[" + num(80) + "G"; break;
        case 9: block += "\033[" + num(8) + "X"; break;
        default:
            for (int k = 1 + static_cast<int>(rnd(12)); k > 0; --k) block += words[rnd(8)];
            break;
        }
    }
    // Resets margins and colours, then homes the cursor and clears the screen, so what the pane
    // showed before does not affect the comparison.
    std::string s = "\033[r\033[0m\033[H\033[2J";
    // The loop can pass the wanted size by less than one block, so this avoids regrowing a large
    // string while blocks are added.
    s.reserve(bytes + block.size());
    while (s.size() < bytes) s += block;   // whole blocks: no sequence is cut
    // With full-screen margins, the line feed on row 24 scrolls once and leaves an empty last row
    // for the marker, which therefore cannot run into earlier text.
    s += "\033[0m\033[r\033[24;1H\r\n";
    s += kEnd;
    return s;
}

// The 24 rows libvterm shows for the stream, trailing blanks removed.
std::vector<std::string> libvterm_rows(const std::string& stream) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_reset(vs, 1);
    for (std::size_t off = 0; off < stream.size(); off += 4096)
        vterm_input_write(vt, stream.data() + off, std::min<std::size_t>(4096, stream.size() - off));
    std::vector<std::string> rows;
    for (int r = 0; r < 24; ++r) {
        std::string row;
        for (int c = 0; c < 80; ++c) {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{r, c}, &cell);
            // An unused cell has 0 as its first character and becomes a space, as does anything
            // outside ASCII.
            row.push_back(cell.chars[0] && cell.chars[0] < 0x80 ? static_cast<char>(cell.chars[0]) : ' ');
        }
        // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row
        // is erased. For "ab  " it returns 1 and the erase starts at 2.
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    vterm_free(vt);
    return rows;
}

// Brings a pane's text into the form libvterm_rows returns: exactly n rows without trailing
// blanks. Extra rows are dropped and absent ones added as empty, so the comparison can index all
// n.
std::vector<std::string> pane_rows(const std::string& text, int n) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    std::string line;
    while (static_cast<int>(rows.size()) < n && std::getline(in, line)) {
        line.erase(line.find_last_not_of(' ') + 1);
        rows.push_back(line);
    }
    while (static_cast<int>(rows.size()) < n) rows.emplace_back();
    return rows;
}

// utime + stime of a process, in seconds; its peak resident memory in kB.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 hold the process's own time; that of children it has waited for is in later
    // fields and is not counted.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}
long peak_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Gives 0 when the file is absent or does not start with a number.
pid_t read_pid(const std::string& path) {
    std::ifstream f(path);
    long pid = 0;
    f >> pid;
    return static_cast<pid_t>(pid);
}

// Seconds from the go file's creation until the pane shows the end marker; -1 on time-out.
double timed_run(const ost_test::TmuxServer& tmux, const std::string& target, const std::string& go) {
    // The clock starts before the file exists, so the shell's polling delay, about 10 ms, is part
    // of the time. Both runs wait in the same kind of loop and bear it alike.
    auto t0 = Clock::now();
    std::ofstream(go) << "go\n";
    bool done = ost_test::poll_until(
        [&] { return tmux.screen(target).find(kEnd) != std::string::npos; }, 600);
    return done ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

}  // namespace

int main(int, char** argv) {
    const std::string bin = std::filesystem::absolute(argv[0]).parent_path().string();
    if (!ost_test::tmux_available()) {
        std::printf("talk_throughput: tmux not installed, skipped\n");
        return 0;
    }
    std::size_t mb = 20;
    // Text that is not a number gives 0, and the stream is then only its opening resets and the
    // end marker.
    if (const char* e = std::getenv("OST_BENCH_MB")) mb = std::strtoul(e, nullptr, 10);

    char tmpl[] = "/tmp/ost-talkbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string stream = make_stream(mb << 20);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // another process reads it.
    std::ofstream(dir + "/stream", std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
    // Worked out before any process starts, so libvterm's work does not compete with the timed
    // runs.
    const std::vector<std::string> expect = libvterm_rows(stream);
    ost::settings_record rec;
    ost::settings_new(rec);
    if (ost::settings_write(rec, (dir + "/ostrale.unq").c_str()) != 0) return 1;

    // The far end waits for its go file, then sends the stream as fast as the line takes it.
    const std::string wait_go = "while [ ! -e " + dir + "/go1 ]; do sleep 0.01; done; ";
    pid_t sim = fork();
    if (sim == 0) {
        if (FILE* null = std::freopen("/dev/null", "w", stdout); null == nullptr) _exit(127);
        // The sleep keeps the far end running after cat finishes, so it does not exit while the
        // pane is still catching up.
        const std::string far = wait_go + "cat " + dir + "/stream; sleep 3600";
        execl((bin + "/linesim").c_str(), "linesim", "--dir", dir.c_str(), "--quiet", "--rate", "0",
              "--exec", far.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct stat st{};
    for (int i = 0; i < 500 && stat((dir + "/ready").c_str(), &st) != 0; ++i) usleep(10000);
    std::ofstream(dir + "/t.ogo") << "emulate vt100\r\nlink " << dir << "/a\r\ntalk\r\n";
    // The shell writes its own process number and then replaces itself through exec, which keeps
    // the number. ostterm.pid therefore names ostterm itself, whose /proc entries are read later.
    std::ofstream(dir + "/run.sh") << "cd " << dir << "\necho $$ > " << dir << "/ostterm.pid\n"
                                   << "OSTRALE=" << dir << " LANG=C.UTF-8 LC_ALL=C.UTF-8 exec " << bin
                                   << "/ostterm -n t\n";
    std::ofstream(dir + "/cat.sh") << "while [ ! -e " << dir << "/go2 ]; do sleep 0.01; done\n"
                                   << "cat " << dir << "/stream\nsleep 3600\n";

    ost_test::TmuxServer tmux;
    tmux.start("ost-talkbench");
    // This pane has 25 rows and the cat pane 24; only the first 24 are compared in either.
    tmux("-f /dev/null new-session -d -x 80 -y 25 -s t 'sh " + dir + "/run.sh'");
    int rc = 0;
    if (!tmux.wait_for("t", "talk mode, press", 15)) {
        std::fprintf(stderr, "talk_throughput: ostterm did not reach talk mode\n");
        rc = 1;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const pid_t term = read_pid(dir + "/ostterm.pid");
        // Taken after the pause, so start-up work stays out of the CPU difference. The peak memory
        // below is a high-water mark for the process's whole life and does include start-up.
        const double cpu0 = cpu_seconds(term);
        const double ours = timed_run(tmux, "t", dir + "/go1");
        const double cpu = cpu_seconds(term) - cpu0;
        const long peak = peak_kb(term);
        const std::vector<std::string> ours_rows = pane_rows(tmux.screen("t"), 24);
        // The cat pane starts only now, so its wait loop does not run beside ostterm's.
        tmux("new-session -d -x 80 -y 24 -s c 'LANG=C.UTF-8 sh " + dir + "/cat.sh'");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Needs a go file of its own: go1 exists by now and would have let cat start before the
        // clock.
        const double cat = timed_run(tmux, "c", dir + "/go2");
        const std::vector<std::string> cat_rows = pane_rows(tmux.screen("c"), 24);
        // Uses the real length, which exceeds the requested one because whole blocks are added.
        const double size_mb = static_cast<double>(stream.size()) / (1 << 20);
        if (ours < 0 || cat < 0) {
            std::printf("talk_throughput: %s did not finish\n", ours < 0 ? "ostterm" : "cat");
            rc = 1;
        } else {
            // The ratio is cat's time over ostterm's, so above 1 means ostterm was faster: 4 s
            // against 2 s prints 2.00.
            std::printf("talk_throughput %.0f MB: ostterm talk %6.2f s (%.1f MB/s, %.2f CPU s, peak %ld kB)  "
                        "cat %6.2f s  ratio %.2f\n",
                        size_mb, ours, size_mb / ours, cpu, peak, cat, cat / ours);
        }
        // Stops at the first differing row and prints the pane's text above libvterm's, with rows
        // counted from 1.
        auto compare = [&](const char* who, const std::vector<std::string>& rows) {
            for (int r = 0; r < 24; ++r) {
                if (rows[static_cast<std::size_t>(r)] != expect[static_cast<std::size_t>(r)]) {
                    std::printf("talk_throughput: %s's final screen differs from libvterm's at row %d:\n  %s\n  %s\n",
                                who, r + 1, rows[static_cast<std::size_t>(r)].c_str(),
                                expect[static_cast<std::size_t>(r)].c_str());
                    return false;
                }
            }
            return true;
        };
        bool same = compare("ostterm", ours_rows);
        // Unlike &&, &= still runs this comparison when the first has failed, so both panes get
        // their report.
        same &= compare("cat", cat_rows);
        if (same) std::printf("talk_throughput: final screens equal libvterm's\n");
        else rc = 1;
    }
    tmux.stop();
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    // Comes last because the scripts, the stream and the line's own files are in this directory.
    std::filesystem::remove_all(dir);
    return rc;
}
