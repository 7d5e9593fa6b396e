// The emulator's host in ostterm: it joins the emulator to the screen layer, the linked
// port, the key translations, the GET capture and the DUPLEX setting of one program.
#pragma once
#include <memory>

#include "emul/host.h"

namespace ost {

class Ostterm;

std::unique_ptr<EmulHost> make_program_host(Ostterm& o);

}  // namespace ost
