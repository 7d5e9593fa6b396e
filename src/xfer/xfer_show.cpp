// Progress lines, the bar graph, the end-of-file report and the command totals.
#include <cstring>

#include "runtime/errors.h"
#include "xfer/xfer.h"

namespace ost {

// Marks a counter as not yet drawn, so that the first comparison with the real count finds a
// change.
static constexpr uint32_t kNotShown = 0xFFFFFFFFu;

// Sets up the display state that xfer_tick and the draw methods rely on, then draws the first
// picture. The early return leaves disp.active untouched, and while that is zero xfer_tick neither
// draws nor reads keys.
void Xfer::xfer_show_start(uint32_t showflags) {
    const XferSettings& s = io.settings;
    if (s.debug || !s.show_messages || !io.screen) return;
    disp.active = 1;
    if ((!s.bargraph && s.terse) || io.screen->talk_mode()) showflags &= ~(SS_BAR | SS_AREA);
    // The bar needs a known size as well as permission from the caller, because its length is a
    // share of the file size.
    if (!(showflags & SS_BARALLOWED) || ftx.sizeunknown) showflags &= ~SS_BAR;
    disp.bargraph = (showflags & SS_BAR) ? 1 : 0;
    disp.cleararea = (showflags & SS_AREA) ? 1 : 0;
    io.screen->transfer_mark(disp.cleararea);
    disp.abortkeys = (showflags & SS_KEYS) ? 1 : 0;
    if (disp.bargraph) {
        int cols = io.screen->columns();
        // The bar is four segments and five marks wide. With 80 columns segwidth is 18, barwidth
        // is 4 * 18 + 5 = 77 and barindent is 1.
        disp.segwidth = static_cast<uint16_t>((cols - 6) / 4);
        disp.barwidth = static_cast<uint16_t>(4 * disp.segwidth + 5);
        disp.barindent = static_cast<uint16_t>((cols - disp.barwidth) / 2);
    }
    ctl(XS_CURSOR_OFF);
    disp.cells = 0;
    disp.lastpct = 0;
    disp.lastpkt = disp.lastretries = disp.lastcrc = kNotShown;
    disp.lastpos = 0x7FFFFFFFu;
    io.screen->colour(1);
    char buf[96];
    if (ftx.sizeunknown) std::snprintf(buf, sizeof buf, "file size is unknown");
    else std::snprintf(buf, sizeof buf, "%10lu bytes", static_cast<unsigned long>(ftx.filsiz));
    io.screen->write(buf);
    if (ftx.window) {
        std::snprintf(buf, sizeof buf, ", %5lu byte window", static_cast<unsigned long>(ftx.window));
        io.screen->write(buf);
    }
    io.screen->newline();
    // The bar takes a line of its own below the scale; draw_status and draw_scale count their
    // upward moves from this layout.
    if (disp.bargraph) io.screen->newline();
    io.screen->newline();
    draw_status();
    if (disp.bargraph) draw_scale();
    else draw_percent();
}

void Xfer::draw_status() {
    // Nothing is sent to the screen when no figure has changed.
    if (ftx.filepos == disp.lastpos && ftx.pktsize == disp.lastpkt &&
        ftx.retrycount == disp.lastretries && ftx.crcerrs == disp.lastcrc)
        return;
    char buf[160];
    int n;
    if (ftx.sizeunknown)
        n = std::snprintf(buf, sizeof buf, "%10ld completed,", static_cast<long>(ftx.filepos));
    else
        n = std::snprintf(buf, sizeof buf, "%10lu bytes to go,",
                          static_cast<unsigned long>(ftx.filsiz - ftx.filepos));
    bool pkt_changed = ftx.pktsize != disp.lastpkt;
    // The line is overwritten and not erased, so counts left out here stay visible from the last
    // time they were written.
    if (pkt_changed || ftx.retrycount != disp.lastretries || ftx.crcerrs != disp.lastcrc)
        n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n),
                           " %5lu retries, %5lu CRC errors",
                           static_cast<unsigned long>(ftx.retrycount),
                           static_cast<unsigned long>(ftx.crcerrs));
    if (disp.bargraph && pkt_changed)
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ",%5d byte packets",
                      static_cast<int>(ftx.pktsize));
    // Written on column 1 of the line above the cursor (two above with the bar).
    int up = disp.bargraph ? 2 : 1;
    // The moves up are matched by as many moves down, which brings the cursor back to the line the
    // next draw method starts from.
    for (int i = 0; i < up; ++i) ctl(XS_CURSOR_UP);
    ctl(XS_COLUMN1);
    io.screen->write(buf);
    for (int i = 0; i < up; ++i) ctl(XS_CURSOR_DOWN);
    ctl(XS_COLUMN1);
    disp.lastpos = ftx.filepos;
    disp.lastretries = ftx.retrycount;
    disp.lastcrc = ftx.crcerrs;
    if (!disp.bargraph) return;  // the percent line records the packet size in text mode
    disp.lastpkt = ftx.pktsize;
}

