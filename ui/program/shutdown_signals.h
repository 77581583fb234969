// SIGTERM, SIGINT and SIGHUP (the session's logout, Ctrl+C in a terminal, a
// closed terminal) close the main window as its close button does, so that
// the close handler stops the listener and the program ends with code 0. A
// second signal of the same kind takes its default action and ends the
// program at once. Wherever the window thread is held (start-up waiting in
// Qt, a sweep, a wedged close), the program ends with code 0 at most
// kShutdownDeadline after the first signal.
#pragma once

#include <QSocketNotifier>
#include <QWidget>
#include <chrono>
#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "net/owned_fd.h"

namespace kx {

inline constexpr std::chrono::milliseconds kShutdownDeadline{750};

class ShutdownSignals {
public:
    // Installs the handlers; throws std::system_error when it can't. Only one
    // may exist at a time. A signal that was ignored when the program started
    // (nohup) stays ignored. Needs no Qt: it may come before the application
    // object, and Listen() then hands the signals to its event loop. Until
    // Watch is given the window, a signal ends any message box's loop and is
    // kept for the window.
    ShutdownSignals();
    explicit ShutdownSignals(QWidget& window) : ShutdownSignals() { Watch(window); }
    // Gives the signals it handled their earlier actions back.
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // From now on the event loop acts on the signals (the application object
    // must exist); Watch does this too.
    void Listen();
    // The window the signals close from now on; closed at once when a signal
    // came before.
    void Watch(QWidget& window);
    // Whether a signal has asked for the window to close.
    bool Requested() const;
    // The loop has ended: what follows runs to its end without the deadline.
    void CancelDeadline();

private:
    void CloseWindow();
    void Uninstall();

    QWidget* window_ = nullptr;
    bool requested_ = false;
    OwnedFd readEnd_;
    OwnedFd writeEnd_;
    bool hasDeadlineTimer_ = false;                           // armed by the first signal
    std::vector<std::pair<int, struct sigaction>> previous_;  // signal, its earlier action
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kx
