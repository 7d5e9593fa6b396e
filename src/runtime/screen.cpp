// Plain message output, used until the cell-buffer screen layer lands.
#include "runtime/screen.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ost {

int vprintmsg(int flags, const char* format, va_list ap) {
    char buf[700];
    std::vsnprintf(buf, sizeof buf, format, ap);
    if (flags & 1) std::fputc('\n', stdout);
    std::fputs(buf, stdout);
    if (flags & 2) std::fputc('\n', stdout);
    std::fflush(stdout);
    return 1;
}

int printmsg(int flags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintmsg(flags, format, ap);
    va_end(ap);
    return 1;
}

void screenctl(int, int) {}
int supportscode(int code) {
    return !(code == 7 || code == 8 || (code >= 13 && code <= 20) || code == 30 || code == 79);
}
void drawscreen(const char* text) { drawscreen(text, std::strlen(text)); }
void drawscreen(const char*, std::size_t) {}
void drawbox(int, int, int, int) {}
void putscreen(int ch) { std::fputc(ch, stdout); }
void putscreenraw(int ch) { std::fputc(ch, stdout); }
void putsscreen(const char* text) { std::fputs(text, stdout); }
void screenwrite(const char* text, int flags) { screenwrite(text, std::strlen(text), flags); }
void screenwrite(const char* text, std::size_t len, int) { std::fwrite(text, 1, len, stdout); }
void screennewline(int) { std::fputc('\n', stdout); }
void scrollup() { std::fputc('\n', stdout); }
void screennextline() {}
void backspace_erase(int) {}
void line_up() {}
void spaces(int n) { while (n-- > 0) std::fputc(' ', stdout); }
void pausescreen() {}
void restore_after_shell() {}
void showcommandmode() {}
void clearstatusline() {}
void showtalkmode() {}
void beep() {}
void alarmbeep() {}
void longbeep() {}
void sleepticks(long) {}
int screenquery(int kind) { return kind == 0 ? 80 : kind == 1 ? 24 : 0; }
void consoleinit(int, int) {}
void consolerestore() {}
void cursor_visible(int) {}
void cursor_hidden() {}
void clear_screen(int, int, int) {}
void erase_eol() {}
int pkg_to_console(int pkg) {
    static const int t[16] = {0, 15, 1, 5, 4, 14, 2, 3, 8, 7, 9, 13, 12, 6, 10, 3};
    return t[pkg & 15];
}
int console_to_pkg(int con) {
    static const int t[16] = {0, 2, 6, 7, 4, 3, 13, 9, 8, 10, 14, 15, 12, 11, 5, 1};
    return t[con & 15];
}
int accent1_colour() { return 7; }
int accent2_colour() { return 6; }
void dim_on() {}
void dim_off() {}
void blink_on() {}
void blink_off() {}
void foreground_default() {}
void background_default() {}
void foreground_accent(int) {}
void apply_settings_colours(int, int, int) {}
void set_bridge_colours(int, int) {}
ScreenOptions& screen_options() { static ScreenOptions o; return o; }
ScreenHooks& screen_hooks() { static ScreenHooks h; return h; }
void set_deferred_flush(bool) {}
void screen_flush() { std::fflush(stdout); }
static std::FILE* g_log = nullptr;
void set_screen_log(std::FILE* log) { g_log = log; }
std::FILE* screen_log() { return g_log; }
int screen_mode() { return SCR_CONSOLE; }
int screen_rows() { return 24; }
int screen_columns() { return 80; }
int screen_status_row() { return 25; }
ScreenCell screen_cell(int, int) { return {}; }
std::string screen_row_text(int) { return std::string(80, ' '); }

}  // namespace ost
