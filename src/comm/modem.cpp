// Hayes modem dialing engine.
#include "comm/modem.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/errors.h"

namespace ost {

namespace {

// Drives a Hayes modem by sending paced AT commands and looking for known result texts in what
// comes back. Received bytes gather in buf_, and match_ marks how far earlier matches have used
// them, so successive searches move forward through one response. A fresh wait starts by setting
// budget and calling reset_buffer; read_response writes the remaining time back into budget, which
// lets several calls share one limit. A successful dial continues into the suffix tables, while a
// cancelled call uses the same hang-up attempts as an ordinary hang-up.
struct Row {
    const char* text;
    // Zero means the text is skipped and the wait goes on; another value ends read_response and is
    // returned. A null text ends the table.
    int code;
};

// Searched in this order; the first text found after the match position wins.
const Row kMain[] = {
    {"BUSY", E_BUSY},           {"CONNECT", MC_CONNECT},       {"ERROR", E_COMMAND},
    {"NO ANSWER", E_NOANSWER},  {"NO CARRIER", E_CALLABORTED}, {"NO DIAL TONE", E_NODIALTONE},
    {"NO DIALTONE", E_NODIALTONE}, {"CARRIER ", MC_CARRIER},   {"DIAL TONE", 0},
    {"DIALTONE", 0},            {"OK\r", MC_OK},               {"RING", 0},
    {nullptr, 0}};

// What may follow the speed of a CONNECT line.
const Row kConnect[] = {
    {"+\r", 4},          {"/ARQ\r", 4},       {"/BUFF-", 6},       {"/COMP\r", 4},
    {"/REL-V.42\r", 4},  {"KERM\r", 4},       {"NONE\r", 2},       {"REL\r", 4},
    {"REL-", 5},         {"RELC-", 5},        {"XMDM\r", 4},       {"UUCP\r", 4},
    {"COMPRESSED\r", 4}, {"ENHANCED\r", 4},   {"FAST\r", 4},       {"LAPM\r", 4},
    {"MNP\r", 4},        {"MNP1\r", 4},       {"MNP2\r", 4},       {"MNP3\r", 4},
    {"MNP4\r", 4},       {"MNP5\r", 4},       {"MNP6\r", 4},       {"MNP7\r", 4},
    {"MNP8\r", 4},       {"MNP9\r", 4},       {"MNP10\r", 4},      {"RELIABLE\r", 4},
    {"/V42\r", 4},       {"/V42BIS\r", 4},    {"/V42b\r", 4},      {"\n", 8},
    {nullptr, 0}};

const Row kCarrier[] = {
    {"NONE\r", 2},  {"LAP-B\r", 4}, {"LAP-B/HDX\r", 4},         {"LAP-M\r", 4},
    {"/AFT\r", 4},  {"/ALT\r", 4},  {"NO CARRIER\r", E_CALLABORTED}, {"CONNECT", 7},
    {"\n", 8},      {nullptr, 0}};

// After "REL-" or "RELC-". Bytes are searched as they arrive, so "/REL-V.42" is seen as
// "REL-" first: "V.42" here keeps that link reported as reliable.
const Row kRel[] = {{"/3/\r", 4}, {"/12/\r", 4}, {"/24/\r", 4}, {"/96/\r", 4},
                    {"V.42\r", 4}, {"\n", 8},    {nullptr, 0}};
// The same size texts give 4 in kRel but 2 here, so a "/BUFF-" line is read to its end without
// setting reliable.
const Row kBuff[] = {{"/3/\r", 2}, {"/12/\r", 2}, {"/24/\r", 2}, {"/96/\r", 2},
                     {"\n", 8},    {nullptr, 0}};
// Once the link is known to be reliable only the line end matters, so a further suffix cannot
// print the message twice.
const Row kReliable[] = {{"\n", 8}, {nullptr, 0}};

const Row* table_rows(ModemTable t) {
    switch (t) {
        case TAB_MAIN: return kMain;
        case TAB_CONNECT: return kConnect;
        case TAB_CARRIER: return kCarrier;
        case TAB_REL: return kRel;
        case TAB_BUFF: return kBuff;
        case TAB_RELIABLE: return kReliable;
    }
    return kMain;
}

constexpr long kUnitsPerMs = 10;      // budgets count 0.1 ms
constexpr int kIdleStepMs = 100;      // nothing waiting: look again after 0.1 s
constexpr int kFound = -1000;         // a text of code 0: consumed, the wait goes on

}  // namespace

// A byte that cannot be queued drops the rest of the text, and the caller is not told. Callers set
// budget after sending, so the pacing (270 ms for the nine bytes of "ATE0Q0V1\r") does not use up
// response time.
void ModemDialer::send(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (io_->send_byte(static_cast<unsigned char>(*p)) != 0) return;
        io_->sleep_ms(kModemPaceMs);
    }
}

