// The program's emulator and the host that joins it to the screen layer, the port and
// the interpreter. Services of subsystems that land later (key translation, the GET
// capture, running a go file now) are hooks in EmulServices; an unset hook falls back
// to the plain behaviour noted beside it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "emul/emulator.h"

namespace ost {

struct EmulServices {
    std::function<int(int key)> send_key;            // key translation + port; unset: the byte to the port
    std::function<int(int key, const char*, std::size_t)> define_key;  // unset: ignored
    std::function<void()> clear_keys;                // KEY CLEAR; unset: nothing
    std::function<int(const char* path)> run_go_file;  // runs a key file; unset: run_go_file_now
    std::function<void()> discard_pending_keys;
    std::function<bool()> capture_open;              // the GET file is open and copying
    std::function<void(const char*, std::size_t)> capture_write;
    std::function<bool()> duplex_full;               // DUPLEX setting; unset: full
    std::function<void(bool)> set_duplex_full;
    std::function<std::string(uint8_t)> readable;    // readable form of a byte
    std::function<void()> setting_changed;           // SHOW marks and the interpreter flag word
    std::function<void(int kind)> output_mode;       // console processed output / wrap
};
EmulServices& emul_services();

// The program's one emulator.
Emulator& emulator();

}  // namespace ost
