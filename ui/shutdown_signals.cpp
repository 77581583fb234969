#include "shutdown_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace kx {

namespace {

constexpr int kShutdownSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 while no ShutdownSignals exists.
// The handler may run on any thread, so it reads the descriptor atomically.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

// Runs in signal context: only write(2), which is async-signal-safe. The
// window thread reads the byte and closes the window.
extern "C" void OnShutdownSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    const int fd = signalPipe.load();
    // A full pipe already holds a close request, so a failed write loses nothing.
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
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
        previous_.emplace_back(signal, previous);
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
    // The actions go back first, so that no handler starts once the pipe is
    // closed and its descriptor number may be another file's. sigaction
    // can't fail for a signal it has already taken.
    for (const auto& [signal, previous] : previous_)
        (void)sigaction(signal, &previous, nullptr);
    previous_.clear();
    signalPipe = -1;
    writeEnd_.reset();
    readEnd_.reset();
}

void ShutdownSignals::Watch(QWidget& window) {
    window_ = &window;
    if (requested_) window_->close();
}

void ShutdownSignals::CloseWindow() {
    unsigned char pending[16];
    while (read(readEnd_.get(), pending, sizeof pending) > 0) {
    }
    requested_ = true;
    if (window_ != nullptr) window_->close();  // the close handler runs, as for the close button
    // A message box of the error report runs a loop of its own and would keep
    // the program open after the window has gone: then every loop ends now.
    if (QApplication::activeModalWidget() != nullptr) QCoreApplication::exit(0);
}

}  // namespace kx
