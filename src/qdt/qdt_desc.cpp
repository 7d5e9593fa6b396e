// File descriptions in element form, name handling and file hashes.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qdt/qdt_session.h"
#include "runtime/errors.h"

namespace ost::qdt {

// Converts file descriptions to and from a byte stream of lettered elements, maps names from a
// peer's separators to the local ones, keeps received names under a root folder, and computes file
// hashes and versions. encode_desc and decode_desc mirror one another and share the element form:
// a letter, a decimal length, a blank, then that many bytes. The separators go by position: entry
// k here replaces entry k of the peer's five in translate_name. Overloads without an XferFiles
// make one of their own and forward to those that take it. Functions with an int result return 0
// or a code.
const char* const kLocalSeparators[5] = {"//", ":", "/", ".", "-"};

namespace {

// The length counts the bytes of the value, so a value may hold blanks, digits or NULs without any
// escaping. Letter 'c' with "1234" becomes "c4 1234".
void put_element(std::vector<uint8_t>& out, char letter, const std::string& value) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "%c%zu ", letter, value.size());
    out.insert(out.end(), head, head + n);
    out.insert(out.end(), value.begin(), value.end());
}

void put_number(std::vector<uint8_t>& out, char letter, int64_t v) {
    put_element(out, letter, std::to_string(v));
}

// The leading "0" is the format letter that the decoder looks for, and it counts in the length:
// 1700000000 under 'g' becomes "g11 01700000000".
void put_time(std::vector<uint8_t>& out, char letter, int64_t v) {
    put_element(out, letter, "0" + std::to_string(v));
}

