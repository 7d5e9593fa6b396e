// KERMIT, KTRANSMIT and KRECEIVE: the Kermit engine on the linked port.
#include <cstring>

#include "comm/access.h"
#include "interp/expr.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "interp/xfer_command.h"
#include "runtime/errors.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "xfer/kermit.h"

namespace ost {

namespace {

// The rest of the command line is the argument text.
const char* take_arguments() {
    Interp& in = interp();
    const char* args = in.cmd_cursor;
    in.cmd_cursor = args + std::strlen(args);
    return args;
}

KermitText kermit_text() {
    KermitText t;
    t.line = [](const char* text) { printmsg(2, "%s", text); };
    t.readable = [](int c) { return std::string(readable(c, 0)); };
    t.read_char = [](const char** p, unsigned char* c) { return special_key_value(p, c); };
    t.read_quoted = [](char* buf, const char** p, int max) { return parse_quoted(buf, p, max, 0); };
    return t;
}

KermitLine kermit_line() {
    KermitLine l;
    l.seven_bit = rt().toggles.xnet || session().databits != 8;
    l.nocompress = rt().toggles.nocompress;
    return l;
}

enum Sub { K_BYE, K_CWD, K_DELETE, K_DIR, K_GET, K_FINISH, K_RECEIVE, K_SEND, K_SET, K_SHOW, K_HELP };

int transfer(int sub, const char* args) {
    if (int rc = require_link()) return rc;
    if (int rc = line_check()) return rc;
    int rc = run_with_port_xfer([&](Xfer& x) {
        KermitEngine engine(x, kermit_config(), kermit_line());
        switch (sub) {
        case K_SEND: return engine.send_command(args);
        case K_RECEIVE: return engine.receive_command(args);
        case K_GET: return engine.get_command(args);
        case K_BYE: return engine.server_command('L', args);
        case K_FINISH: return engine.server_command('F', args);
        case K_CWD: return engine.server_command('C', args);
        case K_DELETE: return engine.server_command('E', args);
        default: return engine.server_command('D', args);
        }
    });
    if (sub == K_CWD || sub == K_DELETE || sub == K_DIR) pausescreen();
    return rc;
}

}  // namespace

int cmd_kermit() {
    static constexpr Keyword kSubs[] = {
        {"bye", 1, K_BYE},       {"cwd", 1, K_CWD},          {"delete", 3, K_DELETE}, {"dir", 2, K_DIR},
        {"get", 1, K_GET},       {"finish", 1, K_FINISH},    {"receive", 1, K_RECEIVE}, {"send", 3, K_SEND},
        {"set", 3, K_SET},       {"show", 1, K_SHOW},        {"?", 1, K_HELP},        {"", 0, 0},
    };
    const char* p = skip_blanks(interp().cmd_cursor);
    int sub = match_keyword(kSubs, &p);
    if (sub < 0) return E_INVALID;
    interp().cmd_cursor = p;
    const char* args = take_arguments();
    switch (sub) {
    case K_SET: return kermit_config().set_command(args, kermit_text());
    case K_SHOW: kermit_config().show(kermit_text()); return 0;
    case K_HELP: KermitConfig::help(kermit_text()); return 0;
    default: return transfer(sub, args);
    }
}

int cmd_ktransmit() { return transfer(K_SEND, take_arguments()); }
int cmd_kreceive() { return transfer(K_RECEIVE, take_arguments()); }

}  // namespace ost
