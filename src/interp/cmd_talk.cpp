// TALK and PEEK, the talk-mode loop, the receive pump, show_received, the special keys
// and the line-status report.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interp/program.h"
#include "comm/access.h"
#include "comm/port.h"
#include "interp/emul_host.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/talk.h"
#include "runtime/errors.h"
#include "runtime/keyboard.h"
#include "runtime/libsearch.h"
#include "runtime/screen.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Most bytes handed to the emulation at once. Keys are checked between batches; a batch
// holds only what has already arrived, so on a slow line batches stay small, and a full
// one is parsed in well under a millisecond.
constexpr int kBatch = 4096;
constexpr long kPollUnits = 200;     // 20 ms: how often a pipe or bridge is asked for keys
constexpr long kPeekStep = 1000;     // 0.1 s
constexpr int kCan = 24;

std::string readable_key(Ostterm& o, int ch) { return readable(o, ch, false); }

bool get_copying(Ostterm& o) {
    const FileState& f = o.files;
    return f.get_open && f.copying && f.get != nullptr;
}

void get_write(Ostterm& o, const char* s, std::size_t n) { write_get_block(o, s, static_cast<int>(n)); }

bool sending(Ostterm& o) { return o.files.send_open && o.files.sending; }

// A line whose far end went away for good (a pseudo-terminal's peer, a network
// connection) has no carrier to lose: its hang-up counts
// as a lost carrier whatever CARRIER says, so talk mode does not sit on a dead line.
int line_gone(Ostterm& o) {
    Port* p = o.link.port;
    if (port_gone(p) && rxcount(p) == 0) {
        o.interp.talk_request = false;
        return E_CARRIER;
    }
    return 0;
}

// Starts the bye file the way the end of a session does; true when it took over.
bool start_bye_file(Ostterm& o) {
    Interp& in = o.interp;
    char path[kLibPathMax + 1];
    if (in.bye_file[0] == '\0' || lib_search(path, in.bye_file, "ogo", 0) != 0) return false;
    unwind_go_files(o);
    in.bye_file[0] = '\0';
    if (push_go_file(o, path) != 0) return false;
    in.finish_injection = true;
    return true;
}

void after_failure(Ostterm& o) {
    phone_log_entry(o);
    drop_full_redraw(o);
}

void hang_up_unless_bye(Ostterm& o) {
    if (!start_bye_file(o)) modem_hangup(o);
}

void echo_local(Ostterm& o, int key, const TalkSettings& ts) {
    if (ts.duplex == 0) return;
    if (!o.interp.talk_request && !o.interp.show_messages) return;
    const int ch = key & 0x7F;
    if (ts.duplex < 0 && (ch == 8 || ch == 127)) {
        backspace_erase(1);
        if (get_copying(o)) get_write(o, "\b \b", 3);
        return;
    }
    if (ch == 13) {
        show_received(o, 13);
        show_received(o, 10);
    } else if (ch == 8 || ch == 10 || ch >= 32) {
        show_received(o, ch);
    }
}

int send_translation(Ostterm& o, const std::string& text, const TalkSettings& ts) {
    Emulator& emu = o.emulator();
    for (char c : text) {
        const int ch = static_cast<unsigned char>(c);
        const int rc = emu.translatekey(ch);
        if (rc < 0) return rc;
        echo_local(o, ch, ts);
    }
    return 0;
}

// One key to the emulation (or its translation); negative when sending failed.
int key_to_line(Ostterm& o, int key, const TalkSettings& ts) {
    const std::string text = translation_of(o, key);
    if (!text.empty()) return send_translation(o, text, ts);
    if (key == 3) setbreak(o.link.port, 0);
    if (special_key_action(o, key)) return 0;
    const int rc = o.emulator().translatekey(key);
    if (rc < 0) return rc;
    echo_local(o, key, ts);
    return 0;
}

