#include "runtime/cli.h"

namespace {

const char kUsage[] =
    "Usage: tarvsrv [OPTIONS]\n"
    "The QDT file server for the far end of a serial line: it waits on a port, answers\n"
    "the line commands of ostterm and serves file transfers in both directions.\n"
    "\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Read more: man ostterm (TRANSMIT, RECEIVE, RELEASE).\n";

}  // namespace

int main(int argc, char** argv) {
    if (ost::answer_gnu_options(argc, argv, "tarvsrv", kUsage)) return 0;
    return 0;
}
