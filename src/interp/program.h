// The ostterm program object: it owns every piece of the program's state (the
// interpreter, the session settings and registers, macros and key translations, the
// link, the GET/SEND files and logs, the emulator and its host) and the services of
// subsystems that plug in (QDT, Kermit, ZMODEM, the bridge, telephony). main() builds
// one and runs it; tests build as many as they like. Hooks into the process-wide layers
// (screen, keyboard, port) are set in one place, wire_program().
#pragma once
#include <functional>
#include <memory>

#include "comm/access.h"
#include "emul/emulator.h"
#include "interp/files.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/macros.h"
#include "interp/services.h"
#include "interp/session.h"
#include "runtime/state.h"

namespace ost {

struct ModemSession;
struct ModemSessionDeleter {
    void operator()(ModemSession* m) const;
};

class Ostterm {
public:
    Ostterm();
    ~Ostterm();
    Ostterm(const Ostterm&) = delete;
    Ostterm& operator=(const Ostterm&) = delete;

    // Runs one command line on this program as the main loop would; returns its result.
    int run(const char* line);

    RuntimeState rt;      // messages, err1, DEBUG flags, toggles: bound while this program runs
    Interp interp{rt};
    Session session;
    MacroTable macros;
    KeyStore keys;
    FileState files;
    LinkState link;
    std::unique_ptr<ModemSession, ModemSessionDeleter> modem;   // MODEM/DIAL state and the dialing engine
    std::unique_ptr<EmulHost> host;        // the emulator's way to the screen, port and keys
    std::unique_ptr<Emulator> emulator_;
    Emulator& emulator() { return *emulator_; }
    std::function<int()> dialer_keys;      // where DIALER reads keys; unset: the keyboard
    int last_batch_byte = -1;              // talk mode: last byte of the previous batch, for "*" CAN

    // Subsystems that plug in; until one is built its null object answers.
    std::unique_ptr<QdtService> qdt;
    std::unique_ptr<KermitService> kermit;
    std::unique_ptr<ZmodemService> zmodem;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<Telephony> telephony;
};

// While a scope lives, the runtime's free functions (printmsg, error_message, open_file)
// see this program's record; scopes nest.
class ProgramScope {
public:
    explicit ProgramScope(Ostterm& o);
    ~ProgramScope();
    ProgramScope(const ProgramScope&) = delete;
    ProgramScope& operator=(const ProgramScope&) = delete;

private:
    RuntimeState* saved_;
};

// Sets every hook of the process-wide layers (screen, keyboard, port, runtime) to this
// program; ostterm_main calls it once, before anything runs.
void wire_program(Ostterm& o);
// Takes those hooks back (before the program object goes).
void unwire_program();

}  // namespace ost
