// Services the interpreter core calls that other subsystems provide. Until a subsystem
// lands, its function is a plain placeholder in hooks_pending.cpp: building it means
// deleting that line there and defining the function in its own file.
#pragma once
#include <cstddef>

namespace ost {

// Macros: copies source to target expanding macros, at most capacity characters.
// Returns 0, -25 or -51.
int expand_macros(char* target, const char* source, int capacity, int allow_dial);
// Macro assignment expression; returns 0, -8 or -23.
int assign_macros(const char* text, int to_end_of_statement);

// Status panel.
void mark_status(int item);
void refresh_status();
void request_full_redraw();

// Talk mode; returns its result (0 or an error code).
int talk_mode();

// A special key typed at the command prompt: the Break key sends a break, the Put and
// Copy keys switch the SEND and GET files (the Change key is handled by the editor).
int special_key_action(int key);

// Session log (LOGFILE): copies a command line typed or received into the log.
void session_log_line(const char* line);
void session_log_close();

// Port and modem, as the end of a session needs them.
bool port_is_open();
void port_drain();        // wait for queued output (bounded), purge on interrupt
void port_close();        // close without hanging up, forget the modem
void modem_hangup();      // hang up and reset the modem
void qdt_release();       // release the remote server when a QDT session holds it

// Start-up: settings applied, emulation and Kermit defaults initialised.
void apply_settings(bool monochrome);
void init_emulation();
void init_kermit();

// Bridge (XCALL).
int bridge_attach(const char* b_arg, const char* s_arg);
int bridge_wait_request(char* buffer, int max);
void bridge_reply(int code, unsigned err_bits);
void bridge_detach();

}  // namespace ost
