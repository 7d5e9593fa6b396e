// ostconf: the full-screen editor of the settings file.
#include "conf/console_host.h"
#include "conf/ostconf.h"

int main(int argc, char** argv) {
    ost::ConsoleConfHost host;
    ost::Ostconf program(host);
    return program.run(argc, argv);
}
