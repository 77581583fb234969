#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/pipe.h"
#include "tests/support/system_error.h"

extern char** environ;

namespace kx::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Our environment with `extra` entries replacing or adding variables.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& e : extra)
            replaced = replaced || e.substr(0, e.find('=')) == name;
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What posix_spawn is told to do in the child; destroyed on every path out.
// Each call returns an error number, not -1 and errno.
class SpawnSetup {
public:
    SpawnSetup() {
        Check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        const int failed = ::posix_spawnattr_init(&attributes);
        if (failed != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            Check(failed, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    static void Check(int failed, const char* what) {
        if (failed == 0) return;
        errno = failed;
        FailWithErrno(what);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> args;
    if (!options.netns.empty()) {
        // posix_spawn can't enter a namespace; nsenter does and then execs
        // the program in its place, under the same process id.
        const std::string path = "/run/netns/" + options.netns;
        if (::access(path.c_str(), R_OK) != 0)
            FailWithErrno("opening network namespace " + options.netns);
        args = {"nsenter", "--net=" + path, "--"};
    }
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> env = EnvironmentWith(options.env);
    std::vector<char*> argp = Pointers(args), envp = Pointers(env);
    const std::string logPath = options.logPath.empty() ? "/dev/null" : options.logPath;

    // The parent's descriptors until the child has started; all close on
    // every path out.
    const OwnedFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.valid()) FailWithErrno("opening " + logPath);
    Pipe in, out, err;
    if (options.stdinPipe) {
        in = OpenPipe();
    } else {
        in.read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in.read.valid()) FailWithErrno("opening /dev/null");
    }
    if (options.capture) {
        out = OpenPipe();
        err = OpenPipe();
    }

    SpawnSetup setup;
    // Every descriptor of ours is close-on-exec; these are the child's only
    // ones (dup2 onto itself clears the flag, for a descriptor already at 3).
    const auto giveChild = [&setup](int fd, int as) {
        SpawnSetup::Check(::posix_spawn_file_actions_adddup2(&setup.actions, fd, as),
                          "posix_spawn_file_actions_adddup2");
    };
    giveChild(in.read.get(), STDIN_FILENO);
    giveChild(options.capture ? out.write.get() : log.get(), STDOUT_FILENO);
    giveChild(options.capture ? err.write.get() : log.get(), STDERR_FILENO);
    if (options.passFd >= 0) giveChild(options.passFd, 3);
    // Its own process group, so that a terminal's signals don't reach it.
    SpawnSetup::Check(::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP),
                      "posix_spawnattr_setflags");
    SpawnSetup::Check(::posix_spawnattr_setpgroup(&setup.attributes, 0),
                      "posix_spawnattr_setpgroup");

    started_ = SteadyClock::now();
    // A program that can't be run is reported here (glibc waits for the exec).
    const int failed =
        ::posix_spawnp(&pid_, argp[0], &setup.actions, &setup.attributes, argp.data(), envp.data());
    if (failed != 0) {
        pid_ = -1;
        errno = failed;
        FailWithErrno("starting " + CommandText(argv));
    }
    // Without a process descriptor (an old kernel) waits poll instead.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    stdin_ = std::move(in.write);
    out_ = std::move(out.read);
    err_ = std::move(err.read);
}

Process::~Process() { Stop(); }

void Process::WriteStdin(const std::string& text) {
    if (!stdin_.valid()) throw std::runtime_error("the child's stdin is not a pipe of ours");
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(stdin_.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FailWithErrno("writing to the child's stdin");
        written += static_cast<std::size_t>(n);
    }
}

void Process::CloseStdin() { stdin_.reset(); }

void Process::Reaped(int status) {
    pidfd_.reset();
    exited_ = WIFEXITED(status);
    exitCode_ = exited_ ? WEXITSTATUS(status) : -1;
}

bool Process::Running() { return !WaitForExit(Millis{0}); }

std::optional<int> Process::WaitForExit(Millis limit) {
    if (exitCode_ || pid_ < 0) return exitCode_;
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            Reaped(status);
            return exitCode_;
        }
        if (done < 0 && errno != EINTR) FailWithErrno("waitpid");
        const auto left = std::chrono::ceil<Millis>(deadline - SteadyClock::now()).count();
        if (left <= 0) return std::nullopt;
        // The process descriptor turns readable when the child ends; without
        // one, look again every millisecond. Captured output is read
        // meanwhile, so that a full pipe never blocks the child.
        WaitForEvents(pidfd_.valid() ? static_cast<int>(left) : 1);
    }
}

void Process::Stop(Millis grace) {
    if (pid_ < 0 || exitCode_) return;
    if (grace.count() > 0) {
        ::kill(pid_, SIGTERM);
        if (WaitForExit(grace)) return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(status);
}

void Process::WaitForEvents(int timeoutMs) {
    pollfd watch[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    const int ready = ::poll(watch, 3, timeoutMs);
    if (ready < 0 && errno != EINTR) FailWithErrno("poll");
    if (ready <= 0) return;
    OwnedFd* fds[2] = {&out_, &err_};
    std::string* sinks[2] = {&outText_, &errText_};
    for (int i = 0; i < 2; ++i) {
        if (!fds[i]->valid() || watch[i].revents == 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
        if (n > 0)
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            fds[i]->reset();
    }
}

RunResult Process::Finish(Millis limit) {
    CloseStdin();
    if (!WaitForExit(limit)) Kill();
    // The output is complete once both pipes report their end (a grandchild
    // holding them open gets a second at most).
    const auto deadline = SteadyClock::now() + Millis{1000};
    while ((out_.valid() || err_.valid()) && SteadyClock::now() < deadline)
        WaitForEvents(10);
    RunResult result;
    result.exited = exited_;
    result.exitCode = exitCode_.value_or(-1);
    result.out = std::move(outText_);
    result.err = std::move(errText_);
    return result;
}

RunResult RunToEnd(const std::vector<std::string>& argv, const ProcessOptions& options,
                   Millis limit) {
    ProcessOptions captured = options;
    captured.capture = true;
    try {
        Process child(argv, captured);
        return child.Finish(limit);
    } catch (const std::exception& error) {
        RunResult result;
        result.err = error.what();
        return result;
    }
}

void RunOrThrow(const std::vector<std::string>& argv, Millis limit) {
    const RunResult r = RunToEnd(argv, {}, limit);
    if (r.exitCode != 0) throw std::runtime_error(CommandText(argv) + " failed: " + r.err + r.out);
}

std::string CommandText(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

std::vector<std::string> WholeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace kx::test
