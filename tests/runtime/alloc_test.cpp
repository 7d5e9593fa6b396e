// The tracked allocator: blocks, tracing under DEBUG malloc, the stop on a bad release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "runtime/state.h"
#include "runtime/text.h"

using namespace ost;

namespace {

// Resets the runtime state before and after each test, so a debug flag or console hook set by one
// test can't change what the next one prints.
class Alloc : public ::testing::Test {
protected:
    void SetUp() override {
        rt() = RuntimeState{};
        // The threadsafe style runs the test binary afresh for each death test and goes through
        // the test again up to the statement that must stop, instead of carrying on in a forked
        // copy.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { rt() = RuntimeState{}; }
};

// Returns what f printed on standard output. GoogleTest allows one capture of a stream at a time,
// so f must not call captured itself.
template <typename F>
std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// In a death test the messages must reach stderr, where the matcher looks; the console
// hook shows that the console was put back before the stop.
void to_stderr_with_restore() {
    ::dup2(2, 1);
    rt().restore_console = [] { std::fputs("console restored\n", stderr); };
}

}  // namespace

TEST_F(Alloc, BlocksAreAlignedUsableAndZeroedForCalloc) {
    for (std::size_t size : {1u, 7u, 16u, 100u, 4096u}) {
        auto* p = static_cast<unsigned char*>(OST_ALLOC(size));
        ASSERT_NE(p, nullptr);
        // The block address itself must be a multiple of 16, even for a size such as 1 or 7.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        std::memset(p, 0xA5, size);
        OST_FREE(p);
    }
    // The products run from 1 to 100 bytes, some of them no multiple of 16, such as 3 x 5 = 15.
    // The last two rows ask for 0 bytes and must still give a block that can be released.
    struct Row {
        std::size_t count, size;
    } rows[] = {{1, 1}, {3, 5}, {10, 8}, {1, 100}, {4, 13}, {0, 4}, {5, 0}};
    for (const Row& r : rows) {
        auto* p = static_cast<unsigned char*>(OST_CALLOC(r.count, r.size));
        ASSERT_NE(p, nullptr) << r.count << "x" << r.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        for (std::size_t i = 0; i < r.count * r.size; ++i) ASSERT_EQ(p[i], 0) << i;
        std::memset(p, 0x5A, r.count * r.size);
        OST_FREE(p);
    }
    void* zero = OST_ALLOC(0);
    ASSERT_NE(zero, nullptr);
    OST_FREE(zero);
}

TEST_F(Alloc, ImpossibleSizesGiveNull) {
    EXPECT_EQ(OST_ALLOC(SIZE_MAX), nullptr);
    EXPECT_EQ(OST_CALLOC(SIZE_MAX, 1), nullptr);
    // The product wraps round to SIZE_MAX - 3, and adding the 16 bytes of the header would wrap
    // again to 12, a size that could be granted. Null here shows that the overflow is noticed.
    EXPECT_EQ(OST_CALLOC(SIZE_MAX / 2, 4), nullptr);
    rt().set_debug(Debug::Malloc, true);
    // The call names its own file and line, so the expected text doesn't depend on where this test
    // stands in the source.
    std::string out = captured([] { EXPECT_EQ(tracked_alloc(SIZE_MAX, "ring.cpp", 12), nullptr); });
    EXPECT_EQ(out, "ring.cpp: 12 (Out of memory)\n");
}

TEST_F(Alloc, TracingNamesCallerSizeAndHeader) {
    rt().set_debug(Debug::Malloc, true);
    void* p = nullptr;
    std::string out = captured([&] { p = tracked_alloc(0x20, "gofile.cpp", 41); });
    std::smatch m;
    // The size shown is the 0x20 bytes asked for, without the header. The group picks out the
    // address for the checks below.
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(gofile\.cpp: 41 \(mallocating 0x20 memory at (0x[0-9a-f]+)\)\n)")))
        << out;
    const std::string header = m[1];
    // The address in the trace is that of the header, and the caller's pointer lies 16 bytes after
    // it.
    EXPECT_EQ(std::stoull(header, nullptr, 16) + 16, reinterpret_cast<uintptr_t>(p));

    // The release is traced with two places, the one that frees and the one that allocated, so the
    // latter must be kept with the block until then.
    out = captured([&] { tracked_free(p, "port.cpp", 7); });
    EXPECT_EQ(out, "port.cpp: 7 (Freeing memory @" + header + ", allocated @gofile.cpp: 41)\n");

    // 3 x 10 = 30 bytes, shown as 0x1e: the trace gives the product, not the count and the size.
    out = captured([&] { p = tracked_calloc(3, 10, "xfer.cpp", 99); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(xfer\.cpp: 99 \(Callocating 0x1e memory at 0x[0-9a-f]+\)\n)")))
        << out;
    captured([&] { OST_FREE(p); });

    rt().set_debug(Debug::Malloc, false);
    EXPECT_EQ(captured([] { OST_FREE(OST_ALLOC(10)); }), "");
}

TEST_F(Alloc, TextHelpersUseTrackedTemporaries) {
    rt().set_debug(Debug::Malloc, true);
    // Five letters and the terminator make the 6 bytes looked for in the trace. It is an array
    // because the text is changed in place.
    char text[] = "Mixed";
    std::string out = captured([&] { lower_in_place(text); });
    EXPECT_STREQ(text, "mixed");
    EXPECT_NE(out.find("mallocating 0x6"), std::string::npos) << out;
    EXPECT_NE(out.find("Freeing memory"), std::string::npos) << out;
}

using AllocDeath = Alloc;

// The pattern fixes the order: the report, the reason, the caller's place, then the line from the
// console hook, and exit code 1.
TEST_F(AllocDeath, NullReleaseStopsWithReport) {
    EXPECT_EXIT(
        {
            to_stderr_with_restore();
            tracked_free(nullptr, "cmd_get.cpp", 230);
        },
        ::testing::ExitedWithCode(1),
        "Please report this serious allocation error to Quandrel:\n"
        "delete: NULL pointer argument\n"
        "cmd_get\\.cpp: 230 \n"
        "console restored");
}

TEST_F(AllocDeath, SecondReleaseStops) {
    EXPECT_EXIT(
        {
            to_stderr_with_restore();
            void* p = OST_ALLOC(32);
            OST_FREE(p);
            OST_FREE(p);
        },
        ::testing::ExitedWithCode(1), "delete: bad pointer argument \\(0x[0-9a-f]+\\)\nconsole restored");
}

// The foreign pointer is moved 16 bytes into its block, so a look at the header before it stays
// within memory that the test owns.
TEST_F(AllocDeath, ForeignOrDamagedBlockStops) {
    EXPECT_EXIT(
        {
            to_stderr_with_restore();
            void* foreign = std::malloc(64);
            OST_FREE(static_cast<char*>(foreign) + 16);
        },
        ::testing::ExitedWithCode(1), "delete: bad pointer argument");
    EXPECT_EXIT(
        {
            to_stderr_with_restore();
            auto* p = static_cast<char*>(OST_ALLOC(32));
            std::memset(p - 16, 0, 4);  // an underrun over the guard word
            OST_FREE(p);
        },
        ::testing::ExitedWithCode(1), "delete: bad pointer argument");
}
