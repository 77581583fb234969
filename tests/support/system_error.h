// For the support library's own files: how a failed system call is reported
// (std::runtime_error with errno's text).
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kx::test {

[[noreturn]] inline void FailWithErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace kx::test
