// ostconf: start-up, the missing-file prompt, the main menu and the settings screens.
#include "conf/ostconf.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/libsearch.h"

namespace ost {

namespace {

// The password form's keys: Enter asks the keyhandler; Up and Down are ordinary keys.
constexpr FedExitKey kPasswordKeys[] = {{13, 6}, {3, FED_CTRLC}, {27, FED_ESCAPE}, {0, 0}};

// The first brace set holds the letters that store a nonzero value, the second those that store 0,
// so this string and the next differ just in which set comes first.
const char kYesNo[] = "%lt%a%b{YTyt1}{NFnf0}%m1";
const char kColoursAllowed[] = "%lt%a%b{NFnf0}{YTyt1}%m1";  // Y stores 0: ostterm sets colours
const char kColourNumber[] = "%n2%a%b0,7";

// Accent foregrounds (console colours) picked by a background console colour.
constexpr int kAccent1[16] = {7, 7, 0, 1, 6, 0, 4, 1, 15, 15, 8, 9, 15, 8, 12, 9};
constexpr int kAccent2[16] = {6, 6, 4, 4, 0, 1, 0, 0, 14, 14, 12, 4, 8, 9, 8, 8};
// Package colour <-> console colour.
constexpr int kToConsole[16] = {0, 15, 1, 5, 4, 14, 2, 3, 8, 7, 9, 13, 12, 6, 10, 3};
constexpr int kToPackage[16] = {0, 2, 6, 7, 4, 3, 13, 9, 8, 10, 14, 15, 12, 11, 5, 1};

uint8_t* var(void* field) { return static_cast<uint8_t*>(field); }

// Screen-string markers.
#define AT "\xA0"
// The markers are literals of their own because a hex escape swallows the hex digits that follow
// it: "\xA413" in one literal would be a single character code, not the marker and the row 13.
#define HLINE "\xA1"
#define VLINE "\xA2"
// Takes row!column!height!width, the same four numbers that a boxed form repeats in its box_
// members so that leaving it blanks the whole box.
#define BOX "\xA4"

}  // namespace

// build_screens stores pointers to rec_ and entry_ and lambdas holding this, so the object must
// stay where it is: a copy's forms would still edit the first object's record.
Ostconf::Ostconf(ConfHost& host) : host_(host), fed_(host) { build_screens(); }

void Ostconf::say(int flags, const char* format, ...) {
    char buf[700];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    host_.message(flags, buf);
}

void Ostconf::blank(int row, int col, int height, int width) {
    for (int r = 0; r < height; ++r) {
        host_.screenctl(row + r, col);
        for (int c = 0; c < width; ++c) host_.put(' ');
    }
}

// The long wait leaves time to read the text, since both callers end the program afterwards.
void Ostconf::usage() {
    say(2, "usage:");
    say(2, "     ostconf {unq file name} to edit existing .unq file.");
    host_.sleep_ms(15000);
}

// ---- screens ---------------------------------------------------------------------------

void Ostconf::build_screens() {
    menu_.row = 1;
    menu_.col = 23;
    menu_.margin = 1;
    menu_.clear = true;
    menu_.selected_on = 108;
    menu_.selected_off = 109;
    menu_.letter_on = 12;
    menu_.letter_off = 11;
    // f refers to a member form, so the handler may keep the reference after build_screens
    // returns. The constant 1 brings the user back to the menu however the form ended.
    auto form_item = [this](FedForm& f) {
        return [this, &f](int) {
            fed_.form(f);
            return 1;
        };
    };
    // The second value picks the hot letter: 9 in "Special Keys" is the K, as S belongs to Save.
    // The eight letters M, K, F, o, P, R, Q and S differ, which a new item must respect.
    menu_.items = {
        {"Modem Dialing Settings", 1, [this](int i) { return dial_settings(i); }},
        {"Special Keys", 9, form_item(keys_form_)},
        {"File Transfer Settings", 1, form_item(transfer_form_)},
        {"Color Settings", 2, form_item(colour_form_)},
        {"Phone Log File Settings", 1, form_item(phone_form_)},
        {"Restore all default settings", 1, [this](int i) { return restore_defaults(i); }},
        {"Quit Without Saving Changes", 1, [](int) { return 0; }},
        {"Save All Changes And End Session", 1, [this](int i) { return save(i); }},
    };

    // The fields must land inside the brackets: Break starts at column 12 and its label and
    // bracket take 8 characters, so its field is at column 20.
    keys_form_.screen = BOX "13!10!6!62" AT "14!30Special Key Definitions"
        AT "15!12Break  [    ]" AT "15!27Copy   [    ]" AT "15!42Meta   [    ]"
        AT "15!58Put    [    ]" AT "16!12Change [    ]" AT "16!27Eof    [    ]"
        AT "16!42Pause  [    ]" AT "17!24Press ESCape to return to main menu";
    keys_form_.box_row = 13, keys_form_.box_col = 10;
    keys_form_.box_height = 6, keys_form_.box_width = 62;
    keys_form_.fields = {
        {3, 15, 20, 1, "%y4", &rec_.break_key},  {3, 16, 20, 1, "%y4", &rec_.change_key},
        {3, 15, 35, 1, "%y4", &rec_.copy_key},   {3, 16, 35, 1, "%y4", &rec_.eof_key},
        {3, 15, 50, 1, "%y4", &rec_.meta_key},   {3, 16, 50, 1, "%y4", &rec_.pause_key},
        {3, 15, 66, 1, "%y4", &rec_.put_key},
    };

    // The x and 0 runs are placeholders that the fields overwrite. "Packet timeout: " is 16
    // characters from column 14, so its field starts at column 30.
    transfer_form_.screen = BOX "13!12!12!58" AT "-1!23" HLINE "18!14!54" HLINE "21!44!24"
        VLINE "19!42!4" AT "-1!24" AT "14!26File Transfer Protocol Settings"
        AT "16!14Packet timeout: xxx seconds" AT "16!44Re-trys before abort: xx"
        AT "18!21QDT Transfers" AT "18!52X/Y/MODEM"
        AT "19!14Smallest packet: xxxx bytes" AT "19!44Use CRC:"
        AT "20!14Largest packet:  xxxx bytes" AT "20!44Use 1024 byte blocks:"
        AT "21!53ZMODEM" AT "22!44Window size: 0000 bytes" AT "23!29Press ESC for main menu";
    transfer_form_.box_row = 13, transfer_form_.box_col = 12;
    transfer_form_.box_height = 12, transfer_form_.box_width = 58;
    transfer_form_.fields = {
        {3, 16, 30, 2, "%n3%a", var(&rec_.packet_timeout)},
        {3, 16, 66, 2, "%n2%a", var(&rec_.retries)},
        {3, 19, 31, 2, "%n4%a", var(&rec_.smallest_packet)},
        {3, 20, 31, 2, "%n4%a", var(&rec_.largest_packet)},
        {3, 19, 53, 2, kYesNo, var(&rec_.xcrc)},
        {3, 20, 66, 2, kYesNo, var(&rec_.x1k)},
        {3, 22, 57, 2, "%n4%a", var(&rec_.zmodem_window)},
    };

    colour_form_.screen = BOX "13!17!11!47" AT "14!35Color Settings"
        AT "15!19Allow Ostrale to set colors?" AT "22!29Press ESC for main menu";
    colour_form_.box_row = 13, colour_form_.box_col = 17;
    colour_form_.box_height = 11, colour_form_.box_width = 47;
    colour_form_.fields = {{3, 15, 49, 2, kColoursAllowed, var(&rec_.keep_colors)}};
    colour_form_.init = [this](FedForm&) {
        if (rec_.keep_colors.b[0] == 0) colour_sample();
    };
    // Runs the colour choice as a form inside this one once Y has stored 0; colour_sample goes
    // first because the inner form draws no sample until one of its fields is left.
    colour_form_.afterfield = [this](FedForm&, int) {
        if (rec_.keep_colors.b[0] == 0) {
            colour_sample();
            fed_.form(choice_form_);
        }
    };

    choice_form_.screen = AT "17!21Foreground color:" AT "19!21Background color:";
    choice_form_.box_row = 17, choice_form_.box_col = 17;
    choice_form_.box_height = 7, choice_form_.box_width = 47;
    // This form lies inside colour_form_'s box, which the outer form blanks when it is left.
    choice_form_.clear = false;
    // Up on the foreground field ends the form, while moving on from the background field does
    // not, so both colours can be tried repeatedly.
    choice_form_.up_leaves = true;
    choice_form_.last_leaves = false;
    choice_form_.fields = {{3, 17, 39, 2, kColourNumber, var(&rec_.foreground)},
                           {3, 19, 39, 2, kColourNumber, var(&rec_.background)}};
    choice_form_.afterfield = [this](FedForm&, int) { colour_sample(); };

    phone_form_.screen = BOX "13!1!7!80" AT "14!28Phone Log File Settings"
        AT "15!3Log modem calls to phone log file ?" AT "16!3Name of phone log file:"
        AT "18!29Press ESC for main menu";
    phone_form_.box_row = 13, phone_form_.box_col = 1;
    phone_form_.box_height = 7, phone_form_.box_width = 80;
    phone_form_.fields = {{3, 15, 39, 1, kYesNo, &rec_.phone_log},
                          {3, 16, 27, 53, "%t", var(rec_.phone_log_file)}};

    password_form_.screen = BOX "13!19!4!43" AT "14!21Enter dial settings password:";
    password_form_.box_row = 13, password_form_.box_col = 19;
    password_form_.box_height = 4, password_form_.box_width = 43;
    password_form_.exit_keys = kPasswordKeys;
    password_form_.fields = {{FED_EDIT, 14, 51, 10, "%t%p*", var(entry_)}};
    // Enter gives code 6 from kPasswordKeys, which lies outside the standard codes and so reaches
    // this handler. 0 ends the form on a match; 1 goes on asking.
    password_form_.keyhandler = [this](FedForm&, int code) {
        if (code != 6) return 1;
        if (std::strncmp(entry_, rec_.dial_password, sizeof entry_) == 0) return 0;
        // Wiping the wrong entry matters beyond this form: dial_settings compares entry_ again,
        // and after Escape an empty entry fails against the non-empty password.
        std::memset(entry_, 0, sizeof entry_);
        host_.drawscreen(AT "15!26incorrect password - try again");
        return 1;
    };

    dial_form_.screen = BOX "13!17!9!47" AT "14!26Dialing Macros and Password"
        AT "15!19Password:" AT "16!19$L0" AT "17!19$L1" AT "18!19$L2" AT "19!19$L3"
        AT "20!21Press ESCape to return to main menu";
    dial_form_.box_row = 13, dial_form_.box_col = 17;
    dial_form_.box_height = 9, dial_form_.box_width = 47;
    dial_form_.fields = {{3, 15, 28, 10, "%t%p*", var(rec_.dial_password)}};
    for (int i = 0; i < 4; ++i)
        dial_form_.fields.push_back({3, 16 + i, 23, 40, "%t", var(rec_.dial_macro[i])});
}

// The colour key (a block in each of the eight colours) and a sample in the chosen ones.
void Ostconf::colour_sample() {
    host_.drawscreen(AT "16!19Color key: ");
    for (int i = 0; i < 8; ++i) {
        // Every colour takes four columns: its digit, a dash, a space painted in it and a plain
        // space. Going back to 1 on 0 keeps the next digit readable.
        say(0, "%hd-", static_cast<short>(i));
        host_.screenctl(-2, i);
        host_.screenctl(-3, i);
        host_.put(' ');
        host_.screenctl(-2, 1);
        host_.screenctl(-3, 0);
        host_.put(' ');
    }
    int fg = rec_.foreground & 15, bg = rec_.background & 15;
    host_.screenctl(-2, fg);
    host_.screenctl(-3, bg);
    blank(17, 43, 5, 17);
    host_.drawbox(17, 43, 5, 17);
    host_.drawscreen(AT "18!46Sample Text");
    // The accents follow the sample's background, as they follow the screen's default one.
    int console_bg = kToConsole[bg];
    host_.screenctl(19, 45);
    // For background 0 the console colour is 0, kAccent1[0] is 7 and kToPackage[7] is 9, so the
    // first accent is drawn in 9; the second goes by kAccent2[0], 6, to 13.
    host_.screenctl(-2, kToPackage[kAccent1[console_bg]]);
    host_.screenctl(-1, 23);
    host_.screenctl(-1, 38);
    for (int k = 0; k < 5; ++k) host_.screenctl(-1, 46);
    host_.screenctl(-1, 48);
    for (int k = 0; k < 5; ++k) host_.screenctl(-1, 46);
    host_.screenctl(-1, 39);
    host_.screenctl(-1, 24);
    host_.screenctl(20, 45);
    host_.screenctl(-2, kToPackage[kAccent2[console_bg]]);
    host_.screenctl(-1, 23);
    for (int k = 0; k < 10; ++k) host_.screenctl(-1, 49);
    for (int k = 0; k < 4; ++k) host_.screenctl(-1, 66);
    host_.screenctl(-1, 24);
    // Back to 1 on 0, or what is drawn next would take the sample's colours.
    host_.screenctl(-2, 1);
    host_.screenctl(-3, 0);
}

// ---- menu handlers ---------------------------------------------------------------------

int Ostconf::dial_settings(int) {
    if (rec_.dial_password[0] != 0) {
        fed_.form(password_form_);
        // The form can also end by Escape or Ctrl-C, so the entry is compared again here. entry_
        // outlives the form, which is why a right password is still there on the next visit.
        if (std::strncmp(entry_, rec_.dial_password, sizeof entry_) != 0) return 1;
    }
    fed_.form(dial_form_);
    return 1;
}

int Ostconf::restore_defaults(int) {
    // Changes the record in memory; the file keeps its old settings until save runs.
    settings_defaults(rec_);
    host_.drawbox(13, 15, 6, 50);
    host_.drawscreen(AT "15!17All settings have been reset to default values"
                     AT "16!28Press a key to continue ");
    host_.getkey();
    blank(13, 15, 6, 50);
    return 1;
}

int Ostconf::save(int) {
    // Cleared so that an error left from earlier work is not reported; if the write fails without
    // setting errno, EIO stands in.
    errno = 0;
    int r = settings_write(rec_, path_.c_str());
    if (r == 0) return 0;
    const char* why = std::strerror(errno != 0 ? errno : EIO);
    host_.drawbox(13, 8, 6, 64);
    host_.screenctl(15, 10);
    say(0, "Cannot write %s - %s", path_.c_str(), why);
    host_.screenctl(16, 10);
    say(0, "Press a key to continue ");
    host_.beep();
    host_.getkey();
    blank(13, 8, 6, 64);
    return 1;
}

// ---- start-up --------------------------------------------------------------------------

bool Ostconf::missing_file_prompt() {
    say(3, "ostconf manages the ostral.unq file for Quandrel Ostrale software.");
    say(2, "%s", "");
    say(2, "     Press I to install the ostrale.unq file.");
    say(2, "     Press U for command line usage info.");
    say(2, "     Press X to exit.");
    say(2, "     Please choose:");
    for (;;) {
        // An interrupt is polled before the wait and after it, and both cases, like Ctrl-C, count
        // as X.
        int key = host_.interrupted() ? 'X' : host_.getkey();
        if (key == 3 || host_.interrupted()) key = 'X';
        key = std::toupper(key & 0xFF);
        // No file is made yet: it appears when save writes the record to path_.
        if (key == 'I') {
            host_.screenctl(-1, 0);
            return true;
        }
        if (key == 'U') usage();
        if (key == 'U' || key == 'X') return false;
        host_.beep();
    }
}

int Ostconf::run(int argc, const char* const* argv) {
    const char* given = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            say(2, "unknown switch %c", argv[i][1]);
            usage();
            host_.sleep_ms(10000);
            return 1;
        }
        if (!given) given = argv[i];
    }

    host_.console_start();
    // Filled before the read, so that there is a record to edit if the user chooses I.
    settings_new(rec_);
    host_.sleep_ms(1000);
    host_.screenctl(-1, 0);
    host_.screenctl(1, 1);
    say(2, "OSTCONF ver %s", kOstconfVersion);

    if (given) {
        path_.assign(given, strnlen(given, kLibPathMax));
    } else {
        char found[kLibPathMax + 1] = {};
        // The installed data folder's file is the package's own default, never edited in
        // place: the user's file is made in the library folder instead.
        const std::string data = lib_data_folder() + "/";
        // The slash ends the folder name, so with data folder /a/b a file in /a/bc does not match.
        // An empty folder name leaves just "/", which would match every absolute path, hence the
        // size test.
        if (lib_search(found, "", "unq", 0) != 0 || (data.size() > 1 && std::strncmp(found, data.c_str(), data.size()) == 0)) {
            lib_search(found, "", "unq", LS_COMPOSE);
        }
        path_ = found;
    }

    bool cleared_by_prompt = false;
    int r = settings_read(rec_, path_.c_str());
    settings_report(r, path_.c_str());
    if (r != 0) {
        if (!missing_file_prompt()) {
            host_.console_end();
            return 1;
        }
        cleared_by_prompt = true;
    }

    host_.reinstall_handler();
    host_.screenctl(23, 27);
    say(2, "Use arrow keys to navigate");
    host_.screenctl(1, 27);
    // Save writes the file from inside its handler, so quitting and saving both end here with
    // status 0.
    fed_.menu(menu_, 0);

    if (!cleared_by_prompt) host_.screenctl(-1, 0);
    host_.console_end();
    return 0;
}

}  // namespace ost

#undef AT
#undef HLINE
#undef VLINE
#undef BOX
