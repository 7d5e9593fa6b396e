// Toggles, DEBUG words, line settings, special keys and the status panel items.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/access.h"
#include "handler_fixture.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/errors.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {
namespace {

// Runs setting commands through their handlers and checks what they leave in the session, runtime
// and link state, mostly from tables of argument text and expected results. run() hands a handler
// its arguments and returns its code; the tests then read the changed fields, the shown text and,
// for some commands, the bits in session().marks that tell the status panel which items to redraw.
// The last two tests set the state directly and follow it through refresh_status and flush to the
// rows of screen_. State carries over between calls within a test, so the code resets what it
// compares or relies on the order.
class Settings : public HandlerFixture<SCR_CONSOLE> {};

TEST_F(Settings, ToggleWords) {
    // Each accepted row flips the flag, so a handler that does nothing fails; each rejected row
    // expects the flag as it was. "of" is enough for OFF, but "o" fits both ON and OFF and is
    // refused. An empty argument switches on, a leading "=" is skipped and text after ";" is
    // ignored.
    struct Row {
        const char* args;
        bool before;
        int rc;
        bool after;
    } rows[] = {
        {"", false, 0, true},        {"on", false, 0, true},    {"=ON", false, 0, true},
        {"= on", false, 0, true},    {"off", true, 0, false},   {"=OFF", true, 0, false},
        {"of", true, 0, false},      {"o", false, -8, false},   {"true", false, 0, true},
        {"t", false, 0, true},       {"false", true, 0, false}, {"F", true, 0, false},
        {"1", false, 0, true},       {"0", true, 0, false},     {"maybe", true, -8, true},
        {"2", false, -8, false},     {"onx", false, -8, false}, {"0 ; comment", true, 0, false},
    };
    // The member pointer ties a handler to the flag it must change, so one table of words covers
    // all toggles. A new toggle command needs only a new entry here.
    struct Toggle {
        CommandHandler handler;
        bool Toggles::*flag;
    } toggles[] = {
        {cmd_alarm, &Toggles::alarm},     {cmd_bargraph, &Toggles::bargraph},
        {cmd_carrier, &Toggles::carrier}, {cmd_control, &Toggles::control},
        {cmd_fold, &Toggles::fold},       {cmd_guard, &Toggles::guard},
        {cmd_hexget, &Toggles::hexget},   {cmd_image, &Toggles::image},
        {cmd_lower, &Toggles::lower},     {cmd_nocompress, &Toggles::nocompress},
        {cmd_noerase, &Toggles::noerase}, {cmd_rename, &Toggles::rename},
        {cmd_stall, &Toggles::stall},     {cmd_strip, &Toggles::strip},
        {cmd_terse, &Toggles::terse},     {cmd_x1k, &Toggles::x1k},
        {cmd_xcrc, &Toggles::xcrc},       {cmd_xnet, &Toggles::xnet},
        {cmd_zauto, &Toggles::zauto},
    };
    for (const Toggle& t : toggles) {
        for (const Row& r : rows) {
            // The member access binds tighter than .*, so this reads as (rt().toggles).*(t.flag).
            // The flag must be set anew for each row because the row before has changed it.
            rt().toggles.*t.flag = r.before;
            session().marks = 0;
            EXPECT_EQ(run(t.handler, r.args), r.rc) << r.args;
            EXPECT_EQ(rt().toggles.*t.flag, r.after) << r.args;
            if (r.rc == 0) {
                EXPECT_TRUE(session().marks & (1u << ST_OPTIONS)) << r.args;
            }
        }
    }
}

// Two settings narrow the mask: STRIP on gives 127, and once STRIP off has brought back 255, seven
// data bits give 127 as well.
TEST_F(Settings, StripAndDataBitsSetTheReceiveMask) {
    EXPECT_EQ(run(cmd_strip, "on"), 0);
    EXPECT_EQ(session().rx_mask, 127);
    EXPECT_EQ(run(cmd_strip, "off"), 0);
    EXPECT_EQ(session().rx_mask, 255);
    EXPECT_EQ(run(cmd_data, "7"), E_NOTLINKED);   // no port: kept, but the update fails
    EXPECT_EQ(session().databits, 7);
    EXPECT_EQ(session().rx_mask, 127);
}

// Both commands write session().fkey, where 1 is remote and 0 is local. The calls alternate so
// that each one has to undo the value left by the call before it; "l" also shows that FKEY takes a
// shortened word in lower case.
TEST_F(Settings, RemoteFunctionKeysShareTheFkeySetting) {
    EXPECT_EQ(run(cmd_remfkey, ""), 0);
    EXPECT_EQ(session().fkey, 1);
    EXPECT_EQ(run(cmd_fkey, "l"), 0);
    EXPECT_EQ(session().fkey, 0);
    EXPECT_EQ(run(cmd_fkey, "REMOTE"), 0);
    EXPECT_EQ(session().fkey, 1);
    EXPECT_EQ(run(cmd_remfkey, "off"), 0);
    EXPECT_EQ(session().fkey, 0);
    EXPECT_EQ(run(cmd_fkey, "sideways"), E_INVALID);
}

// The argument is a list of words, each with an optional on/off value. A word followed by another
// word takes that as its value, so "uart xcall" fails while "uart on xcall" sets bits 2 and 14.
// The last word may stand alone and means on: "libsrch 1 malloc 1 output" gives 64 + 256 + 1 =
// 321.
TEST_F(Settings, DebugWords) {
    struct Row {
        const char* args;
        int rc;
        uint32_t debug;   // flags after, starting from none
    } rows[] = {
        {"input", 0, 1u << 1},
        {"in", 0, 1u << 1},
        {"i", -8, 0},
        {"input off port", 0, 1u << 5},
        {"input=on port=off", 0, 1u << 1},
        {"input port", -8, 0},   // PORT is not an on/off word
        {"crt c m l o t u x", -8, 0},
        {"nolock", 0, 1u << 11},
        {"nol", 0, 1u << 11},
        {"no", -8, 0},
        {"tarvo 1 script true setuid", 0, (1u << 13) | (1u << 10) | (1u << 7)},
        {"protocol = 0", 0, 0},
        {"threads", 0, 1u << 12},
        {"uart xcall", -8, 0},
        {"uart on xcall", 0, (1u << 2) | (1u << 14)},
        {"libsrch malloc=1 output", -8, 0},
        {"libsrch 1 malloc 1 output", 0, (1u << 6) | (1u << 8) | 1u},
        {"bogus", -8, 0},
    };
    for (const Row& r : rows) {
        // A command changes only the flags it names, so bits from the row before would otherwise
        // show up in this one.
        rt().debug = 0;
        EXPECT_EQ(run(cmd_debug, r.args), r.rc) << r.args;
        EXPECT_EQ(rt().debug, r.debug) << r.args;
    }
    EXPECT_EQ(run(cmd_debug, "input"), 0);
    EXPECT_TRUE(rt().debug_on(Debug::Input));
    EXPECT_TRUE(session().marks & (1u << ST_OPTIONS));
}

// The string holds data bits, stop bits, parity and duplex, one character each, in either case.
// "82oS" gives 8, 2, parity 1 and duplex -1. A string that is too short, such as "71E", is not
// applied in part: all four values become 8, 1, 0, 0. In a full string a bad character leaves its
// own value alone, so "93QZ" keeps 6, 2, 3, 1.
TEST_F(Settings, CparmsStrings) {
    struct Row {
        const char* args;
        int data, stop, parity, duplex;
        bool range_message;
    } rows[] = {
        {"71EH", 7, 1, 3, 1, false}, {"82oS", 8, 2, 1, -1, false}, {"51mf", 5, 1, 5, 0, false},
        {"61sH", 6, 1, 7, 1, false}, {"81NF", 8, 1, 0, 0, false},  {"x", 8, 1, 0, 0, false},
        {"71E", 8, 1, 0, 0, false},  {"93QZ", 6, 2, 3, 1, true},   {"", 8, 1, 0, 0, false},
    };
    for (const Row& r : rows) {
        Session& s = session();
        // These four values all differ from the 8, 1, 0, 0 that a short string sets, so the checks
        // can tell a value that was kept from one that was reset.
        s.databits = 6;
        s.stopbits = 2;
        s.parity = 3;
        s.duplex = 1;
        out_.clear();
        EXPECT_EQ(run(cmd_cparms, r.args), E_NOTLINKED) << r.args;  // values kept, no port
        EXPECT_EQ(s.databits, r.data) << r.args;
        EXPECT_EQ(s.stopbits, r.stop) << r.args;
        EXPECT_EQ(s.parity, r.parity) << r.args;
        EXPECT_EQ(s.duplex, r.duplex) << r.args;
        const std::string shown = output();
        EXPECT_EQ(shown.find("%Out of range, must be 5 to 8") != std::string::npos, r.range_message)
            << r.args;
        EXPECT_EQ(shown.find("%Out of range, must be 1 to 2") != std::string::npos, r.range_message)
            << r.args;
    }
}

// Rows run in order on one session, and the checks after the loop read what the accepted rows left
// behind. The rejected "x" and "loud" come after the accepted parity and duplex values and must
// not replace them. The 23-digit delay has to end as a range error, not wrap round to a number
// that fits.
TEST_F(Settings, NumericSettingsAndTheirRanges) {
    struct Row {
        CommandHandler handler;
        const char* args;
        int rc;
        const char* message;   // nullptr: none
    } rows[] = {
        {cmd_data, "9", -8, "%Out of range, must be 5 to 8"},
        {cmd_data, "4", -8, "%Out of range, must be 5 to 8"},
        {cmd_data, "x", -8, nullptr},
        {cmd_stop, "3", -8, "%Out of range, must be 1 to 2"},
        {cmd_delay, "10000000", -8, "%Out of range, must be 0 to 9999999"},
        {cmd_delay, "-1", -8, "%Out of range, must be 0 to 9999999"},
        {cmd_delay, "99999999999999999999999", -8, "%Out of range, must be 0 to 9999999"},
        {cmd_delay, "250", 0, nullptr},
        {cmd_idle, "1000", -8, "%Out of range, must be 0 to 999"},
        {cmd_idle, "30", 0, nullptr},
        {cmd_timeout, "0", -8, "%Out of range, must be 1 to 3600"},
        {cmd_timeout, "3601", -8, "%Out of range, must be 1 to 3600"},
        {cmd_timeout, "20", 0, nullptr},
        {cmd_packetsize, "16", -8, "%Out of range, must be 32 to 4096"},
        {cmd_packetsize, "4097", -8, "%Out of range, must be 32 to 4096"},
        {cmd_baud, "9600", -10, nullptr},
        {cmd_parity, "e", -10, nullptr},
        {cmd_parity, "x", -8, nullptr},
        {cmd_duplex, "h", 0, nullptr},
        {cmd_duplex, "loud", -8, nullptr},
    };
    for (const Row& r : rows) {
        out_.clear();
        EXPECT_EQ(run(r.handler, r.args), r.rc) << r.args;
        if (r.message) {
            EXPECT_NE(output().find(r.message), std::string::npos) << r.args << out_;
        }
    }
    const Session& s = session();
    // Times are kept in units of 0.1 ms: a delay of 250 ms becomes 2500, an idle time of 30 s
    // becomes 300000 and a timeout of 20 s becomes 200000.
    EXPECT_EQ(link_state().send_delay, 2500);
    EXPECT_EQ(s.idle_secs, 30u);
    EXPECT_EQ(s.idle_units, 300000);
    EXPECT_EQ(s.packet_timeout, 200000);
    EXPECT_EQ(s.parity, 3);   // kept although the port update failed
    EXPECT_EQ(s.duplex, 1);
}

TEST_F(Settings, PacketSize) {
    Session& s = session();
    EXPECT_EQ(run(cmd_packetsize, "1024/F"), 0);
    EXPECT_EQ(s.packet_size, 1024);
    EXPECT_TRUE(s.packet_freeze);
    // A size without a suffix also ends the freeze set by the command before it.
    EXPECT_EQ(run(cmd_packetsize, "512"), 0);
    EXPECT_FALSE(s.packet_freeze);
    EXPECT_EQ(run(cmd_packetsize, "512/freeze"), 0);
    EXPECT_EQ(run(cmd_packetsize, "600/nofreeze"), 0);
    EXPECT_FALSE(s.packet_freeze);
    // An unknown suffix is no error: the size before it is still taken and the packet size is not
    // frozen.
    EXPECT_EQ(run(cmd_packetsize, "700/zz"), 0);
    EXPECT_FALSE(s.packet_freeze);
    EXPECT_EQ(s.packet_size, 700);
    out_.clear();
    EXPECT_EQ(run(cmd_packetsize, ""), 0);
    EXPECT_NE(output().find("Packetsize is 700 bytes."), std::string::npos) << out_;
}

// A caret keeps the low five bits of the next character: "^[" is 0x5B & 31 = 27. At most three
// digits are read, so "1234" gives 123, and the number is cut to a byte, so "999" gives 231. A
// lone character stands for itself, which is why "e" is not taken as "esc".
TEST_F(Settings, SpecialKeyValues) {
    struct Row {
        const char* args;
        int value;
    } rows[] = {
        {"^C", 3},   {"^c", 3},   {"^[", 27},   {"27", 27},  {"esc", 27}, {"ESC", 27},
        {"^27", 27}, {"^^", 30},  {"x", 'x'},   {"0", 0},    {"255", 255}, {"999", 999 & 255},
        {"1234", 123}, {"e", 'e'}, {"%", '%'},
    };
    for (const Row& r : rows) {
        // No row expects 99, so a handler that stored nothing would be noticed.
        session().copy_key = 99;
        session().marks = 0;
        EXPECT_EQ(run(cmd_copy, r.args), 0) << r.args;
        EXPECT_EQ(session().copy_key, r.value) << r.args;
        EXPECT_TRUE(session().marks & (1u << ST_COPY)) << r.args;
    }
    // META marks every item shown with the Meta character; PAUSE marks nothing.
    session().marks = 0;
    EXPECT_EQ(run(cmd_meta, "~"), 0);
    EXPECT_EQ(session().meta_key, '~');
    for (int item : {ST_CHANGE, ST_PUT, ST_COPY, ST_META, ST_EOF, ST_BREAK}) {
        EXPECT_TRUE(session().marks & (1u << item)) << item;
    }
    // The new Meta character now does the work of the caret: 'D' is 0x44, and 0x44 & 31 = 4. This
    // depends on the META command above.
    EXPECT_EQ(run(cmd_copy, "~D"), 0);
    EXPECT_EQ(session().copy_key, 4);
    session().marks = 0;
    EXPECT_EQ(run(cmd_pause, "~S"), 0);
    EXPECT_EQ(session().pause_key, 19);
    EXPECT_EQ(session().marks, 0u);
    // Without an argument and with messages off there is nothing to prompt with.
    interp().show_messages = false;
    EXPECT_EQ(run(cmd_change, ""), E_INVALID);
}

// Control characters are shown as a caret and the character 64 higher, so 31 becomes "^_". A set
// high bit is shown as "%" followed by the form of the low seven bits: 0xC1 is "%" and 0x41, "A".
TEST_F(Settings, ReadableForms) {
    struct Row {
        int ch;
        const char* text;
    } rows[] = {
        {'a', "a"}, {1, "^A"}, {10, "^J"}, {27, "ESC"}, {127, "DEL"}, {0x81, "%^A"},
        {0xC1, "%A"}, {0, "^@"}, {31, "^_"}, {0xFF, "%DEL"},
    };
    for (const Row& r : rows) EXPECT_EQ(readable(o(), r.ch, false), r.text) << r.ch;
    // With the last argument true, a line feed is followed by a real line break after its readable
    // form.
    EXPECT_EQ(readable(o(), 10, true), "^J\n");
}

// The row comes first, then the column; the opening parenthesis needs no partner, and a comma or a
// space may separate the numbers.
TEST_F(Settings, XyPlacesTheCursorOrRunsAControlCode) {
    EXPECT_EQ(run(cmd_xy, "(5, 10"), 0);
    screen_.flush();
    EXPECT_EQ(screen_.screenquery(2), 5);
    EXPECT_EQ(screen_.screenquery(3), 10);
    EXPECT_EQ(run(cmd_xy, "7 3"), 0);
    EXPECT_EQ(screen_.screenquery(2), 7);
    EXPECT_EQ(screen_.screenquery(3), 3);
    EXPECT_EQ(run(cmd_xy, "("), E_INVALID);
    EXPECT_EQ(run(cmd_xy, "x"), E_INVALID);
    // The two rejected commands have not moved the cursor, so the text lands on row 7, the row
    // checked after the clear.
    screen_.putsscreen("junk", 4);
    EXPECT_EQ(run(cmd_xy, "=0"), 0);   // clear
    EXPECT_EQ(screen_.row_text(7).find("junk"), std::string::npos);
    // Clearing the screen wipes the status panel too, so the whole panel has to be drawn again.
    EXPECT_TRUE(session().full_redraw);
}

TEST_F(Settings, StatusPanelDrawsItsFrameAndValues) {
    Session& s = session();
    s.baud = 9600;
    s.databits = 7;
    s.stopbits = 2;
    s.parity = 3;
    s.duplex = 1;
    s.in_flow = 2;
    s.out_flow = 16;
    s.change_key = 29;
    s.idle_secs = 45;
    // The panel turns the 0.1 ms units back into what the user typed: 1500 shows as 150 ms here,
    // and the packet timeout of 100000 below shows as 10 s.
    link_state().send_delay = 1500;
    s.packet_timeout = 100000;
    rt().toggles.alarm = rt().toggles.fold = rt().toggles.zauto = true;
    rt().set_debug(Debug::Input, true);
    rt().set_debug(Debug::Uart, true);
    request_full_redraw(o());
    refresh_status(o());
    screen_.flush();
    struct Row {
        int row, col;
        const char* text;
    } rows[] = {
        {1, 4, "Quandrel Ostrale"}, {2, 2, "LINKed to"}, {2, 28, "  9600"}, {2, 35, "baud"},
        {3, 2, "7"},                {3, 4, "data"},      {3, 10, "2"},      {3, 18, "e"},
        {3, 28, "half"},            {2, 42, "Change"},   {2, 49, "^]"},     {4, 46, " 45"},
        {4, 73, " 150"},            {5, 56, " 10"},      {6, 25, "in rts out cts"},
        {8, 3, "options"},          {9, 2, "alarm (debug in UART) fold "},
        {10, 2, "zauto "},          {5, 77, "N"},        {3, 66, "local "},
        {12, 1, ">"},               {5, 42, "Retry-Timeout"},
    };
    for (const Row& r : rows) {
        const std::string line = screen_.row_text(r.row);
        // Columns in the table count from 1 and string offsets from 0. For the same reason
        // substr(27, 6) further down reads columns 28 to 33, the speed field.
        EXPECT_EQ(line.substr(r.col - 1, std::strlen(r.text)), r.text) << r.row << "," << r.col
                                                                     << " [" << line << "]";
    }
    // Nothing is drawn again until an item is marked; a marked item is redrawn alone.
    s.baud = 19200;
    // The speed was written straight into the session, without the mark a command would set, so
    // the old number must stay on the screen.
    refresh_status(o());
    screen_.flush();
    EXPECT_EQ(screen_.row_text(2).substr(27, 6), "  9600");
    mark_status(o(), ST_SPEED);
    refresh_status(o());
    screen_.flush();
    EXPECT_EQ(screen_.row_text(2).substr(27, 6), " 19200");
    // Terse mode and a held display leave the panel alone.
    s.baud = 300;
    mark_status(o(), ST_SPEED);
    rt().toggles.terse = true;
    // A refresh that draws nothing must not use up the mark: ST_SPEED is marked once above, and
    // 300 still has to appear at the third refresh, after terse mode and the hold are over.
    refresh_status(o());
    rt().toggles.terse = false;
    hold_display(o());
    refresh_status(o());
    screen_.flush();
    EXPECT_EQ(screen_.row_text(2).substr(27, 6), " 19200");
    refresh_status(o());   // the hold lasts one turn
    screen_.flush();
    EXPECT_EQ(screen_.row_text(2).substr(27, 6), "   300");
}

// The speed field is six columns wide. A longer number keeps its leading digits and must not run
// into the label that starts at column 35.
TEST_F(Settings, StatusValuesAreCutToTheirWidth) {
    Session& s = session();
    s.baud = 12345678;
    request_full_redraw(o());
    refresh_status(o());
    screen_.flush();
    const std::string row = screen_.row_text(2);
    EXPECT_EQ(row.substr(27, 6), "123456");
    EXPECT_EQ(row.substr(34, 4), "baud");
}

}  // namespace
}  // namespace ost
