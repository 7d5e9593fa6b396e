/*
 * Turns the command line into a ServerOptions, leaving the defaults for whatever is not given. The
 * first bad option ends the parsing with a reason in *error. parse_speed also checks the speed
 * typed at the start-up questions, so both ways in keep the same limits.
 */
#include "server/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace ost::server {

int parse_speed(const std::string& text, long* speed) {
    // strtol would skip leading blanks and take a sign, so the first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return EXIT_REFUSED;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // errno catches overflow and *end catches trailing text, as in "9600x". On refusal *speed
    // keeps its old value.
    if (errno != 0 || *end != '\0' || v < kLowestSpeed || v > kHighestSpeed) return EXIT_REFUSED;
    *speed = v;
    return 0;
}

long base_timeout_seconds(long speed) {
    if (speed <= 0) return 10;
    // 9600 gives 24 seconds and 115200 gives 2; above 230400 the division yields 0, which is
    // raised to 1.
    const long s = 230400 / speed;
    return s < 1 ? 1 : s;
}

int parse_options(int argc, const char* const* argv, ServerOptions* o, std::string* error) {
    auto refuse = [&](const std::string& why) {
        *error = why;
        return EXIT_REFUSED;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/') || !std::isalnum(static_cast<unsigned char>(arg[1])))
            break;  // the first argument that is not an option ends them
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
        const bool takes_value = letter == 'b' || letter == 'p' || letter == 'u' || letter == 'w' ||
                                 letter == 'a' || letter == 'i';
        std::string value;
        if (takes_value) {
            // "-b9600" yields "9600" here; "-b 9600" yields nothing, so the next argument is
            // consumed.
            value = arg.substr(2);
            if (value.empty()) {
                if (i + 1 >= argc) return refuse(std::string("option -") + letter + " needs a value");
                value = argv[++i];
            }
        }
        switch (letter) {
        case 'b':
            if (parse_speed(value, &o->speed) != 0)
                return refuse("bad speed \"" + value + "\" (" + std::to_string(kLowestSpeed) + " to " +
                              std::to_string(kHighestSpeed) + " bits per second)");
            o->speed_given = true;
            break;
        case 'p': o->port = value; break;
        case '7': o->quote = qdt::Quote::Strip; break;
        case 'x': o->quote = qdt::Quote::Xnet; break;
        case 'd': o->debug = true; break;
        case 'u': o->login_dir = value; break;
        case 'w': o->password_file = value; break;
        default: break;  // -s, -a and -i are accepted and unused; other letters are ignored
        }
    }
    // Checked after the loop so that -u and -w may come in either order.
    if (!o->login_dir.empty() && o->password_file.empty())
        return refuse("-u needs a password file (-w FILE) holding one crypt(3) line");
    return 0;
}

}  // namespace ost::server