void Xfer::draw_percent() {
    if (ftx.sizeunknown) {
        // The packet size is recorded even though no percentage is drawn; otherwise draw_status
        // would see a change on every call in text mode.
        disp.lastpkt = ftx.pktsize;
        return;
    }
    // The product needs 64 bits, as a position above 42949672 times 100 overflows 32. An empty
    // file counts as 100 percent, which also avoids dividing by zero.
    uint32_t pct = ftx.filsiz ? static_cast<uint32_t>(uint64_t{ftx.filepos} * 100 / ftx.filsiz)
                              : 100;
    if (pct > 100) pct = 100;
    disp.percent = static_cast<uint16_t>(pct);
    bool pkt_changed = ftx.pktsize != disp.lastpkt;
    if (pct == disp.lastpct && !pkt_changed && disp.lastpkt != kNotShown) return;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%3u%% complete", pct);
    if (pkt_changed)
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%5d byte packets",
                      static_cast<int>(ftx.pktsize));
    ctl(XS_COLUMN1);
    io.screen->write(buf);
    disp.lastpct = pct;
    disp.lastpkt = ftx.pktsize;
}

// Draws the scale on the line above the cursor and returns to column 1 of the bar's line.
void Xfer::draw_scale() {
    ctl(XS_CURSOR_UP);
    char blanks[160];
    std::size_t n = disp.barindent < sizeof blanks - 1 ? disp.barindent : sizeof blanks - 1;
    std::memset(blanks, ' ', n);
    blanks[n] = 0;
    io.screen->write(blanks);
    // The marks stand at 0, 25, 50, 75 and 100 percent, with segwidth line characters between
    // neighbours, which adds up to barwidth.
    const int marks[] = {XS_G_TOPLEFT, XS_G_TOPTEE, XS_G_CROSS, XS_G_TOPTEE, XS_G_TOPRIGHT};
    for (int q = 0; q < 5; ++q) {
        ctl(marks[q]);
        if (q < 4)
            for (int i = 0; i < disp.segwidth; ++i) ctl(XS_G_HLINE);
    }
    ctl(XS_COLUMN1);
    ctl(XS_CURSOR_DOWN);
}

void Xfer::draw_bar() {
    // The bar is full when the size is unknown or the end is reached. The test below also ensures
    // that filsiz is not zero in the division. With barwidth 77, 500 of 1000 bytes give 38 cells.
    int32_t want = disp.barwidth;
    if (!ftx.sizeunknown && ftx.filepos < ftx.filsiz)
        want = static_cast<int32_t>(uint64_t{disp.barwidth} * ftx.filepos / ftx.filsiz);
    if (want > disp.barwidth) want = disp.barwidth;
    if (want == disp.cells) return;
    // Only the difference is drawn, starting just after the last filled cell.
    io.screen->screenctl(io.screen->cursor_row(), disp.barindent + disp.cells + 1);
    io.screen->colour(2);
    if (want > disp.cells) {
        for (int32_t i = disp.cells; i < want; ++i) ctl(XS_G_BLOCK);
    } else {
        // When the position has moved back, cells are removed from the right: step left, write a
        // blank, step left again.
        for (int32_t i = want; i < disp.cells; ++i) {
            ctl(XS_CURSOR_LEFT);
            io.screen->write(" ");
            ctl(XS_CURSOR_LEFT);
        }
    }
    disp.cells = want;
    io.screen->colour(1);
}

// Redraws the progress and looks for a wish to stop. Returns 1 when the user ended the file, with
// the reason left in skipfile and abort, and otherwise 0.
int Xfer::xfer_tick() {
    if (io.settings.debug || !disp.active || ftx.dispdone) return 0;
    std::time_t now = io.console ? io.console->now() : 0;
    // An unfinished file is handled at most once per second, and this limits the key check below
    // as well. Once the known size is reached each call goes through, so the final figures are
    // shown.
    if (ftx.filepos < ftx.filsiz || ftx.sizeunknown) {
        if (now == ftx.tshown) return 0;
    }
    ftx.tshown = now;
    if (io.settings.show_messages && io.screen) {
        if (!disp.bargraph || (!io.settings.bargraph && io.settings.terse)) {
            draw_status();
            draw_percent();
        } else {
            draw_bar();
            draw_status();
        }
    }
    if (!disp.abortkeys || !io.console) return 0;
    if (io.console->interrupt_pending()) {
        ftx.skipfile = 1;
        ftx.abort = 1;
        return 1;
    }
    // Key 24 skips the current file only, while key 26 also sets abort and so ends the whole
    // transfer. Other keys are read and dropped.
    for (int key; (key = io.console->read_key()) >= 0;) {
        if (key == 24) {
            ftx.skipfile = 1;
            return 1;
        }
        if (key == 26) {
            ftx.skipfile = 1;
            ftx.abort = 1;
            return 1;
        }
    }
    return 0;
}

