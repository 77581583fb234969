#include "tools/beacon_simulator/key_input.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kx::sim {

KeyInput::KeyInput(bool enabled) {
    if (!enabled) return;
    if (!::isatty(STDIN_FILENO)) {
        fd_ = STDIN_FILENO;  // a pipe or file: read it as it comes, or /dev/null: ends at once
        return;
    }
    // A background job that touched the terminal would be stopped by SIGTTIN/SIGTTOU.
    if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
        std::fprintf(stderr, "beacon_simulator: keys are off, cannot read the terminal: %s\n",
                     std::strerror(errno));
        return;
    }
    termios singleKeys = saved_;
    singleKeys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    singleKeys.c_cc[VMIN] = 1;
    singleKeys.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &singleKeys) != 0) {
        std::fprintf(stderr, "beacon_simulator: keys are off, cannot set the terminal: %s\n",
                     std::strerror(errno));
        return;
    }
    restoreTerminal_ = true;
    fd_ = STDIN_FILENO;
}

KeyInput::~KeyInput() {
    if (restoreTerminal_ && ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_) != 0)
        std::fprintf(stderr, "beacon_simulator: cannot restore the terminal: %s\n",
                     std::strerror(errno));
}

std::string KeyInput::Read() {
    if (fd_ < 0) return {};
    char keys[64];
    const ssize_t got = ::read(fd_, keys, sizeof keys);
    if (got > 0) return std::string(keys, static_cast<std::size_t>(got));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {};
    if (got < 0)
        std::fprintf(stderr, "beacon_simulator: keys are off, reading them failed: %s\n",
                     std::strerror(errno));
    fd_ = -1;  // end of input, or it can't be read: stop watching it
    return {};
}

}  // namespace kx::sim