void ModemDialer::drain() {
    // Bounded, so that a modem which never stops talking cannot hold us here.
    const long long until = io_->now_ms() + 2000;
    while (io_->read_byte() >= 0 && io_->now_ms() < until) {
    }
}

// Dropping the top bit lets texts match when the modem sends parity.
void ModemDialer::add_byte(int b) {
    if (buf_.size() < kModemBufMax) buf_.push_back(static_cast<char>(b & 0x7F));
}

// Table order decides when two texts end on the same byte: "NO DIAL TONE" must come before "DIAL
// TONE", or the failure would be skipped as a code 0 text. A skipped text returns kFound because 0
// already means that nothing matched.
int ModemDialer::search(ModemTable table) {
    for (const Row* r = table_rows(table); r->text; ++r) {
        const std::size_t at = buf_.find(r->text, match_);
        if (at == std::string::npos) continue;
        match_ = at + std::strlen(r->text);
        return r->code == 0 ? kFound : r->code;
    }
    return 0;
}

int ModemDialer::read_response(ModemTable table, bool interruptible) {
    // The budget is charged by the clock, so bytes that keep arriving use it up as well.
    const long long deadline = io_->now_ms() + (budget > 0 ? budget / kUnitsPerMs : 0);
    auto left = [&] {
        const long long now = io_->now_ms();
        budget = now >= deadline ? 0 : static_cast<long>((deadline - now) * kUnitsPerMs);
        return budget;
    };
    for (;;) {
        if (interruptible && io_->interrupted()) {
            left();
            return E_INTERRUPT;
        }
        const int b = io_->read_byte();
        if (b >= 0) {
            // Once the buffer is full, further bytes are read and discarded, so this wait can then
            // end only by timeout or interrupt.
            if (buf_.size() < kModemBufMax) {
                add_byte(b);
                for (;;) {
                    const int c = search(table);
                    if (c == kFound) continue;
                    if (c != 0) {
                        left();
                        return c;
                    }
                    break;
                }
            }
            if (left() <= 0) return E_MODEMSILENT;
            continue;
        }
        if (left() <= 0) return E_MODEMSILENT;
        const long ms = budget / kUnitsPerMs;
        // Short waits keep the interrupt check above running about every 0.1 s on a silent line.
        io_->wait_input(static_cast<int>(ms < kIdleStepMs ? (ms > 0 ? ms : 1) : kIdleStepMs));
    }
}

// Turns echo off and result codes on, in words, which the tables depend on. The first result other
// than OK counts as failure, as does 2 s without one.
bool ModemDialer::probe() {
    send("ATE0Q0V1\r");
    budget = 20000;
    reset_buffer();
    if (read_response(TAB_MAIN, false) != MC_OK) return false;
    sleep_units(3000);
    return true;
}

int ModemDialer::initialise() {
    send("\x18\r");
    sleep_units(3000);
    drain();
    if (probe()) return 0;
    // The modem may still be in data mode, where "+++" is recognised only after a silence; 2 s
    // covers the usual one-second guard time.
    sleep_units(20000);
    send("+++");
    budget = 30000;
    reset_buffer();
    if (read_response(TAB_MAIN, false) == MC_OK) return 0;
    drain();
    if (probe()) return 0;
    io_->message(3, "modem does not respond");
    return E_MODEMSILENT;
}

