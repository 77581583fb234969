// What a user can do about an error that ends start-up, written to standard
// error beside the error report: an ICMP socket this user is not permitted
// to open has two ways to permit it.
#pragma once

#include <exception>
#include <string>

namespace kx {

// The hint for `error`, one line without its line end; empty when there is
// none. `programPath` is the program the capability would be given to.
std::string StartupHint(const std::exception& error, const std::string& programPath);

// The running program's own file (/proc/self/exe) with links resolved;
// `fallback` when it can't be read.
std::string RunningProgramPath(const std::string& fallback);

}  // namespace kx
