// Error codes: messages, the failure rule and the conversions of system error numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/errors.h"
#include "runtime/state.h"

using namespace ost;

namespace {

// Resets the runtime state around each test: the remote marker, the display switch, the debug
// flags and the hooks. errno is not part of it, so tests that depend on errno set it themselves.
class Errors : public ::testing::Test {
protected:
    void SetUp() override { rt() = RuntimeState{}; }
    void TearDown() override { rt() = RuntimeState{}; }
};

// Returns the standard output of f. Checks made inside f still count, so a test can nest one for
// the result within one for the text.
template <typename F>
std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(Errors, MessageShowsTableTextPrefixAndFallback) {
    // Each row gives a code, whether the remote marker is set, whether messages are on, and the
    // exact output. Codes 0 and -100 print nothing in any row.
    struct Row {
        int code;
        bool remote, shown;
        const char* out;
    } rows[] = {
        {-4, true, true, "REMOTE loss of modem carrier\n"},
        {-4, false, true, "loss of modem carrier\n"},
        {-1, false, true, "user interrupt\n"},
        {-56, false, true, "Terminal emulation session terminated\n"},
        {1, false, true, "file specification error\n"},
        {40, true, true, "REMOTE invalid argument\n"},
        {-57, false, true, "Errorcode=-57\n"},
        {41, false, true, "Errorcode=41\n"},
        {-57, true, true, "REMOTE Errorcode=-57\n"},
        {-100, false, true, ""},
        {0, false, true, ""},
        {0, true, true, ""},  // no dangling prefix for success
        {-100, true, true, ""},
        // With messages off (":S") table texts and the prefix go, unknown codes stay.
        {-4, true, false, ""},
        {3, false, false, ""},
        {-57, true, false, "Errorcode=-57\n"},
        {12345, false, false, "Errorcode=12345\n"},
    };
    for (const Row& r : rows) {
        // The prefix is not an argument: error_message takes it from err1, which therefore has to
        // be set anew for each row.
        rt().err1 = r.remote ? kRemoteMarker : 0;
        rt().show_messages = r.shown;
        EXPECT_EQ(captured([&] { error_message(r.code); }), r.out)
            << "code " << r.code << " remote " << r.remote << " shown " << r.shown;
    }
}

TEST_F(Errors, EveryTableCodeHasItsOwnText) {
    // The table has no gaps from -56 to 40 except 0, which gives null and not an empty text. A
    // code added at either end needs this range changed, and also the probes -57 and 41 below.
    for (int code = -56; code <= 40; ++code) {
        const char* t = code_text(code);
        if (code == 0) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr) << code;
        EXPECT_GT(std::strlen(t), 3u) << code;
    }
    // The first two are the direct neighbours of the table and catch a bound that is off by one.
    // -100 has no text either, though error_message treats it as silent and not as unknown.
    for (int code : {-57, 41, -100, 1000, -1000}) EXPECT_EQ(code_text(code), nullptr) << code;
    struct Row {
        int code;
        const char* text;
    } rows[] = {
        {-14, "maximum GO file level exceeded"}, {-21, "No match received"},
        {-28, "end of file"},                    {-46, "out of memory"},
        {-47, "feature not available"},          {-54, "Port is not using IRQ defined in OSTCONF"},
        {3, "file not found"},                   {4, "file already exists"},
        {21, "BADBLK.SYS has a bad hash total"}, {27, "remote is not responding"},
        {38, "block allocate/deallocate error"}, {39, "invalid argument address"},
    };
    for (const Row& r : rows) EXPECT_STREQ(code_text(r.code), r.text) << r.code;
}

TEST_F(Errors, CarrierWatchIsRearmedAfterCarrierLossOnly) {
    int calls = 0;
    // The hook counts its calls. Of the three codes that follow, only -4, the loss of carrier, may
    // raise the count.
    rt().rearm_carrier_watch = [&] { ++calls; };
    captured([] {
        error_message(-3);
        error_message(-4);
        error_message(0);
    });
    EXPECT_EQ(calls, 1);
    rt().show_messages = false;  // the watch follows the code, not the display
    captured([] { error_message(-4); });
    EXPECT_EQ(calls, 2);
}

