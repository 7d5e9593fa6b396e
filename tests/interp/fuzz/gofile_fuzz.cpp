// libFuzzer harness for the go-file reader: any file is loaded and read command by
// command as the main loop reads it (comments, macros, directives, labels), following
// GOTO to labels and GO back into the same file a few levels deep. The reader must stay
// within its buffers and end. Screen output goes nowhere: nothing is rendered.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interp/interp.h"
#include "interp/program.h"
#include "runtime/screen.h"
#include "runtime/screenbuf.h"

namespace {

// The script lives in memory (a memfd, named through /proc): nothing is left on disk,
// and rewriting it each run costs no disk writes.
int script_fd() {
    static const int fd = ::memfd_create("ost-gofuzz", 0);
    return fd;
}

const std::string& script_path() {
    static const std::string path = "/proc/self/fd/" + std::to_string(script_fd());
    return path;
}

ost::Screen& quiet_screen() {
    static ost::Screen s;
    static bool ready = false;
    if (!ready) {
        s.sink = [](const char*, std::size_t) {};
        s.configure(ost::SCR_PIPE, ost::Screen::Render::Plain, true, 25, 80);
        ost::set_current_screen(&s);
        ready = true;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    quiet_screen();
    const std::string& path = script_path();
    if (script_fd() < 0 || ::ftruncate(script_fd(), 0) != 0) return 0;
    if (size && ::pwrite(script_fd(), data, size, 0) != static_cast<ssize_t>(size)) return 0;
    static ost::Ostterm program;
    ost::Ostterm& o = program;
    ost::ProgramScope scope(o);
    ost::Interp& in = o.interp;
    ost::unwind_go_files(o);
    in.trace = false;
    if (ost::push_go_file(o, path.c_str()) != 0) return 0;
    int jumps = 0, nests = 0;
    for (int lines = 0; lines < 2000; ++lines) {
        if (ost::next_go_command(o, 0) != ost::NL_LINE) break;
        const char* c = in.cmd_buf;
        if (std::strlen(c) > static_cast<std::size_t>(ost::kCmdLen)) __builtin_trap();
        while (*c == ' ' || *c == '\t') ++c;
        if ((c[0] == 'g' || c[0] == 'G') && (c[1] == 'o' || c[1] == 'O')) {
            if ((c[2] == 't' || c[2] == 'T') && (c[3] == 'o' || c[3] == 'O') && c[4] == ' ') {
                if (++jumps <= 50) ost::goto_label(o, c + 5);
            } else if (c[2] == ' ' && ++nests <= 12) {
                ost::push_go_file(o, path.c_str());  // deeper, or back to the start at the limit
            }
        }
    }
    ost::unwind_go_files(o);
    return 0;
}
