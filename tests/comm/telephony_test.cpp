// Telephony lines against a scripted provider: the results the file provider cannot
// produce (a restarting service, records that never fit, refused calls, bad handles, a
// service that never goes quiet). Each ends within its bound and leaves no call or line.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "comm/port.h"
#include "comm/telephony.h"
#include "runtime/errors.h"

using namespace ost;
using namespace ost::plat;
using Clock = std::chrono::steady_clock;

namespace {

// The script for one line. Its index in `lines` is the device number, and the defaults describe a
// line that opens without trouble, so a test sets only the field it wants to go wrong.
struct ScriptedLine {
    std::string name;
    bool datamodem = true, originates = true;
    int32_t negotiate = 0;      // result of the version negotiation
    bool caps_never_fit = false;
    uint32_t caps_needed = 0;   // a needed size to claim (0: what fits)
    int32_t call_reply = 0;     // the LINE_REPLY result of the call
    int handle = -2;            // the device handle to give (-2: a fresh pty)
};

class Scripted : public TelephonyProvider {
public:
    std::vector<ScriptedLine> lines;
    int reinit = 0;              // initialise answers REINIT this many times (-1: for ever)
    int32_t message_error = 0;   // get_message fails with this
    bool chatty = false;         // a message every call, never the one asked for
    // Raised by open and make_call, lowered by close and deallocate_call. Zero at the end means
    // each was released exactly once; a double release would show as a negative count.
    int open_lines = 0, open_calls = 0;
    int* shutdowns = nullptr;    // counts shut-downs where the test can see them
    // Kept open until the provider is destroyed, because closing a master hangs up the slave that
    // the port is using.
    std::vector<int> ptys;       // masters of the ptys handed out