// error_text builds the same wording as error_message, with the same prefix from err1, but without
// the line feed, and returns the length.
TEST_F(Errors, TextGoesIntoBufferWithinItsSize) {
    char buf[64];
    struct Row {
        int code;
        bool remote;
        const char* text;
    } rows[] = {
        {-36, false, "file transfer cancelled"},
        {-36, true, "REMOTE file transfer cancelled"},
        {77, false, "Errorcode=77"},
        {77, true, "REMOTE Errorcode=77"},
        {0, true, ""},
        {-100, false, ""},
    };
    for (const Row& r : rows) {
        rt().err1 = r.remote ? kRemoteMarker : 0;
        // Filling the buffer first shows a missing terminator, and for codes 0 and -100 it shows
        // that an empty string is really written.
        std::memset(buf, 'x', sizeof buf);
        int n = error_text(buf, sizeof buf, r.code);
        EXPECT_STREQ(buf, r.text) << r.code;
        EXPECT_EQ(n, static_cast<int>(std::strlen(r.text))) << r.code;
    }
    // Not shown, even with messages off: the text travels elsewhere.
    rt().err1 = 0;
    rt().show_messages = false;
    EXPECT_EQ(captured([&] { error_text(buf, sizeof buf, -5); }), "");
    EXPECT_STREQ(buf, "system does not respond");
    // A small buffer keeps its terminator and reports what it holds.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // The full text has 23 characters. Eight bytes hold 7 of them and the terminator, and the
    // result is the 7 that were stored, not the 23 that were wanted.
    EXPECT_EQ(error_text(small, sizeof small, -5), 7);
    EXPECT_STREQ(small, "system ");
    // With size 0 there is no room even for a terminator, and the length reported is 0.
    EXPECT_EQ(error_text(small, 0, -5), 0);
}

// Code 0 and some negative codes, such as -28 and -100, are no failure, while others such as -1
// and unknown codes are. Codes 3 and 4 depend on the arguments. The row {1, 1, 0, true, 1} shows
// that the tolerance for a missing file does not spread to other file errors.
TEST_F(Errors, FailureRule) {
    struct Row {
        int code, honour, exists_is_error;
        bool missing_ok;
        int failed;
    } rows[] = {
        {0, 1, 1, false, 0},    {-100, 1, 1, false, 0}, {-28, 0, 0, false, 0},
        {-39, 0, 0, false, 0},  {-40, 0, 0, false, 0},  {-43, 0, 0, false, 0},
        {-44, 1, 0, false, 0},  {-1, 0, 0, false, 1},   {-8, 0, 0, true, 1},
        {-47, 0, 0, false, 1},  {-57, 0, 0, false, 1},  {12345, 0, 0, false, 1},
        {1, 1, 0, true, 1},     {40, 0, 0, false, 1},
        // file not found: tolerated only when asked and the command carries MISSINGOK
        {3, 1, 0, true, 0},     {3, 1, 0, false, 1},    {3, 0, 0, true, 1},
        // file already exists: a failure only when the caller says so
        {4, 1, 0, false, 0},    {4, 0, 1, false, 1},
    };
    for (const Row& r : rows) {
        // This part of the rule comes from the runtime state and not from an argument. For code 3
        // it works only together with honour: with either of them off, the result is 1.
        rt().cmd_missing_ok = r.missing_ok;
        EXPECT_EQ(is_failure(r.code, r.honour, r.exists_is_error), r.failed)
            << r.code << " honour " << r.honour << " exists " << r.exists_is_error;
    }
}

TEST_F(Errors, ErrnoConvertsBySymbolicName) {
    struct Row {
        int errnum, code;
    } rows[] = {
        {0, 0},          {E2BIG, 2},     {EACCES, 10},  {EBADF, 40},   {EBUSY, 29},
        {EDEADLK, 30},   {EDOM, 40},     {EEXIST, 4},   {ENOMEM, 2},   {ENXIO, 13},
        {EFAULT, 39},    {EINVAL, 40},   {EIO, 7},      {ENAMETOOLONG, 1},
        {ENODEV, 13},    {ENOENT, 3},    {ENOLCK, 35},  {ENOSPC, 6},
        // Linux's own names for the same conditions
        {EPERM, 10},     {EROFS, 10},    {EISDIR, 10},  {ENOTDIR, 3},  {EDQUOT, 6},
    };
    for (const Row& r : rows) {
        // The default -46 is the code of no row, so a number that fell through to the default
        // would fail the check. Known numbers must also convert without any output.
        std::string out = captured([&] { EXPECT_EQ(code_from_errno(r.errnum, -46), r.code) << r.errnum; });
        EXPECT_EQ(out, "") << r.errnum;
    }
}

// A number without a conversion gives the caller's default and shows the system's text for it. -1
// gives the default too, but silently.
TEST_F(Errors, UnknownErrnoIsShownOnceAndGivesTheDefault) {
    EXPECT_EQ(captured([] { EXPECT_EQ(code_from_errno(EINTR, 3), 3); }),
              "\nsystem error: " + std::string(std::strerror(EINTR)) + "\n");
    EXPECT_EQ(captured([] { EXPECT_EQ(code_from_errno(-1, -46), -46); }), "");
    errno = ECHILD;
    EXPECT_EQ(captured([] { EXPECT_EQ(code_from_last_errno(-46), -46); }),
              "\nsystem error: " + std::string(std::strerror(ECHILD)) + "\n");
    // ENOENT has a conversion, so the result is 3 and the default -46 is not used.
    errno = ENOENT;
    EXPECT_EQ(code_from_last_errno(-46), 3);
}

