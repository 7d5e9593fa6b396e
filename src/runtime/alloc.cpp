// The tracked allocator: every block carries a guard word and the file and line that
// asked for it; a release of anything else stops the program.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "runtime/screen.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Guard word, line and file pointer in front of the caller's bytes. On 64-bit this is
// 16 bytes, so the caller's block keeps the heap's 16-byte alignment.
struct BlockHeader {
    uint32_t guard;
    int32_t line;
    const char* file;
};
static_assert(sizeof(void*) != 8 || sizeof(BlockHeader) == 16,
              "the header must keep the caller's block 16-byte aligned");
constexpr std::size_t kHeader = sizeof(BlockHeader);

// Headers of live blocks. A release is checked here before its header is read, so a
// stray or twice-released pointer is refused without touching memory that is not ours.
std::mutex& live_lock() {
    static std::mutex m;
    return m;
}
std::unordered_set<const void*>& live() {
    static auto* set = new std::unordered_set<const void*>;  // outlives every static
    return *set;
}

bool tracing() { return rt().debug_on(Debug::Malloc); }

void* finish(void* raw, std::size_t size, const char* file, int line, const char* verb) {
    if (tracing()) {
        if (raw)
            printmsg(2, "(%s 0x%zx memory at %p)", verb, size, raw);
        else
            printmsg(2, "(Out of memory)");
    }
    if (!raw) return nullptr;
    auto* h = static_cast<BlockHeader*>(raw);
    h->guard = kGuardLive;
    h->line = line;
    h->file = file;
    {
        std::lock_guard<std::mutex> g(live_lock());
        try {
            live().insert(raw);
        } catch (const std::bad_alloc&) {
            std::free(raw);
            return nullptr;
        }
    }
    return static_cast<char*>(raw) + kHeader;
}

[[noreturn]] void stop() { fatal_stop(1); }

}  // namespace

void* tracked_alloc(std::size_t size, const char* file, int line) {
    if (tracing()) printmsg(0, "%s: %d ", file, line);
    void* raw = size <= SIZE_MAX - kHeader ? std::malloc(size + kHeader) : nullptr;
    return finish(raw, size, file, line, "mallocating");
}

void* tracked_calloc(std::size_t count, std::size_t size, const char* file, int line) {
    if (tracing()) printmsg(0, "%s: %d ", file, line);
    // The header takes whole elements in front of the caller's count.
    std::size_t elem = size ? size : 1;
    std::size_t extra = (kHeader + elem - 1) / elem;
    bool fits = count <= SIZE_MAX - extra && count + extra <= SIZE_MAX / elem;
    void* raw = fits ? std::calloc(count + extra, elem) : nullptr;
    return finish(raw, count * size, file, line, "Callocating");
}

void tracked_free(void* p, const char* file, int line) {
    if (!p) {
        printmsg(2, "Please report this serious allocation error to Quandrel:");
        printmsg(2, "delete: NULL pointer argument");
        printmsg(2, "%s: %d ", file, line);
        stop();
    }
    void* raw = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) - kHeader);
    if (tracing()) printmsg(0, "%s: %d ", file, line);
    bool ours;
    {
        std::lock_guard<std::mutex> g(live_lock());
        ours = live().erase(raw) == 1;
    }
    auto* h = static_cast<BlockHeader*>(raw);
    if (!ours || h->guard != kGuardLive) {
        printmsg(2, "delete: bad pointer argument (%p)", raw);
        stop();
    }
    if (tracing()) printmsg(2, "(Freeing memory @%p, allocated @%s: %d)", raw, h->file, h->line);
    h->guard = kGuardFreed;
    std::free(raw);
}

}  // namespace ost
