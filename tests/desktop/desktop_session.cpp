/*
 * Runs the finder on a private X display, drives it with command-line tools, and builds network
 * namespaces whose simulated devices send it UDP beacons. Run executes a short command and
 * collects its output, while Process holds a long-lived child that its destructor stops.
 * DesktopSession starts Xvfb and then openbox as such children, and Finder starts the program on
 * that display and works its windows through the session's X call, so the session has to outlive
 * it. TestNetwork stands apart from the display: it lays out the namespaces first and only then
 * starts the thread that sends beacons for the devices switched on.
 */
#include "desktop_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "beacon.h"

extern char** environ;

namespace kx::desktop {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The text comes from errno at the moment of the call. A close in between can change errno, which
// is why the fork and send paths restore it first.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The environment of this process with `extra` entries replacing or adding
// variables of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        // Names are compared whole, up to the '=': an extra "DISPLAY=:5" drops an inherited
        // "DISPLAY=:0" but keeps "DISPLAY_X=1". The inherited entry is left out and the extra one
        // appended below, so the child doesn't see two values for one name.
        for (const std::string& e : extra)
            if (e.substr(0, e.find('=')) == name) replaced = true;
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// Builds the null-terminated array that exec expects. The pointers lead into the strings of
// `texts`, so that vector must stay alive and unchanged until the exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // Empty PATH entries are skipped, so a tool in the current directory isn't found through them.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// For setup steps that must succeed: a nonzero exit code becomes an exception carrying the command
// line and both of its outputs.
void CheckRun(const std::vector<std::string>& argv) {
    const CommandOutput r = Run(argv);
    if (r.exitCode != 0) throw std::runtime_error(Joined(argv) + " failed: " + r.err + r.out);
}

}  // namespace