TEST_F(Errors, ErrnoTraceUnderDebugProtocol) {
    // With this flag on, even a number that converts silently otherwise, such as ENOENT, leaves a
    // line with its value and text.
    rt().set_debug(Debug::Protocol, true);
    EXPECT_EQ(captured([] { code_from_errno(ENOENT, 3); }),
              "convert_error(" + std::to_string(ENOENT) + "(" + std::strerror(ENOENT) + ")\n");
}

// A nonzero second argument is the error number to convert. One without a code comes back
// unchanged, and the default 3 is not used: ECHILD gives ECHILD.
TEST_F(Errors, PortErrorWithNumber) {
    struct Row {
        int errnum, code;
    } rows[] = {
        {EACCES, -16}, {EAGAIN, -16}, {EBUSY, -16},  {EEXIST, -16},  {EISDIR, -16},
        {EFAULT, 10},  {EROFS, 10},   {EMFILE, 6},   {ENOSPC, 6},    {ENOENT, 3},
        {ENOTDIR, 3},  {ENXIO, 3},    {ENOMEM, 2},
        // slots whose code is 0, and numbers not in the table: the number itself
        {EIO, EIO},    {EINTR, EINTR}, {ENFILE, ENFILE}, {ENAMETOOLONG, ENAMETOOLONG},
        {ECHILD, ECHILD},
    };
    for (const Row& r : rows) EXPECT_EQ(code_from_port_error(3, r.errnum), r.code) << r.errnum;
    rt().set_debug(Debug::Port, true);
    EXPECT_EQ(captured([] { code_from_port_error(3, EACCES); }),
              "strerror(" + std::to_string(EACCES) + ":" + std::strerror(EACCES) + ") converted to -16\n");
}

// A second argument of 0 means that errno is converted, by different rules from those for a number
// passed in: EACCES gives 10 here and -16 there, EEXIST 4 and -16, EROFS 11 and 10.
TEST_F(Errors, PortErrorFromLastSystemError) {
    struct Row {
        int errnum, code;
    } rows[] = {
        {ENOENT, 3},   {ENOTDIR, 3},  {EBUSY, -16},  {EWOULDBLOCK, -16}, {EACCES, 10},
        {EPERM, 10},   {ENOMEM, 2},   {ENODEV, 3},   {ENXIO, 3},         {EROFS, 11},
        {EIO, 7},      {EINVAL, 40},  {ENOTTY, 40},  {EEXIST, 4},
        {0, 3},        {ECHILD, 3},   // nothing known: the caller's default
    };
    for (const Row& r : rows) {
        // Library calls may change errno, so it is set right before the conversion that reads it.
        errno = r.errnum;
        EXPECT_EQ(code_from_port_error(3, 0), r.code) << r.errnum;
    }
    // Several rows above expect 3, which is also their default. A second default tells the cases
    // apart: EBUSY still gives -16, while ECHILD follows the default to -55.
    errno = EBUSY;
    EXPECT_EQ(code_from_port_error(-55, 0), -16);
    errno = ECHILD;
    EXPECT_EQ(code_from_port_error(-55, 0), -55);

    rt().set_debug(Debug::Port, true);
    errno = EBUSY;
    // The trace of this path begins differently from the one for a number passed in, so a log
    // shows which source was converted.
    EXPECT_EQ(captured([] { code_from_port_error(3, 0); }),
              "GetWIN32Error(" + std::to_string(EBUSY) + ":" + std::strerror(EBUSY) + ") converted to -16\n");
}

TEST_F(Errors, RangeMessages) {
    // range_error does no comparison of its own: it prints the two bounds and returns -8, which a
    // caller can pass on as its error code.
    EXPECT_EQ(captured([] { EXPECT_EQ(range_error(1, 10), -8); }), "%Out of range, must be 1 to 10\n");
    EXPECT_EQ(captured([] { EXPECT_EQ(range_error(-5, 65535), -8); }),
              "%Out of range, must be -5 to 65535\n");
    // Both bounds belong to the range: 0 and 255 pass, -1 and 256 don't, and a range of the single
    // value 7 accepts 7.
    struct Row {
        long value, lo, hi;
        int result;
    } rows[] = {{0, 0, 255, 0}, {255, 0, 255, 0}, {256, 0, 255, -1}, {-1, 0, 255, -1}, {7, 7, 7, 0}};
    for (const Row& r : rows) {
        std::string out = captured([&] { EXPECT_EQ(check_range(r.value, r.lo, r.hi), r.result) << r.value; });
        // A message appears exactly when the value is refused. The refusal is -1 here, not the -8
        // that range_error returns.
        EXPECT_EQ(out.empty(), r.result == 0) << r.value;
    }
}
