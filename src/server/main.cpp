#include "server/server.h"

int main(int argc, char** argv) { return ost::server::tarvsrv_main(argc, argv); }
