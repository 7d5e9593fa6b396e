// The dialing engine against a scripted modem on a virtual clock: what is sent and at what
// pace, the result tables, connect speed and reliable links, the second-tone pause, the
// R prefix, cancelling, hanging up, and modems that stay silent, babble or flood.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "comm/modem.h"
#include "runtime/errors.h"

using namespace ost;

namespace {

// Sending costs no virtual time, so the gap between two entries comes only from the sleeps, waits
// and reads the engine made in between.
struct Sent {
    int ch;
    long long at;
};

// A modem played by a script. Lines the engine sends (ended by CR, or "+++") go to
// `reply`, which queues answer bytes with a delay. Reading a byte takes 1 ms, as on a
// line at 9600 bits per second.
class ScriptIo : public ModemIo {
public:
    // The script in `reply` runs inside this call, so the delay of an answer counts from the
    // moment the CR or the third plus sign was sent.
    int send_byte(int ch) override {
        sent.push_back({ch, now});
        // The marker is recorded even when no text was pending, and the script is not called, so a
        // Ctrl-X never gets an answer.
        if (ch == 0x18) {   // Ctrl-X throws the line away
            line.clear();
            lines.push_back("^X");
        } else if (ch == '\r') {
            // A bare CR, such as the one after Ctrl-X when dialing is cancelled, leaves no entry
            // in `lines`; it shows only in `sent`.
            if (line.empty()) return 0;
            lines.push_back(line);
            // The script gets a reference to `line` itself, so the clearing has to come after the
            // call.
            if (reply) reply(line);
            line.clear();
        } else {
            line += static_cast<char>(ch);
            // The escape has no CR to end it, so the last three characters are checked after each
            // byte. Anything pending before them is dropped from the record too.
            if (line.size() >= 3 && line.compare(line.size() - 3, 3, "+++") == 0) {
                lines.push_back("+++");
                if (reply) reply("+++");
                line.clear();
            }
        }
        return 0;
    }
    int read_byte() override {
        // This stream never gives -1, so only elapsed time can end a loop that reads it; that is
        // why the clock must move here as well.
        if (flood) {
            now += 1;
            return 'x' | 0x80;
        }
        // Looking at the front alone is enough because `answer` keeps the arrival times in order.
        if (input.empty() || input.front().second > now) return -1;
        const int b = input.front().first;
        input.pop_front();
        now += 1;
        return b;
    }
    void sleep_ms(int ms) override { now += ms; }
    // Jumps to the next arrival if it falls inside the wait, else through the whole wait. With now
    // at 100 and ms at 50, a byte due at 120 stops the clock at 120; one due at 200, or already
    // due at 90, leaves it at 150.
    void wait_input(int ms) override {
        long long until = now + ms;
        if (!input.empty() && input.front().second > now && input.front().second < until) {
            until = input.front().second;
        }
        now = until;
    }
    long long now_ms() override { return now; }
    // Once the time is reached this stays true, so the engine sees the interrupt at its next check
    // even if a sleep jumped past the moment. A negative time means no interrupt.
    bool interrupted() override { return interrupt_at >= 0 && now >= interrupt_at; }
    int wait_key() override {
        ++keys_asked;
        now += 500;
        return key;
    }
    void message(int, const char* text) override { messages.push_back(text); }
    void flow_off(bool off) override { flow.push_back(off); }

    // Queues text to arrive after delay ms.
    void answer(const std::string& text, long long delay = 50, int high_bit = 0) {
        long long at = now + delay;
        // Keeps the queue ordered when a later answer has a shorter delay: with the last byte due
        // at 1000, text meant for 230 also gets 1000. All bytes of one text share a time;
        // `read_byte` spreads them out by 1 ms each.
        if (!input.empty() && input.back().second > at) at = input.back().second;
        // Going through unsigned char keeps bytes such as 0xFF positive; as a negative char that
        // one could read as -1, which means no input.
        for (unsigned char c : text) input.emplace_back(c | high_bit, at);
    }
    bool said(const std::string& m) const {
        for (const auto& x : messages) {
            if (x == m) return true;
        }
        return false;
    }
    bool sent_line(const std::string& l) const {
        for (const auto& x : lines) {
            if (x == l) return true;
        }
        return false;
    }

