// The bridge end to end: this test process is the client (through the library), ostterm
// runs for real, and the far end of a linesim line runs a responder script.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

#include "bridge_fixture.h"
#include "platform/shm.h"

namespace {

using ost::testing::has;
using ost::testing::slurp;
using namespace ost::xcall;

// Drives one ostterm process for each table entry and checks both the reply and what reaches the
// screen stream or the far end. An entry names the form of the data area, its size and a function
// that makes the requests. The parameterized test starts the far end, starts ostterm, links the
// two and only then runs that function. Replies come back in a Reply, screen text through shown(),
// and text that crossed the line through got.txt or cap.bin. Entries share no process or folder
// state with each other, so each sets up the registers, macros and modes it needs.
struct KindCase {
    const char* name;
    // True puts a two-byte count before the data; false ends the data with a NUL.
    bool length_form;
    std::function<void(ost::testing::BridgeSession&)> run;
    // The overhead of the form comes out of this: 64 bytes hold 63 characters in NUL form and 62
    // in length form.
    uint32_t area = 64;  // data area bytes
};

// The using lines make protected fixture members public. The table's functions are not members of
// the fixture, so they could not call them otherwise.
class Kinds : public ost::testing::BridgeSession, public ::testing::WithParamInterface<KindCase> {
public:
    using BridgeSession::client;
    using BridgeSession::cmd;
    using BridgeSession::far_got;
    using BridgeSession::path;
    using BridgeSession::shown;
    using BridgeSession::write;
};

// The cast down is valid only because the test body passes *this, which is a Kinds. A plain
// BridgeSession given to an entry would make it undefined behaviour.
Kinds* self(ost::testing::BridgeSession& s) { return static_cast<Kinds*>(&s); }

const KindCase kCases[] = {
    {"command_say_and_display", false, [](auto& s) {
         auto* t = self(s);
         // The ^J ends the line. The responder reads whole lines, so nothing would be written to
         // got.txt without it.
         Reply r = t->cmd("say \"hello far^J\"");
         EXPECT_EQ(r.err0, 0);
         // The reply tells that the command has run, not that the far shell has stored the line,
         // so the check polls.
         EXPECT_TRUE(t->far_got("hello far"));
         EXPECT_EQ(t->cmd(":<shown by the bridge>").err0, 0);
         EXPECT_TRUE(has(t->shown(), "shown by the bridge"));
         EXPECT_FALSE(r.stopped);
     }},
    {"command_go_runs_whole_file_first", false, [](auto& s) {
         auto* t = self(s);
         // The sleep separates the first line from the last: a reply sent when the file merely
         // starts would come well before "setup done" is shown.
         t->write("setup.ogo", "set reg(2) = 42\nsleep 0.3\n:<setup done>\n");
         Reply r = t->cmd("go setup");
         EXPECT_EQ(r.err0, 0);
         // The file's last line has run when the reply comes.
         EXPECT_TRUE(has(t->shown(), "setup done"));
         // A second request reads the register, which shows that values set by a go file outlive
         // the request that ran it.
         EXPECT_EQ(t->cmd("if reg(2) = 42 then say \"reg ok^J\"").err0, 0);
         EXPECT_TRUE(t->far_got("reg ok"));
     }},
    {"command_chain_refused", false, [](auto& s) {
         auto* t = self(s);
         Reply r = t->cmd("chain /bin/true");
         EXPECT_EQ(r.err0, -7);
         // The refusal is a result of this one request; ostterm keeps running and can still show
         // its message.
         EXPECT_FALSE(r.stopped);
         EXPECT_TRUE(has(t->shown(), "The chain command is not allowed via the XCALL."));
     }},
    {"command_cut_at_carriage_return", false, [](auto& s) {
         auto* t = self(s);
         // A real carriage return stands between the two commands. The part before it runs, the
         // rest is dropped, and the result is still 0.
         EXPECT_EQ(t->cmd("say \"first^J\"\rsay \"second^J\"").err0, 0);
         EXPECT_TRUE(t->far_got("first"));
         EXPECT_FALSE(has(slurp(t->path("got.txt")), "second"));
     }},
    {"talk_keys_reach_far_end_change_key_ends", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         // talk() blocks until talk mode ends, so it needs its own thread. That thread fills r,
         // which may be read only after join().
         std::thread talk([&] { t->client.talk(&r); });
         // Gives ostterm time to enter talk mode before the first key is written.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t->client.write_input("typed in talk\n");
         EXPECT_TRUE(t->far_got("typed in talk"));
         t->client.write_key(29);  // the Change key, Ctrl-]
         talk.join();
         EXPECT_EQ(r.err0, 0);
         EXPECT_FALSE(r.stopped);
     }},
    {"talk_ended_by_stop_event", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         std::thread talk([&] { t->client.talk(&r); });
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t->client.stop();
         talk.join();
         // 158 is the value the quit entry gets once ostterm is gone, so this tells a stopped talk
         // mode from an ended process.
         EXPECT_NE(r.err0, 158);
         EXPECT_TRUE(has(t->shown(), "Process terminated."));
     }},
    {"status_panel_in_stream", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         EXPECT_EQ(t->client.status(&r), 0);
         EXPECT_EQ(r.err0, 0);
         const std::string text = t->shown();
         EXPECT_TRUE(has(text, "LINKed to")) << text;
         EXPECT_TRUE(has(text, "Emulating")) << text;
     }},
    {"send_exact_bytes", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         // A letter, two control codes, 0xFF and CR LF: values that a terminal setting or a
         // character conversion could change on the way. These six and "xy" make the 8 bytes the
         // far end captures.
         const std::string bytes = std::string("A\x01\x7f\xff\r\n", 6) + std::string(1, '\0') + "Z";
         EXPECT_EQ(t->client.send("capture 8\n", &r), 0);
         // The responder logs a line before acting on it. Once "capture 8" is in got.txt the line
         // has been read, and the next bytes belong to head, not to the following read.
         EXPECT_TRUE(t->far_got("capture 8"));
         // In NUL form the text ends at the NUL: the far end gets the six bytes before it.
         EXPECT_EQ(t->client.send(bytes.substr(0, 6) + "xy", &r), 0);
         EXPECT_EQ(r.err0, 0);
         // Polls for at most 3 s (300 times 10 ms), since head may finish after the reply to send.
         // A short file then fails in the comparison, which prints what came.
         for (int i = 0; i < 300 && slurp(t->path("cap.bin")).size() < 8; ++i) usleep(10000);
         EXPECT_EQ(slurp(t->path("cap.bin")), bytes.substr(0, 6) + "xy");
     }},
    {"receive_match_with_fold", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         EXPECT_EQ(t->cmd("fold on").err0, 0);
         // The answer comes half a second later, so receive has to wait and its limit visibly
         // drops.
         EXPECT_EQ(t->client.send("late\n", &r), 0);
         const std::string later = "LATER>";
         EXPECT_EQ(t->client.receive(30000, &later, &r), 0);
         EXPECT_EQ(r.err0, 0);
         EXPECT_EQ(r.err1, 0u);
         // Folding affects the comparison only; the data keeps the far end's small letters.
         EXPECT_EQ(r.data, "later>");
         EXPECT_GE(r.limit, 1);
         EXPECT_LT(r.limit, 30000);  // counted down while it waited
     }},
    {"receive_time_out", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         // Nothing was sent to the far end, so no text can arrive and only the limit can end the
         // request.
         const std::string none = "never";
         EXPECT_EQ(t->client.receive(2000, &none, &r), 0);
         EXPECT_EQ(r.err0, -100);
         EXPECT_EQ(r.err1, 6u);
         EXPECT_EQ(r.limit, 0);
         // A limit of 0, or below, has run out already.
         for (int32_t limit : {0, -5}) {
             EXPECT_EQ(t->client.receive(limit, nullptr, &r), 0);
             EXPECT_EQ(r.err0, -100);
             EXPECT_EQ(r.err1, 6u);
         }
     }},
    {"receive_area_full_nul_form", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         EXPECT_EQ(t->client.send("big\n", &r), 0);
         // With no match text the request ends on a full area or on the limit; err1 tells them
         // apart, 12 for the area and 6 for the limit.
         EXPECT_EQ(t->client.receive(30000, nullptr, &r), 0);
         EXPECT_EQ(r.err0, -100);
         EXPECT_EQ(r.err1, 12u);
         // 64 bytes of area: 63 and the terminator.
         EXPECT_EQ(r.data, std::string(63, 'x'));
     }},
    {"receive_area_full_length_form", true, [](auto& s) {
         auto* t = self(s);
         Reply r;
         EXPECT_EQ(t->client.send("big\n", &r), 0);
         EXPECT_EQ(t->client.receive(30000, nullptr, &r), 0);
         // The count takes two of the 64 bytes and no terminator is stored, which leaves 62 for
         // the 5000 that arrive.
         EXPECT_EQ(r.err1, 12u);
         // The count ostterm wrote back says 62.
         EXPECT_EQ(r.data, std::string(62, 'x'));
     }},
    {"send_receive_nul_skipped_in_nul_form", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         const std::string end = "b>";
         EXPECT_EQ(t->client.send_receive("nul\n", 30000, &end, &r), 0);
         EXPECT_EQ(r.err0, 0);
         // A stored NUL would end the text after "a", so in this form it is left out and the rest
         // moves up.
         EXPECT_EQ(r.data, "ab>");
         // Kind 0 reports a time-out as success with what came.
         EXPECT_EQ(t->client.send_receive("", 1000, nullptr, &r), 0);
         EXPECT_EQ(r.err0, 0);
     }},
    {"send_receive_nul_kept_in_length_form", true, [](auto& s) {
         auto* t = self(s);
         Reply r;
         const std::string end = "b>";
         EXPECT_EQ(t->client.send_receive("nul\n", 30000, &end, &r), 0);
         EXPECT_EQ(r.err0, 0);
         // The explicit length is needed, because the constructor would otherwise stop at the NUL.
         EXPECT_EQ(r.data, std::string("a\0b>", 4));
     }},
    {"interruptible_receive_ended_by_ctrl_c", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         const auto t0 = std::chrono::steady_clock::now();
         // The last argument asks for the interruptible kind; the thread leaves this one free to
         // type the key.
         std::thread recv([&] { t->client.receive(200000, nullptr, &r, true); });
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t->client.write_input("\x03");
         recv.join();
         EXPECT_EQ(r.err0, -1);
         // The limit of 200000 is far longer than five seconds, so an early return shows that the
         // key ended the wait.
         EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
     }},
    {"macro_copies_and_refuses_16", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         EXPECT_EQ(t->cmd("setmacro 3:<hello there>").err0, 0);
         EXPECT_EQ(t->client.macro(3, &r), 0);
         EXPECT_EQ(r.err0, 0);
         EXPECT_EQ(r.data, "hello there");
         // 15 is the highest number accepted. It was never set here, and still gives 0.
         EXPECT_EQ(t->client.macro(15, &r), 0);
         EXPECT_EQ(r.err0, 0);
         // The call itself returns 0 because the exchange went through; the refusal is in the
         // reply's err0.
         EXPECT_EQ(t->client.macro(16, &r), 0);
         EXPECT_EQ(r.err0, -25);
         EXPECT_EQ(r.err1, 0u);
         EXPECT_EQ(r.data, "");
     }},
    {"macro_length_form_cut_to_area", true, [](auto& s) {
         auto* t = self(s);
         Reply r;
         // The command would not fit this small area: a go file sets the macro.
         t->write("m.ogo", "setmacro 0:<" + std::string(50, 'm') + ">\n");
         EXPECT_EQ(t->cmd("go m").err0, 0);
         EXPECT_EQ(t->client.macro(0, &r), 0);
         EXPECT_EQ(r.err0, 0);
         // 40 bytes of area: the count and 38 characters; nothing past the area.
         EXPECT_EQ(r.data, std::string(38, 'm'));
         // The first byte after the 40 is still zero, so the cut happened before the copy and not
         // after it.
         EXPECT_EQ(t->client.record()[OFF_DATA + 40], 0) << "written past the area";
     }, 40},
    {"length_form_flags_4_and_8_keep_the_count", true, [](auto& s) {
         auto* t = self(s);
         for (uint16_t form : {uint16_t(FORM_KEEP4), uint16_t(FORM_KEEP8)}) {
             Reply r;
             // The record is filled by hand to set the form flags. The answer lands in the same
             // bytes, so both fields are written again on each pass.
             uint8_t* rec = t->client.record();
             put32(rec + OFF_KIND, KIND_SENDRECV);
             put32(rec + OFF_ARGC, 5);
             put32(rec + OFF_DATA_SIZE, 64);
             put16(rec + OFF_DATA_FORM, form);
             // The request's own count: "ping" and its newline are 5 bytes, placed after the two
             // count bytes.
             put16(rec + OFF_DATA, 5);
             std::memcpy(rec + OFF_DATA + 2, "ping\n", 5);
             put32(rec + OFF_MATCH_SIZE, 3000);
             put16(rec + OFF_MATCH_FORM, FORM_NUL);
             // Six bytes, because a match text in NUL form needs its terminator.
             std::memcpy(rec + OFF_MATCH, "pong>", 6);
             put32(rec + OFF_LIMIT, 30000);
             EXPECT_EQ(t->client.post_and_wait(&r), 0);
             EXPECT_EQ(r.err0, 0);
             // The count was cleared and stays so; the bytes follow it.
             EXPECT_EQ(get16(rec + OFF_DATA), 0);
             // The count gives no length in these forms, so the known length of the answer is
             // used.
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + OFF_DATA + 2), 5), "pong>");
         }
     }},
    {"count_message_for_oversize_length", true, [](auto& s) {
         auto* t = self(s);
         Reply r;
         uint8_t* rec = t->client.record();
         put32(rec + OFF_KIND, KIND_SEND);
         put16(rec + OFF_DATA, 500);  // more than the 62 bytes the area holds
         // Fills the whole usable area, 64 less the 2 count bytes, so whatever is sent is known
         // text.
         std::memset(rec + OFF_DATA + 2, 'q', 62);
         EXPECT_EQ(t->client.post_and_wait(&r), 0);
         // Too large a count is reported in the stream but does not fail the request.
         EXPECT_EQ(r.err0, 0);
         EXPECT_TRUE(has(t->shown(), "%COUNT,B,2, exceeds unformatted area size"));
     }},
    {"debug_xcall_traces_kind_and_result", false, [](auto& s) {
         auto* t = self(s);
         Reply r;
         EXPECT_EQ(t->cmd("debug xcall").err0, 0);
         // Macro 16 is refused with a known pair, -25 and 0, so the result line can be checked
         // exactly.
         EXPECT_EQ(t->client.macro(16, &r), 0);
         const std::string text = t->shown();
         EXPECT_TRUE(has(text, "xcall: request 6 (macro)")) << text;
         EXPECT_TRUE(has(text, "xcall: result -25, 0")) << text;
     }},
    {"quit_reports_stopped_and_ends", false, [](auto& s) {
         auto* t = self(s);
         Reply r = t->cmd("quit");
         EXPECT_EQ(r.err0, 0);
         // The reply to quit still arrives, and the flag in it matches the byte in the record.
         EXPECT_TRUE(r.stopped);
         EXPECT_EQ(t->client.record()[OFF_STOPPED], 1);
         EXPECT_EQ(t->client.command("say \"x\"", &r), 158);
         // TearDown calls finish again, so a second call after the process has ended must be
         // harmless.
         EXPECT_EQ(t->client.finish(5000), 0);
     }},
};

TEST_P(Kinds, OneRequestKind) {
    ost::xcall::ClientOptions o = options();
    o.length_form = GetParam().length_form;
    o.area = GetParam().area;
    start_linked(o);
    // An ASSERT in start_linked leaves only that function; without this check the entry would run
    // against a session that never started.
    if (HasFatalFailure()) return;
    GetParam().run(*this);
}

// The entry's name becomes part of the test's name, so names in the table must be unique.
INSTANTIATE_TEST_SUITE_P(Bridge, Kinds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
