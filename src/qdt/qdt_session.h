// QDT sessions above the link: starting the server on the remote, the BID
// exchange, file descriptions (element form, or the fixed layout for a peer
// without it), the offer/decide/data/acknowledge exchanges in both
// directions and both roles, and RELEASE.
// The client role serves TRANSMIT and RECEIVE; the server role serves a
// root folder and never lets a name from the peer leave it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qdt/qdt_link.h"
#include "xfer/xfer.h"

namespace ost::qdt {

// Element letters that were present in a received description (bit letter - 'a').
inline uint32_t letter_bit(char c) { return 1u << (c - 'a'); }

// Transfer flags (p) and request flags (q).
enum : uint8_t {
    P_PENDING = 0x01, P_REPLACE_OK = 0x02, P_CLIENT_SENDS = 0x04, P_RANDOMIZE = 0x08, P_MULTI = 0x10,
    P_EXTDIR = 0x20, P_END_OF_LIST = 0x40, P_ASK = 0x80,
    Q_STAMPS = 0x01, Q_HASH = 0x02, Q_WANT_HASH = 0x04, Q_HAS_HASH = 0x08, Q_VERSION = 0x10,
    Q_NOSTAMP = 0x20, Q_EXISTING = 0x40, Q_TEXT = 0x80,
};

// A file description.
struct Desc {
    std::string sep[5];  // network prefix, device, directory, extension separators, switch
    std::string spec;
    int64_t size = -1;
    int64_t atime = 0, stime = 0, ctime = 0, mtime = 0;
    std::string tz;
    int64_t mode = 0;
    std::string sname, rname;
    int64_t spare = 0;
    std::string spare_text, errtext;
    int64_t err = 0, syserr = 0;
    uint8_t p = 0, q = 0;
    uint32_t version = 0, hash = 0;
    int64_t hcount = 0;
    uint32_t letters = 0;
    uint8_t replace = 0;       // REPLACE
    // Fixed layout only: the parts of a name kept beside NAME.EXT, and the
    // option text as it arrived (empty when there was none).
    std::string device;
    int unit = -1;             // -1: none
    int project = 0, programmer = 0;
    std::string options;
};

// Our own separators as carried in a description.
extern const char* const kLocalSeparators[5];

// Element form of a description.
std::vector<uint8_t> encode_desc(const Desc& d);
// Fills d from element data; 0, or -2 when the data are malformed.
// debug (may be null) gets the diagnostics for bad data and unknown letters.
int decode_desc(const uint8_t* data, std::size_t length, Desc* d, Xfer* debug = nullptr);

// Fixed layout of a description. with_text writes the option text (option
// words for the request bits, then the file name), as a request does;
// extdir adds the extended directory block. 0, or a code when a value does
// not fit its field (a size beyond 32 bits, option text beyond 82 bytes).
int encode_fixed(const Desc& d, bool with_text, bool extdir, std::vector<uint8_t>* out);
// Fills d from fixed-layout data; 0, or -2 when the data are too short.
// Never reads past length, nor past the option text's 83 bytes.
int decode_fixed(const uint8_t* data, std::size_t length, Desc* d);

// Radix-50: three characters a word (lower case taken as upper case, other
// characters skipped); and back, 0 as a blank, 27 and 29 as '$', 28 as '.'.
uint16_t rad50_word(const std::string& text, std::size_t* used = nullptr);
std::string rad50_text(uint16_t word);
// Packed local time (minute, hour, day, month, years since 1900 from the low
// bits up); 0 for 0 or a time the 7-bit year cannot hold.
uint32_t pack_time(int64_t seconds);
int64_t unpack_time(uint32_t packed);  // 0 for 0 or a field out of range
// The mode word's permission bits and the layout's protection word.
uint32_t mode_to_protection(int64_t mode);
int64_t protection_to_mode(uint32_t protection);

// Option words at the head of a request text ("/hash /rep name", or
// "/hash/rep=name"), read with the QDT option table into values (kOptValues)
// (-1 for words not given, 1 given, 0 given with "no"); the file name
// goes to spec. A leading word counts as an option word only when it is one
// in the table and contains no second '/', so a path is never taken for one;
// the text before a '=' counts only when it reads wholly as option words.
void read_request_options(const std::string& text, int32_t* values, std::string* spec);

// A name from the peer with its separators replaced by ours (empty ones skipped).
std::string translate_name(const std::string& name, const std::string (&peer)[5]);

// CRC-32 of a file (text mode: a bare LF counts as CR LF); 0 or a code.
int file_hash(XferFiles& files, const char* path, bool text, uint32_t* hash, int64_t* count);
// The version value in a file's header (0 when none).
uint32_t file_version(XferFiles& files, const char* path);

// Resolves a name from the peer beneath root: no absolute names, no "..",
// nothing reached through a symlink outside. Returns 0 with the full path,
// 10 for a name that would leave the root, 20 for an empty or bad name,
// 12 when it exists and is not a regular file, 3 when its folder is missing.
int resolve_beneath(XferFiles& files, const std::string& root, const std::string& name, std::string* out);
// The same for a folder ("" is the root itself).
int folder_beneath(XferFiles& files, const std::string& root, const std::string& name, std::string* out);
// The same on the machine's own files.
int file_hash(const char* path, bool text, uint32_t* hash, int64_t* count);
uint32_t file_version(const char* path);
int resolve_beneath(const std::string& root, const std::string& name, std::string* out);
int folder_beneath(const std::string& root, const std::string& name, std::string* out);

// The safe local name for a received file: the last path part; "" / "." / ".." are 20.
int received_leaf(const std::string& name, std::string* out);

// A name as it may be shown on a console: control characters made visible.
std::string visible(const std::string& name);

// Command options of TRANSMIT and RECEIVE.
struct Options {
    bool del = true, existing = false, hash = false, query = false, text = false;
    bool version = false, replace = false, stamp = true, randomize = false;
    static Options from_values(const int32_t* v);
};

class Engine {
public:
    Link link;
    bool server = false;      // the server role
    bool qdt_mode = false;    // client: the server runs at the far end
    // Settings (client: from the session settings; server: its defaults).
    std::size_t packet_size = 256;
    bool packet_frozen = false;
    bool nocompress = false;
    // Announces the element form; off, this end speaks only the fixed layout.
    bool element_form = true;
    std::string root = ".";   // server: every path stays beneath it
    std::string cwd;          // server: the folder beneath root that relative names start in
    std::string dest_dir;     // client: where RECEIVE stores files ("" = current folder)
    int64_t default_timeout = 10 * kSecond;
    // Client: the interpreter's abort mode (bits 1 and 2 let EXISTING skip missing files).
    int abort_mode = 0;
    // Server: retry limit (there is no settings file on that side).
    uint32_t server_retries = 6;
    // Server: a quiet line does not end the wait for the next request.
    bool wait_forever = true;
    // Server counters.
    unsigned long files_received = 0, files_sent = 0;