    // Starts at zero, so the tests can compare it directly with the total time a call took.
    long long now = 0;
    std::vector<Sent> sent;
    std::vector<std::string> lines;
    std::string line;
    std::deque<std::pair<int, long long>> input;
    std::function<void(const std::string&)> reply;
    bool flood = false;
    long long interrupt_at = -1;
    // What `wait_key` returns; -1 plays the interrupt key.
    int key = ' ';
    int keys_asked = 0;
    std::vector<std::string> messages;
    std::vector<bool> flow;
};

// A well-behaved modem in command mode: OK to AT lines, the given result to dial lines,
// OK to "+++" and to hang-up lines.
void hayes(ScriptIo& io, const std::string& dial_result, long long delay = 200) {
    // The script stays in `io` after this function returns, so the result text and delay are
    // captured by copy; only `io`, which owns the script, is held by reference.
    io.reply = [&io, dial_result, delay](const std::string& l) {
        const bool dial = l.find("ATE0Q0V1D") == 0 || l.find("ATE0Q0V1N") == 0 || l == "ATD" ||
                          l.rfind("ATD", 0) == 0;
        if (l == "+++") {
            io.answer("\r\nOK\r\n", 1000);
        } else if (dial && !l.empty() && l.back() == ';') {
            io.answer("\r\nOK\r\n", delay);
        } else if (dial) {
            // An empty result makes a modem that is silent to dialing yet still answers the
            // hang-up lines.
            if (!dial_result.empty()) io.answer(dial_result, delay);
        } else if (l.find("AT") != std::string::npos) {
            io.answer("\r\nOK\r\n", 30);
        }
    };
}

// Where CARRIER and CONNECT both give a speed, the CARRIER one counts: 28800 followed by 57600
// yields 28800. RING is passed over, and /REL marks a reliable link while /BUFF does not.
TEST(ModemDial, ResultTexts) {
    struct Case {
        const char* reply;
        int rc;
        long speed;
        bool reliable;
    } cases[] = {
        {"\r\nCONNECT 14400/ARQ\r\n", 0, 14400, true},
        {"\r\nCONNECT 2400\r\n", 0, 2400, false},
        {"\r\nCONNECT\r\n", 0, 0, false},
        {"\r\nCONNECT 9600/REL-V.42\r\n", 0, 9600, true},
        {"\r\nCONNECT 9600/REL-3/12/\r\n", 0, 9600, true},
        {"\r\nCONNECT 9600/BUFF-3/12/\r\n", 0, 9600, false},
        {"\r\nCONNECT 19200 LAPM\r\n", 0, 19200, true},
        {"\r\nCONNECT 2400/NONE\r\n", 0, 2400, false},
        {"\r\nCARRIER 28800\r\n\r\nCONNECT 57600\r\n", 0, 28800, false},
        {"\r\nCARRIER LAP-M\r\n", 0, 0, true},
        {"\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 1200\r\n", 0, 1200, false},
        {"\r\nBUSY\r\n", E_BUSY, 0, false},
        {"\r\nBUSY\r\n\r\nOK\r\n", E_BUSY, 0, false},
        {"\r\nNO ANSWER\r\n", E_NOANSWER, 0, false},
        {"\r\nNO DIALTONE\r\n", E_NODIALTONE, 0, false},
        {"\r\nNO DIAL TONE\r\n", E_NODIALTONE, 0, false},
        {"\r\nERROR\r\n", E_COMMAND, 0, false},
        {"\r\nNO CARRIER\r\n", E_CALLABORTED, 0, false},
        {"\r\nOK\r\n", E_CALLABORTED, 0, false},
    };
    for (const auto& c : cases) {
        // Each text is sent again with the top bit of every byte set; the outcome must be the
        // same, so matching and number reading have to ignore that bit.
        for (int high : {0, 0x80}) {
            SCOPED_TRACE(std::string(c.reply) + (high ? " (high bit)" : ""));
            ScriptIo io;
            io.reply = [&io, &c, high](const std::string& l) {
                if (l.rfind("ATE0Q0V1D", 0) == 0) io.answer(c.reply, 300, high);
            };
            ModemDialer d(io);
            // No row expects 77, so the rows that expect 0 also prove that `dial` clears a speed
            // left from an earlier call.
            d.connect_speed = 77;
            EXPECT_EQ(d.dial("5551234"), c.rc);
            EXPECT_EQ(d.connect_speed, c.speed);
            EXPECT_EQ(io.said("Reliable link engaged"), c.reliable);
            EXPECT_EQ(d.reliable, c.reliable);
            ASSERT_FALSE(io.lines.empty());
            EXPECT_EQ(io.lines.front(), "ATE0Q0V1D5551234");
            // A result without the final OK is waited for one second, then given.
            EXPECT_LT(io.now, 5000);
        }
    }
}

// The command has 13 bytes with its CR, so 12 gaps are checked. Whatever is sent after it is left
// out of the comparison.
TEST(ModemDial, BytesGoOutOneAtATimeThirtyMillisecondsApart) {
    ScriptIo io;
    hayes(io, "\r\nCONNECT 2400\r\n");
    ModemDialer d(io);
    ASSERT_EQ(d.dial("123"), 0);
    const std::string expect = "ATE0Q0V1D123\r";
    ASSERT_GE(io.sent.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(io.sent[i].ch, expect[i]);
        if (i > 0) {
            EXPECT_GE(io.sent[i].at - io.sent[i - 1].at, kModemPaceMs) << i;
        }
    }
    // Half a second of quiet before the first byte.
    EXPECT_GE(io.sent[0].at, 500);
}

// A single question mark splits the number: "9?12?3" sends 9 with a semicolon, waits for OK and a
// key, sends "ATD12;", waits again, then sends "ATD3", which gets the result. A doubled one is a
// literal question mark with no pause, and a leading R or r turns the D into N.
TEST(ModemDial, DialStringForms) {
    struct Case {
        const char* dial;
        std::vector<std::string> lines;
        int keys;
    } cases[] = {
        {"9?123", {"ATE0Q0V1D9;", "ATD123"}, 1},
        {"9?12?3", {"ATE0Q0V1D9;", "ATD12;", "ATD3"}, 2},
        {"77??7", {"ATE0Q0V1D77?7"}, 0},
        {"R777", {"ATE0Q0V1N777"}, 0},
        {"r5", {"ATE0Q0V1N5"}, 0},
        {"T555,1", {"ATE0Q0V1DT555,1"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dial);
        ScriptIo io;
        hayes(io, "\r\nCONNECT 19200\r\n");
        ModemDialer d(io);
        EXPECT_EQ(d.dial(c.dial), 0);
        EXPECT_EQ(d.connect_speed, 19200);
        // Comparing the whole list also shows that no Ctrl-X or hang-up slipped in.
        EXPECT_EQ(io.lines, c.lines);
        EXPECT_EQ(io.keys_asked, c.keys);
        EXPECT_EQ(io.said(" Press any key to continue dialing:"), c.keys > 0);
        EXPECT_EQ(io.said(" continuing"), c.keys > 0);
    }
}

TEST(ModemDial, PauseEndings) {
    {   // the interrupt key while waiting for the key
        ScriptIo io;
        hayes(io, "\r\nCONNECT 19200\r\n");
        io.key = -1;
        ModemDialer d(io);
        EXPECT_EQ(d.dial("9?123"), E_CALLABORTED);
        EXPECT_FALSE(io.sent_line("ATD123"));
        EXPECT_FALSE(io.said(" continuing"));
        EXPECT_TRUE(d.on_hook);   // the held line is hung up
    }
    {   // the interrupt key while waiting for the modem at the pause
        ScriptIo io;
        io.reply = [&io](const std::string& l) {
            // The pause line gets no OK, only an interrupt 200 ms later. Other AT lines are
            // answered so that the hang-up that follows can succeed.
            if (l == "ATE0Q0V1D9;") io.interrupt_at = io.now + 200;
            else if (l.find("AT") != std::string::npos) io.answer("\r\nOK\r\n");
        };
        ModemDialer d(io);
        EXPECT_EQ(d.dial("9?123"), E_CALLABORTED);
        EXPECT_EQ(io.keys_asked, 0);
        // Ending below 30 s shows that the interrupt, not the timeout of the pause, stopped the
        // wait.
        EXPECT_LT(io.now, 30000);
    }
    {   // busy at the pause is the result
        ScriptIo io;
        io.reply = [&io](const std::string& l) {
            if (l == "ATE0Q0V1D9;") io.answer("\r\nBUSY\r\n");
        };
        ModemDialer d(io);
        EXPECT_EQ(d.dial("9?123"), E_BUSY);
        EXPECT_EQ(io.keys_asked, 0);
    }
    {   // nothing at the pause: 30 s, then the call is aborted
        ScriptIo io;
        ModemDialer d(io);
        EXPECT_EQ(d.dial("9?123"), E_CALLABORTED);
        EXPECT_GE(io.now, 30000);
        // The upper limit leaves room for the hang-up attempts after the wait: 30 s plus three of
        // about nine seconds is some 57 s.
        EXPECT_LT(io.now, 70000);
    }
}

// The speed goes out as $MB2400 after the usual prefix, but no CR follows, so the modem never gets
// a complete command. Only the form without the closing bracket produces the message.
TEST(ModemDial, AngleFormSendsTheSpeedPrefixAndIsInvalid) {
    ScriptIo io;
    ModemDialer d(io);
    EXPECT_EQ(d.dial("<2400>555"), E_INVALID);
    EXPECT_EQ(io.line, "");   // the incomplete line was thrown away with Ctrl-X
    std::string all;
    for (const auto& s : io.sent) all += static_cast<char>(s.ch);
    EXPECT_EQ(all, "ATE0Q0V1$MB2400\x18");
    EXPECT_FALSE(io.said("%baud rate must be enclosed in angle brackets."));

    ScriptIo io2;
    ModemDialer d2(io2);
    EXPECT_EQ(d2.dial("<2400"), E_INVALID);
    EXPECT_TRUE(io2.said("%baud rate must be enclosed in angle brackets."));
}

TEST(ModemDial, InterruptCancelsTheCall) {
    ScriptIo io;
    hayes(io, "");
    io.interrupt_at = 5000;
    ModemDialer d(io);
    EXPECT_EQ(d.dial("200"), E_CALLABORTED);
    EXPECT_LT(io.now, 30000);
    // Ctrl-X and CR end the dialing, then the modem is hung up by commands.
    std::string all;
    for (const auto& s : io.sent) all += static_cast<char>(s.ch);
    // The raw bytes are searched because `lines` does not show the CR that follows Ctrl-X.
    EXPECT_NE(all.find("ATE0Q0V1D200\r\x18\r"), std::string::npos);
    EXPECT_TRUE(io.sent_line("ATQ0H"));
    EXPECT_TRUE(d.on_hook);
}

TEST(ModemDial, SilentModemAbortsAfterNinetySeconds) {
    ScriptIo io;
    ModemDialer d(io);
    EXPECT_EQ(d.dial("5"), E_CALLABORTED);
    // The answer limit runs out first; the hang-ups then add about 27 s, which gives some 117 s in
    // all. With no OK to any of them the line cannot be reported as on hook.
    EXPECT_GE(io.now, 90000);
    // Cancelling tries three hang-ups of about nine seconds each, no more.
    EXPECT_LT(io.now, 130000);
    EXPECT_FALSE(d.on_hook);
}

// Input is always ready here, so a wait that gave up only on quiet would never end. Dialing,
// initialising and hanging up are each tried, since each has its own time limit.
TEST(ModemDial, FloodingModemCannotHoldTheWaits) {
    ScriptIo io;
    io.flood = true;
    ModemDialer d(io);
    EXPECT_EQ(d.dial("5"), E_CALLABORTED);
    EXPECT_LT(io.now, 140000);

    ScriptIo io2;
    io2.flood = true;
    ModemDialer d2(io2);
    EXPECT_EQ(d2.initialise(), E_MODEMSILENT);
    EXPECT_TRUE(io2.said("modem does not respond"));
    EXPECT_LT(io2.now, 20000);

    ScriptIo io3;
    io3.flood = true;
    ModemDialer d3(io3);
    EXPECT_EQ(d3.hangup(), E_MODEMSILENT);
    EXPECT_LT(io3.now, 40000);
}

TEST(ModemInit, ProbeAndFallbacks) {
    {   // a modem that answers at once
        ScriptIo io;
        hayes(io, "");
        ModemDialer d(io);
        EXPECT_EQ(d.initialise(), 0);
        ASSERT_GE(io.lines.size(), 2u);
        EXPECT_EQ(io.lines[0], "^X");
        EXPECT_EQ(io.lines[1], "ATE0Q0V1");
        EXPECT_LT(io.now, 3000);
    }
    {   // online: only "+++" brings it back
        ScriptIo io;
        // The probe lines go unanswered as they would in a live call, where the modem passes them
        // on as data; only the escape gets an OK.
        io.reply = [&io](const std::string& l) {
            if (l == "+++") io.answer("\r\nOK\r\n", 1000);
        };
        ModemDialer d(io);
        EXPECT_EQ(d.initialise(), 0);
        EXPECT_TRUE(io.sent_line("+++"));
    }
    {   // silent, and babbling without a result text
        for (bool babble : {false, true}) {
            ScriptIo io;
            if (babble) {
                // The noise holds "O K" with a space and a lone K, neither of which may pass for
                // OK.
                io.reply = [&io](const std::string&) { io.answer("\x01Zq#K\xfe\r\n?!O K\n", 10); };
            }
            ModemDialer d(io);
            EXPECT_EQ(d.initialise(), E_MODEMSILENT);
            EXPECT_TRUE(io.said("modem does not respond"));
            // Both cases share these limits: babble must neither end the probe early nor stretch
            // it.
            EXPECT_GE(io.now, 9000);
            EXPECT_LT(io.now, 12000);
        }
    }
    {   // the reset of operation 12
        ScriptIo io;
        ModemDialer d(io);
        // This modem has no script, so the reset succeeds without waiting for an OK. The lines are
        // compared before the other operations run, so that nothing those send can mix in.
        EXPECT_EQ(d.operation(12, nullptr), 0);
        EXPECT_EQ(io.lines, (std::vector<std::string>{"^X", "ATZ"}));
        for (int op : {2, 6, 8}) EXPECT_EQ(d.operation(op, nullptr), 1);
    }
}

TEST(ModemHangup, ByCommandsWithFlowControlOff) {
    {   // "+++" then ATQ0H
        ScriptIo io;
        hayes(io, "");
        ModemDialer d(io);
        EXPECT_EQ(d.hangup(), 0);
        EXPECT_TRUE(d.on_hook);
        EXPECT_EQ(io.lines, (std::vector<std::string>{"+++", "ATQ0H"}));
        EXPECT_EQ(io.flow, (std::vector<bool>{true, false}));
    }
    {   // NO CARRIER while waiting ends it at once
        ScriptIo io;
        // The text arrives during the quiet time before the escape, so the hang-up is complete
        // with nothing sent at all.
        io.answer("\r\nNO CARRIER\r\n", 500);
        ModemDialer d(io);
        EXPECT_EQ(d.hangup(), 0);
        EXPECT_TRUE(io.lines.empty());
    }
    {   // a modem that never answers: three attempts, then -19
        ScriptIo io;
        ModemDialer d(io);
        EXPECT_EQ(d.hangup(), E_MODEMSILENT);
        EXPECT_FALSE(d.on_hook);
        int attempts = 0;
        for (const auto& l : io.lines) attempts += l == "ATQ0H";
        EXPECT_EQ(attempts, 3);
        // Flow control is switched off once and restored once around all three attempts, on
        // failure as well as on success.
        EXPECT_EQ(io.flow, (std::vector<bool>{true, false}));
    }
}

TEST(ModemResponse, BufferKeepsAHundredCharactersAndMatchesMoveOn) {
    ScriptIo io;
    ModemDialer d(io);
    // The OK starts at character 121, beyond what the buffer keeps, so it is never matched and the
    // read ends as if the modem were silent.
    io.answer(std::string(120, 'z') + "OK\r\n", 0);
    // `read_response` is called here without `dial`, so the test has to set the time budget and
    // empty the buffer itself.
    d.budget = 10000;
    d.reset_buffer();
    EXPECT_EQ(d.read_response(TAB_MAIN, false), E_MODEMSILENT);
    EXPECT_EQ(d.buffer().size(), kModemBufMax);

    ScriptIo io2;
    ModemDialer d2(io2);
    // Both results are queued at the same time, so the second may already be waiting when the
    // first is matched; it must survive for the next call.
    io2.answer("\r\nOK\r\n\r\nOK\r\n", 0);
    d2.budget = 10000;
    d2.reset_buffer();
    EXPECT_EQ(d2.read_response(TAB_MAIN, false), MC_OK);
    EXPECT_EQ(d2.read_response(TAB_MAIN, false), MC_OK);   // the second one, not the first again
    EXPECT_EQ(d2.read_response(TAB_MAIN, false), E_MODEMSILENT);

    ScriptIo io3;
    // RING is not a final result, so the read goes on until the interrupt at 500 ms, far below the
    // budget.
    ModemDialer d3(io3);
    io3.answer("\r\nRING\r\n", 0);
    io3.interrupt_at = 500;
    d3.budget = 100000;
    d3.reset_buffer();
    EXPECT_EQ(d3.read_response(TAB_MAIN, true), E_INTERRUPT);
    EXPECT_LT(io3.now, 700);
}

TEST(ModemResponse, AnyByteStreamEndsWithAKnownResultInTime) {
    // Pieces of real result texts mixed with noise, split and joined at random.
    const std::vector<std::string> pieces = {
        "CONNECT", " ", "14400", "/ARQ", "/REL-", "REL", "RELC-", "/BUFF-", "/3/", "V.42",
        "CARRIER ", "NO ", "OK", "BUSY", "RING", "DIAL", "TONE", "ERROR", "\r", "\n", "\r\n",
        "LAP-", "MNP1", "+", "\x80", "\xff", "\x00", "999999999999", "x"};
    // The fixed seed and plain remainders give the same 300 replies on each run, so a failing
    // round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::string reply;
        // From 0 to 39 pieces; with none, the round is a silent modem and runs through the full
        // timeout and hang-ups.
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) reply += pieces[rng() % pieces.size()];
        SCOPED_TRACE(reply);
        ScriptIo io;
        const int high = (rng() & 1) ? 0x80 : 0;
        io.reply = [&io, reply, high](const std::string& l) {
            if (l.rfind("ATE0Q0V1D", 0) == 0) io.answer(reply, 100, high);
        };
        ModemDialer d(io);
        const int rc = d.dial("5");
        // `dial` must turn the inner codes of `read_response`, such as E_INTERRUPT and
        // E_MODEMSILENT, into one of these call results.
        EXPECT_TRUE(rc == 0 || rc == E_COMMAND || rc == E_NODIALTONE || rc == E_BUSY ||
                    rc == E_NOANSWER || rc == E_CALLABORTED)
            << rc;
        EXPECT_GE(d.connect_speed, 0);
        // The twelve-digit piece would overflow a 32-bit number; the limit means that at most nine
        // digits may count.
        EXPECT_LT(d.connect_speed, 1000000000);
        EXPECT_LE(d.buffer().size(), kModemBufMax);
        EXPECT_LT(io.now, 140000);
    }
}

}  // namespace
