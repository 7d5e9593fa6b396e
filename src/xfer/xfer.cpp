// The transfer framework: command start, file selection and the directory walk,
// received names and files, and the reports at the end of a file and a command.
#include "xfer/xfer.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstring>

#include "runtime/errors.h"

namespace ost {

// Does the work around a file transfer that is not tied to one protocol: it starts a command,
// chooses and names files, opens and closes received ones, and reports. xfer_begin comes first, as
// it clears the old state and splits the command text into a destination and a list of sources.
// For sending, xfer_next_send takes one path at a time from walk_next and leaves the names in ftx.
// For receiving, a build function sets ftx.dstname, open_received opens it, and close_received
// puts a replaced file in place. ftx is shared by all these steps and is cleared for each file
// sent, except for its command-wide fields.
Xfer::Xfer(XferIo in) : io(std::move(in)) {
    ftx.disp = &disp;
    ftx.syntax = &kLocalSyntax;
}

Xfer::~Xfer() {
    walk_close_all();
    // A replacement still pending here was never committed, so only the temporary file goes and
    // the existing one stays as it was.
    if (!replacing_.empty()) io.files->drop_replacement(replacing_);
}

// Prints only with debugging on and a debug hook set; text beyond 699 characters is cut.
void Xfer::debugf(const char* format, ...) {
    if (!io.settings.debug || !io.debug) return;
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    io.debug(buf);
}

void Xfer::msgf(int flags, const char* format, ...) {
    if (!io.settings.show_messages || !io.message) return;
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    io.message(flags, buf);
}

void Xfer::ctl(int code) {
    if (io.screen) io.screen->screenctl(-1, code);
}

// Saves the fields that belong to the whole command, resets ftx and puts them back. A new field
// that must outlive a single file has to be added to both halves, or it is lost at the next file.
void Xfer::per_file_reset() {
    disp = XferDisp{};
    XferDisp* d = ftx.disp;
    const NameSyntax* syn = ftx.syntax;
    uint32_t cvt = ftx.cvtflags, limit = ftx.retrylimit;
    int32_t filecount = ftx.filecount, totbytes = ftx.totbytes;
    double totelapsed = ftx.totelapsed;
    uint8_t abort = ftx.abort, multi = ftx.multi, noshow = ftx.noshow;
    ftx = Ftx{};
    ftx.disp = d;
    ftx.syntax = syn;
    ftx.cvtflags = cvt;
    ftx.retrylimit = limit;
    ftx.filecount = filecount;
    ftx.totbytes = totbytes;
    ftx.totelapsed = totelapsed;
    ftx.abort = abort;
    ftx.multi = multi;
    ftx.noshow = noshow;
}

// Returns 0, or E_INVALID when the options or the file list cannot be parsed. Without XB_PARSE the
// options and dates keep their earlier values and the file list is empty.
int Xfer::xfer_begin(const char* argtext, uint32_t cmdflags, const OptEntry* table,
                     const NameSyntax* syntax, uint32_t cvtflags) {
    walk_close_all();
    ftx.disp = &disp;
    // Syntax and conversion flags must be set before parse_file_list runs, since the patterns are
    // parsed with them.
    ftx.syntax = syntax ? syntax : &kLocalSyntax;
    ftx.cvtflags = cvtflags;
    per_file_reset();
    remote_error_ = false;
    // Set after per_file_reset, which clears disp.
    disp.cleararea = (cmdflags & XB_CLEAR) ? 1 : 0;
    if (io.screen) {
        io.screen->transfer_mark(disp.cleararea);
        const XferSettings& s = io.settings;
        if (!io.screen->talk_mode() && s.show_messages && disp.cleararea &&
            !(!s.bargraph && s.terse)) {
            io.screen->screenctl(13, 1);
            ctl(XS_ERASE_EOS);
            io.screen->screenctl(14, 1);
        }
    }
    spec_[0] = 0;
    // list_ is a cursor into spec_ and owns nothing; next_spec moves it forward.
    list_ = spec_;
    have_eq_ = have_eqeq_ = false;
    eqeq_count_ = 0;
    literal_[0] = 0;
    dstpat_ = srcpat_ = FilePattern{};
    level_ = mode_ = 0;
    if (cmdflags & XB_PARSE) {
        for (auto& d : dates) d = XferDate{};
        // Options marked OPT_KEPT carry their value over from an earlier command; the others go
        // back to 1 or 0. The index into values is held in the low bits of the flags.
        for (const OptEntry* e = table; e && e->word[0]; ++e)
            if (!(e->flags & OPT_KEPT))
                values[e->flags & OPT_INDEX] = (e->flags & OPT_DEFAULT1) ? 1 : 0;
        const char* p = argtext ? argtext : "";
        // Options attached to the command word are read first, then those after the blanks; what p
        // points at afterwards is the file list.
        if (cmdflags & XB_ATTACHED)
            if (parse_option_list(&p, table, values, dates, false) != 0) return E_INVALID;
        while (*p == ' ' || *p == '\t') ++p;
        if (parse_option_list(&p, table, values, dates, true) != 0) return E_INVALID;
        if (parse_file_list(p) != 0) return E_INVALID;
        // A wildcard, comma or blank in the source part means several files are possible. This
        // relies on parse_file_list having trimmed the blanks at the end, or "a.txt " would count
        // as a batch.
        ftx.multi = std::strpbrk(list_, "?*, ") ? 1 : 0;
    }
    if (cmdflags & XB_BATCH) ftx.multi = 1;
    ftx.totbytes = 0;
    ftx.filecount = 0;
    ftx.totelapsed = 0;
    ftx.abort = 0;
    ftx.retrylimit = io.settings.retries;
    ftx.noshow = 0;
    return 0;
}

// Finds needle in text outside apostrophes.
static const char* find_outside_quotes(const char* text, const char* needle) {
    // An apostrophe without its partner hides the rest of the text from the search.
    bool quoted = false;
    std::size_t n = std::strlen(needle);
    for (const char* p = text; *p; ++p) {
        if (*p == '\'') quoted = !quoted;
        else if (!quoted && std::strncmp(p, needle, n) == 0) return p;
    }
    return nullptr;
}

// Splits the text at "==" or "=" outside apostrophes. "new.txt==a.txt" puts "new.txt" in literal_
// as a fixed name, "*.bak=*.txt" makes "*.bak" a destination pattern, and without either the whole
// text is the source list.
int Xfer::parse_file_list(const char* text) {
    std::snprintf(spec_, sizeof spec_, "%s", text);
    // Trailing blanks and line ends are not part of the list.
    std::size_t len = std::strlen(spec_);
    while (len && (spec_[len - 1] == ' ' || spec_[len - 1] == '\t' || spec_[len - 1] == '\n' ||
                   spec_[len - 1] == '\r'))
        spec_[--len] = 0;
    char* src = spec_;
    // "==" has to be looked for first, because the search for "=" would also find it.
    if (const char* eqeq = find_outside_quotes(spec_, "==")) {
        std::size_t n = static_cast<std::size_t>(eqeq - spec_);
        if (n >= sizeof literal_) n = sizeof literal_ - 1;
        std::memcpy(literal_, spec_, n);
        literal_[n] = 0;
        have_eqeq_ = true;
        src = spec_ + (eqeq - spec_) + 2;
    } else if (const char* eq = find_outside_quotes(spec_, "=")) {
        // Nothing before the "=" stands for "*.*".
        if (eq == spec_) parse_pattern("*.*", 3, *ftx.syntax, ftx.cvtflags, &dstpat_);
        else parse_pattern(spec_, static_cast<std::size_t>(eq - spec_), *ftx.syntax, ftx.cvtflags,
                           &dstpat_);
        have_eq_ = true;
        src = spec_ + (eq - spec_) + 1;
    }
    while (*src == ' ' || *src == '\t') ++src;
    list_ = src;
    // The first file specification becomes the source pattern.
    char first[256];
    // next_spec moves list_, so the position is put back and the walk still begins with the first
    // specification.
    const char* save = list_;
    if (next_spec(first, sizeof first))
        parse_pattern(first, std::strlen(first), *ftx.syntax, ftx.cvtflags, &srcpat_);
    list_ = save;
    return 0;
}

// Copies the next specification and moves list_ past it. Returns false at the end of the list and
// then leaves out untouched, so a caller that goes on regardless must have filled it beforehand.
bool Xfer::next_spec(char* out, std::size_t size) {
    const char* p = list_;
    while (*p == ' ' || *p == ',' || *p == '\t') ++p;
    if (!*p) {
        list_ = p;
        return false;
    }
    // A name too long for out is cut, but list_ still moves past all of it; its tail would
    // otherwise come back as the next specification.
    std::size_t n = 0;
    if (*p == '\'') {
        const char* close = std::strchr(p + 1, '\'');
        const char* end = close ? close + 1 : p + std::strlen(p);
        // The quotes stay on: the pattern parser takes the literal between them.
        while (p < end && n + 1 < size) out[n++] = *p++;
        p = end;
    } else {
        while (*p && *p != ' ' && *p != ',' && *p != '\t' && n + 1 < size) out[n++] = *p++;
        while (*p && *p != ' ' && *p != ',' && *p != '\t') ++p;
    }
    out[n] = 0;
    list_ = p;
    return true;
}

void Xfer::walk_close_all() {
    for (auto& l : levels_) {
        l.search.reset();
    }
    level_ = 0;
    mode_ = 0;
}

// An equal date passes; a negative comparison needs WK_BEFORE and a positive one WK_AFTER. When
// both dates are tested, both must pass.
bool Xfer::walk_accept(const DirEntry& e, uint32_t walkflags) const {
    int rc = 0;
    bool checked = false;
    auto decide = [&](int r) {
        if (r == 0) return true;
        if (r < 0) return (walkflags & WK_BEFORE) != 0;
        return (walkflags & WK_AFTER) != 0;
    };
    if (walkflags & WK_CDATE) {
        rc = compare_date(e.ctime, dates[1]);
        checked = true;
        if (!decide(rc)) return false;
    }
    if (walkflags & WK_UDATE) {
        rc = compare_date(e.mtime, dates[2]);
        checked = true;
        if (!decide(rc)) return false;
    }
    (void)checked;
    return true;
}

// Joins the folders of levels 0..upto with "/" (each followed by one when not empty).
static void join_levels(const WalkLevel* levels, int upto, char* out, std::size_t size) {
    std::size_t n = 0;
    out[0] = 0;
    for (int i = 0; i <= upto; ++i) {
        const char* d = levels[i].dir;
        if (!*d) continue;
        std::size_t dl = std::strlen(d);
        // Level 0 keeps the slash from the specification while deeper levels hold bare names, so
        // "src/" and "sub" join to "src/sub/".
        bool slash = d[dl - 1] == '/';
        int w = std::snprintf(out + n, size - n, slash ? "%s" : "%s/", d);
        if (w < 0 || static_cast<std::size_t>(w) >= size - n) break;
        n += static_cast<std::size_t>(w);
    }
}

// The walk: one name per call, 0 at the end.
int Xfer::walk_next(uint32_t walkflags, char* out, std::size_t size) {
    // mode_ carries the walk from call to call: 0 takes the next specification, 1 reads its top
    // folder, 2 opens a folder just entered, 3 reads that folder. Searches of the folders above
    // stay open meanwhile.
    for (;;) {
        if (mode_ == 0) {
            char spec[256];
            if (!next_spec(spec, sizeof spec)) return 0;
            std::snprintf(cur_spec_, sizeof cur_spec_, "%s", spec);
            const char* text = spec;
            char unquoted[256];
            std::size_t sl = std::strlen(spec);
            // The apostrophes are removed from cur_spec_ as well, so a name that matches nothing
            // is later offered without them.
            if (sl >= 2 && spec[0] == '\'' && spec[sl - 1] == '\'') {
                std::snprintf(unquoted, sizeof unquoted, "%.*s", static_cast<int>(sl - 2), spec + 1);
                text = unquoted;
                std::snprintf(cur_spec_, sizeof cur_spec_, "%s", unquoted);
            }
            const char* slash = std::strrchr(text, '/');
            level_ = 0;
            if (slash) {
                // The slash stays with the folder, so "/a.txt" searches "/" and not the current
                // folder.
                std::size_t dl = static_cast<std::size_t>(slash - text) + 1;
                std::snprintf(levels_[0].dir, sizeof levels_[0].dir, "%.*s", static_cast<int>(dl), text);
                std::snprintf(cur_pattern_, sizeof cur_pattern_, "%s", slash + 1);
            } else {
                levels_[0].dir[0] = 0;
                std::snprintf(cur_pattern_, sizeof cur_pattern_, "%s", text);
            }
            levels_[0].search = io.files->search(levels_[0].dir, cur_pattern_);
            cur_matched_ = false;
            mode_ = 1;
        }
        if (mode_ == 2) {
            char folder[4096];
            join_levels(levels_, level_, folder, sizeof folder);
            // The pattern applies to the top folder only; below it all names match, and the date
            // tests alone can leave a file out.
            levels_[level_].search = io.files->search(folder, "*.*");
            mode_ = 3;
        }
        XferFolder* s = levels_[level_].search.get();
        DirFound f;
        // A folder that could not be opened is treated like one that has been read to its end.
        if (!s || !s->next(&f)) {
            levels_[level_].search.reset();
            if (mode_ == 1) {
                mode_ = 0;
                if (!cur_matched_) {
                    // Nothing matched: offer the file specification once so the engine reports it.
                    cur_matched_ = true;
                    std::snprintf(out, size, "%s", cur_spec_);
                    return 1;
                }
                continue;
            }
            // Back to the parent, whose search goes on after the folder just finished.
            --level_;
            mode_ = level_ > 0 ? 3 : 1;
            continue;
        }
        // These two must be skipped, or the walk would enter the same folder again; they do not
        // count as a match either.
        if (!std::strcmp(f.name, ".") || !std::strcmp(f.name, "..")) continue;
        // Set before the folder and date tests, so a specification whose matches are all filtered
        // out is not offered as if nothing had been found.
        if (mode_ == 1) cur_matched_ = true;
        DirEntry e;
        std::snprintf(e.name, sizeof e.name, "%s", f.name);
        e.is_dir = f.is_dir;
        e.ctime = f.ctime;
        e.mtime = f.mtime;
        levels_[level_].entry = e;
        // The path is built before level_ goes up, so a folder is named under its parent.
        char path[4096];
        join_levels(levels_, level_, path, sizeof path);
        std::size_t pl = std::strlen(path);
        std::snprintf(path + pl, sizeof path - pl, "%s", e.name);
        if (e.is_dir) {
            if (!(walkflags & (WK_DESCEND | WK_DIRS))) continue;
            // Folders at the deepest level are not entered, so their contents are left out without
            // a message; with WK_DIRS the folder itself is still returned.
            if ((walkflags & WK_DESCEND) && level_ < kWalkLevels - 1) {
                ++level_;
                std::snprintf(levels_[level_].dir, sizeof levels_[level_].dir, "%s", e.name);
                mode_ = 2;
            }
            if (walkflags & WK_DIRS) {
                std::snprintf(out, size, "%s", path);
                return 1;
            }
            continue;
        }
        if (!walk_accept(e, walkflags)) continue;
        std::snprintf(out, size, "%s", path);
        return 1;
    }
}

// Returns 1 with the names of the next file in ftx, or 0 when there are no more or the user
// interrupted; the interrupt also sets errcode and abort.
int Xfer::xfer_next_send(uint32_t walkflags) {
    for (;;) {
        int32_t saved = ftx.errcode;
        per_file_reset();
        char name[256];
        if (!walk_next(walkflags, name, sizeof name)) {
            // The reset has cleared errcode, so for a single file the result of the transfer just
            // done is put back for the end of the command.
            if (!ftx.multi) ftx.errcode = saved;
            return 0;
        }
        std::snprintf(ftx.srcname, sizeof ftx.srcname, "%s", name);
        if (have_eqeq_) {
            // "==" gives one fixed name, so only the first source file is sent; a second one would
            // arrive under the same name.
            if (eqeq_count_++ > 0) return 0;
            std::snprintf(ftx.dstname, sizeof ftx.dstname, "%s", literal_);
            std::snprintf(ftx.altname, sizeof ftx.altname, "%s", literal_);
        } else {
            // The source pattern is parsed again for each path found. Without an "=" it serves as
            // its own destination pattern.
            parse_pattern(name, std::strlen(name), *ftx.syntax, ftx.cvtflags, &srcpat_);
            const FilePattern& d = have_eq_ ? dstpat_ : srcpat_;
            if ((srcpat_.flags & FP_QUOTED) == FP_QUOTED)
                std::snprintf(ftx.altname, sizeof ftx.altname, "%s", srcpat_.literal);
            else
                build_name(d, srcpat_, ftx.altname, sizeof ftx.altname);
            std::snprintf(ftx.dstname, sizeof ftx.dstname, "%.255s", ftx.altname);
            bool keep_blanks = std::strchr(name, ' ') != nullptr || cur_spec_[0] == '\'' ||
                               (srcpat_.flags & FP_QUOTED) == FP_QUOTED;
            // Blanks in the built name are dropped from dstname only if the source name has none
            // and was not quoted; altname keeps them.
            if (!keep_blanks) {
                char* w = ftx.dstname;
                for (const char* r = ftx.altname; *r; ++r)
                    if (*r != ' ' && *r != '\t') *w++ = *r;
                *w = 0;
            }
        }
        msgf(0, "%s to remote %s ", ftx.srcname, ftx.dstname);
        if (!(walkflags & WK_QUERY)) {
            msgf(2, "%s", "");
            return 1;
        }
        msgf(0, "%s", " ?");
        // Without a console there is nobody to ask and the file is sent. A negative answer ends
        // the command, and one other than yes goes on to the next file.
        int answer = io.console ? io.console->ask_yes_no() : 'Y';
        if (answer == 'Y') {
            msgf(2, "%s", "");
            return 1;
        }
        if (answer < 0) {
            msgf(2, "%s", "user interrupt");
            ftx.abort = 1;
            ftx.errcode = E_INTERRUPT;
            return 0;
        }
        msgf(2, "%s", "");
    }
}

// The sender's name is converted into altname and then run through the command's destination
// pattern, if there is one. An empty result falls back to altname.
void Xfer::build_received_dstname(const char* remote) {
    std::snprintf(ftx.srcname, sizeof ftx.srcname, "%s", remote);
    ftx.cvtresult = static_cast<uint8_t>(convert_received_name(remote, ftx.altname,
                                                               sizeof ftx.altname));
    ftx.dstname[0] = 0;
    if (have_eq_) {
        // The sender's name fills the command's destination pattern; its "?" and "*"
        // are plain characters here.
        FilePattern src;
        literal_pattern(ftx.altname, &src);
        build_name(dstpat_, src, ftx.dstname, sizeof ftx.dstname);
    }
    if (!ftx.dstname[0]) {
        std::snprintf(ftx.dstname, sizeof ftx.dstname, "%.*s", static_cast<int>(sizeof ftx.dstname - 1), ftx.altname);
    }
}

// Unlike build_received_dstname, this does not convert the name: it is used as it comes, or fills
// the destination pattern under the local syntax.
void Xfer::build_kept_dstname(const char* name) {
    std::snprintf(ftx.srcname, sizeof ftx.srcname, "%s", name);
    ftx.cvtresult = 0;
    if (!have_eq_) {
        std::snprintf(ftx.dstname, sizeof ftx.dstname, "%s", name);
        return;
    }
    FilePattern src;
    parse_pattern(name, std::strlen(name), kLocalSyntax, 0, &src);
    build_name(dstpat_, src, ftx.dstname, sizeof ftx.dstname);
    if (!ftx.dstname[0]) std::snprintf(ftx.dstname, sizeof ftx.dstname, "%s", name);
}

void Xfer::build_local_dstname() {
    // Cleared because next_spec writes nothing when the list is empty.
    char first[256] = {};
    const char* save = list_;
    next_spec(first, sizeof first);
    list_ = save;
    std::snprintf(ftx.srcname, sizeof ftx.srcname, "%s", have_eqeq_ ? literal_ : first);
    if (have_eqeq_) {
        std::snprintf(ftx.dstname, sizeof ftx.dstname, "%s", literal_);
        return;
    }
    FilePattern src;
    parse_pattern(first, std::strlen(first), *ftx.syntax, ftx.cvtflags, &src);
    if ((src.flags & FP_QUOTED) == FP_QUOTED) {
        std::snprintf(ftx.dstname, sizeof ftx.dstname, "%s", src.literal);
        return;
    }
    build_name(have_eq_ ? dstpat_ : src, src, ftx.dstname, sizeof ftx.dstname);
}

// For commands whose only argument says where to store the file. The rest of the list is taken as
// one pattern, and a destination given with "=" or "==" stays in force.
void Xfer::use_spec_as_destination() {
    if (have_eq_ || have_eqeq_) return;
    const char* p = list_;
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return;
    parse_pattern(p, std::strlen(p), *ftx.syntax, ftx.cvtflags, &dstpat_);
    have_eq_ = true;
}

// Tries to create the file under a new name first. If it exists and may be replaced, the data goes
// to a temporary file, and the old one stays until close_received commits the new one; a failed
// transfer thus does not cost the user the old file.
int Xfer::open_received(std::FILE** out, const char* mode) {
    *out = nullptr;
    if (!replacing_.empty()) io.files->drop_replacement(replacing_);
    replacing_.clear();
    replace_target_.clear();
    if (!io.open) return S_NOTFOUND;
    int flags = OF_NOERASE | OF_RENAME;
    // A new name is created exclusively; an existing name is never truncated here.
    const bool create = mode[0] == 'w';
    std::string how = mode;
    // The "x" makes creation fail if the name exists, so "wb" becomes "wbx" and there is no gap
    // between a test and the open.
    if (create && how.find('x') == std::string::npos) how += 'x';
    int rc = io.open(out, ftx.dstname, how.c_str(), S_EXISTS, flags);
    const char* opened = io.opened_name ? io.opened_name() : nullptr;
    if (rc == S_EXISTS && create && !io.settings.noerase) {
        std::string target = opened && *opened ? opened : ftx.dstname;
        // Only a regular file is replaced; for other things of that name, such as a device or
        // folder, S_EXISTS is returned.
        if (io.files->is_regular(target.c_str())) {
            int e = io.files->open_replacement(target.c_str(), out, &replacing_);
            if (e) return code_from_errno(e, S_EXISTS);
            replace_target_ = target;
            rc = 0;
        }
    }
    if (rc != 0) return rc;
    // The open hook may have picked another name; dstname takes it over so that later reports name
    // the real file.
    if (opened && std::strcmp(opened, ftx.dstname) != 0) {
        std::snprintf(ftx.dstname, sizeof ftx.dstname, "%s", opened);
        xfer_message(ftx.dstname, "File renamed to: ");
    }
    return 0;
}

// Returns 0 or an error code. A new file is not removed here even when keep is false; keep decides
// only whether a replacement takes the old file's place.
int Xfer::close_received(std::FILE* file, bool keep) {
    int rc = 0;
    // Buffered data may be written only at this point, so a failed close counts as a failed write
    // and keeps the replacement from being committed.
    if (file && std::fclose(file) != 0) rc = code_from_errno(errno, S_FULL);
    if (replacing_.empty()) return rc;
    std::string temp = std::move(replacing_);
    // Cleared before the commit, so that neither the next open nor the destructor drops the same
    // file again.
    replacing_.clear();
    if (!keep || rc) {
        io.files->drop_replacement(temp);
        return rc;
    }
    int e = io.files->commit_replacement(temp, replace_target_.c_str());
    return e ? code_from_errno(e, S_FULL) : 0;
}

// "%s NUL size mtime(octal) mode(octal)" as sent in a batch header.
static uint32_t header_number(const char** p, int base, bool* seen) {
    while (**p == ' ') ++*p;
    uint64_t v = 0;
    *seen = false;
    while ((base == 10 && **p >= '0' && **p <= '9') || (base == 8 && **p >= '0' && **p <= '7')) {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(**p - '0');
        // Values stop at the 32-bit maximum; v has 64 bits, so multiplying before this test cannot
        // overflow.
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
        *seen = true;
        ++*p;
    }
    return static_cast<uint32_t>(v);
}

// Reads the name up to its zero byte and then the numbers after it. Both loops are bounded by
// length, so a header without a zero byte is not overrun.
void Xfer::xfer_recv_header(const uint8_t* header, std::size_t length) {
    char name[256];
    std::size_t n = 0;
    while (n < length && header[n] && n + 1 < sizeof name) {
        name[n] = static_cast<char>(header[n]);
        ++n;
    }
    name[n] = 0;
    // A long name is cut in name, but its end must still be found, or its tail would be read as
    // the size.
    std::size_t at = n;
    while (at < length && header[at]) ++at;  // a name longer than our buffer
    char info[128] = {};
    std::size_t k = 0;
    for (std::size_t i = at + 1; i < length && header[i] && k + 1 < sizeof info; ++i)
        info[k++] = static_cast<char>(header[i]);
    build_received_dstname(name);
    const char* p = info;
    bool seen = false;
    ftx.filsiz = header_number(&p, 10, &seen);
    // A missing size also yields 0, so this flag is what tells it from an empty file. The octal
    // fields follow in order; a mode of "644" becomes 420.
    ftx.sizeunknown = seen ? 0 : 1;
    ftx.moddate = static_cast<int32_t>(header_number(&p, 8, &seen));
    ftx.filemode = static_cast<int32_t>(header_number(&p, 8, &seen));
    msgf(2, "Receiving %s as %s", ftx.srcname, ftx.dstname);
}

void Xfer::xfer_file_start_time() {
    ftx.tstart = io.console ? io.console->now() : 0;
    ftx.tend = 0;
    ftx.tshown = 0;
}

// Turns a wait code into an error in ftx and sets abort; a timeout is also marked as the remote
// side's error. Other codes are returned unchanged and do not abort.
int Xfer::xfer_port_error(int code) {
    switch (code) {
    case kWaitInterrupt:
        ftx.errcode = E_INTERRUPT;
        break;
    case kWaitCarrier:
        ftx.errcode = E_CARRIER;
        break;
    case kWaitTimeout:
        ftx.errcode = E_NORESPONSE;
        remote_error_ = true;
        break;
    default:
        return code;
    }
    ftx.abort = 1;
    return ftx.errcode;
}

void Xfer::xfer_purge(int count) {
    debugf("Purging ->");
    // Stops at the first wait without a byte, or after count + 5 bytes, so a line that never goes
    // quiet cannot hold the program here.
    for (int i = 0; i < count + 5; ++i) {
        int c = io.line->wait_byte(2500, false);
        if (c < 0) break;
        debugf(" %02x", c);
    }
    debugf("<- End Purge");
}

int Xfer::xfer_output_stuck() {
    if (!io.line->output_stuck()) return 0;
    ftx.errcode = E_OUTPUTSTUCK;
    ftx.abort = 1;
    return 1;
}

// Shows a notice without disturbing the progress display: the cursor goes up, writes and comes
// down by the same number of lines. Nothing is shown while debugging is on.
void Xfer::xfer_message(const char* text, const char* prefix) {
    if (!io.settings.show_messages || io.settings.debug) return;
    if (io.screen && disp.active) {
        // On the line above the progress lines.
        int up = disp.bargraph ? 3 : 2;
        for (int i = 0; i < up; ++i) ctl(XS_CURSOR_UP);
        ctl(XS_COLUMN1);
        char buf[600];
        std::snprintf(buf, sizeof buf, "%s%s", prefix, text);
        io.screen->write(buf);
        ctl(XS_ERASE_EOL);
        for (int i = 0; i < up; ++i) ctl(XS_CURSOR_DOWN);
        ctl(XS_COLUMN1);
        return;
    }
    msgf(2, "%s%s", prefix, text);
}

void Xfer::xfer_cancel() {
    // Ten CAN bytes stop the far end; the ten backspaces erase them if they land on a command line
    // instead.
    uint8_t seq[20];
    std::memset(seq, 0x18, 10);
    std::memset(seq + 10, 0x08, 10);
    io.line->send(seq, sizeof seq);
}

// Returns length on success and 0 on a write error. With convert, a bare LF becomes CR LF and an
// existing CR LF stays. A CR is held until the next byte is known, even across calls: "a\r"
// followed by "\nb" gives "a\r\nb".
std::size_t XferWriter::write(const uint8_t* data, std::size_t length, std::FILE* file,
                              bool convert) {
    // An empty write forgets a held CR, so it cannot leak into another file.
    if (length == 0) {
        held_cr_ = false;
        return 0;
    }
    if (!convert) return std::fwrite(data, 1, length, file) == length ? length : 0;
    uint8_t buf[1024];
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        if (held_cr_) {
            buf[n++] = '\r';
            held_cr_ = false;
            if (c == '\n') {
                buf[n++] = c;
                // Skips the LF branch below, which would add a second CR.
                goto flush;
            }
        }
        if (c == '\r') {
            held_cr_ = true;
        } else if (c == '\n') {
            buf[n++] = '\r';
            buf[n++] = '\n';
        } else {
            buf[n++] = c;
        }
    flush:
        // One input byte adds at most two, so n is at most 1021 here and stays within the 1024
        // bytes of buf.
        if (n >= 1020) {
            if (std::fwrite(buf, 1, n, file) != n) return 0;
            n = 0;
        }
    }
    if (n && std::fwrite(buf, 1, n, file) != n) return 0;
    return length;
}

// Writes a CR still held after the last block; it must run before the file is closed, or a CR at
// the very end is lost.
bool XferWriter::finish(std::FILE* file) {
    if (!held_cr_) return true;
    held_cr_ = false;
    return std::fputc('\r', file) != EOF;
}

}  // namespace ost
