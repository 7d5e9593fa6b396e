/*
 * Holds the usage text and the entry point. Help and version requests are answered first and end
 * the program with status 0; otherwise tarvsrv_main does the work and its result becomes the exit
 * status.
 */
#include "runtime/cli.h"
#include "server/server.h"

namespace {

const char kUsage[] =
    "Usage: tarvsrv [-p PORT] [-b SPEED] [-7 | -x] [-d] [-u FOLDER -w PASSWORD-FILE]\n"
    "The QDT file server for the far end of a serial line: it sets the modem to answer,\n"
    "gives callers a short command language and serves ostterm's TRANSMIT and RECEIVE.\n"
    "\n"
    "  -p PORT     the serial line (a path, COMn, or a name under /dev); asked when missing\n"
    "  -b SPEED    bits per second (default 115200)\n"
    "  -7          seven-bit quoting of QDT packets\n"
    "  -x          quoting for links that eat XON, XOFF and NUL\n"
    "  -d          protocol diagnostics on standard error\n"
    "  -u FOLDER   the root folder; LOGIN with the password is then needed\n"
    "  -w FILE     the password LOGIN checks (one crypt(3) line)\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Options start with - or / in either case; a value may follow the letter directly.\n"
    "Read more: man tarvsrv.\n";

}  // namespace

int main(int argc, char** argv) {
    // This must come before the real parsing: parse_options stops quietly at "--help", since its
    // second character is neither a letter nor a digit, and the server would start.
    if (ost::answer_gnu_options(argc, argv, "tarvsrv", kUsage)) return 0;
    return ost::server::tarvsrv_main(argc, argv);
}
