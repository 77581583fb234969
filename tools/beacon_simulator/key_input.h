// Single key presses from the terminal the simulator runs in (or from a pipe).
#pragma once

#include <termios.h>
#include <string>

namespace kx::sim {

class KeyInput {
public:
    // Reads standard input when `enabled`. A terminal is switched to single
    // keys without echo, and only while the simulator runs in its foreground.
    explicit KeyInput(bool enabled);
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    // The descriptor to wait on, or -1 once there is nothing (more) to read.
    int fd() const { return fd_; }
    // The keys that have arrived; call when fd() is readable.
    std::string Read();

private:
    int fd_ = -1;
    bool restoreTerminal_ = false;
    termios saved_{};
};

}  // namespace kx::sim
