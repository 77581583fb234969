#include "watch/startup_failure.h"

#include <cstring>

#include "net/startup_hint.h"

namespace kx::watch {

std::string EchoFailureText(const EchoServiceError& error, const std::string& programPath) {
    const std::string hint = StartupHint(error, programPath);
    if (!hint.empty()) return hint;
    if (error.OpenErrno() != 0)
        return std::string(error.what()) + ": " + std::strerror(error.OpenErrno());
    return error.what();
}

}  // namespace kx::watch
