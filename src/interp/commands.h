// The command table: the command words in table order with their least abbreviation,
// handler and attribute bits, and the matcher that selects an entry for a typed word.
#pragma once
#include <cstdint>

#include "interp/handlers.h"

namespace ost {

// Attribute bits of a command entry.
enum : uint32_t {
    CMD_ARG = 0x001,         // an argument is required (-9 without one; the handler is not called)
    CMD_KEEPSTATUS = 0x002,  // status-transparent: result neither stored in err0 nor shown
    CMD_OPTION = 0x008,      // listed under "Options" by COMMANDS
    CMD_FUNCTION = 0x010,    // listed under "Functions"
    CMD_SETTING = 0x020,     // listed under "Settings"
    CMD_HIDDEN = 0x040,      // never listed
    CMD_NODELIM = 0x080,     // the argument may follow the word directly ("!dir")
    CMD_RAWARGS = 0x100,     // blanks after the word are kept for the handler
    CMD_MISSINGOK = 0x200,   // "file not found" is not a failure for the abort policy
};

using CommandHandler = int (*)(Ostterm&, Cursor&);

struct Command {
    const char* name;  // full word, lower case; "" ends the table
    int min;           // least number of leading characters that select it
    CommandHandler handler;
    uint32_t attr;
};

inline constexpr Command kCommandTable[] = {
    {"abort", 2, cmd_abort, 0x023},
    {"alarm", 2, cmd_alarm, 0x008},
    {"amos", 2, cmd_amos, 0x051},
    {"append", 2, cmd_append, 0x011},
    {"bargraph", 4, cmd_bargraph, 0x008},
    {"baud", 2, cmd_baud, 0x021},
    {"break", 2, cmd_break, 0x030},
    {"bye", 2, cmd_bye, 0x021},
    {"capture", 3, cmd_capture, 0x011},
    {"carrier", 3, cmd_carrier, 0x008},
    {"cd", 2, cmd_cd, 0x010},
    {"chain", 4, cmd_chain, 0x011},
    {"change", 4, cmd_change, 0x020},
    {"close", 2, cmd_close, 0x010},
    {"commands", 3, cmd_commands, 0x010},
    {"control", 2, cmd_control, 0x008},
    {"copy", 3, cmd_copy, 0x020},
    {"cparms", 4, cmd_cparms, 0x049},
    {"data", 2, cmd_data, 0x021},
    {"debug", 3, cmd_debug, 0x008},
    {"delay", 3, cmd_delay, 0x021},
    {"dial", 4, cmd_dial, 0x011},
    {"dialer", 5, cmd_dialer, 0x010},
    {"direct", 3, cmd_direct, 0x010},
    {"dump", 3, cmd_dump, 0x050},
    {"duplex", 3, cmd_duplex, 0x021},
    {"emset", 3, cmd_emset, 0x020},
    {"emulate", 3, cmd_emulate, 0x021},
    {"eof", 3, cmd_eof, 0x020},
    {"finish", 1, cmd_finish, 0x010},
    {"fkey", 3, cmd_fkey, 0x008},
    {"flow", 3, cmd_flow, 0x021},
    {"fold", 3, cmd_fold, 0x008},
    {"generic", 2, cmd_generic, 0x04a},
    {"get", 2, cmd_get, 0x011},
    {"go", 2, cmd_go, 0x011},
    {"goto", 3, cmd_goto, 0x011},
    {"guard", 2, cmd_guard, 0x008},
    {"haltpoint", 4, cmd_haltpoint, 0x012},
    {"hangup", 2, cmd_hangup, 0x010},
    {"help", 2, cmd_help, 0x010},
    {"hexget", 3, cmd_hexget, 0x008},
    {"idle", 2, cmd_idle, 0x020},
    {"if", 2, cmd_if, 0x012},
    {"image", 1, cmd_image, 0x008},
    {"key", 3, cmd_key, 0x020},
    {"kermit", 1, cmd_kermit, 0x311},
    {"kreceive", 2, cmd_kreceive, 0x351},
    {"ktransmit", 2, cmd_ktransmit, 0x351},
    {"link", 2, cmd_link, 0x020},
    {"logfile", 2, cmd_logfile, 0x021},
    {"lookup", 2, cmd_lookup, 0x011},
    {"lower", 1, cmd_lower, 0x008},
    {"macro", 2, cmd_macro, 0x021},
    {"meta", 2, cmd_meta, 0x021},
    {"modem", 2, cmd_modem, 0x021},
    {"mlt", 2, cmd_mlt, 0x021},
    {"nocompress", 3, cmd_nocompress, 0x008},
    {"noerase", 3, cmd_noerase, 0x008},
    {"note", 2, cmd_note, 0x011},
    {"packetsize", 3, cmd_packetsize, 0x020},
    {"parity", 3, cmd_parity, 0x021},
    {"pause", 3, cmd_pause, 0x020},
    {"peek", 3, cmd_peek, 0x011},
    {"post", 2, cmd_post, 0x011},
    {"press", 2, cmd_press, 0x010},
    {"put", 3, cmd_put, 0x020},
    {"pwd", 3, cmd_pwd, 0x010},
    {"quit", 1, cmd_quit, 0x010},
    {"receive", 3, cmd_receive, 0x311},
    {"redial", 3, cmd_redial, 0x010},
    {"release", 3, cmd_release, 0x010},
    {"remfkey", 3, cmd_remfkey, 0x048},
    {"rename", 3, cmd_rename, 0x008},
    {"resume", 3, cmd_resume, 0x012},
    {"say", 2, cmd_say, 0x011},
    {"send", 2, cmd_send, 0x011},
    {"set", 3, cmd_set, 0x023},
    {"setmacro", 4, cmd_setmacro, 0x023},
    {"show", 2, cmd_show, 0x012},
    {"sleep", 2, cmd_sleep, 0x011},
    {"sstep", 2, cmd_sstep, 0x012},
    {"stall", 3, cmd_stall, 0x008},
    {"stop", 3, cmd_stop, 0x021},
    {"strip", 2, cmd_strip, 0x008},
    {"system", 2, cmd_amos, 0x010},
    {"talk", 3, cmd_talk, 0x010},
    {"terse", 3, cmd_terse, 0x008},
    {"textsend", 3, cmd_textsend, 0x010},
    {"then", 2, cmd_then, 0x001},
    {"timeout", 2, cmd_timeout, 0x021},
    {"transmit", 2, cmd_transmit, 0x111},
    {"type", 2, cmd_type, 0x011},
    {"unlink", 3, cmd_unlink, 0x020},
    {"until", 3, cmd_until, 0x011},
    {"version", 1, cmd_version, 0x010},
    {"word", 3, cmd_data, 0x001},
    {"x1k", 3, cmd_x1k, 0x008},
    {"xcrc", 3, cmd_xcrc, 0x008},
    {"xgreceive", 3, cmd_xgreceive, 0x111},
    {"xgtransmit", 3, cmd_xgtransmit, 0x111},
    {"xnet", 3, cmd_xnet, 0x008},
    {"xreceive", 2, cmd_xreceive, 0x111},
    {"xtransmit", 2, cmd_xtransmit, 0x111},
    {"xy", 2, cmd_xy, 0x013},
    {"ygreceive", 3, cmd_ygreceive, 0x110},
    {"ygtransmit", 3, cmd_ygtransmit, 0x111},
    {"yreceive", 2, cmd_yreceive, 0x110},
    {"ytransmit", 2, cmd_ytransmit, 0x111},
    {"zauto", 3, cmd_zauto, 0x008},
    {"zreceive", 2, cmd_zreceive, 0x310},
    {"ztransmit", 2, cmd_ztransmit, 0x111},
    {"?", 1, cmd_commands, 0x010},
    {"!", 1, cmd_amos, 0x0d1},
    {":", 1, cmd_colon, 0x0d1},
    {"", 0, nullptr, 0},
};

// Named entries plus "?", "!" and ":" (the end entry not counted).
inline constexpr int kCommandCount = sizeof(kCommandTable) / sizeof(kCommandTable[0]) - 1;

// Matches the word at *cursor against table (ended by an empty name). On success *cursor is
// left on the delimiter after the word and the interpreter's four attribute latches are set
// from the entry; returns nullptr when nothing matches (cursor unchanged). A CMD_NODELIM entry
// matches as soon as its whole name is consumed when honour_nodelim is set ("!dir").
const Command* match_command(Ostterm& o, const Command* table, const char** cursor, bool honour_nodelim);

// The same comparison without touching the latches (COMMANDS, tests).
const Command* find_command(const Command* table, const char** cursor, bool honour_nodelim);

}  // namespace ost
