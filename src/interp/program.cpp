/*
 * Builds and tears down the program object, runs single command lines on it and connects the
 * process-wide hooks to it. run and the destructor bind the object's runtime record through a
 * ProgramScope, which restores the earlier record when it ends. The hooks capture the object by
 * reference, so unwire_program has to run while the object still exists.
 */
#include "interp/program.h"

#include <string>

#include "comm/port.h"
#include "interp/emul_host.h"
#include "interp/hooks.h"
#include "interp/talk.h"
#include "runtime/keyboard.h"
#include "runtime/text.h"
#include "runtime/screen.h"

namespace ost {

ModemSession* make_modem_session(Ostterm& o);
std::unique_ptr<ZmodemService> make_zmodem_service();
std::unique_ptr<KermitService> make_kermit_service();
std::unique_ptr<QdtService> make_qdt_service();
std::unique_ptr<Telephony> make_telephony_service();
std::unique_ptr<Bridge> make_bridge_service(Ostterm& o);

Interp::~Interp() {
    if (text != nullptr) OST_FREE(text);
}

// Members are initialised in the order the class declares them: host must stay declared before
// emulator_, which is built from *host. The factories that receive *this run before later members
// such as telephony exist.
Ostterm::Ostterm()
    : modem(make_modem_session(*this)),
      host(make_program_host(*this)),
      emulator_(std::make_unique<Emulator>(*host)),
      qdt(make_qdt_service()),
      kermit(make_kermit_service()),
      zmodem(make_zmodem_service()),
      bridge(make_bridge_service(*this)),
      telephony(make_telephony_service()) {
    // The carrier watch ends talk mode.
    link.on_carrier_lost = [this] { interp.talk_request = false; };
}

Ostterm::~Ostterm() {
    ProgramScope scope(*this);
    if (interp.bridge_mode) bridge->detach();
    close_get_file(*this);
    close_send_file(*this);
    session_log_close(*this);
    if (link.port != nullptr) {
        Port* p = link.port;
        // The link lets go of the port before it is closed, so p has to keep the pointer for
        // portclose.
        link.set_link(nullptr);
        portclose(p);
    }
}

int Ostterm::run(const char* line) {
    ProgramScope scope(*this);
    interp.pending_expansion = prepare_line(*this, line);
    execute_line(*this, interp.cmd_buf);
    // Clearing the code after printing keeps the next run from reporting it again. The caller gets
    // err0, not this code.
    if (interp.report_code != 0) {
        error_message(interp.report_code);
        interp.report_code = 0;
    }
    return interp.err0;
}

ProgramScope::ProgramScope(Ostterm& o) : saved_(bind_runtime(&o.rt)) {}
ProgramScope::~ProgramScope() { bind_runtime(saved_); }

void wire_program(Ostterm& o) {
    bind_runtime(&o.rt);

    KeyboardHooks& kh = keyboard_hooks();
    // Break, log-off and shut-down end the session as FINISH does.
    kh.finish = [&o](const char*) {
        finish_session(o);
        unwind_go_files(o);
    };
    kh.bridge_stop = [&o] { return o.bridge->stop_requested(); };
    kh.bridge_active = [&o] { return o.interp.bridge_mode; };
    kh.fkey_on = [&o] { return o.session.fkey != 0; };
    // SHOW BUFFER and DEBUG INPUT name control characters as the displays do ("ESC").
    kh.char_name = [&o](int ch) {
        // The static string outlives the return, but the next call on the same thread overwrites
        // it, so a caller that needs two names must copy the first.
        static thread_local std::string name;
        name = readable(o, ch, false);
        return name.c_str();
    };

    ScreenHooks& sh = screen_hooks();
    sh.talk_active = [&o] { return o.interp.talk_request; };
    sh.bridge_active = [&o] { return o.interp.bridge_mode; };
    sh.bridge_notice = [&o](int count) {
        if (o.interp.bridge_mode) o.bridge->output_notice(count);
    };
    sh.change_key_name = [&o] {
        const int k = talk_settings(o).change_key;
        return k != 0 ? readable(o, k, false) : std::string();
    };

    port_wait_hooks().telephony_open = [&o](Port* p, const char* line, bool list) {
        return o.telephony->open(p, line, list);
    };
    port_wait_hooks().telephony_close = [&o](Port* p) { o.telephony->close(p); };
}

// Keyboard and screen hooks are reset as a whole; in port_wait_hooks only the two telephony fields
// are cleared and the rest stay as they are.
void unwire_program() {
    keyboard_hooks() = KeyboardHooks{};
    screen_hooks() = ScreenHooks{};
    port_wait_hooks().telephony_open = nullptr;
    port_wait_hooks().telephony_close = nullptr;
    bind_runtime(nullptr);
}

// Bytes taken from the line outside talk mode go the same way as in it.
void display_received(Ostterm& o, int ch) { show_received(o, ch); }

const char* emulation_name(Ostterm& o) { return o.emulator().current().name; }

}  // namespace ost
