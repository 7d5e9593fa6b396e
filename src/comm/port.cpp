// Port driver: interim bodies until the tty driver lands.
#include "comm/port.h"
#include "runtime/errors.h"

namespace ost {

PortWaitHooks& port_wait_hooks() { static PortWaitHooks h; return h; }
Port* current_port() { return nullptr; }
Port* portopen(const char*, unsigned long, int, int, int, int, int, int) {
    Port* p = new Port;
    p->status = E_PORTSETUP;
    return p;
}
Port* portclose(Port* p) { delete p; return nullptr; }
int a_getc(Port*) { return -1; }
int a_unget(Port*, int) { return -1; }
int a_putc(int, Port*) { return 0; }
int a_write(const void*, int, int, Port*) { return 0; }
int purgetx(Port*) { return E_NOTLINKED; }
int purgerx(Port*) { return E_NOTLINKED; }
int waitdata(Port*, long, int) { return 1; }
void drainwait(Port*) {}
int portsearch(Port*, const char*, int, int) { return 0; }
int setlineparams(Port*, unsigned long, int, int, int) { return E_NOTLINKED; }
int setinflow(Port*, int) { return E_NOTLINKED; }
int setoutflow(Port*, int) { return E_NOTLINKED; }
int setdtr(Port*, int) { return E_NOTLINKED; }
void setbreak(Port*, int) {}
int sendbreak(Port*, int) { return 0; }
void carrierevents(Port*, int) {}
int portstatus(Port* p) { return p ? p->status.load() : E_NOTLINKED; }
int portnews(Port*) { return 0; }
void linestatus(Port*, LineStatusReport*) {}
int modemstatus(Port*) { return 0; }
int rxcount(Port*) { return 0; }
int txpending(Port*) { return 0; }
int txfree(Port*) { return 0; }
int rxnearlyfull(Port*) { return 0; }
unsigned long portrate(Port*) { return 0; }
const char* portname(Port* p) { return p ? p->name : nullptr; }
const unsigned* errorcounters(Port* p) { return p ? p->luerr : nullptr; }
int showreceived(Port*, int) { return 0; }
void portstats(Port*) {}
int listports(const char*, int, int, int, int) { return 0; }

}  // namespace ost