// A byte of a character typed on a UTF-8 terminal. The character goes to the far end in
// its character set, without key translations (those belong to the keys whose codes the
// same bytes have); one the set has no bytes for rings the bell.
int typed_text_byte(Ostterm& o, int b) {
    char out[4];
    const int n = o.emulator().typed_byte(static_cast<uint8_t>(b), out);
    if (n < 0) return 0;
    if (n == 0) beep();
    for (int i = 0; i < n; ++i) {
        if (const int rc = o.link.send_byte(static_cast<unsigned char>(out[i]))) return rc;
    }
    return 0;
}

// The keyboard step: 0, or negative when the step failed.
int keyboard_step(Ostterm& o, const TalkSettings& ts) {
    if (inputended()) {
        printmsg(3, "Process terminated.");
        o.interp.talk_request = false;
        return -1;
    }
    // Input from a pipe or the bridge has no key event of its own for Ctrl-C: there a
    // pending interrupt is the key. On the console the typed Ctrl-C arrives as a key.
    const bool piped = screen_mode() != SCR_CONSOLE;
    if (piped && interruptflag() != 0) {
        clearinterrupt();
        return key_to_line(o, 3, ts);
    }
    if (!consoleready(1)) {
        // Lets a pending end-of-session request run.
        if (interruptpoll() != 0 && piped) {
            clearinterrupt();
            return key_to_line(o, 3, ts);
        }
        return 0;
    }
    const int key = getkey(1);
    if (key <= 0) return 0;
    // A Ctrl-C read here is a key for the far end, not an interrupt of what follows.
    if (key == 3) clearinterrupt();
    if (key >= 0x80 && key < 0x100 && last_key_was_text() && o.emulator().terminal_utf8())
        return typed_text_byte(o, key);
    return key_to_line(o, key, ts);
}

void begin_display(Ostterm& o) { o.emulator().talkcontrol(5); }

// Sleeps until the line, a key or the control handler wants the loop, at most the idle
// limit (units of 100 us, 0 for none) or frame_ms (-1 for none), when output waits to be
// drawn. 1 woken, 0 the idle limit passed, 2 the frame is over. On a console this is
// one poll with no timeout of its own; a pipe or bridge is asked every 20 ms.
int wait_for_work(Ostterm& o, long idle_units, int frame_ms) {
    const auto& h = port_wait_hooks();
    const bool console = h.console_mode >= 0 ? h.console_mode != 0 : screen_mode() == SCR_CONSOLE;
    if (!console) return waitdata(o.link.port, idle_units > 0 ? idle_units : kPollUnits, 0);
    if (o.link.line_wait_arm() != 0) return 1;
    const int fd = o.link.line_wait_fd();
    const int idle_ms = idle_units > 0 ? static_cast<int>(idle_units / 10) : -1;
    const bool frame_first = frame_ms >= 0 && (idle_ms < 0 || frame_ms < idle_ms);
    if (wait_key_or(&fd, fd >= 0 ? 1 : 0, frame_first ? frame_ms : idle_ms) != 0) return 1;
    return frame_first ? 2 : 0;
}

}  // namespace


int line_status_report(Ostterm& o) {
    Port* p = o.link.port;
    if (p != nullptr && portnews(p)) {
        LineStatusReport r;
        linestatus(p, &r);
        if (r.overflow) printmsg(3, "holding buffer overflow");
        if (o.rt.debug_on(Debug::Uart) && (r.line_bits != 0 || (r.modem & 0x0F) != 0)) {
            dim_on();
            if (r.line_bits & LE_FRAMING) printmsg(0, "framing error ");
            if (r.line_bits & LE_OVERRUN) printmsg(0, "overrun error ");
            if (r.line_bits & LE_PARITY) printmsg(0, "parity error ");
            if (r.line_bits & LE_BREAK) printmsg(0, "break ");
            printmsg(0, " ");
            printmsg(0, "%s", (r.modem & MS_CTS) ? " CTS" : " cts");
            printmsg(0, "%s", (r.modem & MS_DSR) ? " DSR" : " dsr");
            printmsg(0, "%s", (r.modem & MS_DCD) ? " DCD" : " dcd");
            printmsg(0, "%s", (r.modem & MS_RING) ? " RI" : " ri");
            printmsg(0, " ");
            dim_off();
        }
    }
    const int rc = o.link.line_check();
    return rc != 0 ? rc : line_gone(o);
}

