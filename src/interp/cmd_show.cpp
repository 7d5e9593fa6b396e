// SHOW and its displays, COMMANDS, DUMP and VERSION.
#include <cstdio>
#include <cstring>
#include <string>

#include "interp/program.h"
#include "comm/access.h"
#include "comm/port.h"
#include "interp/commands.h"
#include "interp/expr.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/services.h"
#include "interp/session.h"
#include "platform/sysinfo.h"
#include "runtime/errors.h"
#include "runtime/match.h"
#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

constexpr double kVersion = 2.14;
constexpr int kShortBuffer = 36;

// Done before a display writes its lines; a redraw left pending could otherwise come later and
// cover them.
void pending_redraw(Ostterm& o) {
    if (o.session.full_redraw) refresh_status(o);
}

void show_regs(Ostterm& o) {
    const Session& s = o.session;
    char line[200];
    int n = 0;
    for (int i = 0; i < kRegisters; ++i) {
        // Each entry is appended at n, the length so far. A one-digit register takes 19 columns,
        // so a row of four takes 76.
        n += std::snprintf(line + n, sizeof line - n, "reg(%d)=%10lu  ", i,
                           static_cast<unsigned long>(s.reg[i]));
        if (i == 3 || i == 7) {
            printmsg(2, "%s", line);
            // This only moves the write position back; the old text stays in the buffer until the
            // next register overwrites it.
            n = 0;
        }
    }
    // Registers above 7 are still in the buffer and share this row with Err0 and Err1, so the row
    // relies on at least one of them existing.
    printmsg(2, "%sErr0  =%10lu  Err1  =%10lu", line,
             static_cast<unsigned long>(variable_value(o, VAR_ERR0)),
             static_cast<unsigned long>(variable_value(o, VAR_ERR1)));
    printmsg(2, "Timer =%10lu  Platform =%2u  Serial'baud =%7lu  Connect'baud =%7lu",
             static_cast<unsigned long>(variable_value(o, VAR_TIMER)), 5u,
             static_cast<unsigned long>(s.baud), static_cast<unsigned long>(s.connect_baud));
}

void show_buffer(Ostterm& o, int limit) {
    Port* p = o.link.port;
    // Without a port the count is 0 and the brackets are printed with nothing between them.
    const int count = p ? rxcount(p) : 0;
    printmsg(0, "Input buffer count: %u characters <", static_cast<unsigned>(count));
    if (p != nullptr && count > 0) showreceived(p, limit);
    printmsg(2, ">");
}

void show_macros(Ostterm& o, int per_row) {
    // The text width that lets a row fit in 79 columns. With 4 per row it is 19 - 5 = 14, so an
    // entry is 17 wide and a row 71; with 2 it is 39 - 5 = 34 and a row is 75.
    const int w = 79 / per_row - 5;
    char fmt[32];
    // The width is written into the format twice, to pad short macros and cut long ones. For 14
    // the result is "$%x:%-14.14s".
    std::snprintf(fmt, sizeof fmt, "$%%x:%%-%d.%ds", w, w);
    std::string row;
    for (int i = 0; i < 16; ++i) {
        char entry[100];
        std::snprintf(entry, sizeof entry, fmt, i, macro_text(o, i));
        if (!row.empty()) row += ' ';
        row += entry;
        // A row is printed only when full, so per_row has to divide 16 or the last macros would
        // not appear; the callers pass 2 and 4.
        if ((i + 1) % per_row == 0) {
            printmsg(2, "%s", row.c_str());
            row.clear();
        }
    }
}

void show_uart(Ostterm& o) {
    Port* p = o.link.port;
    if (p == nullptr) return;
    const unsigned* e = errorcounters(p);
    // Zeroed first, so the remote column shows 0 for anything the service does not fill in.
    unsigned long remote[3] = {};
    o.qdt->remote_errors(remote);
    printmsg(2, "UART event totals                   Local      Remote");
    // The two arrays are ordered differently: the port's counters have overrun, parity, framing at
    // 0, 1, 2, the remote's have framing, overrun, parity.
    printmsg(2, "Framing errors                   %8lu    %8lu", static_cast<unsigned long>(e[2]), remote[0]);
    printmsg(2, "Overrun errors                   %8lu    %8lu", static_cast<unsigned long>(e[0]), remote[1]);
    printmsg(2, "Character parity errors          %8lu    %8lu", static_cast<unsigned long>(e[1]), remote[2]);
    printmsg(2, "Breaks detected                  %8lu    %8lu", static_cast<unsigned long>(e[3]), 0ul);
    printmsg(2, "Modem flow control changes       %8lu", 0ul);
    printmsg(2, "Buffer full characters discarded %8lu", static_cast<unsigned long>(e[4]));
}

void show_everything(Ostterm& o) {
    pending_redraw(o);
    show_regs(o);
    // The combined display passes a limit of 36 for the received text, while SHOW BUFFER passes 0.
    show_buffer(o, kShortBuffer);
    show_macros(o, 4);
}

}  // namespace