void ModemDialer::reset_modem() {
    send("\x18\r");
    sleep_units(3000);
    send("ATZ\r");
}

// After CONNECT or "CARRIER ": the speed that follows it, then the link's suffixes.
void ModemDialer::speed_and_reliability(ModemTable suffixes) {
    // match_ stays here while the number is read, so the byte that ends it remains searchable. In
    // "CONNECT 9600/ARQ" the slash is read by this loop, and "/ARQ\r" still matches afterwards.
    const std::size_t number_at = match_;
    const long long deadline = io_->now_ms() + (budget > 0 ? budget / kUnitsPerMs : 0);
    for (;;) {
        const long long now = io_->now_ms();
        budget = now >= deadline ? 0 : static_cast<long>((deadline - now) * kUnitsPerMs);
        if (budget <= 0) break;
        const int b = io_->read_byte();
        if (b < 0) {
            io_->wait_input(kIdleStepMs);
            continue;
        }
        add_byte(b);
        const int c = b & 0x7F;
        if (c != ' ' && !std::isdigit(c)) break;
    }
    std::size_t i = number_at;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    long speed = 0;
    // Nine digits at most keep the value within a 32-bit long. With no digits the speed is 0.
    for (int digits = 0; i < buf_.size() && std::isdigit(static_cast<unsigned char>(buf_[i])) &&
                         digits < 9;
         ++i, ++digits) {
        speed = speed * 10 + (buf_[i] - '0');
    }
    connect_speed = speed;

    ModemTable table = suffixes;
    // One second covers all the suffixes together, since each call continues with what the
    // previous one left.
    budget = 10000;
    for (;;) {
        const int c = read_response(table, false);
        if (c == E_MODEMSILENT || c == MC_EOL) break;
        if (c == MC_RELIABLE) {
            io_->message(3, "Reliable link engaged");
            reliable = true;
            table = TAB_RELIABLE;
        } else if (c == MC_REL) {
            table = TAB_REL;
        } else if (c == MC_BUFF) {
            table = TAB_BUFF;
        }
    }
}

// A "?" in the dial string: the modem returns to command mode after the digits so far,
// and the person at the keyboard says when the second dial tone is there.
int ModemDialer::dial_pause() {
    // The semicolon ends the dial command without waiting for a carrier, so the modem answers OK
    // and accepts another ATD.
    send(";\r");
    budget = 300000;
    reset_buffer();
    const int c = read_response(TAB_MAIN, true);
    if (c == MC_OK || c == MC_CONNECT) {
        io_->message(1, " Press any key to continue dialing:");
        const int k = io_->wait_key();
        if (k < 0 || io_->interrupted()) return E_CALLABORTED;
        io_->message(0, " continuing");
        return 0;
    }
    // Interrupt and silence become E_CALLABORTED, the code on which dial hangs up; a result such
    // as BUSY is passed on unchanged.
    if (c == E_INTERRUPT || c == E_MODEMSILENT || c > 0) return E_CALLABORTED;
    return c;
}

