// What the settings and status displays read from subsystems that keep their own state
// (received-text display, QDT, macros, key translations, modem, emulation, GET/SEND
// files). Until a subsystem lands, its function is a one-line placeholder in
// services_pending.cpp; building it means deleting that line and defining it there.
#pragma once
#include <cstdio>

namespace ost {

// Connects talk mode and the emulations to the key translations, the GET and SEND files,
// the phone log and DUPLEX; ostterm does it at start-up, talk mode again on entry.
void wire_services();

// Talk mode's received-text display: shows ch, or writes it to the GET file when nothing
// is shown.
void display_received(int ch);

// QDT: a session holds the remote server (SAY releases it first).
bool qdt_active();
// QDT attribute lines of the remote side for VERSION (nothing before a session reported them).
void show_qdt_attributes(std::FILE* also_to);
// Line errors the QDT peer reported: framing, overrun, parity.
void qdt_remote_errors(unsigned long counts[3]);

// Macros and key translations.
const char* macro_text(int n);          // "" when empty
bool key_translations_defined();
bool quiet_dial();                      // a dialing macro is being sent

// Modem and dialing.
const char* modem_name();               // "" when none selected
const char* dialed_number();            // "" before the first dial
long call_seconds();                    // seconds since the call was made, -1 without a call
void modem_unlink();                    // UNLINK: hang up and reset a selected modem, forget it
// A modem operation on the linked port (0 initialise, 4 dial text, 10 hang up, 12 reset):
// -10 without a port, -13 without a modem.
int modem_op(int op, const char* text);

// Emulation and files.
const char* emulation_name();
const char* get_file_name();            // "" when no GET file is open
const char* send_file_name();           // "" when no SEND file is open

}  // namespace ost