int cmd_show(Ostterm& o, Cursor& cur) {
    enum { SH_BUFFER, SH_MACROS, SH_REGS, SH_STATUS, SH_UART, SH_ALL };
    // "registers" needs four letters as "regs" does, so that "reg" alone is no display.
    static constexpr Keyword kWords[] = {
        {"buffer", 1, SH_BUFFER}, {"macros", 1, SH_MACROS}, {"regs", 4, SH_REGS},
        {"registers", 4, SH_REGS}, {"status", 1, SH_STATUS}, {"uart", 1, SH_UART},
        {"all", 1, SH_ALL},        {"", 0, 0},
    };
    const char* p = skip_blanks(cur);
    hold_display(o);
    if (is_end_of_statement(*p)) {
        show_everything(o);
        return 0;
    }
    const int w = match_keyword(kWords, &p);
    if (w >= 0) {
        cur = p;
        // The status display is the one case that does without the pending redraw.
        if (w != SH_STATUS) pending_redraw(o);
        switch (w) {
            case SH_BUFFER: show_buffer(o, 0); break;
            case SH_MACROS: show_macros(o, 2); break;
            case SH_REGS: show_regs(o); break;
            case SH_STATUS: show_status(o, true); break;
            case SH_UART: show_uart(o); break;
            default: show_everything(o); break;
        }
        return 0;
    }
    // Text that is no display word is tried as an operand: -1 means a number to be read in place,
    // 0 or more a variable, and anything lower neither.
    const int v = parse_operand(&p);
    if (v == -1 || v >= 0) {
        const uint32_t value = v == -1 ? read_number(&p) : variable_value(o, v);
        cur = p;
        pending_redraw(o);
        printmsg(0, "%lu", static_cast<unsigned long>(value));
        return 0;
    }
    // The message is shown here and 0 returned, so the caller does not receive this as a failed
    // command.
    error_message(E_INVALID);
    return 0;
}

int cmd_commands(Ostterm& o, Cursor&) {
    const bool terse = o.rt.toggles.terse;
    // In terse mode the list is printed where the cursor stands, without clearing the screen.
    if (!terse) {
        screenctl(SC_CODE, SC_CLEAR);
        screenctl(2, 1);
    }
    struct Group {
        const char* heading;
        uint32_t attr;
        bool gap;
    };
    static constexpr Group kGroups[] = {
        {"                                Settings", CMD_SETTING, false},
        {"                                Options", CMD_OPTION, false},
        {"                                Functions", CMD_FUNCTION, true},
    };
    for (const Group& g : kGroups) {
        if (g.gap) printmsg(2, "%s", "");
        printmsg(2, "%s", g.heading);
        std::string row;
        int in_row = 0;
        for (int i = 0; i < kCommandCount; ++i) {
            const Command& c = kCommandTable[i];
            // Hidden commands are left out; a command with several of the group bits appears under
            // each of those headings.
            if ((c.attr & CMD_HIDDEN) || !(c.attr & g.attr)) continue;
            char name[32];
            std::snprintf(name, sizeof name, "%-11s", c.name);
            row += name;
            // Seven names padded to 11 make a row of 77 columns.
            if (++in_row == 7) {
                printmsg(2, "%s", row.c_str());
                row.clear();
                in_row = 0;
            }
        }
        // The last row of a group is usually not full and must be printed before the next heading.
        if (in_row > 0) printmsg(2, "%s", row.c_str());
    }
    request_full_redraw(o);
    return 0;
}

int cmd_dump(Ostterm& o, Cursor&) {
    Port* p = o.link.port;
    if (p == nullptr) return 0;
    // The address and statistics are for the linked port; without one the command ends quietly
    // with 0 above.
    printmsg(2, "comport pointer = %p", static_cast<void*>(p));
    portstats(p);
    return 0;
}

int cmd_version(Ostterm& o, Cursor& cur) {
    const char* p = skip_blanks(cur);
    std::FILE* f = nullptr;
    if (!is_end_of_statement(*p)) {
        char name[kPathLen + 1];
        int n = 0;
        // The file name ends at the first blank, so it cannot contain one, and is cut at kPathLen
        // characters.
        while (!is_blank_or_end(p[n]) && n < kPathLen) {
            name[n] = p[n];
            ++n;
        }
        name[n] = '\0';
        cur = p + n;
        // Mode "a+" appends, so earlier reports in the file are kept. The cursor has already
        // passed the name if the open fails.
        const int rc = open_file(&f, name, "a+", S_NOTFOUND, 0);
        if (rc != 0) return rc;
    }
    // Sends a line to the screen and, if a file was named, to the file. Text goes through "%s" so
    // that a percent sign in it is not taken as a format.
    auto both = [f](const char* text) {
        printmsg(2, "%s", text);
        if (f != nullptr) std::fprintf(f, "%s\n", text);
    };
    char line[300];
    std::snprintf(line, sizeof line, "Ostrale/W32 version %-4.3f", kVersion);
    both(line);
    std::snprintf(line, sizeof line, "Build date: %s", __DATE__);
    both(line);
    // Given the file as well, which may be null, so the attribute lines go to both places; nothing
    // is added before a peer's attributes are known.
    o.qdt->show_attributes(f);
    std::snprintf(line, sizeof line, "The interrupt key is (%s)", readable(o, 3, false).c_str());
    both(line);
    // Without a file the command is done. The details below go only to the file, not to the
    // screen.
    if (f == nullptr) return 0;
    const Session& s = o.session;
    std::fprintf(f, "Ostrale runtime info taken on %s", platform::ctime_now().c_str());
    Port* port = o.link.port;
    if (port != nullptr) {
        std::fprintf(f, "linked to: %s modem type: %s, baud: %ld datas: %d stops: %d\n",
                     portname(port), modem_name(o), static_cast<long>(s.baud), s.databits,
                     s.stopbits);
    } else {
        std::fprintf(f, "not linked to a port\n");
    }
    std::fprintf(f, "emulating %s, flow in %d out %d\n", emulation_name(o), s.in_flow, s.out_flow);
    const platform::SystemVersion v = platform::system_version();
    std::fprintf(f, "sysname: %s version:%u.%u build %hu\n", v.sysname.c_str(), v.major, v.minor,
                 v.build);
    // No return lies between the successful open and this close except the one for a null file, so
    // a new early exit must close the file too.
    std::fclose(f);
    return 0;
}

}  // namespace ost