int ModemDialer::dial(const std::string& s) {
    connect_speed = 0;
    reliable = false;
    on_hook = false;
    sleep_units(5000);
    drain();
    // No carriage return yet: the dial command joins this line, as in "ATE0Q0V1D5551".
    send("ATE0Q0V1");

    if (!s.empty() && s[0] == '<') {
        // A speed prefix for modems that take one; the command line is thrown away
        // afterwards so that the next command starts on a clean line.
        const std::size_t gt = s.find('>');
        if (gt == std::string::npos) {
            send("\x18");
            io_->message(3, "%baud rate must be enclosed in angle brackets.");
        } else {
            std::string digits = "$MB";
            for (std::size_t i = 1; i < gt; ++i) {
                if (std::isdigit(static_cast<unsigned char>(s[i]))) digits += s[i];
            }
            send(digits.c_str());
            send("\x18");
        }
        return E_INVALID;
    }

    std::size_t i = 0;
    // A leading R is replaced by the N command instead of D, and the rest of the string follows
    // it.
    if (!s.empty() && (s[0] == 'R' || s[0] == 'r')) {
        send("N");
        i = 1;
    } else {
        send("D");
    }
    // "9?555" sends "D9", pauses, then sends "ATD" and "555"; the final carriage return starts the
    // call.
    for (; i < s.size(); ++i) {
        const char one[2] = {s[i], '\0'};
        if (s[i] != '?') {
            send(one);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '?') {
            send("?");
            ++i;
            continue;
        }
        const int rc = dial_pause();
        if (rc != 0) {
            // An abandoned pause would leave the line held off hook by the digits so far.
            if (rc == E_CALLABORTED) cancel_call();
            return rc;
        }
        drain();
        send("ATD");
    }
    send("\r");

    budget = 900000;
    reset_buffer();
    int remembered = 0;
    for (;;) {
        const int c = read_response(TAB_MAIN, true);
        if (c == MC_CONNECT) {
            speed_and_reliability(TAB_CONNECT);
            return 0;
        }
        if (c == MC_CARRIER) {
            speed_and_reliability(TAB_CARRIER);
            return 0;
        }
        // After a result such as BUSY, OK only confirms it and BUSY is returned. OK with no
        // earlier result means the call ended without connecting.
        if (c == MC_OK) return remembered != 0 ? remembered : E_CALLABORTED;
        if (c == E_INTERRUPT) {
            cancel_call();
            return E_CALLABORTED;
        }
        if (c == E_MODEMSILENT) {
            if (remembered != 0) {
                sleep_units(3000);
                return remembered;
            }
            cancel_call();
            return E_CALLABORTED;
        }
        // Only the first failure is kept and shortens the wait; later ones neither replace it nor
        // extend the second.
        if (remembered == 0) {
            // The final OK of some modems follows the result: give it a second.
            remembered = c;
            budget = 10000;
        }
    }
}

void ModemDialer::cancel_call() {
    send("\x18");
    sleep_units(3000);
    send("\r");
    // The attempts run only while on_hook is false, which dial ensures by clearing it at the
    // start.
    for (int k = 0; k < 3 && !on_hook; ++k) on_hook = hangup_by_commands();
}

// Makes up to three waits: for a NO CARRIER already on its way, for the answer to "+++", and for
// the answer to the hang-up command. The first sends nothing, so its 2 s also provide the silence
// needed before "+++". A fully silent modem costs over 9 s per attempt.
bool ModemDialer::hangup_by_commands() {
    budget = 20000;
    reset_buffer();
    for (;;) {
        const int c = read_response(TAB_MAIN, false);
        if (c == E_CALLABORTED) return true;
        if (c == E_MODEMSILENT) break;
    }
    send("+++");
    budget = 35000;
    reset_buffer();
    for (;;) {
        const int c = read_response(TAB_MAIN, false);
        if (c == E_CALLABORTED) return true;
        // Silence is accepted as well as OK, because a modem already in command mode may not
        // answer "+++".
        if (c == MC_OK || c == E_MODEMSILENT) break;
    }
    sleep_units(3000);
    // Q0 turns result codes back on, so that H gets an answer to judge by.
    send("ATQ0H\r");
    budget = 35000;
    reset_buffer();
    for (;;) {
        const int c = read_response(TAB_MAIN, false);
        if (c == E_CALLABORTED || c == MC_OK) return true;
        if (c == E_MODEMSILENT) return false;
    }
}

int ModemDialer::hangup() {
    io_->flow_off(true);
    // Cleared first, or an earlier success would skip the attempts and report the line on hook
    // untested.
    on_hook = false;
    for (int k = 0; k < 3 && !on_hook; ++k) on_hook = hangup_by_commands();
    io_->flow_off(false);
    return on_hook ? 0 : E_MODEMSILENT;
}

int ModemDialer::operation(int op, const char* text) {
    switch (op) {
        case 0: return initialise();
        case 2:
        case 6:
        case 8: return 1;
        // A null text dials an empty string, which still sends the dial command and waits for a
        // result.
        case 4: return dial(text != nullptr ? text : "");
        case 10: return hangup();
        case 12: reset_modem(); return 0;
        default: return E_INVALID;
    }
}

}  // namespace ost