// A signed decimal within [lo, hi]; false when it is not one.
bool parse_number(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
    // Twenty characters are enough for a sign and the 19 digits of the largest 64-bit value.
    if (s.empty() || s.size() > 20) return false;
    errno = 0;
    char* end = nullptr;
    // errno is cleared first because strtoll reports overflow only through it; a clamped result
    // would otherwise pass for a real number.
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Zero times, a zero mode and empty strings are left out, and the decoder then keeps the defaults
// of Desc. Texts are cut to the same lengths that decode_desc accepts: 500 for the spec, 50 for
// names, 100 for the error text.
std::vector<uint8_t> encode_desc(const Desc& d) {
    std::vector<uint8_t> out;
    put_element(out, 'a', "A");
    std::string b;
    // Each separator ends in a NUL, an empty one included, so the decoder can count five of them
    // and take the remainder as the spec.
    for (const auto& s : d.sep) {
        b += s;
        b.push_back('\0');
    }
    b += d.spec.substr(0, 500);
    put_element(out, 'b', b);
    put_number(out, 'c', d.size);
    if (d.atime) put_time(out, 'd', d.atime);
    if (d.stime) put_time(out, 'e', d.stime);
    if (d.ctime) put_time(out, 'f', d.ctime);
    if (d.mtime) put_time(out, 'g', d.mtime);
    if (!d.tz.empty()) put_element(out, 't', d.tz);
    if (d.mode) put_number(out, 'h', d.mode);
    if (!d.sname.empty()) put_element(out, 'i', d.sname.substr(0, 50));
    if (!d.rname.empty()) put_element(out, 'j', d.rname.substr(0, 50));
    // The error text travels with the system error; without a system error code it is dropped.
    if (d.syserr) {
        put_number(out, 'o', d.syserr);
        put_element(out, 'm', d.errtext.substr(0, 100));
    }
    if (d.err) put_number(out, 'n', d.err);
    put_number(out, 'p', d.p);
    put_number(out, 'q', d.q);
    // A zero hash is still sent when the flags speak of hashing, so the receiver can tell a hash
    // of zero from no hash by the letters it saw. The version below follows the same rule.
    if (d.hash || d.hcount || (d.q & (Q_HASH | Q_WANT_HASH | Q_HAS_HASH))) {
        put_number(out, 's', d.hash);
        put_number(out, 'u', d.hcount);
    }
    if (d.version || (d.q & (Q_STAMPS | Q_VERSION))) put_number(out, 'r', d.version);
    return out;
}

// Starts from an empty Desc and fills it element by element; a repeated letter overwrites the
// earlier value. On E_CHECKCOUNT the Desc keeps what was read before the bad element, so callers
// must not use it then. dbg may be null.
int decode_desc(const uint8_t* data, std::size_t length, Desc* d, Xfer* dbg) {
    *d = Desc{};
    std::size_t i = 0;
    while (i < length) {
        const char letter = static_cast<char>(data[i++]);
        if (i >= length || data[i] < '0' || data[i] > '9') {
            if (dbg) dbg->debugf("%%%%dfx area contains bad data");
            return E_CHECKCOUNT;
        }
        std::size_t n = 0;
        while (i < length && data[i] >= '0' && data[i] <= '9') {
            n = n * 10 + (data[i] - '0');
            // Checked after each digit, so n never grows far past length and a long run of digits
            // cannot overflow it.
            if (n > length) {
                if (dbg) dbg->debugf("%%%%dfx area contains bad data");
                return E_CHECKCOUNT;
            }
            ++i;
        }
        // The test for i comes first, which keeps length - i - 1 from wrapping below zero.
        if (i >= length || data[i] != ' ' || n > length - i - 1) {
            if (dbg) dbg->debugf("%%%%dfx area contains bad data");
            return E_CHECKCOUNT;
        }
        ++i;
        const std::string v(reinterpret_cast<const char*>(data + i), n);
        i += n;
        int64_t num = 0;
        bool ok = true;
        // Leaves the field alone when the text is no number in range; ok then turns the whole
        // decode into E_CHECKCOUNT after the switch.
        auto number = [&](int64_t lo, int64_t hi, int64_t* out) {
            ok = parse_number(v, lo, hi, &num);
            if (ok) *out = num;
        };
        // A value with another format letter, or an empty one, is skipped without an error and the
        // time stays 0.
        auto time = [&](int64_t* out) {
            // A format letter, then the number; "0" is seconds since 1970.
            if (v.empty() || v[0] != '0') return;
            ok = v.size() == 1 ? (*out = 0, true) : parse_number(v.substr(1), INT32_MIN, INT64_MAX / 2, out);
        };
        // Records which elements arrived, so a field that was sent as zero differs from one that
        // was absent.
        if (letter >= 'a' && letter <= 'z') d->letters |= letter_bit(letter);
        switch (letter) {
        case 'a': break;
        case 'b': {
            std::size_t start = 0;
            int k = 0;
            // Stops at the fifth NUL; what follows is the spec. With fewer NULs the spec starts
            // after the last one found, so a value without NULs is all spec and the separators
            // stay empty.
            for (std::size_t j = 0; j < v.size() && k < 5; ++j)
                if (v[j] == '\0') {
                    d->sep[k++] = v.substr(start, j - start).substr(0, 8);
                    start = j + 1;
                }
            d->spec = v.substr(start, 500);
            break;
        }
        case 'c': number(-1, INT64_MAX / 2, &d->size); break;
        case 'd': time(&d->atime); break;
        case 'e': time(&d->stime); break;
        case 'f': time(&d->ctime); break;
        case 'g': time(&d->mtime); break;
        case 't': d->tz = v.substr(0, 16); break;
        case 'h': number(0, UINT32_MAX, &d->mode); break;
        case 'i': d->sname = v.substr(0, 50); break;
        case 'j': d->rname = v.substr(0, 50); break;
        case 'k': number(INT64_MIN / 2, INT64_MAX / 2, &d->spare); break;
        case 'l': d->spare_text = v.substr(0, 80); break;
        case 'm': d->errtext = v.substr(0, 100); break;
        case 'n': number(INT32_MIN, INT32_MAX, &d->err); break;
        case 'o': number(INT32_MIN, INT32_MAX, &d->syserr); break;
        case 'p': {
            int64_t p = 0;
            // Read into a wide local first because the field is a byte; the range check runs
            // before the cast can drop any bits.
            number(0, 255, &p);
            d->p = static_cast<uint8_t>(p);
            break;
        }
        case 'q': {
            int64_t q = 0;
            number(0, 255, &q);
            d->q = static_cast<uint8_t>(q);
            break;
        }
        case 'r': {
            int64_t r = 0;
            number(0, UINT32_MAX, &r);
            d->version = static_cast<uint32_t>(r);
            break;
        }
        case 's': {
            int64_t s = 0;
            number(0, UINT32_MAX, &s);
            d->hash = static_cast<uint32_t>(s);
            break;
        }
        case 'u': number(0, INT64_MAX / 2, &d->hcount); break;
        default:
            // An unknown letter is logged and passed over. Its length has already moved i to the
            // next element, so newer peers may send elements this decoder does not know.
            if (dbg) dbg->debugf("%%%%Unknown dfx element type %c:%s", letter, visible(v).c_str());
            break;
        }
        if (!ok) {
            if (dbg) dbg->debugf("%%%%dfx area contains bad data");
            return E_CHECKCOUNT;
        }
    }
    return 0;
}

// At each position the longest matching separator wins, and of equal ones the first in the list.
// With the peer's "::", ":", "]", "." and "-", the name "N::D:]X.Y" becomes "N//D:/X.Y". Replaced
// text is not scanned again.
std::string translate_name(const std::string& name, const std::string (&peer)[5]) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        int best = -1;
        std::size_t best_len = 0;
        for (int k = 0; k < 5; ++k) {
            const std::string& s = peer[k];
            if (s.empty() || s.size() <= best_len) continue;  // an empty separator matches nothing
            if (name.compare(i, s.size(), s) == 0) {
                best = k;
                best_len = s.size();
            }
        }
        if (best < 0) {
            out.push_back(name[i++]);
        } else {
            out += kLocalSeparators[best];
            i += best_len;
        }
    }
    return out;
}

