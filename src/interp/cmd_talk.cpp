// TALK and PEEK, the talk-mode loop, the receive pump, show_received, the special keys
// and the line-status report.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

constexpr int kBatch = 100;          // bytes handed to the emulation at once
constexpr long kPollUnits = 200;     // 20 ms: the longest sleep without an idle limit
constexpr long kPeekStep = 1000;     // 0.1 s
constexpr int kCan = 24;

int g_last_byte = -1;   // last byte of the previous batch, for the "*" CAN test

std::string readable_key(int ch) {
    if (auto& f = emul_services().readable) return f(static_cast<uint8_t>(ch));
    if (ch == 127) return "DEL";
    if (ch < 32) return std::string("^") + static_cast<char>(ch + 64);
    if (ch > 127) return "^" + std::to_string(ch);
    return std::string(1, static_cast<char>(ch));
}

bool get_copying() {
    auto& f = emul_services().capture_open;
    return f && f();
}

void get_write(const char* s, std::size_t n) {
    if (auto& f = emul_services().capture_write) f(s, n);
}

bool sending() {
    const TalkServices& t = talk_services();
    return t.send_open && t.send_open() && t.send_on && t.send_on();
}

// The talk flag follows the interpreter's talk request; the screen and the carrier
// watch ask for it.
void install_hooks() {
    wire_services();
    ScreenHooks& sh = screen_hooks();
    if (!sh.talk_active) sh.talk_active = [] { return interp().talk_request; };
    if (!sh.change_key_name) {
        sh.change_key_name = [] {
            const int k = talk_settings().change_key;
            return k != 0 ? readable_key(k) : std::string();
        };
    }
    if (!link_state().on_carrier_lost) {
        link_state().on_carrier_lost = [] { interp().talk_request = false; };
    }
}

// A pseudo-terminal whose far end went away has no carrier to lose: its hang-up counts
// as a lost carrier whatever CARRIER says, so talk mode does not sit on a dead line.
int line_gone() {
    Port* p = link_state().port;
    if (p != nullptr && p->is_pty && p->hung_up.load() && rxcount(p) == 0) {
        interp().talk_request = false;
        return E_CARRIER;
    }
    return 0;
}

// Starts the bye file the way the end of a session does; true when it took over.
bool start_bye_file() {
    Interp& in = interp();
    char path[kLibPathMax + 1];
    if (in.bye_file[0] == '\0' || lib_search(path, in.bye_file, "ogo", 0) != 0) return false;
    unwind_go_files();
    in.bye_file[0] = '\0';
    if (push_go_file(path) != 0) return false;
    in.finish_injection = true;
    return true;
}

void after_failure() {
    if (auto& f = talk_services().phone_log) f();
    drop_full_redraw();
}

void hang_up_unless_bye() {
    if (!start_bye_file()) modem_hangup();
}

void echo_local(int key, const TalkSettings& ts) {
    if (ts.duplex == 0) return;
    if (!interp().talk_request && !interp().show_messages) return;
    const int ch = key & 0x7F;
    if (ts.duplex < 0 && (ch == 8 || ch == 127)) {
        backspace_erase(1);
        if (get_copying()) get_write("\b \b", 3);
        return;
    }
    if (ch == 13) {
        show_received(13);
        show_received(10);
    } else if (ch == 8 || ch == 10 || ch >= 32) {
        show_received(ch);
    }
}

int send_translation(const std::string& text, const TalkSettings& ts) {
    Emulator& emu = emulator();
    for (char c : text) {
        const int ch = static_cast<unsigned char>(c);
        const int rc = emu.translatekey(ch);
        if (rc < 0) return rc;
        echo_local(ch, ts);
    }
    return 0;
}

// One key to the emulation (or its translation); negative when sending failed.
int key_to_line(int key, const TalkSettings& ts) {
    std::string text;
    auto& tr = talk_services().translation;
    if (tr && tr(key, &text)) return send_translation(text, ts);
    if (key == 3) setbreak(link_state().port, 0);
    if (special_key_action(key)) return 0;
    const int rc = emulator().translatekey(key);
    if (rc < 0) return rc;
    echo_local(key, ts);
    return 0;
}

// The keyboard step: 0, or negative when the step failed.
int keyboard_step(const TalkSettings& ts) {
    if (inputended()) {
        printmsg(3, "Process terminated.");
        interp().talk_request = false;
        return -1;
    }
    if (!consoleready(1)) {
        // Lets a pending end-of-session request run; an interrupt counts as Ctrl-C.
        if (interruptpoll() != 0) {
            clearinterrupt();
            return key_to_line(3, ts);
        }
        return 0;
    }
    const int key = getkey(1);
    if (key <= 0) return 0;
    return key_to_line(key, ts);
}

void begin_display() {
    install_hooks();
    emulator().talkcontrol(5);
}

}  // namespace

TalkServices& talk_services() {
    static TalkServices services;
    return services;
}

