// SIGTERM, SIGINT and SIGHUP (the session's logout, Ctrl+C in a terminal, a
// closed terminal) close the main window as its close button does, so that
// the close handler stops the listener and the program ends with code 0. A
// second signal of the same kind takes its default action and ends the
// program at once.
#pragma once

#include <QSocketNotifier>
#include <QWidget>
#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "owned_fd.h"

namespace kx {

class ShutdownSignals {
public:
    // Installs the handlers; throws std::system_error when it can't. Only one
    // may exist at a time. A signal that was ignored when the program started
    // (nohup) stays ignored. Until Watch is given the window, a signal ends
    // any message box's loop and is kept for the window.
    ShutdownSignals();
    explicit ShutdownSignals(QWidget& window) : ShutdownSignals() { Watch(window); }
    // Gives the signals it handled their earlier actions back.
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // The window the signals close from now on; closed at once when a signal
    // came before.
    void Watch(QWidget& window);
    // Whether a signal has asked for the window to close.
    bool Requested() const { return requested_; }

private:
    void CloseWindow();
    void Uninstall();

    QWidget* window_ = nullptr;
    bool requested_ = false;
    OwnedFd readEnd_;
    OwnedFd writeEnd_;
    std::vector<std::pair<int, struct sigaction>> previous_;  // signal, its earlier action
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kx