// Makes control bytes printable for messages: byte 1 becomes ^A, byte 10 ^J, and 127 ^?. Bytes
// from 128 up pass unchanged. A real caret is not marked, so the result cannot be turned back.
std::string visible(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20) {
            out.push_back('^');
            out.push_back(static_cast<char>(c + 64));
        } else if (c == 0x7F) {
            out += "^?";
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Keeps what follows the last '/', so any folder the sender named is ignored. A name ending in '/'
// leaves nothing and gives S_BADNAME, as do "." and "..". *out is written only on success.
int received_leaf(const std::string& name, std::string* out) {
    std::string leaf = name;
    const std::size_t slash = leaf.find_last_of('/');
    if (slash != std::string::npos) leaf = leaf.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return S_BADNAME;
    for (unsigned char c : leaf)
        if (c == 0) return S_BADNAME;
    *out = leaf;
    return 0;
}

namespace {

bool beneath(const std::string& root, const std::string& path) {
    if (path == root) return true;
    if (root == "/") return true;
    // The character after the prefix must be a slash: with root "/srv/in", "/srv/in/a" is beneath
    // it but "/srv/inbox" is not. Both paths must already be resolved, since this compares text
    // alone.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}


}  // namespace

int resolve_beneath(const std::string& root, const std::string& name, std::string* out) {
    XferFiles disk;
    return resolve_beneath(disk, root, name, out);
}

int folder_beneath(const std::string& root, const std::string& name, std::string* out) {
    XferFiles disk;
    return folder_beneath(disk, root, name, out);
}

// Resolves the folder part through the file system and checks the result against the resolved
// root, then looks at the leaf by itself. The folder must exist, the leaf need not, so the name of
// a new file resolves too.
int resolve_beneath(XferFiles& files, const std::string& root_in, const std::string& name, std::string* out) {
    auto real = [&](const std::string& p) { return files.real_path(p.c_str()); };
    // The root is resolved as well, because a link inside it would make the prefix comparison fail
    // for files that do lie beneath it.
    const std::string root = real(root_in);
    if (root.empty()) return S_NOTFOUND;
    if (name.empty()) return S_BADNAME;
    if (name[0] == '/') return S_PROTECTION;
    std::string dir = root, leaf;
    std::size_t i = 0;
    std::vector<std::string> parts;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string part = name.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        // Refused outright, even where the path would come back under the root as in "a/../b".
        if (part == "..") return S_PROTECTION;
        if (part.find('\0') != std::string::npos) return S_BADNAME;
        parts.push_back(part);
    }
    if (parts.empty()) return S_BADNAME;
    leaf = parts.back();
    parts.pop_back();
    for (const auto& p : parts) dir += "/" + p;
    const std::string rdir = real(dir);
    // errno is still that of real_path here; a call placed between the two would spoil the choice
    // of code.
    if (rdir.empty()) return errno == ENOENT ? S_NOTFOUND : S_PROTECTION;
    if (!beneath(root, rdir)) return S_PROTECTION;
    std::string full = rdir + "/" + leaf;
    platform::PathInfo st;
    if (files.examine(full.c_str(), false, &st)) {
        // A link is followed by hand so that its target is tested against the root too. The caller
        // receives the target's path, not the link's; a link leading nowhere gives S_NOTFOUND.
        if (st.kind == platform::PathKind::Link) {
            const std::string target = real(full);
            if (target.empty()) return S_NOTFOUND;
            if (!beneath(root, target)) return S_PROTECTION;
            if (!files.examine(target.c_str(), true, &st)) return S_NOTFOUND;
            full = target;
        }
        if (st.kind != platform::PathKind::Regular) return 12;
    }
    *out = full;
    return 0;
}

// Unlike resolve_beneath, accepts an empty name, which means the root itself. The result must be
// an existing directory, and *out receives its resolved path.
int folder_beneath(XferFiles& files, const std::string& root_in, const std::string& name, std::string* out) {
    auto real = [&](const std::string& p) { return files.real_path(p.c_str()); };
    const std::string root = real(root_in);
    if (root.empty()) return S_NOTFOUND;
    if (!name.empty() && name[0] == '/') return S_PROTECTION;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        // Compares whole components, so ".." is refused while a name such as "a..b" passes.
        if (name.compare(i, j - i, "..") == 0 && j - i == 2) return S_PROTECTION;
        i = j + 1;
    }
    const std::string dir = real(name.empty() ? root : root + "/" + name);
    if (dir.empty()) return S_NOTFOUND;
    if (!beneath(root, dir)) return S_PROTECTION;
    platform::PathInfo st;
    if (!files.examine(dir.c_str(), true, &st) || st.kind != platform::PathKind::Directory) return S_NOTFOUND;
    *out = dir;
    return 0;
}