void show_received(Ostterm& o, int ch) {
    Interp& in = o.interp;
    const uint8_t b = static_cast<uint8_t>(ch);
    if (!in.talk_request && !in.show_messages) {
        if (get_copying(o)) get_write(o, reinterpret_cast<const char*>(&b), 1);
        return;
    }
    Emulator& emu = o.emulator();
    if (o.rt.toggles.guard) {
        const uint8_t c = b & 0x7F;
        if ((c >= 32 && c <= 126) || c == 7 || c == 8 || c == 10 || c == 12 || c == 13) {
            emu.receive(c);
        }
        return;
    }
    const uint8_t m = static_cast<uint8_t>(b & talk_settings(o).rx_mask);
    const bool crt = o.rt.debug_on(Debug::Crt);
    if (o.rt.toggles.control || crt) {
        const std::string name = readable_key(o, m);
        screenwrite(name.c_str(), 0);
        if (m == 10) screennewline(0);
        if (get_copying(o)) {
            if (crt) {
                get_write(o, name.data(), name.size());
            } else {
                get_write(o, reinterpret_cast<const char*>(&m), 1);
            }
        }
        return;
    }
    emu.receive(m);
}

int receive_pump(Ostterm& o) {
    const int mask = talk_settings(o).rx_mask;
    const bool zauto = o.rt.toggles.zauto;
    uint8_t batch[kBatch];
    // With ZAUTO a batch ends at a CAN that follows "*", so the ZMODEM receiver finds
    // what follows it still on the line; a CAN after anything else is ordinary text.
    int n = 0;
    for (;;) {
        const int got = zauto ? o.link.read_block_through(batch + n, kBatch - n, kCan, mask)
                              : o.link.read_block(batch + n, kBatch - n);
        if (got <= 0) {
            if (n == 0) return got;
            break;
        }
        n += got;
        if (!zauto || n >= kBatch || (batch[n - 1] & mask) != kCan) break;
        const int prev = n > 1 ? (batch[n - 2] & mask) : o.last_batch_byte;
        if (prev == '*') break;
    }
    if (mask != 0xFF) {
        for (int i = 0; i < n; ++i) batch[i] = static_cast<uint8_t>(batch[i] & mask);
    }
    const int before = n > 1 ? batch[n - 2] : o.last_batch_byte;
    o.last_batch_byte = batch[n - 1];
    const bool zstart = zauto && batch[n - 1] == kCan && before == '*';
    if (o.rt.toggles.control || o.rt.toggles.guard) {
        for (int i = 0; i < n; ++i) show_received(o, batch[i]);
    } else {
        o.emulator().receiveblock(batch, static_cast<std::size_t>(n));
    }
    if (o.emulator().emulation_ended()) return E_EMULEND;
    if (zstart) {
        o.last_batch_byte = -1;
        // The ZMODEM receiver takes the line from here.
        o.zmodem->auto_download(o);
    }
    return n;
}

int special_key_action(Ostterm& o, int key) {
    if (key == 0) return 0;
    const TalkSettings ts = talk_settings(o);
    FileState& f = o.files;
    int acted = 0;
    if (key == ts.break_key) {
        sendbreak(o.link.port, 9);
        acted = 1;
    }
    if (key == ts.change_key) {
        o.interp.talk_request = false;
        acted = 1;
    }
    if (key == ts.put_key) {
        if (f.send_open) {
            const bool on = !f.sending;
            f.sending = on;
            dim_on();
            printmsg(0, "(SEND %s)", on ? "on" : "off");
            dim_off();
        } else {
            printmsg(3, "SEND no file open!");
            beep();
        }
        acted = 1;
    }
    if (key == ts.copy_key) {
        if (f.get_open) {
            const bool on = !f.copying;
            f.copying = on;
            dim_on();
            printmsg(0, "(GET %s)", on ? "on" : "off");
            dim_off();
        } else {
            printmsg(3, "GET no file open!");
            beep();
        }
        acted = 1;
    }
    return acted;
}

