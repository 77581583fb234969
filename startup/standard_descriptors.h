// Standard input, output and error made valid before anything else opens a
// descriptor. A program started with one of them closed (`>&-`, a careless
// service manager) would otherwise hand that number to the first descriptor
// it opens, a socket or a signalfd, and later write its output into it, or
// read its input from it. No Qt here, and nothing that opens descriptors.
#pragma once

#include <string>

namespace kx {

// Opens /dev/null (read and write) on each of descriptors 0, 1 and 2 that
// is closed. Returns the one line (without its end) that says why it could
// not, or empty when all three are open.
std::string OpenStandardDescriptors();

// OpenStandardDescriptors for `main`: false after saying on standard error
// (when that is open) why it failed, prefixed with `programName`.
bool EnsureStandardDescriptors(const char* programName);

}  // namespace kx