    // Client commands; xfer is the command's framework record.
    int transmit(Xfer& xfer, const char* args);
    int receive(Xfer& xfer, const char* args);
    int release(Xfer& xfer);
    // Starts the server at the far end: 0 or a code.
    int start_server();

    // Server: serves requests until the client releases the line (0) or a
    // wait fails (its code).
    int serve(Xfer& xfer);

    // Pieces, public for the tests.
    int open();
    int bid();
    int decide(const Desc& offer, Desc& reply, const std::string& path, int reply_type);
    int send_file(const std::string& path, int64_t size);
    int receive_file(Desc& offer, const std::string& path, int reply_type);
    int describe(const std::string& path, const std::string& spec, Desc* d);
    int offer(int type, const Desc& d);

private:
    int take_desc(Desc* d);
    void abort_handling(int code);
    void drop_everything();
    void tick();
    void message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int serve_transmit(Desc& request);
    int serve_receive(Desc& request);
    int serve_one(const std::string& path, const std::string& shown, int code, const Desc& request);
    int client_send_one(const std::string& path);
    std::string in_cwd(const std::string& name) const;
    void answer_bid();
    int64_t clock() const;
    XferFiles& files() const;
    void apply_request_options(Desc& r) const;

    Xfer* x_ = nullptr;
    Options opt_;
    bool stop_ = false;
    bool bid_pending_ = false;
    bool fixed_ = false;  // descriptions go in the fixed layout
    int64_t now_size_ = 0;  // bytes of the current file so far
};

}  // namespace ost::qdt