int talk_mode(Ostterm& o) {
    Interp& in = o.interp;
    in.talk_request = false;
    if (o.link.port == nullptr) return E_NOTLINKED;
    if (const int pending = portstatus(o.link.port); pending != 0) return pending;
    o.qdt->release_session(o);
    in.talk_request = true;
    const TalkSettings ts = talk_settings(o);

    if (in.show_messages) {
        showtalkmode();
        printmsg(1, "Entering talk mode, press ");
        dim_on();
        printmsg(0, "%s", readable_key(o, ts.change_key).c_str());
        dim_off();
        printmsg(2, " to return to command mode");
    }
    request_full_redraw(o);
    setrawmode();
    begin_display(o);

    int result = 0;
    while (in.talk_request && result == 0) {
        result = line_status_report(o);
        if (result != 0) break;
        // Input quiet: draw now, or once the frame is over if more comes before then.
        int frame_ms = -1;
        if (Port* p = o.link.port; !p || p->icount.load() == 0) {
            frame_ms = screen_flush_wait_ms();
            if (frame_ms == 0) {
                screen_flush();
                frame_ms = -1;
            }
        }
        if (!sending(o)) {
            const int woke = wait_for_work(o, ts.idle_units, frame_ms);
            if (!woke && ts.idle_units > 0) {
                result = E_IDLE;
                break;
            }
        }
        const int rc = receive_pump(o);
        // What just arrived may have switched DUPLEX (the host's send/receive mode).
        if (keyboard_step(o, talk_settings(o)) < 0) {
            result = E_CARRIER;
            break;
        }
        if (rc < 0) {
            result = rc;
            break;
        }
        if (sending(o)) {
            const int s = send_file_step(o);
            if (s < 0) result = s;
        }
    }

    o.emulator().talkcontrol(6);
    showcommandmode();
    setcbreakmode();
    if (result < 0) after_failure(o);
    in.talk_request = false;
    screennewline(0);
    if (result < 0) {
        hang_up_unless_bye(o);
        if (result == E_EMULEND) in.running = false;
    }
    return result;
}

int cmd_talk(Ostterm& o, Cursor&) { return talk_mode(o); }

int cmd_peek(Ostterm& o, Cursor& cur) {
    Interp& in = o.interp;
    if (o.link.port == nullptr) return E_NOTLINKED;
    o.qdt->release_session(o);
    const char* p = skip_blanks(cur);
    if (*p < '0' || *p > '9') return E_INVALID;
    char* end = nullptr;
    const double seconds = std::strtod(p, &end);
    if (end == p || !(*end == '\0' || *end == ' ' || *end == '\t' || is_end_of_statement(*end)) ||
        seconds > 1e6) {
        return E_INVALID;
    }
    cur = end;
    const long limit = static_cast<long>(seconds * 10000.0);

    begin_display(o);
    request_full_redraw(o);
    in.talk_request = true;
    int result = 0;
    long left = limit;
    auto& hooks = port_wait_hooks();
    while (left > 0) {
        if (hooks.interrupt_poll ? hooks.interrupt_poll() : interruptpoll() != 0) {
            clearinterrupt();
            result = E_INTERRUPT;
            break;
        }
        result = line_status_report(o);
        if (result != 0) break;
        const int rc = receive_pump(o);
        if (rc > 0) {
            left = limit;
            continue;
        }
        if (rc < 0 && rc != E_EMULEND) {
            result = rc;
            break;
        }
        const long step = left < kPeekStep ? left : kPeekStep;
        waitrx(o.link.port, step);
        left -= step;
    }
    o.emulator().talkcontrol(6);
    setcbreakmode();
    if (result < 0) after_failure(o);
    in.talk_request = false;
    if (in.show_messages) printmsg(2, "%s", "");
    if (result < 0) hang_up_unless_bye(o);
    return result;
}

}  // namespace ost
