/* Preloaded into lrzsz in the interop tests: on a pseudo-terminal tcdrain()
   returns at once and lrzsz then flushes bytes the far end has not read yet;
   a short wait after the real call lets them leave first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

int tcdrain(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    int rc = real ? real(fd) : 0;
    usleep(5000);
    return rc;
}