int line_status_report() {
    Port* p = link_state().port;
    if (p != nullptr && portnews(p)) {
        LineStatusReport r;
        linestatus(p, &r);
        if (r.overflow) printmsg(3, "holding buffer overflow");
        if (rt().debug_on(Debug::Uart) && (r.line_bits != 0 || (r.modem & 0x0F) != 0)) {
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
    const int rc = line_check();
    return rc != 0 ? rc : line_gone();
}

void show_received(int ch) {
    Interp& in = interp();
    const uint8_t b = static_cast<uint8_t>(ch);
    if (!in.talk_request && !in.show_messages) {
        if (get_copying()) get_write(reinterpret_cast<const char*>(&b), 1);
        return;
    }
    Emulator& emu = emulator();
    if (rt().toggles.guard) {
        const uint8_t c = b & 0x7F;
        if ((c >= 32 && c <= 126) || c == 7 || c == 8 || c == 10 || c == 12 || c == 13) {
            emu.receive(c);
        }
        return;
    }
    const uint8_t m = static_cast<uint8_t>(b & talk_settings().rx_mask);
    const bool crt = rt().debug_on(Debug::Crt);
    if (rt().toggles.control || crt) {
        const std::string name = readable_key(m);
        screenwrite(name.c_str(), 0);
        if (m == 10) screennewline(0);
        if (get_copying()) {
            if (crt) {
                get_write(name.data(), name.size());
            } else {
                get_write(reinterpret_cast<const char*>(&m), 1);
            }
        }
        return;
    }
    emu.receive(m);
}

int receive_pump() {
    const int mask = talk_settings().rx_mask;
    const bool zauto = rt().toggles.zauto;
    uint8_t batch[kBatch];
    int n = 0;
    int code = 0;
    bool zstart = false;
    while (n < kBatch) {
        const int c = read_byte_now();
        if (c < 0) {
            if (c != -1) code = c;
            break;
        }
        const uint8_t b = static_cast<uint8_t>(c & mask);
        batch[n++] = b;
        const int before = g_last_byte;
        g_last_byte = b;
        if (zauto && b == kCan && before == '*') {
            zstart = true;
            break;
        }
    }
    if (n > 0) {
        if (rt().toggles.control || rt().toggles.guard) {
            for (int i = 0; i < n; ++i) show_received(batch[i]);
        } else {
            emulator().receiveblock(batch, static_cast<std::size_t>(n));
        }
        auto& ended = talk_services().emulation_ended;
        if (ended && ended()) return E_EMULEND;
    }
    if (zstart) {
        g_last_byte = -1;
        // The ZMODEM receiver takes the line from here when it is present.
        if (auto& z = talk_services().zmodem_auto) z();
    }
    if (code < 0) return code;
    return n;
}

int special_key_action(int key) {
    if (key == 0) return 0;
    const TalkSettings ts = talk_settings();
    const TalkServices& t = talk_services();
    int acted = 0;
    if (key == ts.break_key) {
        sendbreak(link_state().port, 9);
        acted = 1;
    }
    if (key == ts.change_key) {
        interp().talk_request = false;
        acted = 1;
    }
    if (key == ts.put_key) {
        if (t.send_open && t.send_open() && t.set_send_on) {
            const bool on = !(t.send_on && t.send_on());
            t.set_send_on(on);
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
        if (t.get_open && t.get_open() && t.set_get_copying) {
            const bool on = !(t.get_copying && t.get_copying());
            t.set_get_copying(on);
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

int talk_mode() {
    Interp& in = interp();
    in.talk_request = false;
    if (link_state().port == nullptr) return E_NOTLINKED;
    if (const int pending = portstatus(link_state().port); pending != 0) return pending;
    qdt_release();
    in.talk_request = true;
    install_hooks();
    const TalkSettings ts = talk_settings();

    if (in.show_messages) {
        showtalkmode();
        printmsg(1, "Entering talk mode, press ");
        dim_on();
        printmsg(0, "%s", readable_key(ts.change_key).c_str());
        dim_off();
        printmsg(2, " to return to command mode");
    }
    request_full_redraw();
    setrawmode();
    begin_display();

    int result = 0;
    while (in.talk_request && result == 0) {
        result = line_status_report();
        if (result != 0) break;
        if (Port* p = link_state().port; !p || p->icount.load() == 0) screen_flush();  // input quiet: draw now
        if (!sending()) {
            const long limit = ts.idle_units > 0 ? ts.idle_units : kPollUnits;
            const int woke = waitdata(link_state().port, limit, 0);
            if (!woke && ts.idle_units > 0) {
                result = E_IDLE;
                break;
            }
        }
        const int rc = receive_pump();
        if (keyboard_step(ts) < 0) {
            result = E_CARRIER;
            break;
        }
        if (rc < 0) {
            result = rc;
            break;
        }
        if (sending()) {
            const int s = talk_services().send_step();
            if (s < 0) result = s;
        }
    }

    emulator().talkcontrol(6);
    showcommandmode();
    setcbreakmode();
    if (result < 0) after_failure();
    in.talk_request = false;
    screennewline(0);
    if (result < 0) {
        hang_up_unless_bye();
        if (result == E_EMULEND) in.running = false;
    }
    return result;
}

int cmd_talk() { return talk_mode(); }

int cmd_peek() {
    Interp& in = interp();
    if (link_state().port == nullptr) return E_NOTLINKED;
    qdt_release();
    const char* p = skip_blanks(in.cmd_cursor);
    if (*p < '0' || *p > '9') return E_INVALID;
    char* end = nullptr;
    const double seconds = std::strtod(p, &end);
    if (end == p || !(*end == '\0' || *end == ' ' || *end == '\t' || is_end_of_statement(*end)) ||
        seconds > 1e6) {
        return E_INVALID;
    }
    in.cmd_cursor = end;
    const long limit = static_cast<long>(seconds * 10000.0);

    begin_display();
    request_full_redraw();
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
        result = line_status_report();
        if (result != 0) break;
        const int rc = receive_pump();
        if (rc > 0) {
            left = limit;
            continue;
        }
        if (rc < 0 && rc != E_EMULEND) {
            result = rc;
            break;
        }
        const long step = left < kPeekStep ? left : kPeekStep;
        waitrx(link_state().port, step);
        left -= step;
    }
    emulator().talkcontrol(6);
    setcbreakmode();
    if (result < 0) after_failure();
    in.talk_request = false;
    if (in.show_messages) printmsg(2, "%s", "");
    if (result < 0) hang_up_unless_bye();
    return result;
}

}  // namespace ost
