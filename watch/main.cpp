// kxnet-finder-watch: the finder without a window, for scripts, servers and
// remote sites. Exit codes: 0 done as asked, 1 could not start, 2 bad
// usage, 3 --until-live not reached within --seconds.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iostream>

#include "net/icmp_echo.h"
#include "net/owned_fd.h"
#include "net/socket_errors.h"
#include "net/startup_hint.h"
#include "watch/event_output.h"
#include "watch/finder_watch.h"

namespace {

constexpr const char* kName = "kxnet-finder-watch";

int Fail(const std::string& message) {
    std::cerr << kName << ": " << message << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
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

    kx::watch::EventOutput out(STDOUT_FILENO, parsed.options.json);
    try {
        kx::watch::FinderWatch watch(parsed.options, out);
        watch.Start();
        return watch.Run(signalFd.get());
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
