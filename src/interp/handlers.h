// Every command handler of ostterm. A handler gets the program and the cursor into the
// command line (its arguments start there; it advances it past what it reads) and returns
// 0, a negative package code, a code 1..40, or -100 (failure already reported). AMOS,
// SYSTEM and "!" share cmd_amos; COMMANDS and "?" share cmd_commands; DATA and WORD share
// cmd_data; ":" is cmd_colon.
#pragma once

#include "interp/services.h"

namespace ost {


// Gives each command one function of a single shared signature, so a dispatcher can call any of
// them in the same way. The cursor comes in by reference, so what a handler reads is already
// consumed for its caller when it returns, while the program object carries state from one command
// to the next. Some effects are deferred: a handler leaves a request in the interpreter record and
// the main loop acts on it later. Failures travel back as the int result, so a new command needs
// this exact signature and the same result ranges.
int cmd_abort(Ostterm& o, Cursor& c);
int cmd_alarm(Ostterm& o, Cursor& c);
int cmd_amos(Ostterm& o, Cursor& c);
int cmd_append(Ostterm& o, Cursor& c);
int cmd_bargraph(Ostterm& o, Cursor& c);
int cmd_baud(Ostterm& o, Cursor& c);
int cmd_break(Ostterm& o, Cursor& c);
int cmd_bye(Ostterm& o, Cursor& c);
int cmd_capture(Ostterm& o, Cursor& c);
int cmd_carrier(Ostterm& o, Cursor& c);
int cmd_cd(Ostterm& o, Cursor& c);
// CHAIN is a deferred request: chain_pending and chain_args in Interp hold it until the main loop
// has ended, and only then is the program replaced.
int cmd_chain(Ostterm& o, Cursor& c);
int cmd_change(Ostterm& o, Cursor& c);
int cmd_close(Ostterm& o, Cursor& c);
int cmd_commands(Ostterm& o, Cursor& c);
int cmd_control(Ostterm& o, Cursor& c);
int cmd_copy(Ostterm& o, Cursor& c);
int cmd_cparms(Ostterm& o, Cursor& c);
int cmd_data(Ostterm& o, Cursor& c);
int cmd_debug(Ostterm& o, Cursor& c);
int cmd_delay(Ostterm& o, Cursor& c);
// prepare_line expands with allow_dial 0, so "$L2" is still plain text in the prepared command
// line, whereas "$2" has already been replaced.
int cmd_dial(Ostterm& o, Cursor& c);
int cmd_dialer(Ostterm& o, Cursor& c);
int cmd_direct(Ostterm& o, Cursor& c);
int cmd_dump(Ostterm& o, Cursor& c);
int cmd_duplex(Ostterm& o, Cursor& c);
int cmd_emset(Ostterm& o, Cursor& c);
int cmd_emulate(Ostterm& o, Cursor& c);
int cmd_eof(Ostterm& o, Cursor& c);
int cmd_finish(Ostterm& o, Cursor& c);
int cmd_fkey(Ostterm& o, Cursor& c);
int cmd_flow(Ostterm& o, Cursor& c);
int cmd_fold(Ostterm& o, Cursor& c);
int cmd_generic(Ostterm& o, Cursor& c);
int cmd_get(Ostterm& o, Cursor& c);
// Nesting is limited to kGoLevels, 8 files. Only the innermost file's text stays in memory, so a
// caller is read again on return and continues from its saved offset.
int cmd_go(Ostterm& o, Cursor& c);
int cmd_goto(Ostterm& o, Cursor& c);
int cmd_guard(Ostterm& o, Cursor& c);
int cmd_haltpoint(Ostterm& o, Cursor& c);
int cmd_hangup(Ostterm& o, Cursor& c);
int cmd_help(Ostterm& o, Cursor& c);
int cmd_hexget(Ostterm& o, Cursor& c);
int cmd_idle(Ostterm& o, Cursor& c);
int cmd_if(Ostterm& o, Cursor& c);
int cmd_image(Ostterm& o, Cursor& c);
// Translations share the 1024-byte area of KeyStore, where each text costs its length plus one
// byte. Error -42 means that the area is full.
int cmd_key(Ostterm& o, Cursor& c);
int cmd_kermit(Ostterm& o, Cursor& c);
int cmd_kreceive(Ostterm& o, Cursor& c);
int cmd_ktransmit(Ostterm& o, Cursor& c);
int cmd_link(Ostterm& o, Cursor& c);
int cmd_logfile(Ostterm& o, Cursor& c);
int cmd_lookup(Ostterm& o, Cursor& c);
int cmd_lower(Ostterm& o, Cursor& c);
int cmd_macro(Ostterm& o, Cursor& c);
// With META 0 the displays still show control characters with a caret, and quote_text writes its
// codes with a caret under every setting.
int cmd_meta(Ostterm& o, Cursor& c);
int cmd_modem(Ostterm& o, Cursor& c);
int cmd_mlt(Ostterm& o, Cursor& c);
int cmd_nocompress(Ostterm& o, Cursor& c);
int cmd_noerase(Ostterm& o, Cursor& c);
int cmd_note(Ostterm& o, Cursor& c);
int cmd_packetsize(Ostterm& o, Cursor& c);
int cmd_parity(Ostterm& o, Cursor& c);
int cmd_pause(Ostterm& o, Cursor& c);
int cmd_peek(Ostterm& o, Cursor& c);
int cmd_post(Ostterm& o, Cursor& c);
int cmd_press(Ostterm& o, Cursor& c);
int cmd_put(Ostterm& o, Cursor& c);
int cmd_pwd(Ostterm& o, Cursor& c);
int cmd_quit(Ostterm& o, Cursor& c);
int cmd_receive(Ostterm& o, Cursor& c);
int cmd_redial(Ostterm& o, Cursor& c);
int cmd_release(Ostterm& o, Cursor& c);
int cmd_remfkey(Ostterm& o, Cursor& c);
int cmd_rename(Ostterm& o, Cursor& c);
int cmd_resume(Ostterm& o, Cursor& c);
int cmd_say(Ostterm& o, Cursor& c);
int cmd_send(Ostterm& o, Cursor& c);
int cmd_set(Ostterm& o, Cursor& c);
int cmd_setmacro(Ostterm& o, Cursor& c);
int cmd_show(Ostterm& o, Cursor& c);
int cmd_sleep(Ostterm& o, Cursor& c);
int cmd_sstep(Ostterm& o, Cursor& c);
int cmd_stall(Ostterm& o, Cursor& c);
int cmd_stop(Ostterm& o, Cursor& c);
int cmd_strip(Ostterm& o, Cursor& c);
// Talk mode does not start inside a command: talk_request in Interp asks for it once the command
// has finished.
int cmd_talk(Ostterm& o, Cursor& c);
int cmd_terse(Ostterm& o, Cursor& c);
int cmd_textsend(Ostterm& o, Cursor& c);
int cmd_then(Ostterm& o, Cursor& c);
int cmd_timeout(Ostterm& o, Cursor& c);
int cmd_transmit(Ostterm& o, Cursor& c);
int cmd_type(Ostterm& o, Cursor& c);
int cmd_unlink(Ostterm& o, Cursor& c);
int cmd_until(Ostterm& o, Cursor& c);
int cmd_version(Ostterm& o, Cursor& c);
int cmd_x1k(Ostterm& o, Cursor& c);
int cmd_xcrc(Ostterm& o, Cursor& c);
int cmd_xgreceive(Ostterm& o, Cursor& c);
int cmd_xgtransmit(Ostterm& o, Cursor& c);
int cmd_xnet(Ostterm& o, Cursor& c);
int cmd_xreceive(Ostterm& o, Cursor& c);
int cmd_xtransmit(Ostterm& o, Cursor& c);
int cmd_xy(Ostterm& o, Cursor& c);
int cmd_ygreceive(Ostterm& o, Cursor& c);
int cmd_ygtransmit(Ostterm& o, Cursor& c);
int cmd_yreceive(Ostterm& o, Cursor& c);
int cmd_ytransmit(Ostterm& o, Cursor& c);
int cmd_zauto(Ostterm& o, Cursor& c);
int cmd_zreceive(Ostterm& o, Cursor& c);
int cmd_ztransmit(Ostterm& o, Cursor& c);
int cmd_colon(Ostterm& o, Cursor& c);

}  // namespace ost
