/*
 * Hands the command line to ostterm_main and returns its exit status.
 */
#include "interp/program.h"
#include "interp/interp.h"

int main(int argc, char** argv) { return ost::ostterm_main(argc, argv); }