namespace {

// One entry of the reflected CRC-32 table: eight shifts to the right, with the polynomial mixed in
// whenever a 1 bit falls out.
uint32_t crc32_table_entry(uint32_t i) {
    for (int b = 0; b < 8; ++b) i = (i & 1) ? (i >> 1) ^ 0xEDB88320u : i >> 1;
    return i;
}

struct Crc32 {
    uint32_t table[256];
    Crc32() {
        for (uint32_t i = 0; i < 256; ++i) table[i] = crc32_table_entry(i);
    }
};
// Built during static initialisation, so file_hash must not be called from the initialiser of a
// static object in another source file.
const Crc32 kCrc32;

}  // namespace

int file_hash(const char* path, bool text, uint32_t* hash, int64_t* count) {
    XferFiles disk;
    return file_hash(disk, path, text, hash, count);
}

uint32_t file_version(const char* path) {
    XferFiles disk;
    return file_version(disk, path);
}

// CRC-32 over the file's bytes; count is the number of bytes hashed, which in text mode can exceed
// the file's size. An empty file gives hash 0 and count 0. Both outputs are written only on
// success.
int file_hash(XferFiles& files, const char* path, bool text, uint32_t* hash, int64_t* count) {
    std::FILE* f = nullptr;
    platform::PathInfo info;
    if (int e = files.open_read(path, &f, &info)) return code_from_errno(e, S_NOTFOUND);
    uint32_t crc = 0xFFFFFFFFu;
    int64_t n = 0;
    auto add = [&](uint8_t c) {
        crc = kCrc32.table[(crc ^ c) & 0xFF] ^ (crc >> 8);
        ++n;
    };
    uint8_t buf[8192];
    uint8_t prev = 0;
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            const uint8_t c = buf[i];
            // In text mode a bare LF is hashed as CR LF, so files with either line ending agree:
            // "a", LF, "b" counts as 4 bytes. prev outlives the buffer, so a CR at the end of one
            // read still pairs with an LF at the start of the next.
            if (text && c == '\n' && prev != '\r') add('\r');
            add(c);
            prev = c;
        }
    }
    // Must be asked before fclose; fread returns 0 for an error as well as for the end of the
    // file.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return S_DEVERROR;
    *hash = crc ^ 0xFFFFFFFFu;
    *count = n;
    return 0;
}

// Returns 0 for a file that cannot be opened, is too short or lacks the leading word, so 0 cannot
// be told from a stored version of zero. Bytes FF FF 01 00 02 00 and at least one more give
// 0x00010002.
uint32_t file_version(XferFiles& files, const char* path) {
    std::FILE* f = nullptr;
    platform::PathInfo info;
    if (files.open_read(path, &f, &info) != 0) return 0;
    uint8_t b[7] = {};
    const std::size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    if (n < 7) return 0;  // the file is not longer than 6 bytes
    const unsigned word = b[0] | (b[1] << 8);
    if (word != 0xFFFE && word != 0xFFFF) return 0;
    const uint32_t high = b[2] | (b[3] << 8), low = b[4] | (b[5] << 8);
    return (high << 16) | low;
}

// Any nonzero slot sets its flag, -1 included. The array must reach index 20, and the indexes must
// stay in step with the option table that filled it.
Options Options::from_values(const int32_t* v) {
    Options o;
    o.del = v[7] != 0;
    o.existing = v[9] != 0;
    o.hash = v[11] != 0;
    o.query = v[12] != 0;
    o.stamp = v[15] != 0;
    o.text = v[16] != 0;
    o.version = v[18] != 0;
    o.replace = v[19] != 0;
    o.randomize = v[20] != 0;
    return o;
}

}  // namespace ost::qdt