    ~Scripted() override {
        for (int fd : ptys) ::close(fd);
    }
    int32_t initialize(uint32_t* app, const char*, uint32_t* n, uint32_t*, InitParams*) override {
        // With 2, two calls fail and the third succeeds. A negative count is never lowered, so it
        // fails for ever.
        if (reinit != 0) {
            if (reinit > 0) --reinit;
            return line_error(LINEERR_REINIT);
        }
        *app = 7;
        *n = static_cast<uint32_t>(lines.size());
        return 0;
    }
    int32_t negotiate_version(uint32_t, uint32_t d, uint32_t, uint32_t, uint32_t* v) override {
        *v = 0x00020000;
        // The version is written even when the result is an error, so the caller has to go by the
        // result alone.
        return lines[d].negotiate;
    }
    int32_t dev_caps(uint32_t, uint32_t d, uint32_t, VarRecord* caps) override {
        const ScriptedLine& l = lines[d];
        if (l.caps_never_fit) return line_error(LINEERR_STRUCTURETOOSMALL);
        caps->set_word(4, devcaps::kFixed);
        caps->set_word(8, devcaps::kFixed);
        caps->set_word(devcaps::kMediaModes, l.datamodem ? LINEMEDIAMODE_DATAMODEM : 0);
        caps->set_word(devcaps::kLineFeatures, l.originates ? LINEFEATURE_MAKECALL : 0);
        uint32_t at = caps->append(l.name.c_str(), l.name.size() + 1);
        caps->set_word(devcaps::kNameOffset, at);
        // The size includes the terminating NUL, as does the append above: "Modem" gives 6.
        caps->set_word(devcaps::kNameSize, static_cast<uint32_t>(l.name.size() + 1));
        // Must come last, since word 4 was already set above. The call still succeeds with a
        // filled record; only the claimed size is out of proportion.
        if (l.caps_needed) caps->set_word(4, l.caps_needed);
        return 0;
    }
    int32_t open(uint32_t, uint32_t d, uint32_t* hline, uint32_t, uint32_t, uint32_t) override {
        *hline = d + 1;
        ++open_lines;
        return 0;
    }
    int32_t address_status(uint32_t, uint32_t, VarRecord* s) override {
        s->set_word(4, addrstatus::kFixed);
        s->set_word(8, addrstatus::kFixed);
        s->set_word(addrstatus::kAddressFeatures, LINEADDRFEATURE_MAKECALL);
        return 0;
    }
    int32_t set_status_messages(uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t make_call(uint32_t hline, uint32_t* hcall, const CallParams&) override {
        *hcall = 100 + hline;
        // Counted even when the scripted reply is a failure, so the caller must deallocate a
        // refused call too.
        ++open_calls;
        // Carries the same request number, 55, that make_call returns, which ties this reply to
        // its request. A negative call_reply travels as its unsigned bit pattern.
        pending_.push_back({hline, LINE_REPLY, 0, 55, static_cast<uint32_t>(lines[hline - 1].call_reply), 0});
        return 55;
    }
    int32_t get_id(uint32_t hline, uint32_t, uint32_t, uint32_t, VarRecord* id, const char*) override {
        int handle = lines[hline - 1].handle;
        // Any other value, -1 and 1000 included, is handed out as it stands with a successful
        // result, so the bad handle is found only when it is used.
        if (handle == -2) {
            int master = -1, slave = -1;
            termios t{};
            cfmakeraw(&t);
            if (openpty(&master, &slave, nullptr, &t, nullptr) != 0) return line_error(LINEERR_RESOURCEUNAVAIL);
            ptys.push_back(master);
            // The slave now belongs to the caller. This class closes only the masters, so the test
            // closes the slave through port.fd.
            handle = slave;
        }
        id->set_word(4, varstring::kFixed);
        id->set_word(8, varstring::kFixed);
        uint32_t h = static_cast<uint32_t>(handle);
        // The handle is stored as its four raw bytes, not as text, and the returned offset tells
        // the reader where they lie.
        uint32_t at = id->append(&h, 4);
        id->set_word(varstring::kStringOffset, at);
        id->set_word(varstring::kStringSize, 4);
        return 0;
    }
    int32_t get_message(uint32_t, LineMessage* m, uint32_t timeout_ms) override {
        // Checked first, so in this case the queued LINE_REPLY is never delivered.
        if (message_error) return message_error;
        // Returns at once without touching the queue, so the reply to the call stays undelivered
        // however often the caller asks.
        if (chatty) {
            *m = LineMessage{1, 99, 0, 0, 0, 0};
            return 0;
        }
        // Nothing queued: sleeps for the whole timeout and then fails, as a real wait would.
        // Without the sleep, a caller that loops until a deadline would spin.
        if (pending_.empty()) {
            ::usleep(timeout_ms * 1000);
            return line_error(LINEERR_OPERATIONFAILED);
        }
        *m = pending_.front();
        pending_.erase(pending_.begin());
        return 0;
    }
    int32_t drop(uint32_t) override { return 0; }
    int32_t deallocate_call(uint32_t) override {
        --open_calls;
        return 0;
    }
    int32_t close(uint32_t) override {
        --open_lines;
        return 0;
    }
    int32_t shutdown(uint32_t) override {
        if (shutdowns) ++*shutdowns;
        return 0;
    }

private:
    std::vector<LineMessage> pending_;
};

// One row of the table: how to set up a fresh provider, what to open, and what must come of it.
// port_name is compared only when the code is 0.
struct Case {
    const char* what;
    std::function<void(Scripted&)> script;
    const char* name;       // the name after "TAPI:"
    bool interrupt;         // the interrupt key is pressed
    int code;               // the result
    const char* port_name;  // the port's name on success
};

}  // namespace

TEST(Telephony, ScriptedResultsEndBoundedAndLeaveNothingOpen) {
    // The first two rows fix the name limit at 15 characters: 15 are kept whole, while 16 become
    // the first 12 and three dots. "fif" and "m" also show that part of a name in lower case finds
    // its line.
    const Case cases[] = {
        {"plain open, name kept", [](Scripted& s) { s.lines = {{"Fifteen chars.."}}; }, "fif", false, 0,
         "Fifteen chars.."},
        {"16 characters are cut", [](Scripted& s) { s.lines = {{"Sixteen chars..."}}; }, "*", false, 0,
         "Sixteen char..."},
        {"restart, then the interrupt key", [](Scripted& s) { s.reinit = -1; }, "x", true, E_INTERRUPT, ""},
        {"restart for ever is bounded", [](Scripted& s) { s.reinit = -1; }, "x", false, E_PORTSETUP, ""},
        {"restart twice, then lines", [](Scripted& s) { s.reinit = 2; s.lines = {{"Modem"}}; }, "m", false, 0,
         "Modem"},
        {"incompatible version skipped",
         [](Scripted& s) {
             s.lines = {{"Modem A"}, {"Modem B"}};
             // "modem" fits both names, so getting Modem B proves that the first was passed over
             // and the search went on.
             s.lines[0].negotiate = line_error(LINEERR_INCOMPATIBLEAPIVERSION);
         },
         "modem", false, 0, "Modem B"},
        {"capabilities never fit",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             s.lines[0].caps_never_fit = true;
         },
         "modem", false, E_NOTFOUND, ""},
        {"a huge needed size",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             s.lines[0].caps_needed = 0x7FFFFFFF;
         },
         "modem", false, E_NOTFOUND, ""},
        {"no resource: the next line",
         [](Scripted& s) {
             s.lines = {{"Modem A"}, {"Modem B"}};
             s.lines[0].call_reply = line_error(LINEERR_RESOURCEUNAVAIL);
         },
         "modem", false, 0, "Modem B"},
        {"no resource on the only line",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             // The line was found but its call was refused, so the result is E_BUSY and not
             // E_NOTFOUND.
             s.lines[0].call_reply = line_error(LINEERR_RESOURCEUNAVAIL);
         },
         "modem", false, E_BUSY, ""},
        {"no handle",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             // This fails after the call has been made, so the zero counts below also check that
             // the error path gives back both call and line.
             s.lines[0].handle = -1;
         },
         "modem", false, E_PORTSETUP, ""},
        {"a closed handle",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             // Relies on the test process having no descriptor 1000 open.
             s.lines[0].handle = 1000;
         },
         "modem", false, E_PORTSETUP, ""},
        // Each failed wait is reported and ends at once; the call's device still decides.
        {"message errors",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             s.message_error = line_error(LINEERR_INVALPARAM);
         },
         "modem", false, 0, "Modem"},
        {"a service that never goes quiet",
         [](Scripted& s) {
             s.lines = {{"Modem"}};
             s.chatty = true;
         },
         "modem", true, E_INTERRUPT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A borrowed pointer into the provider that `lines` owns. It is valid only while `lines`
        // lives, so the checks on it stay inside the loop body.
        Scripted* scripted = nullptr;
        bool pressed = false;
        TelephonyLines lines(
            [&] {
                auto s = std::make_unique<Scripted>();
                c.script(*s);
                // Taken before the move below, which leaves `s` empty.
                scripted = s.get();
                return std::unique_ptr<TelephonyProvider>(std::move(s));
            },
            [&] { return c.interrupt && (pressed = true); });
        Port port;
        const auto t0 = Clock::now();
        const int rc = lines.open(&port, false, c.name);
        EXPECT_EQ(rc, c.code);
        // One limit for every row, wide enough for the scripted waits; it catches an open that
        // retries without end.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(12));
        // Only a successful open is closed here. After a failure nothing else is called, so open
        // itself must already have released everything the checks below count.
        if (rc == 0) {
            EXPECT_STREQ(port.name, c.port_name);
            EXPECT_GE(port.fd, 0);
            ::close(port.fd);
            port.fd = -1;
            lines.close(&port);
        }
        // An assertion and not an expectation, because the next lines dereference the pointer.
        ASSERT_NE(scripted, nullptr);
        EXPECT_EQ(scripted->open_calls, 0);
        EXPECT_EQ(scripted->open_lines, 0);
        EXPECT_EQ(port.tapi_call, 0u);
        EXPECT_EQ(lines.open_line(), 0u);
    }
}

