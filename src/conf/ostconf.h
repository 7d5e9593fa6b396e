// ostconf: the full-screen editor of the settings file. One Ostconf object holds the
// settings record, the settings path, the dial-settings password entry and the menu and
// forms that edit the record.
#pragma once
#include <string>

#include "conf/fed.h"
#include "runtime/settings.h"

namespace ost {

// What the program needs beyond the editor's screen and keyboard.
class ConfHost : public FedScreen {
public:
    virtual void sleep_ms(int ms) = 0;
    virtual void console_start() = 0;      // control handler and console set-up
    virtual void reinstall_handler() = 0;
    virtual void console_end() = 0;        // console restored, control handler removed
};

inline constexpr char kOstconfVersion[] = "1.12";

class Ostconf {
public:
    explicit Ostconf(ConfHost& host);

    // The whole run; the result is the exit status (0 after the menu, 1 before it).
    int run(int argc, const char* const* argv);

    settings_record& record() { return rec_; }
    const std::string& path() const { return path_; }
    const char* password_entry() const { return entry_; }

    // Menu item handlers: 1 stays in the menu, 0 ends it.
    int dial_settings(int item);
    int restore_defaults(int item);
    int save(int item);

private:
    void say(int flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void usage();
    bool missing_file_prompt();  // true: go on with the new record
    void blank(int row, int col, int height, int width);
    void colour_sample();
    void build_screens();

    ConfHost& host_;
    Fed fed_;
    settings_record rec_{};
    std::string path_;
    char entry_[11] = {};  // the typed dial-settings password, kept for the run
    FedMenu menu_;
    FedForm keys_form_, transfer_form_, colour_form_, choice_form_, phone_form_,
        password_form_, dial_form_;
};

}  // namespace ost
