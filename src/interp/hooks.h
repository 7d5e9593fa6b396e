// Operations of one part of the interpreter that other parts call: macros, the status
// panel, talk mode, the session log, the port and modem at the end of a session, and
// what the settings and status displays read from the GET/SEND files, the modem and the
// emulation. Each takes the program it works on.
#pragma once
#include <cstddef>
#include <cstdio>

namespace ost {

class Ostterm;

// Macros: copies source to target expanding macros, at most capacity characters.
// Returns 0, -25 or -51.
int expand_macros(Ostterm& o, char* target, const char* source, int capacity, int allow_dial);
// Macro assignment expression; returns 0, -8 or -23.
int assign_macros(Ostterm& o, const char* text, int to_end_of_statement);

// Status panel.
void mark_status(Ostterm& o, int item);
void refresh_status(Ostterm& o);
void request_full_redraw(Ostterm& o);

// Talk mode; returns its result (0 or an error code).
int talk_mode(Ostterm& o);

// A special key typed at the command prompt: the Break key sends a break, the Put and
// Copy keys switch the SEND and GET files (the Change key is handled by the editor).
int special_key_action(Ostterm& o, int key);

// Session log (LOGFILE): copies a command line typed or received into the log.
void session_log_line(Ostterm& o, const char* line);
void session_log_close(Ostterm& o);

// Port and modem, as the end of a session needs them.
bool port_is_open(Ostterm& o);
void port_drain(Ostterm& o);        // wait for queued output (bounded), purge on interrupt
void port_close(Ostterm& o);        // close without hanging up, forget the modem
void modem_hangup(Ostterm& o);      // hang up and reset the modem

// Start-up: the emulation chosen.
void init_emulation(Ostterm& o);

// Talk mode's received-text display: shows ch, or writes it to the GET file when nothing
// is shown.
void display_received(Ostterm& o, int ch);

// Modem and dialing.
const char* modem_name(Ostterm& o);        // "" when none selected
const char* dialed_number(Ostterm& o);     // "" before the first dial
long call_seconds(Ostterm& o);             // seconds since the call was made, -1 without a call
void modem_unlink(Ostterm& o);             // UNLINK: hang up and reset a selected modem, forget it
// A modem operation on the linked port (0 initialise, 4 dial text, 10 hang up, 12 reset):
// -10 without a port, -13 without a modem.
int modem_op(Ostterm& o, int op, const char* text);

// Emulation and files.
const char* emulation_name(Ostterm& o);
const char* get_file_name(Ostterm& o);     // "" when no GET file is open
const char* send_file_name(Ostterm& o);    // "" when no SEND file is open

}  // namespace ost
