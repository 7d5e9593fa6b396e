// The dialer directory: its entry record, the growing table of entries and the loader that
// reads the directory file ("dialer.dat") into it.
//
// A line is "name TAB(s) number TAB(s) baud TAB(s) settings TAB commands" or, for an entry
// that runs commands instead of dialing, "name TAB(s) ++commands".
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace ost {

inline constexpr int kDialerNameLen = 25;
inline constexpr int kDialerNumberLen = 30;
inline constexpr int kDialerBaudLen = 5;
inline constexpr int kDialerSettingsLen = 4;
inline constexpr int kDialerCommandsLen = 35;
inline constexpr int kDialerTextLen = 74;   // command text of a command entry
inline constexpr int kDialerLineMax = 122;  // characters of a directory line

// One directory entry, 100 bytes. The name is padded with blanks; the other fields are
// NUL-padded and need not be terminated when they are full.
struct DialerEntry {
    char name[kDialerNameLen];
    uint8_t command;  // 1: a command entry (body holds its command text)
    union {
        struct {
            char number[kDialerNumberLen];
            char baud[kDialerBaudLen];
            char settings[kDialerSettingsLen];
            char commands[kDialerCommandsLen];
        } dial;
        char text[kDialerTextLen];
    } body;
};
static_assert(sizeof(DialerEntry) == 100, "a directory entry is 100 bytes");

// Parses one directory line (already 7-bit, without CR and LF) of len characters.
void dialer_parse_line(const char* line, std::size_t len, DialerEntry& out);

// The entries in file order. Memory comes from the tracked allocator unless a test installs
// its own allocation function (which may refuse, to exercise the out-of-memory path).
class DialerTable {
public:
    using AllocFn = void* (*)(std::size_t bytes);
    using FreeFn = void (*)(void* p);

    DialerTable() = default;
    ~DialerTable() { release(); }
    DialerTable(const DialerTable&) = delete;
    DialerTable& operator=(const DialerTable&) = delete;

    // Starts an empty table with room for capacity entries; false when that allocation
    // failed (the table is then empty with no room, and may still grow).
    bool reserve(std::size_t capacity);
    // Appends an entry, growing the table when it is full; false when it cannot grow.
    bool append(const DialerEntry& e);
    void release();

    std::size_t count() const { return count_; }
    std::size_t capacity() const { return capacity_; }
    const DialerEntry& operator[](std::size_t i) const { return entries_[i]; }

    AllocFn alloc = nullptr;  // nullptr: the tracked allocator
    FreeFn free = nullptr;

private:
    bool grow_to(std::size_t capacity);
    DialerEntry* entries_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// What the loader reports while it reads.
struct DialerLoadHooks {
    std::function<void(std::size_t index)> entry_read;    // entry index was just added
    std::function<void(const char* message)> message;     // too long / not enough memory
};

// Reads the directory from an open stream. name is the file name used in messages and
// size the file's size in bytes (the table's first capacity follows from it). Returns 0,
// or the converted read error (default 7) with the table released.
int dialer_load(std::FILE* f, const char* name, long long size, DialerTable& table,
                const DialerLoadHooks& hooks);

}  // namespace ost
