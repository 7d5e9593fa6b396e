// The GNU options every program of the package answers beside its own: --help prints the
// program's usage and --version its name and the package version, both on standard output,
// and the program ends with status 0.
#pragma once

namespace ost {

// The package version, "2.0".
const char* package_version();

// Looks through the arguments (up to a "--") for "--help" and "--version" and answers the
// first one found: --help writes usage, --version "<program> (Ostrale) <version>".
// Returns true when one was answered; the caller then ends with status 0.
bool answer_gnu_options(int argc, const char* const* argv, const char* program, const char* usage);

}  // namespace ost