// Runs a command with an empty standard input and gathers its two outputs through separate pipes
// until both are closed or the limit passes. The exit code is filled in only when the command
// exited by itself in time; after a failed pipe or fork, a timeout or a death by signal it keeps
// its initial value.
CommandOutput Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                  Millis limit) {
    CommandOutput result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = EnvironmentWith(extraEnv);
    // The arrays are built before the fork because the child of a process with several threads
    // must not allocate memory before its exec.
    std::vector<char*> argp = Pointers(args), envp = Pointers(env);
    const pid_t pid = ::fork();
    // dup2 clears close-on-exec on the copies, so the command inherits just descriptors 0, 1 and 2
    // of these, while the pipes' original ends close at exec. Exit code 126 means that the
    // redirection failed, 127 that the program couldn't be started.
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
            ::_exit(126);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    const auto deadline = SteadyClock::now() + limit;
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    bool timedOut = false;
    // Both pipes are watched together: a command that filled one while this side waited on the
    // other would block. The end of a pipe shows only because the parent closed its own write ends
    // above.
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // poll ignores a negative descriptor and reports no events for it, so a pipe that has
        // ended can keep its place in the array.
        pollfd watch[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        const int ready = ::poll(watch, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        // A timeout or an interrupting signal goes back to the top, where the remaining time is
        // worked out afresh, so interruptions don't stretch the limit.
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || watch[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i]);
                // The -1 marks the pipe as finished for the loop condition and keeps the cleanup
                // below from closing it twice.
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped after a kill too, or it would stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// Everything that can fail with a message, such as opening the log and the namespace, happens in
// the parent before the fork. The child can report only through its exit code: 125 for the
// namespace, 126 for the descriptors, 127 for the exec.
Process::Process(const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = EnvironmentWith(options.extraEnv);
    std::vector<char*> argp = Pointers(args), envp = Pointers(env);
    // The log is opened with the rights of this process, so a command that switches to another
    // user can still write to it. Appending keeps what earlier processes wrote to the same path.
    const int log = ::open(options.logPath.empty() ? "/dev/null" : options.logPath.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) Fail("opening " + options.logPath);
    int netnsFd = -1;
    if (!options.netns.empty()) {
        netnsFd = ::open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (netnsFd < 0) {
            ::close(log);
            Fail("opening namespace " + options.netns);
        }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(125);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0)
            ::_exit(126);
        // Descriptor 3 is set last, since dup2 may overwrite the log or namespace descriptor if
        // one of them happens to be number 3. When passFd is already 3, dup2 onto itself would
        // leave close-on-exec set, so the flag is cleared directly.
        if (options.passFd == 3) {
            if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(126);
        } else if (options.passFd >= 0 && ::dup2(options.passFd, 3) < 0) {
            ::_exit(126);
        }
        // Its own process group, so that a terminal's signals don't reach it.
        ::setpgid(0, 0);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    const int forkErrno = errno;
    ::close(log);
    if (netnsFd >= 0) ::close(netnsFd);
    if (pid_ < 0) {
        errno = forkErrno;
        Fail("fork");
    }
}

// Asks the child to end with SIGTERM, gives it two seconds, then kills and reaps it. A child whose
// exit code is known has already been reaped, and its pid may belong to another process by now, so
// it gets no signal.
Process::~Process() {
    if (pid_ <= 0 || exitCode_) return;
    ::kill(pid_, SIGTERM);
    if (!WaitForExit(Millis{2000})) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Process::Running() { return !WaitForExit(Millis{0}); }

// Polls with waitpid every 20 ms and returns nothing if the child still runs at the limit. The
// child is checked before the clock, so a limit of zero, as Running uses, still makes one real
// check. The exit code is remembered because a child can be reaped only once; -1 stands for a
// death by signal or a failed wait.
std::optional<int> Process::WaitForExit(Millis limit) {
    if (exitCode_) return exitCode_;
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exitCode_;
        }
        if (done < 0 && errno != EINTR) {
            exitCode_ = -1;
            return exitCode_;
        }
        if (SteadyClock::now() >= deadline) return std::nullopt;
        ::usleep(20000);
    }
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns the reason why these tests can't run here, or nothing when they can, so that a caller
// can skip them with a message.
std::optional<std::string> DesktopUnavailable() {
    if (::geteuid() != 0) return "needs root (network namespaces, a user switch)";
    for (const char* tool :
         {"Xvfb", "openbox", "xdotool", "xprop", "xclip", "wmctrl", "import", "setpriv", "ip"})
        if (!OnPath(tool)) return std::string("the tool ") + tool + " is not installed";
    return std::nullopt;
}

// Starts the X server, learns its display number, then starts the window manager and waits until
// it has taken charge. Each step needs the one before it: openbox gets the display number through
// its environment.
DesktopSession::DesktopSession() {
    char pattern[] = "/tmp/kxdesktop.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp");
    tempDir_ = pattern;
    // Other users (the finder run as nobody) need to reach files below it.
    ::chmod(tempDir_.c_str(), 0755);

    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) Fail("pipe");
    try {
        // With -displayfd the server picks a free display itself and writes the number to
        // descriptor 3, so sessions running side by side don't collide. With -noreset it keeps its
        // state when the last client disconnects, which matters because each tool here is a
        // short-lived client.
        xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                               "-screen", "0", "1024x768x24", "-noreset"},
                      Process::Options{{}, "", tempDir_ + "/xvfb.log", displayPipe[1]});
    } catch (...) {
        ::close(displayPipe[0]);
        ::close(displayPipe[1]);
        throw;
    }
    ::close(displayPipe[1]);
    std::string number;
    const auto deadline = SteadyClock::now() + Millis{10000};
    while (number.find('\n') == std::string::npos && SteadyClock::now() < deadline) {
        pollfd watch{displayPipe[0], POLLIN, 0};
        if (::poll(&watch, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(displayPipe[0], buffer, sizeof buffer);
        // The parent has closed its write end, so a server that dies early ends the pipe and stops
        // the wait at once instead of after ten seconds.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(displayPipe[0]);
    if (number.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not report its display number (see " + tempDir_ +
                                 "/xvfb.log)");
    // The newline marks the number as complete, since it may arrive in pieces: "12\n" gives ":12".
    display_ = ":" + number.substr(0, number.find('\n'));

    windowManager_.emplace(
        std::vector<std::string>{"openbox"},
        Process::Options{{"DISPLAY=" + display_}, "", tempDir_ + "/openbox.log"});
    const bool managed = WaitUntil(
        [&] {
            // A window manager that follows the EWMH standard sets this root property once it is
            // in charge. Window activation and closing through wmctrl depend on that.
            const CommandOutput r = X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            return r.exitCode == 0 && r.out.find("window id") != std::string::npos;
        },
        Millis{10000});
    if (!managed || !windowManager_->Running())
        throw std::runtime_error("openbox did not take the display " + display_);
}

DesktopSession::~DesktopSession() {
    // The window manager goes before the server it is connected to, and the directory last,
    // because both processes write their logs there.
    windowManager_.reset();
    xvfb_.reset();
    std::error_code ignored;
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_, ignored);
}

CommandOutput DesktopSession::X(const std::vector<std::string>& argv, Millis limit) const {
    return Run(argv, {"DISPLAY=" + display_}, limit);
}

std::uint32_t Screenshot::Pixel(int x, int y) const {
    // A real pixel is 0x00RRGGBB with a zero top byte, so this value can't be mistaken for a
    // colour, not even white, which is 0x00FFFFFF.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFFu;
    // Rows lie top to bottom without padding, three bytes per pixel: at width 10, the pixel (2, 1)
    // starts at (1 * 10 + 2) * 3 = 36.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

namespace {

// Each call makes a new directory, numbered by a counter shared across sessions. Mode 0700 shuts
// out other users, so it has to be handed to user 65534 when the finder runs as that user.
std::string RuntimeDir(const DesktopSession& session, bool asNobody) {
    static int counter = 0;
    const std::string dir = session.TempDir() + "/runtime" + std::to_string(++counter);
    if (::mkdir(dir.c_str(), 0700) != 0) Fail("mkdir " + dir);
    if (asNobody && ::chown(dir.c_str(), 65534, 65534) != 0) Fail("chown " + dir);
    return dir;
}

// As nobody, the program is started through setpriv, which drops the user, the groups and the
// capabilities and then executes it in the same process. The pid known to Process is therefore the
// finder's own, as the window searches by pid require.
std::vector<std::string> FinderCommand(bool asNobody) {
    std::vector<std::string> argv;
    if (asNobody)
        argv = {"setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                "--inh-caps=-all",
                "--bounding-set=-all",
                "--"};
    argv.push_back(KX_FINDER_PROGRAM);
    return argv;
}

}  // namespace

// Finders started in one session share a log file, to which each appends, but each gets its own
// runtime directory.
Finder::Finder(DesktopSession& session, const Options& options)
    : session_(session),
      logPath_(session.TempDir() + "/finder.log"),
      process_(FinderCommand(options.asNobody),
               Process::Options{{"DISPLAY=" + session.Display(),
                                 "XDG_RUNTIME_DIR=" + RuntimeDir(session, options.asNobody),
                                 "QT_QPA_PLATFORM=xcb", "LC_ALL=C.UTF-8"},
                                options.netns,
                                session.TempDir() + "/finder.log"}) {}

bool Finder::HasWindow(const std::string& nameRegex) {
    const CommandOutput r = session_.X({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                        std::to_string(process_.Pid()), "--name", nameRegex});
    return r.exitCode == 0 && !r.out.empty();
}

// Returns the id of the first matching visible window, as text for the other calls.
std::optional<std::string> Finder::WaitForWindow(const std::string& nameRegex, Millis limit) {
    std::optional<std::string> found;
    WaitUntil(
        [&] {
            const CommandOutput r =
                session_.X({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                            std::to_string(process_.Pid()), "--name", nameRegex});
            // A finder that has exited can't open a window any more, so this ends the wait early
            // with nothing found.
            if (r.exitCode != 0 || r.out.empty()) return !process_.Running();
            found = r.out.substr(0, r.out.find('\n'));
            return true;
        },
        limit);
    return found;
}

// The coordinates count from the window's upper left corner, but the click goes to whatever lies
// under the pointer there, so the window must not be covered.
void Finder::Click(const std::string& window, int x, int y) {
    session_.X({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                "click", "1"});
}

// xdotool gets no window for the typing itself, so the keys go to whichever window has the focus;
// hence the activation first. Key works the same way.
void Finder::Type(const std::string& window, const std::string& text) {
    Activate(window);
    session_.X({"xdotool", "type", "--delay", "20", text});
}

// With --sync xdotool waits until the window is active, and the limit ends that wait if it never
// becomes so.
void Finder::Activate(const std::string& window) {
    session_.X({"xdotool", "windowactivate", "--sync", window}, Millis{3000});
}

void Finder::Key(const std::string& window, const std::string& key) {
    Activate(window);
    session_.X({"xdotool", "key", key});
}

std::string Finder::Property(const std::string& window, const std::string& atom) {
    return session_.X({"xprop", "-id", window, atom}).out;
}

// Takes the text between the quotes of xprop's output, so `NAME(UTF8_STRING) = "ab"` gives `ab`.
// The offset 4 skips the space, equals sign, space and opening quote. An empty value has its
// closing quote exactly at open + 4 and gives an empty string, while a missing property gives
// nothing.
std::optional<std::string> Finder::Utf8Property(const std::string& window,
                                                const std::string& atom) {
    const std::string line = Property(window, atom);
    const std::size_t open = line.find(" = \"");
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close == std::string::npos || close < open + 4)
        return std::nullopt;
    return line.substr(open + 4, close - open - 4);
}

bool Finder::WaitForIconName(const std::string& window, const std::string& expected, Millis limit) {
    // A property that can't be read yields nothing, which equals no expected text, not even an
    // empty one, so the wait goes on.
    return WaitUntil([&] { return Utf8Property(window, "_NET_WM_ICON_NAME") == expected; }, limit);
}

// Copies the whole log pane through the clipboard, replacing what the clipboard held. The click
// gives the pane the focus, without which ctrl+a would select in another widget.
std::string Finder::ReadLog(const std::string& window) {
    Activate(window);
    // The pane's lower right corner, left of its scroll bar.
    Click(window, 450, 280);
    // The finder takes the clipboard on its own time: its new ownership shows
    // in the selection's time stamp, and only then is the text fresh.
    const auto stamp = [&] {
        return session_
            .X({"xclip", "-o", "-selection", "clipboard", "-t", "TIMESTAMP"}, Millis{3000})
            .out;
    };
    // The stamp has to be taken before the keys are sent; taken afterwards, it could already be
    // the new one and the wait would run to its limit.
    const std::string before = stamp();
    session_.X({"xdotool", "key", "ctrl+a", "ctrl+c"});
    WaitUntil([&] { return stamp() != before; }, Millis{3000});
    return session_.X({"xclip", "-o", "-selection", "clipboard"}, Millis{3000}).out;
}

std::vector<std::string> Finder::ReadLogLines(const std::string& window) {
    std::vector<std::string> lines;
    std::stringstream text(ReadLog(window));
    std::string line;
    while (std::getline(text, line)) {
        // Carriage returns left from CRLF line ends are removed, and blank lines are kept:
        // "a\r\n\r\nb" gives "a", "" and "b".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Asks for the window's size first because the raw RGB data from import has no header that would
// tell it.
std::optional<Screenshot> Finder::Capture(const std::string& window) {
    const CommandOutput size = session_.X({"xdotool", "getwindowgeometry", "--shell", window});
    std::smatch m;
    static const std::regex widthPattern("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)");
    if (!std::regex_search(size.out, m, widthPattern)) return std::nullopt;
    Screenshot shot;
    shot.width = std::stoi(m[1]);
    shot.height = std::stoi(m[2]);
    const CommandOutput picture =
        session_.X({"import", "-window", window, "-depth", "8", "rgb:-"}, Millis{5000});
    // A window resized between the two commands gives a byte count that doesn't fit, and the
    // picture is dropped. A shot that is returned therefore has exactly width * height * 3 bytes,
    // which Pixel relies on.
    if (picture.exitCode != 0 ||
        picture.out.size() != static_cast<std::size_t>(shot.width) * shot.height * 3)
        return std::nullopt;
    shot.rgb.assign(picture.out.begin(), picture.out.end());
    return shot;
}

// This sends a close request through the window manager, as its close button does, so the finder
// can run its normal shutdown.
void Finder::CloseThroughWindowManager(const std::string& window) {
    session_.X({"wmctrl", "-i", "-c", window});
}

// A socket stays in the namespace where it was created, so the caller can use it from any thread
// afterwards. The caller owns the descriptor and must close it.
int OpenUdpSocketIn(const std::string& netns, const std::string& address, std::uint16_t port) {
    int fd = -1;
    std::string failure;
    // setns changes only the calling thread, so a thread of its own goes in.
    std::thread inside([&] {
        const int target = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0) {
            // errno belongs to the thread, so the message has to be put together here and not
            // after the join.
            failure = "opening namespace " + netns + ": " + std::strerror(errno);
            return;
        }
        if (::setns(target, CLONE_NEWNET) != 0) {
            failure = "entering namespace " + netns + ": " + std::strerror(errno);
            ::close(target);
            return;
        }
        ::close(target);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = std::string("socket: ") + std::strerror(errno);
            return;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            failure = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
            ::close(fd);
            // fd is what tells success from failure after the join, so it must not keep the number
            // of a closed socket.
            fd = -1;
        }
    });
    inside.join();
    if (fd < 0) throw std::runtime_error(failure);
    return fd;
}

// Gives each device a namespace of its own, joined to the finder's by a veth pair with its own /24
// network. Names contain the process id, so test processes running side by side don't clash.
TestNetwork::TestNetwork(int deviceCount) : deviceCount_(deviceCount) {
    const std::string pid = std::to_string(::getpid());
    finderNs_ = "kxdf" + pid;
    try {
        CheckRun({"ip", "netns", "add", finderNs_});
        // A namespace is listed only once it exists, so Remove deletes just those made here.
        namespaces_.push_back(finderNs_);
        CheckRun({"ip", "-n", finderNs_, "link", "set", "lo", "up"});
        for (int k = 1; k <= deviceCount_; ++k) {
            const std::string ns = DeviceNamespace(k);
            CheckRun({"ip", "netns", "add", ns});
            namespaces_.push_back(ns);
            CheckRun({"ip", "-n", ns, "link", "set", "lo", "up"});
            const std::string ours = "kxf" + pid + "d" + std::to_string(k);
            const std::string theirs = "kxd" + pid + "d" + std::to_string(k);
            // The last byte is a "0" followed by k, which makes a valid address for single-digit
            // k: device 2 gets 02:00:00:00:00:02.
            const std::string mac =
                k == 1 ? "00:16:42:01:02:05" : "02:00:00:00:00:0" + std::to_string(k);
            CheckRun({"ip", "link", "add", ours, "netns", finderNs_, "type", "veth", "peer", "name",
                      theirs, "netns", ns, "address", mac});
            CheckRun({"ip", "-n", finderNs_, "addr", "add", FinderAddress(k) + "/24", "dev", ours});
            CheckRun({"ip", "-n", ns, "addr", "add", DeviceAddress(k) + "/24", "dev", theirs});
            CheckRun({"ip", "-n", ns, "addr", "add", SpareAddress(k) + "/24", "dev", theirs});
            CheckRun({"ip", "-n", finderNs_, "link", "set", ours, "up"});
            CheckRun({"ip", "-n", ns, "link", "set", theirs, "up"});
        }
        // A new link may need a moment before it carries traffic. Waiting for a ping reply keeps
        // the first beacons from being lost to that.
        for (int k = 1; k <= deviceCount_; ++k) {
            const bool answers = WaitUntil(
                [&] {
                    return InNamespace(finderNs_, {"ping", "-c1", "-W1", "-q", DeviceAddress(k)})
                               .exitCode == 0;
                },
                Millis{10000});
            if (!answers)
                throw std::runtime_error("device " + DeviceAddress(k) + " never answered");
        }
        for (int k = 1; k <= deviceCount_; ++k) {
            beaconSockets_.push_back(
                OpenUdpSocketIn(DeviceNamespace(k), DeviceAddress(k), kBeaconPort));
            beaconing_.push_back(std::make_unique<std::atomic<bool>>(false));
        }
    } catch (...) {
        // The destructor doesn't run for an object whose constructor throws, so the cleanup is
        // done here.
        Remove();
        throw;
    }
    // The thread starts last because it reads the socket and flag vectors without a lock against
    // their growth; they must not change size while it runs.
    sender_ = std::thread([this] { Beacon(); });
}

TestNetwork::~TestNetwork() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the sender's
        // check of it and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
    Remove();
}

// The sockets are closed first, since an open socket keeps its namespace alive after the name is
// deleted. Results of the deletions are ignored, so one failure doesn't stop the rest.
void TestNetwork::Remove() {
    for (int fd : beaconSockets_)
        ::close(fd);
    beaconSockets_.clear();
    // Deleting a namespace removes the veth ends inside it too.
    for (const std::string& ns : namespaces_)
        Run({"ip", "netns", "del", ns});
    namespaces_.clear();
}

std::string TestNetwork::DeviceNamespace(int k) const {
    return "kxdd" + std::to_string(::getpid()) + "_" + std::to_string(k);
}
std::string TestNetwork::FinderAddress(int k) { return "10.81." + std::to_string(k) + ".1"; }
std::string TestNetwork::DeviceAddress(int k) { return "10.81." + std::to_string(k) + ".2"; }
std::string TestNetwork::SpareAddress(int k) { return "10.81." + std::to_string(k) + ".3"; }

// The first byte tells the devices apart and the others are the same for all: device 2 sends 02 10
// 20 and so on up to B0.
std::array<std::uint8_t, 12> TestNetwork::BeaconBytes(int k) {
    std::array<std::uint8_t, 12> bytes{};
    bytes[0] = static_cast<std::uint8_t>(k);
    for (int i = 1; i < 12; ++i)
        bytes[i] = static_cast<std::uint8_t>(0x10 * i);
    return bytes;
}

// Devices count from 1, and at() throws for a number outside 1 to deviceCount_. The change takes
// effect in the sender's next round, about 100 ms later at most.
void TestNetwork::SetBeaconing(int k, bool on) { beaconing_.at(k - 1)->store(on); }

void TestNetwork::Beacon() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        for (int k = 1; k <= deviceCount_; ++k) {
            if (!beaconing_[k - 1]->load()) continue;
            const auto bytes = BeaconBytes(k);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kBeaconPort);
            ::inet_pton(AF_INET, FinderAddress(k).c_str(), &to.sin_addr);
            // A lost beacon is what a real device on a busy link does too.
            (void)::sendto(beaconSockets_[k - 1], bytes.data(), bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // The mutex is held while sending and released only during this wait. The wait also paces
        // the rounds, and a stop ends it at once.
        wake_.wait_for(lock, Millis{100}, [this] { return stop_; });
    }
}

// Sends one datagram to the finder's beacon port from a chosen source. The address must be one of
// device k's own, such as DeviceAddress or SpareAddress, or the bind fails and throws.
// DeviceAddress with kBeaconPort is already taken by the beacon socket.
void TestNetwork::SendFrom(int k, const std::string& address, std::uint16_t port,
                           const std::vector<std::uint8_t>& payload) {
    const int fd = OpenUdpSocketIn(DeviceNamespace(k), address, port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBeaconPort);
    ::inet_pton(AF_INET, FinderAddress(k).c_str(), &to.sin_addr);
    const ssize_t sent = ::sendto(fd, payload.data(), payload.size(), 0,
                                  reinterpret_cast<sockaddr*>(&to), sizeof to);
    // close may change errno, so the value from sendto is kept for the message.
    const int sendErrno = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(payload.size())) {
        errno = sendErrno;
        Fail("sending from " + address);
    }
}

CommandOutput TestNetwork::InNamespace(const std::string& ns,
                                       const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return Run(full);
}

}  // namespace kx::desktop
