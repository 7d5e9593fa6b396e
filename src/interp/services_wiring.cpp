// Connects talk mode and the emulations to the stores other commands keep: key
// translations, the GET and SEND files, the phone log, DUPLEX and the readable forms.
#include "interp/emul_host.h"
#include "interp/files.h"
#include "interp/handlers.h"
#include "interp/macros.h"
#include "interp/services.h"
#include "interp/session.h"
#include "interp/talk.h"

namespace ost {

void wire_services() {
    TalkServices& t = talk_services();
    if (t.translation) return;   // already wired
    t.translation = [](int key, std::string* text) {
        const KeyStore& ks = key_store();
        if (key < 0 || key >= kKeyCount || ks.index[key] == 0) return false;
        *text = ks.get(key);
        return true;
    };
    t.get_open = [] { return files().get_open; };
    t.get_copying = [] { return files().copying; };
    t.set_get_copying = [](bool on) { files().copying = on; };
    t.send_open = [] { return files().send_open; };
    t.send_on = [] { return files().sending; };
    t.set_send_on = [](bool on) { files().sending = on; };
    t.send_step = [] { return send_file_step(); };
    t.phone_log = [] { phone_log_entry(); };
    t.zmodem_auto = [] { return zmodem_autostart(); };

    EmulServices& e = emul_services();
    e.capture_open = [] {
        const FileState& f = files();
        return f.get_open && f.copying && f.get != nullptr;
    };
    e.capture_write = [](const char* s, std::size_t n) {
        write_get_block(s, static_cast<int>(n));
    };
    // SRM set means the terminal does not echo: full duplex.
    e.duplex_full = [] { return session().duplex == 0; };
    e.set_duplex_full = [](bool full) { session().duplex = full ? 0 : 1; };
    e.readable = [](uint8_t ch) { return readable(ch, false); };
}

// Bytes taken from the line outside talk mode go the same way as in it.
void display_received(int ch) { show_received(ch); }

const char* emulation_name() { return emulator().current().name; }

}  // namespace ost
