// ostconf: the full-screen editor of the settings file.
#include "conf/console_host.h"
#include "conf/ostconf.h"
#include "runtime/cli.h"

namespace {

const char kUsage[] =
    "Usage: ostconf [FILE]\n"
    "The full-screen editor of ostterm's settings file: special keys, transfer settings,\n"
    "dialing macros, the phone log and colours.\n"
    "\n"
    "  FILE        edit (or create) exactly this settings file\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Without FILE, OSTRALE.unq (any letter case) is looked for as ostterm does: in the\n"
    "current folder, then in the library folder ($OSTRALE, else the Unq= line of\n"
    "~/.config/ostrale/ostrale.conf or /etc/ostrale.conf), the installed data folder and\n"
    "/ostrale. When there is none, I creates it in the library folder. To make one of\n"
    "your own: export OSTRALE=~/ostrale; mkdir -p ~/ostrale; ostconf, then I.\n"
    "\n"
    "Read more: man ostconf.\n";

}  // namespace

int main(int argc, char** argv) {
    // A true result means the command line is already answered, so the program ends with status 0
    // before a host or editor exists.
    if (ost::answer_gnu_options(argc, argv, "ostconf", kUsage)) return 0;
    ost::ConsoleConfHost host;
    // program keeps a reference to host, so host is declared first and destroyed last.
    ost::Ostconf program(host);
    return program.run(argc, argv);
}
