// kxnet-finder-watch: the finder without a window, for scripts, servers and
// remote sites. Exit codes: 0 done as asked, 1 could not start, 2 bad
// usage or a bad names file, 3 --until-live not reached within --seconds.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/device_names.h"
#include "net/icmp_echo.h"
#include "net/owned_fd.h"
#include "net/socket_errors.h"
#include "net/startup_hint.h"
#include "session/control_place.h"
#include "startup/standard_descriptors.h"
#include "watch/event_output.h"
#include "watch/finder_watch.h"
#include "watch/list_client.h"
#include "watch/startup_failure.h"

namespace {

constexpr const char* kName = "kxnet-finder-watch";

// How long the end waits for a slow reader to take the last lines: a
// shutdown signal ends the watch within a second whoever reads its output.
constexpr std::chrono::milliseconds kFlushLimit{800};

int Fail(const std::string& message) {
    std::cerr << kName << ": " << message << std::endl;
    return 1;
}

// The names of --names; none when a line is bad, each such line said on
// standard error with its number. A file named on the command line must be
// there: a mistyped name would otherwise give no names without a word.
std::optional<kx::DeviceNames> ReadNames(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) < 0 && errno == ENOENT) {
        std::cerr << kName << ": " << path << ": " << std::strerror(ENOENT) << std::endl;
        return std::nullopt;
    }
    kx::NamesParse parse = kx::ReadNamesFile(path);
    for (const kx::NamesLineError& error : parse.errors)
        std::cerr << kName << ": " << kx::NamesLineErrorText(path, error) << std::endl;
    if (!parse.errors.empty()) return std::nullopt;
    return std::move(parse.names);
}

// How long --list waits for each running watch's answer.
constexpr std::chrono::milliseconds kAskLimit{2000};

// --list: the first running watch that answers gives the table. True when
// one did; the refusals met on the way are added to `refusals`.
bool PrintedAnswer(bool json, std::vector<std::string>& refusals) {
    for (const std::string& path : kx::ControlSocketsToAsk()) {
        const kx::watch::ListAnswer answer = kx::watch::AskForList(path, json, kAskLimit);
        if (answer.status == kx::watch::ListAnswer::Status::Answered) {
            std::cout << answer.text << std::flush;
            return true;
        }
        if (answer.status == kx::watch::ListAnswer::Status::Refused)
            refusals.push_back(answer.problem);
    }
    return false;
}

// A watching run answers --list where its environment says (see
// control_place.h); when it can't, it says why once and watches on.
std::optional<kx::ControlListener> AnswerList(kx::watch::FinderWatch& watch) {
    const std::optional<kx::ControlPlace> place = kx::OwnControlPlace();
    if (!place) return std::nullopt;
    kx::ControlTaking taking = kx::TakeControlPlace(*place);
    if (!taking.listener) {
        std::cerr << kName << ": --list can't ask this watch: " << taking.problem << std::endl;
        return std::nullopt;
    }
    try {
        watch.AnswerOn(taking.listener->TakeSocket(), place->rule);
    } catch (const std::exception& error) {
        std::cerr << kName << ": --list can't ask this watch: " << error.what() << std::endl;
        return std::nullopt;
    }
    return std::move(taking.listener);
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

    kx::DeviceNames names;
    if (parsed.options.namesPath) {
        std::optional<kx::DeviceNames> read = ReadNames(*parsed.options.namesPath);
        if (!read) return 2;
        names = std::move(*read);
    }

    // A reader that goes away makes the next write fail with EPIPE, which
    // ends the watch with a message, not a silent death by SIGPIPE.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return Fail(std::string("signal: ") + std::strerror(errno));

    std::vector<std::string> refusals;
    if (parsed.options.list && PrintedAnswer(parsed.options.json, refusals)) {
        if (!std::cout) return Fail(std::string("standard output: ") + std::strerror(errno));
        return 0;
    }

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
            kx::watch::FinderWatch watch(parsed.options, *out, std::move(names));
            watch.Start();
            // Taken once the port is ours: a watch that can't start never
            // disturbs the place of one that runs.
            const std::optional<kx::ControlListener> answering =
                parsed.options.list ? std::nullopt : AnswerList(watch);
            exitCode = watch.Run(signalFd.get());
        }  // the listener stopped before the wait for the reader
        return Finished(*out, exitCode);
    } catch (const kx::watch::NoTable& error) {
        std::string why = "no table: no running kxnet-finder-watch answered";
        for (const std::string& refusal : refusals)
            why += " (" + refusal + ")";
        return Fail(why + ", and " + error.what() + ".");
    } catch (const kx::EchoServiceError& error) {
        return Fail(kx::watch::EchoFailureText(error, kx::RunningProgramPath(argv[0])));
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