// A second open in the same run does not initialise again; the end shuts the service down.
TEST(Telephony, InitialisedOnceShutDownAtTheEnd) {
    // Declared outside the block so that they outlive `lines`, whose destruction is what raises
    // `shutdowns`.
    int makes = 0, shutdowns = 0;
    {
        TelephonyLines lines(
            [&] {
                ++makes;
                auto s = std::make_unique<Scripted>();
                s->lines = {{"Modem"}};
                s->shutdowns = &shutdowns;
                return std::unique_ptr<TelephonyProvider>(std::move(s));
            },
            [] { return false; });
        // The second round opens the line again after a close, on the same provider.
        for (int i = 0; i < 2; ++i) {
            Port port;
            ASSERT_EQ(lines.open(&port, false, "modem"), 0);
            ::close(port.fd);
            port.fd = -1;
            lines.close(&port);
        }
        EXPECT_EQ(makes, 1);
        // Closing a port must not shut the service down; that happens only when the block ends.
        EXPECT_EQ(shutdowns, 0);
    }
    EXPECT_EQ(shutdowns, 1);
}

TEST(Telephony, ServiceTextsByTheirNumbers) {
    EXPECT_STREQ(TelephonyLines::error_text(line_error(LINEERR_ALLOCATED)), "The line is in use by another program.");
    EXPECT_STREQ(TelephonyLines::error_text(line_error(LINEERR_RESOURCEUNAVAIL)),
                 "No resource is free to complete the call.");
    // A number that is no service error gives an empty text. EXPECT_STREQ tells that from a null
    // pointer, so callers can print the result directly.
    EXPECT_STREQ(TelephonyLines::error_text(-3), "");
}
