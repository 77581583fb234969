#include "ui/program/shutdown_signals.h"

#include <fcntl.h>
#include <time.h>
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
constexpr auto kDeadlineSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kShutdownDeadline);

// Set by the handler, for a start-up that has no event loop yet.
std::atomic<bool> signalCame{false};
// The deadline's timer, and whether a signal may still arm it (not once the
// loop has ended). A timer_t may be 0, so it can't tell that itself.
timer_t deadlineTimer{};
std::atomic<bool> deadlineArmable{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

// Runs in signal context: only write(2) and timer_settime(2), which are
// async-signal-safe. The window thread reads the byte and closes the window;
// the timer ends the program should the window thread not get to it.
extern "C" void OnShutdownSignal(int signal) {
    const int savedErrno = errno;
    signalCame = true;
    const auto byte = static_cast<unsigned char>(signal);
    const int fd = signalPipe.load();
    // A full pipe already holds a close request, so a failed write loses nothing.
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    if (deadlineArmable) {
        struct itimerspec once {};
        once.it_value.tv_sec = kDeadlineSeconds.count();
        once.it_value.tv_nsec = (kShutdownDeadline - kDeadlineSeconds).count() * 1000000;
        (void)timer_settime(deadlineTimer, 0, &once, nullptr);
    }
    errno = savedErrno;
}

// The deadline has passed with the window thread held: end as a close would.
extern "C" void OnShutdownDeadline(int) { _exit(0); }

}  // namespace

ShutdownSignals::ShutdownSignals() {
    if (signalPipe != -1) throw std::logic_error("the shutdown signals are handled already");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    signalPipe = writeEnd_.get();

    // The deadline is SIGALRM from a timer of our own; nothing else in the
    // program uses it.
    struct sigaction deadline {};
    deadline.sa_handler = OnShutdownDeadline;
    sigemptyset(&deadline.sa_mask);
    struct sigaction previousAlarm {};
    if (sigaction(SIGALRM, &deadline, &previousAlarm) != 0) {
        const int error = errno;
        Uninstall();
        throw std::system_error(error, std::generic_category(), "sigaction");
    }
    previous_.emplace_back(SIGALRM, previousAlarm);
    struct sigevent expiry {};
    expiry.sigev_notify = SIGEV_SIGNAL;
    expiry.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &expiry, &deadlineTimer) != 0) {
        const int error = errno;
        Uninstall();
        throw std::system_error(error, std::generic_category(), "timer_create");
    }
    hasDeadlineTimer_ = true;
    deadlineArmable = true;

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
}

void ShutdownSignals::Listen() {
    if (notifier_) return;
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { CloseWindow(); });
}

bool ShutdownSignals::Requested() const { return requested_ || signalCame; }

void ShutdownSignals::CancelDeadline() {
    deadlineArmable = false;  // a signal from now on arms nothing
    if (hasDeadlineTimer_) {
        const struct itimerspec disarmed {};
        (void)timer_settime(deadlineTimer, 0, &disarmed, nullptr);
    }
}

ShutdownSignals::~ShutdownSignals() {
    notifier_.reset();
    Uninstall();
}

void ShutdownSignals::Uninstall() {
    // The actions go back first, so that no handler starts once the pipe is
    // closed and its descriptor number may be another file's. sigaction
    // can't fail for a signal it has already taken.
    CancelDeadline();
    for (const auto& [signal, previous] : previous_)
        (void)sigaction(signal, &previous, nullptr);
    previous_.clear();
    if (hasDeadlineTimer_) (void)timer_delete(deadlineTimer);
    hasDeadlineTimer_ = false;
    signalCame = false;
    signalPipe = -1;
    writeEnd_.reset();
    readEnd_.reset();
}

void ShutdownSignals::Watch(QWidget& window) {
    Listen();
    window_ = &window;
    if (Requested()) window_->close();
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
