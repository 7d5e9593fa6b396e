// ostcall: drives ostterm through the XCALL bridge from the shell.
#include "runtime/cli.h"
#include "xcall/ostcall.h"

namespace {

// The options and request words listed here are parsed in ostcall_main and take_request, so a
// change to either has to be made in this text as well.
const char kUsage[] =
    "Usage: ostcall [OPTIONS] REQUEST...\n"
    "       ostcall [OPTIONS] -i      (requests from standard input, one a line)\n"
    "Runs ostterm under a fresh bridge, carries out the requests in order, then QUIT;\n"
    "one reply line per request on standard output.\n"
    "\n"
    "  --ostterm PATH   the ostterm to run (default: beside ostcall, then PATH)\n"
    "  --library DIR    the library folder (OSTRALE)\n"
    "  --area N         the size of the request and reply areas\n"
    "  --length         the length form of texts (NUL form by default)\n"
    "  --stream FILE    ostterm's raw output stream to a file\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Requests: cmd LINE | talk | status | send TEXT | recv MS [MATCH] | irecv MS [MATCH] |\n"
    "          sendrecv TEXT MS [MATCH] | macro N | stop   (TEXT and MATCH take \\r \\n \\xHH)\n"
    "Read more: man ostcall.\n";

}  // namespace

int main(int argc, char** argv) {
    // A true result means the command line has been dealt with, and the program ends with status 0
    // before any session is started.
    if (ost::answer_gnu_options(argc, argv, "ostcall", kUsage)) return 0;
    // The exit status is 0, 1 for a start-up failure, 2 for a usage error, or 158 when ostterm
    // ended early after a reply.
    return ost::xcall::ostcall_main(argc, argv);
}
