#include "shutdown_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace kx {

namespace {

constexpr int kShutdownSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 while no ShutdownSignals exists.
volatile std::sig_atomic_t signalPipe = -1;

// Runs in signal context: only write(2), which is async-signal-safe. The
// window thread reads the byte and closes the window.
extern "C" void OnShutdownSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a close request, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = write(signalPipe, &byte, 1);
    errno = savedErrno;
}

}  // namespace

ShutdownSignals::ShutdownSignals(QWidget& window) : window_(window) {
    if (signalPipe != -1) throw std::logic_error("the shutdown signals are handled already");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    signalPipe = writeEnd_.get();

    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the handler runs once, a second signal ends the program.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : kShutdownSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        if (sigaction(signal, &action, nullptr) != 0) {
            const int error = errno;
            Uninstall();
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
        handled_.push_back(signal);
    }

    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { CloseWindow(); });
}

ShutdownSignals::~ShutdownSignals() {
    notifier_.reset();
    Uninstall();
}

void ShutdownSignals::Uninstall() {
    for (const int signal : handled_)
        std::signal(signal, SIG_DFL);
    handled_.clear();
    signalPipe = -1;
}

void ShutdownSignals::CloseWindow() {
    unsigned char pending[16];
    while (read(readEnd_.get(), pending, sizeof pending) > 0) {
    }
    window_.close();  // the close handler runs, as for the close button
    // A message box of the error report runs a loop of its own and would keep
    // the program open after the window has gone: then every loop ends now.
    if (QApplication::activeModalWidget() != nullptr) QCoreApplication::exit(0);
}

}  // namespace kx
