// The transfer framework shared by every file-transfer command: the transfer
// record, option words, file lists and patterns, the directory walk, received
// names, received-data writing, progress display and the end-of-file and
// end-of-command reports. Protocol engines only move data and call in here.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "xfer/xfer_io.h"

namespace ost {

// Progress display record.
struct XferDisp {
    uint16_t barwidth = 0, barindent = 0;
    int32_t cells = 0;
    uint32_t lastpos = 0, lastpct = 0, lastpkt = 0, lastretries = 0, lastcrc = 0;
    uint16_t segwidth = 0, percent = 0;
    uint8_t active = 0, bargraph = 0, cleararea = 0, abortkeys = 0;
};

// Transfer record.
struct Ftx {
    XferDisp* disp = nullptr;
    const struct NameSyntax* syntax = nullptr;
    uint32_t cvtflags = 0;
    uint32_t retrycount = 0, retrylimit = 0, crcerrs = 0;
    int32_t filecount = 0;
    uint32_t pktsize = 0, filsiz = 0;
    int32_t sizeunknown = 0, startpos = 0;
    uint32_t filepos = 0;
    int32_t totbytes = 0, moddate = 0, filemode = 0;
    std::time_t tstart = 0, tend = 0, tshown = 0;
    double elapsed = 0, totelapsed = 0;
    int32_t errcode = 0;
    uint8_t abort = 0, skipfile = 0, multi = 0, noshow = 0, cvtresult = 0, dispdone = 0;
    char srcname[256] = {};
    char dstname[256] = {};
    char altname[262] = {};
    uint32_t window = 0;
};

// How file names are written on one side of a link.
struct NameSyntax {
    const char* allowed;   // empty: any character
    const char* netprefix;
    char devsep, dirsep, extsep, switchchar;
    int namelen, extlen;
    int (*lettercase)(int);
};
extern const NameSyntax kLocalSyntax;
extern const NameSyntax kRemoteSyntax;

inline constexpr char kWild = '\xFF';

enum : uint32_t {
    FP_DIR = 0x01, FP_NAME = 0x02, FP_EXT = 0x04, FP_BLANK = 0x10, FP_QUOTED = 0x18,
    FP_WILD = 0x20,
};

// A part holds up to 255 characters, the longest name the file system takes.
inline constexpr std::size_t kPatternPart = 255;
struct FilePattern {
    uint32_t flags = 0;
    char dir[kPatternPart + 1] = {};
    char name[kPatternPart + 1] = {};
    char ext[kPatternPart + 1] = {};
    char literal[kPatternPart + 1] = {};
};

// Option table entry: {word, minimum abbreviation, flag word}; ends with an empty word.
struct OptEntry {
    const char* word;
    int min;
    uint32_t flags;
};
enum : uint32_t {
    OPT_INDEX = 0x00FF, OPT_DEFAULT1 = 0x0200, OPT_NUMBER = 0x0400, OPT_DATE0 = 0x0800,
    OPT_DATE1 = 0x1000, OPT_DATE2 = 0x2000, OPT_DATES = 0x3800, OPT_KEPT = 0x4000,
};
inline constexpr int kOptValues = 32;

extern const OptEntry kQdtOptions[];
extern const OptEntry kXyOptions[];
extern const OptEntry kZmOptions[];
extern const OptEntry kKermitRecvOptions[];
extern const OptEntry kKermitSendOptions[];

// XMODEM/YMODEM value indexes.
enum : int {
    XY_APPEND = 0, XY_CRC16 = 1, XY_DELETE = 2, XY_QUERY = 3, XY_TEXT = 4, XY_AFTER = 5,
    XY_BDATE = 6, XY_BEFORE = 7, XY_CDATE = 8, XY_UDATE = 9, XY_PATH = 10,
};

struct XferDate {
    int32_t year = 0;
    uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool empty() const { return !year && !month && !day && !hour && !minute && !second; }
};

// xfer_begin command flags.
enum : uint32_t { XB_CLEAR = 0x08, XB_PARSE = 0x40, XB_ATTACHED = 0x80, XB_BATCH = 0x100 };
// xfer_next_send walk flags.
enum : uint32_t {
    WK_QUERY = 0x001, WK_DESCEND = 0x004, WK_DIRS = 0x008, WK_CDATE = 0x080, WK_UDATE = 0x100,
    WK_AFTER = 0x200, WK_BEFORE = 0x400,
};
// xfer_show_start flags.
enum : uint32_t { SS_BARALLOWED = 0x02, SS_BAR = 0x04, SS_AREA = 0x08, SS_KEYS = 0x10 };

inline constexpr int kWalkLevels = 21;

// One entry found by a directory search.
struct DirEntry {
    char name[256] = {};
    bool is_dir = false;
    std::time_t ctime = 0, mtime = 0;
};

struct WalkLevel {
    std::unique_ptr<XferFolder> search;  // open folder search
    DirEntry entry;
    char dir[256] = {};
};

// Parses one option list at *cursor (see Xfer::parse_options); exposed for the QDT
// server and tests. Returns 0 or -8.
int parse_option_list(const char** cursor, const OptEntry* table, int32_t* values,
                      XferDate* dates, bool skip_blanks);

// Parses a date ("m-d[-y][@h:m[pm]]") at *cursor into date; 0 or -8.
int parse_date(const char** cursor, XferDate* date);

// Parses a file specification into a pattern.
void parse_pattern(const char* text, std::size_t length, const NameSyntax& syntax,
                   uint32_t cvtflags, FilePattern* pattern);

// Builds a name from a destination pattern and a source pattern into out (256 bytes).
void build_name(const FilePattern& dst, const FilePattern& src, char* out, std::size_t size);

// Converts a name sent by the remote into a plain local name: the sender's spelling up
// to 255 bytes, no folder part (so it always lands in the current folder), control
// bytes shown as "_", and a made-up name for "", "." and "..". Returns the cvtresult
// bits: 1 a byte was replaced, 4 a folder part was dropped or the name shortened.
uint32_t convert_received_name(const char* remote, char* out, std::size_t size);
// The made-up name of a received file whose own name is unusable.
inline constexpr const char* kMadeUpName = "NONAME";
// Splits a plain name at its last "." into a pattern without wildcards.
void literal_pattern(const char* name, FilePattern* pattern);

// Compares a file time with a date slot: -1 earlier, 0 same, 1 later.
int compare_date(std::time_t file_time, const XferDate& slot);

// Writes received data with the optional IMAGE conversion in ~1 KB blocks.
class XferWriter {
public:
    // length 0 resets the held-CR state. Returns length, or 0 when a write fails.
    std::size_t write(const uint8_t* data, std::size_t length, std::FILE* file, bool convert);
    // Writes a CR still held back at the end of the data; false when the write fails.
    bool finish(std::FILE* file);

private:
    bool held_cr_ = false;
};

// One transfer framework record: the record of one family of commands.
class Xfer {
public:
    explicit Xfer(XferIo io);
    ~Xfer();
    Xfer(const Xfer&) = delete;
    Xfer& operator=(const Xfer&) = delete;

