// kxnet-finder-watch: the finder without a window, for scripts, servers and
// remote sites. Exit codes: 0 done as asked, 1 could not start, 2 bad
// usage, 3 --until-live not reached within --seconds.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <iostream>
#include <memory>

#include "net/icmp_echo.h"
#include "net/owned_fd.h"
#include "net/socket_errors.h"
#include "net/startup_hint.h"
#include "startup/standard_descriptors.h"
#include "watch/event_output.h"
#include "watch/finder_watch.h"

namespace {

constexpr const char* kName = "kxnet-finder-watch";

// How long the end waits for a slow reader to take the last lines: a
// shutdown signal ends the watch within a second whoever reads its output.
constexpr std::chrono::milliseconds kFlushLimit{800};

int Fail(const std::string& message) {
    std::cerr << kName << ": " << message << std::endl;
    return 1;
}

// The end of a run: the lines still queued go out if the reader takes them
// in time. Standard output's failure, found in the run or only now with the
// summary, is said here, so that no exit with 1 goes without its reason.
int Finished(kx::watch::EventOutput& out, int exitCode) {
    const bool flushed = out.Flush(std::chrono::steady_clock::now() + kFlushLimit);
    if (!out.Good()) return Fail(out.ErrorText());
    if (!flushed)
        std::cerr << kName << ": " << out.PendingLines()
                  << " lines not written: standard output was not read" << std::endl;
    return exitCode;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before anything opens a descriptor, which would otherwise take the
    // number of a closed standard one and get our output.
    if (!kx::EnsureStandardDescriptors(kName)) return 1;
    const kx::watch::ParsedOptions parsed = kx::watch::ParseOptions(argc, argv);
    if (!parsed.error.empty()) {
        std::cerr << kName << ": " << parsed.error << "\nTry '" << kName
                  << " --help' for more information." << std::endl;
        return 2;
    }
    if (parsed.options.help) {
        std::cout << kx::watch::UsageText(kName) << std::flush;
        return 0;
    }
    if (parsed.options.version) {
        std::cout << kName << " " << KX_VERSION << std::endl;
        return 0;
    }
    std::setlocale(LC_ALL, "");  // regional settings for times and numbers

    // A reader that goes away makes the next write fail with EPIPE, which
    // ends the watch with a message, not a silent death by SIGPIPE.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return Fail(std::string("signal: ") + std::strerror(errno));

    // The shutdown signals are taken from a descriptor the loop polls; they
    // are blocked before the listener's thread starts, so it inherits that.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) < 0)
        return Fail(std::string("sigprocmask: ") + std::strerror(errno));
    const kx::OwnedFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd.valid()) return Fail(std::string("signalfd: ") + std::strerror(errno));

    std::unique_ptr<kx::watch::EventOutput> out;
    try {
        out = std::make_unique<kx::watch::EventOutput>(STDOUT_FILENO, parsed.options.json);
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
    try {
        int exitCode = 0;
        {
            kx::watch::FinderWatch watch(parsed.options, *out);
            watch.Start();
            exitCode = watch.Run(signalFd.get());
        }  // the listener stopped before the wait for the reader
        return Finished(*out, exitCode);
    } catch (const kx::EchoServiceError& error) {
        const std::string hint = kx::StartupHint(error, kx::RunningProgramPath(argv[0]));
        return Fail(hint.empty() ? error.what() : hint);
    } catch (const kx::SocketError& error) {
        std::string message = error.what();
        if (message == kx::kCouldNotBindMessage)
            message +=
                " Another finder probably holds UDP port 9021: a KXNet_sniffer window or "
                "another kxnet-finder-watch ('ss -ulpn sport = :9021' shows which).";
        return Fail(message);
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
}
