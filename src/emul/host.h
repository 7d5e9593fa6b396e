// What an emulation needs from the rest of the program: the screen layer, the key
// path for replies, the GET capture and a few interpreter switches. Receivers never
// touch the terminal or the port themselves; everything goes through this interface,
// so tests wire in a recorder and the program wires in the real screen and port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ost {

class EmulHost {
public:
    virtual ~EmulHost() = default;

    // Screen layer.
    virtual void screenctl(int row, int col) = 0;       // placement, or a control call (row <= 0)
    virtual void putscreen(uint8_t ch) = 0;             // one byte, copied to the log
    virtual void putscreenraw(uint8_t ch) { putscreen(ch); }  // one byte, no log copy
    // A run of printable bytes (0x20..0x7E) written one after another, copied to the
    // log: the same as putscreen for each, in one call.
    virtual void putscreen_run(const uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) putscreen(bytes[i]);
    }
    // A character decoded from the far end's character set, to be shown in
    // char_width(ch) cells (a combining mark joins the one before); raw/n are its bytes
    // from the line, for the session log.
    virtual void putchar_unicode(char32_t ch, const uint8_t* raw, std::size_t n) {
        (void)ch;
        for (std::size_t i = 0; i < n; ++i) putscreen(raw[i]);
    }
    virtual void beep() {}
    virtual int supportscode(int code) {  // 0 for the codes the console cannot do
        return !((code >= 13 && code <= 20) || code == 7 || code == 8 || code == 30 || code == 79);
    }
    virtual int screenquery(int kind) { return kind == 6 ? 1 : 0; }  // 6 fg, 7 bg (package colours)
    virtual int text_rows() { return 24; }
    virtual int text_columns() { return 80; }
    virtual void screennewline() { putscreen('\n'); }
    virtual void backspace_erase(bool write_space) {
        screenctl(-1, 5);
        if (write_space) { putscreen(' '); screenctl(-1, 5); }
    }
    virtual void set_deferred_flush(bool) {}
    virtual void flush_output() {}                       // flush and give the bridge its notice
    virtual void output_mode(int) {}                     // 0 processed no wrap, 1 processed + wrap
    virtual void restore_default_colours() {}
    virtual bool colour_enabled() { return true; }

    // Interpreter and session switches.
    virtual bool display_on() { return true; }           // the interpreter's display flag
    virtual bool duplex_full() { return true; }
    virtual void set_duplex_full(bool) {}
    virtual void setting_changed() {}                    // SHOW marks; bit 0 of the flag word

    // Keys. Replies to the host go through the key path like typed characters.
    virtual int send_key(int key) = 0;                   // key translation, then the port
    virtual int send_raw(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (int rc = send_key(static_cast<uint8_t>(bytes[i]))) return rc;
        return 0;
    }
    virtual int define_key(int key, const char*, std::size_t) { (void)key; return 0; }
    virtual void clear_keys() {}
    virtual int run_key_file(const char* type) { (void)type; return -6; }  // "keys.<type>"
    virtual void discard_pending_keys() {}

    // GET capture.
    virtual bool capture_open() { return false; }
    virtual void capture_write(const char*, std::size_t) {}
    // The printable name of a byte (readable form used by SHOW).
    virtual std::string readable(uint8_t ch);
};

}  // namespace ost
