// ostcall: drives ostterm through the XCALL bridge from the shell.
#include "xcall/ostcall.h"

int main(int argc, char** argv) { return ost::xcall::ostcall_main(argc, argv); }