// Parts of a second are cut off, so 3725.9 seconds print as 1:02:05. Under one second no rate is
// given, which avoids dividing by zero. The rate counts ten bits per byte: 9600 bytes in 10
// seconds give 9600 bps.
void Xfer::time_text(char* out, std::size_t size, uint32_t bytes, double seconds) const {
    unsigned long whole = seconds > 0 ? static_cast<unsigned long>(seconds) : 0;
    int n = std::snprintf(out, size, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
    if (whole && bytes)
        std::snprintf(out + n, size - static_cast<std::size_t>(n),
                      ", effective transfer rate was %lu bps.",
                      static_cast<unsigned long>(uint64_t{bytes} * 10 / whole));
}

// Closes the display of one file and adds it to the totals. A failed file adds neither bytes nor
// time nor a count.
void Xfer::xfer_file_end() {
    bool show = io.settings.show_messages;
    if (ftx.errcode != 0) {
        if (show) {
            if (io.screen) {
                io.screen->newline();
                ctl(XS_ERASE_EOL);
            }
            if (ftx.multi) {
                char text[200];
                error_text(text, sizeof text, ftx.errcode);
                msgf(0, "File not transferred - %s", text);
            }
            if (io.screen) {
                io.screen->colour(0);
                ctl(XS_CURSOR_ON);
                io.screen->newline();
            }
        }
    } else {
        // Ticks without a known size are drawn at most once a second, so the count on the
        // screen may lag behind the last blocks: show the final count before leaving the line.
        if (show && io.screen && disp.active && ftx.sizeunknown && !io.settings.debug) draw_status();
        if (show && io.screen) {
            if (!disp.bargraph || io.settings.debug) {
                io.screen->newline();
            } else {
                // Clears the bar and then the scale above it, so the elapsed time is written in
                // their place.
                ctl(XS_COLUMN1);
                ctl(XS_ERASE_EOL);
                ctl(XS_CURSOR_UP);
                ctl(XS_ERASE_EOL);
            }
        }
        ftx.elapsed = 0;
        if (ftx.tend != 0) {
            ftx.elapsed = static_cast<double>(ftx.tend - ftx.tstart);
            char t[120];
            // Bytes ahead of startpos were not moved this time: a file resumed at 2000 and ending
            // at 5000 counts as 3000 bytes.
            time_text(t, sizeof t, ftx.filepos - static_cast<uint32_t>(ftx.startpos), ftx.elapsed);
            msgf(0, "Elapsed time was %s", t);
            if (show && io.screen) {
                io.screen->newline();
                io.screen->colour(0);
                ctl(XS_CURSOR_ON);
                io.screen->newline();
            } else {
                msgf(2, "%s", "");
            }
        }
        ftx.totelapsed += ftx.elapsed;
        ftx.totbytes += static_cast<int32_t>(ftx.filepos) - ftx.startpos;
        ftx.filecount += 1;
    }
    // Further ticks now return at once, until this flag is cleared again.
    ftx.dispdone = 1;
}

// The byte and file counts are printed only for a multiple transfer or more than one file; the
// time needs at least one finished file.
void Xfer::xfer_totals() {
    if (io.settings.show_messages) {
        if (ftx.multi || ftx.filecount > 1) {
            uint32_t b = static_cast<uint32_t>(ftx.totbytes);
            uint32_t f = static_cast<uint32_t>(ftx.filecount);
            msgf(2, "A total of %lu byte%s in %lu file%s transferred.",
                 static_cast<unsigned long>(b), b == 1 ? "" : "s", static_cast<unsigned long>(f),
                 f == 1 ? "" : "s");
        }
        if (ftx.filecount > 0) {
            char t[120];
            time_text(t, sizeof t, static_cast<uint32_t>(ftx.totbytes), ftx.totelapsed);
            msgf(2, "Total transfer time was %s", t);
        }
    }
    if (io.settings.alarm && io.console) io.console->beep();
    // This runs with messages off too, so a command has to call xfer_totals even when it has
    // nothing to print.
    walk_close_all();
}

}  // namespace ost