    Ftx ftx;
    XferDisp disp;
    XferIo io;
    int32_t values[kOptValues] = {};
    XferDate dates[3];
    XferWriter writer;

    int xfer_begin(const char* argtext, uint32_t cmdflags, const OptEntry* table,
                   const NameSyntax* syntax, uint32_t cvtflags);
    int xfer_next_send(uint32_t walkflags);
    void xfer_recv_header(const uint8_t* header, std::size_t length);
    void xfer_show_start(uint32_t showflags);
    int xfer_tick();
    void xfer_file_end();
    void xfer_totals();
    void xfer_file_start_time();
    int xfer_port_error(int code);
    void xfer_purge(int count);
    int xfer_output_stuck();
    void xfer_message(const char* text, const char* prefix);
    std::size_t xfer_write(const uint8_t* data, std::size_t length, std::FILE* file) {
        return writer.write(data, length, file, io.settings.image);
    }
    void xfer_cancel();

    void per_file_reset();
    // The destination name of a received file from the remote's name (steps of the
    // received-name conversion, then the command's destination pattern).
    void build_received_dstname(const char* remote);
    // The destination name of a received file whose name is already a plain local one:
    // kept as it is, or put through the command's destination pattern ("=").
    void build_kept_dstname(const char* name);
    // The local name for XRECEIVE from the command's file specification.
    void build_local_dstname();
    // YRECEIVE's argument names where received files go: the list becomes the
    // destination pattern unless "=" already gave one.
    void use_spec_as_destination();
    // Opens dstname for a received file under NOERASE and RENAME; 0 or a code. Mode "wb"
    // writes a new name in place (a failed transfer leaves its partial file); an existing
    // file is written through a temporary beside it and replaced only by a transfer that
    // ends well. "ab" appends in place. Every engine closes with close_received.
    int open_received(std::FILE** out, const char* mode);
    // Closes a file from open_received. keep: the transfer ended well, so a temporary
    // replaces the existing file; otherwise the temporary goes and the old file stays.
    // Returns 0 or the code of a failed close or replacement.
    int close_received(std::FILE* file, bool keep);
    // The source file specification text left after the options (for XRECEIVE).
    const char* file_spec() const { return spec_; }
    bool remote_error() const { return remote_error_; }
    void set_remote_error() { remote_error_ = true; }

    void debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void msgf(int flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool debug_on() const { return io.settings.debug; }
    bool shown() const { return io.settings.show_messages; }

private:
    int parse_file_list(const char* text);
    int walk_next(uint32_t walkflags, char* out, std::size_t size);
    bool walk_accept(const DirEntry& e, uint32_t walkflags) const;
    void walk_close_all();
    bool next_spec(char* out, std::size_t size);
    void draw_status();
    void draw_percent();
    void draw_scale();
    void draw_bar();
    void time_text(char* out, std::size_t size, uint32_t bytes, double seconds) const;
    void ctl(int code);

    char spec_[512] = {};      // file list left after the options
    const char* list_ = spec_; // walk cursor into spec_
    FilePattern dstpat_, srcpat_;
    bool have_eq_ = false, have_eqeq_ = false;
    char literal_[256] = {};
    int eqeq_count_ = 0;
    bool remote_error_ = false;
    WalkLevel levels_[kWalkLevels];
    int level_ = 0;
    int mode_ = 0;
    char cur_pattern_[256] = {};
    bool cur_matched_ = false;
    char cur_spec_[256] = {};
    std::string replacing_;       // temporary that is to replace replace_target_
    std::string replace_target_;
};

}  // namespace ost
