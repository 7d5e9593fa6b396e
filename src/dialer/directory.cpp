// The directory file reader: one entry per line, fields split at TABs, every field cut to
// its width; a damaged file never costs more than the lines that are damaged.
#include "dialer/directory.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/text.h"

namespace ost {

namespace {

// Copies the field at line[*pos] up to the next TAB (or the end) into dst, keeping at most
// width characters; the rest of the field is skipped.
void take_field(const char* line, std::size_t len, std::size_t* pos, char* dst, int width) {
    int n = 0;
    while (*pos < len && line[*pos] != '\t') {
        if (n < width) dst[n++] = line[*pos];
        ++*pos;
    }
}

void skip_tabs(const char* line, std::size_t len, std::size_t* pos) {
    while (*pos < len && line[*pos] == '\t') ++*pos;
}

// Blanks at the end of a NUL-padded field become NULs.
void trim_field(char* field, int width) {
    for (int i = width - 1; i >= 0 && (field[i] == ' ' || field[i] == '\0'); --i) field[i] = '\0';
}

void* tracked_table_alloc(std::size_t bytes) { return OST_ALLOC(bytes); }
void tracked_table_free(void* p) { OST_FREE(p); }

}  // namespace

void dialer_parse_line(const char* line, std::size_t len, DialerEntry& out) {
    std::memset(&out, 0, sizeof out);
    std::memset(out.name, ' ', sizeof out.name);
    std::size_t pos = 0;
    take_field(line, len, &pos, out.name, kDialerNameLen);
    skip_tabs(line, len, &pos);
    if (len - pos >= 2 && line[pos] == '+' && line[pos + 1] == '+') {
        out.command = 1;
        pos += 2;
        std::size_t n = len - pos < std::size_t(kDialerTextLen) ? len - pos : kDialerTextLen;
        std::memcpy(out.body.text, line + pos, n);
        return;
    }
    auto& d = out.body.dial;
    take_field(line, len, &pos, d.number, kDialerNumberLen);
    trim_field(d.number, kDialerNumberLen);
    skip_tabs(line, len, &pos);
    take_field(line, len, &pos, d.baud, kDialerBaudLen);
    skip_tabs(line, len, &pos);
    take_field(line, len, &pos, d.settings, kDialerSettingsLen);
    if (pos < len && line[pos] == '\t') ++pos;  // at most one TAB before the commands
    take_field(line, len, &pos, d.commands, kDialerCommandsLen);
    trim_field(d.commands, kDialerCommandsLen);
}

// ---- the table ----------------------------------------------------------------------------

bool DialerTable::grow_to(std::size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(DialerEntry)) return false;
    AllocFn a = alloc ? alloc : tracked_table_alloc;
    auto* fresh = static_cast<DialerEntry*>(a(capacity * sizeof(DialerEntry)));
    if (!fresh) return false;
    if (count_ > 0) std::memcpy(fresh, entries_, count_ * sizeof(DialerEntry));
    if (entries_) (free ? free : tracked_table_free)(entries_);
    entries_ = fresh;
    capacity_ = capacity;
    return true;
}

bool DialerTable::reserve(std::size_t capacity) {
    release();
    if (capacity == 0) return true;
    return grow_to(capacity);
}

bool DialerTable::append(const DialerEntry& e) {
    if (count_ == capacity_) {
        // Grow by half again (at least two entries): a file of many short lines, whose
        // first estimate falls far short, must not copy the table once per line pair.
        std::size_t more = capacity_ / 2 < 2 ? 2 : capacity_ / 2;
        if (capacity_ > SIZE_MAX - more || !grow_to(capacity_ + more)) return false;
    }
    entries_[count_++] = e;
    return true;
}

void DialerTable::release() {
    if (entries_) (free ? free : tracked_table_free)(entries_);
    entries_ = nullptr;
    count_ = capacity_ = 0;
}

// ---- the loader ---------------------------------------------------------------------------

int dialer_load(std::FILE* f, const char* name, long long size, DialerTable& table,
                const DialerLoadHooks& hooks) {
    auto say = [&](const char* text) {
        if (hooks.message) hooks.message(text);
    };
    if (size < 0) size = 0;
    const unsigned long long s = static_cast<unsigned long long>(size);
    const unsigned long long first = s / 100 * 3 + (s % 100) * 3 / 100;
    if (first > SIZE_MAX || !table.reserve(static_cast<std::size_t>(first))) table.reserve(0);

    char line[kDialerLineMax];
    std::size_t len = 0;
    bool too_long = false;  // the rest of this line is skipped
    unsigned line_no = 1;
    bool full = false;      // no memory for more entries
    for (;;) {
        const int c = std::getc(f);
        if (c == EOF) {
            if (std::ferror(f)) {
                const int err = errno;
                table.release();
                return code_from_errno(err ? err : EIO, S_DEVERROR);
            }
        }
        const int ch = c == EOF ? '\n' : (c & 0x7F);
        if (ch == '\n') {
            if (!too_long && len > 0) {
                DialerEntry e;
                dialer_parse_line(line, len, e);
                if (!table.append(e)) {
                    say("Not enough memory for full database!");
                    full = true;
                } else if (hooks.entry_read) {
                    hooks.entry_read(table.count() - 1);
                }
            }
            len = 0;
            too_long = false;
            ++line_no;
            if (c == EOF || full) break;
            continue;
        }
        if (ch == '\r' || too_long) continue;
        if (len == sizeof line) {
            char msg[300];
            std::snprintf(msg, sizeof msg, "%s line:%u too long - ignored", name, line_no);
            say(msg);
            too_long = true;
            continue;
        }
        // Control characters other than TAB would move the cursor or ring the bell when the
        // entry is shown.
        line[len++] = (ch < 0x20 && ch != '\t') || ch == 0x7F ? '?' : static_cast<char>(ch);
    }
    return 0;
}

}  // namespace ost
