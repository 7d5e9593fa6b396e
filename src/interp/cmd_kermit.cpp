// KERMIT, KTRANSMIT and KRECEIVE: the Kermit engine on the linked port.
#include <cstring>
#include <memory>

#include "comm/access.h"
#include "interp/program.h"
#include "interp/macros.h"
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
const char* take_arguments(Cursor& cur) {
    const char* args = cur;
    // Moving the cursor to the closing NUL uses up the whole line, so a semicolon belongs to the
    // argument and does not start another statement.
    cur = args + std::strlen(args);
    return args;
}

// Callbacks through which the Kermit settings code prints and parses without knowing the
// interpreter. Three of them hold a reference to the program, so the result must not outlive it.
KermitText kermit_text(Ostterm& o) {
    KermitText t;
    t.line = [](const char* text) { printmsg(2, "%s", text); };
    t.readable = [&o](int c) { return readable(o, c, false); };
    t.read_char = [&o](const char** p, unsigned char* c) { return special_key_value(o, p, c); };
    t.read_quoted = [&o](char* buf, const char** p, int max) { return parse_quoted(o, buf, p, max, 0); };
    return t;
}

// Built anew for each transfer, so a toggle or data bits changed since the last one take effect.
// With 7 data bits seven_bit is true; with 8 it depends on the xnet toggle alone.
KermitLine kermit_line(Ostterm& o) {
    KermitLine l;
    l.seven_bit = o.rt.toggles.xnet || o.session.databits != 8;
    l.nocompress = o.rt.toggles.nocompress;
    return l;
}

enum Sub { K_BYE, K_CWD, K_DELETE, K_DIR, K_GET, K_FINISH, K_RECEIVE, K_SEND, K_SET, K_SHOW, K_HELP };

// Both link checks come first, and their code is returned before anything touches the port. The
// engine lasts for one call, while config belongs to the caller and keeps its settings between
// transfers.
int transfer(Ostterm& o, KermitConfig& config, int sub, const char* args) {
    if (int rc = o.link.require_link()) return rc;
    if (int rc = o.link.line_check()) return rc;
    int rc = run_with_port_xfer(o, [&](Xfer& x) {
        KermitEngine engine(x, config, kermit_line(o));
        switch (sub) {
        case K_SEND: return engine.send_command(args);
        case K_RECEIVE: return engine.receive_command(args);
        case K_GET: return engine.get_command(args);
        case K_BYE: return engine.server_command('L', args);
        case K_FINISH: return engine.server_command('F', args);
        case K_CWD: return engine.server_command('C', args);
        case K_DELETE: return engine.server_command('E', args);
        // Only K_DIR gets here: kermit() answers K_SET, K_SHOW and K_HELP itself and never passes
        // them on.
        default: return engine.server_command('D', args);
        }
    });
    // These three pause after success and failure alike, but not when a link check has already
    // returned.
    if (sub == K_CWD || sub == K_DELETE || sub == K_DIR) pausescreen();
    return rc;
}

// KERMIT, KTRANSMIT and KRECEIVE, with the Kermit settings of the program.
class KermitCommands final : public KermitService {
public:
    int kermit(Ostterm& o, Cursor& cur) override {
    static constexpr Keyword kSubs[] = {
        {"bye", 1, K_BYE},       {"cwd", 1, K_CWD},          {"delete", 3, K_DELETE}, {"dir", 2, K_DIR},
        {"get", 1, K_GET},       {"finish", 1, K_FINISH},    {"receive", 1, K_RECEIVE}, {"send", 3, K_SEND},
        {"set", 3, K_SET},       {"show", 1, K_SHOW},        {"?", 1, K_HELP},        {"", 0, 0},
    };
    const char* p = skip_blanks(cur);
    int sub = match_keyword(kSubs, &p);
    // An unknown word leaves the caller's cursor where it was.
    if (sub < 0) return E_INVALID;
    cur = p;
    const char* args = take_arguments(cur);
    switch (sub) {
    case K_SET: return config_.set_command(args, kermit_text(o));
    case K_SHOW: config_.show(kermit_text(o)); return 0;
    case K_HELP: KermitConfig::help(kermit_text(o)); return 0;
    default: return transfer(o, config_, sub, args);
    }
}

    // No subcommand is parsed here: the whole rest of the line goes to the engine, under the same
    // settings that KERMIT SET changes.
    int ktransmit(Ostterm& o, Cursor& cur) override { return transfer(o, config_, K_SEND, take_arguments(cur)); }
    int kreceive(Ostterm& o, Cursor& cur) override { return transfer(o, config_, K_RECEIVE, take_arguments(cur)); }


    KermitConfig& config() { return config_; }

private:
    // Lives as long as the service, so one SET holds for later KERMIT, KTRANSMIT and KRECEIVE
    // commands.
    KermitConfig config_;
};

}  // namespace

std::unique_ptr<KermitService> make_kermit_service() { return std::make_unique<KermitCommands>(); }

}  // namespace ost
