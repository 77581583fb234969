/*
 * Starts programs as child processes, runs an Xvfb server for them to draw on, and watches and
 * drives their windows over xcb. A display name from XServer is what XClient connects to, and a
 * child's pid is the key by which XClient finds that child's window through the _NET_WM_PID
 * property. SpawnedProcess keeps its wait state in reaped_ and status_, which Running, WaitExit
 * and Kill share so that a pid is waited for successfully just once. Failures mostly surface as
 * std::runtime_error, while the free functions at the end report them in their return values.
 */
#include "x_session.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "simulator_test_support.h"

extern char** environ;

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// The reason after the colon is read from errno when this body runs, so it describes the last call
// that set it.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The environment for a child: ours, with `additions` ("NAME=value") put in
// place of any variable of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions) {
    std::vector<std::string> result;
    // The environ pointer itself may be null, for example after clearenv, hence the first test.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Names are compared whole: the addition "DISPLAY=:5" drops "DISPLAY=:0" but keeps
        // "DISPLAY_X=1". For an entry without '=', find gives npos and the whole text counts as
        // the name.
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& addition : additions)
            replaced = replaced || addition.substr(0, addition.find('=')) == name;
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), additions.begin(), additions.end());
    return result;
}

// The result borrows the strings' own buffers, so `texts` must outlive it and stay unmodified. The
// closing null is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb hands out replies as malloc'ed blocks that the caller must free. A null reply stays a null
// pointer here, so callers test the result before using it.
template <typename Reply>
ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment,
                               const std::string& output_file) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    // Both lists are built before the fork because they allocate memory. In the child of a
    // threaded process another thread may have held the heap lock at the fork, and an allocation
    // there could hang.
    std::vector<std::string> env_text = ChildEnvironment(environment);
    std::vector<char*> argv = Pointers(argv_text);
    std::vector<char*> envp = Pointers(env_text);

    // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 do not
    // carry the flag and stay open. Output of an earlier run in the same file is truncated.
    const int output = ::open(output_file.empty() ? "/dev/null" : output_file.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
        Fail("opening " + (output_file.empty() ? std::string("/dev/null") : output_file));
    int in[2];
    // Without O_CLOEXEC the child would inherit the write end of its own stdin and could never see
    // end-of-file on it.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(output);
        Fail("pipe");
    }
    // Taken before the fork, so times measured from it include the fork and the exec.
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(output);
        ::close(in[0]);
        ::close(in[1]);
        Fail("fork");
    }
    // A failure on the child's side does not throw in the constructor. It shows up later as exit
    // code 126 for a failed redirection or 127 for a failed exec.
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(output, STDERR_FILENO) < 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    ::close(in[0]);
    // This end stays open until the destructor, so the child gets no end-of-file on stdin while
    // the object lives.
    stdin_fd_ = in[1];
}

SpawnedProcess::~SpawnedProcess() {
    // Killing comes before closing the pipe, so the child does not get to react to end-of-file on
    // its stdin.
    Kill();
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

// The text must go out in a single write; a partial write counts as a failure and is not
// continued.
void SpawnedProcess::WriteStdin(const std::string& text) {
    if (stdin_fd_ < 0 ||
        ::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail("writing to the child's stdin");
}

bool SpawnedProcess::Running() {
    // Once reaped, the pid may belong to another process, so it must not be waited for again.
    if (reaped_) return false;
    // WNOHANG makes waitpid return 0 while the child runs. When it returns the pid, status_ holds
    // the result that WaitExit decodes later; an interrupted call counts as still running.
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_)
        reaped_ = true;
    else if (done < 0 && errno != EINTR)
        Fail("waitpid");
    return !reaped_;
}

std::optional<int> SpawnedProcess::WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Running is asked before the clock, so even a limit of 0 ms notices a child that has already
    // ended.
    while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // A child ended by Kill has a signal status, so it also gives nothing here.
    if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

void SpawnedProcess::Kill() {
    // The pid_ test matters because kill with -1 would signal every process we may signal, and
    // with 0 our whole process group.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait normally ends soon; a signal arriving here
    // just restarts it.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

XServer::XServer() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) Fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        Fail("fork");
    }
    if (pid_ == 0) {
        // Xvfb writes its display number to descriptor 3 once it accepts clients.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(null, STDERR_FILENO) < 0)
            ::_exit(126);
        // If the write end already is descriptor 3, dup2 onto itself would do nothing and leave
        // close-on-exec set, and exec would then close it. So the flag is cleared by hand; in the
        // other case the copy comes without it.
        if (ready[1] == 3) {
            if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(126);
        } else if (::dup2(ready[1], 3) < 0) {
            ::_exit(126);
        }
        // execv wants pointers to non-const char, so the arguments are writable arrays on the
        // stack, which also avoids allocating after the fork.
        char program[] = "/usr/bin/Xvfb";
        char displayfd[] = "-displayfd";
        char three[] = "3";
        char screen[] = "-screen";
        char zero[] = "0";
        char geometry[] = "1280x1024x24";
        char nolisten[] = "-nolisten";
        char tcp[] = "tcp";
        // An X server by default resets itself when its last client disconnects; this option keeps
        // it as it is between clients.
        char noreset[] = "-noreset";
        char* argv[] = {program,  displayfd, three, screen,  zero,
                        geometry, nolisten,  tcp,   noreset, nullptr};
        ::execv(program, argv);
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The newline marks a complete number. If "12\n" arrived as "1" and then "2\n", stopping after
    // the first read would give display :1.
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd readable{ready[0], POLLIN, 0};
        // The short timeout lets the loop look at the deadline again about every 100 ms.
        const int polled = ::poll(&readable, 1, 100);
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        char buffer[32];
        const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
        // Zero means the write end is closed everywhere, as when the server has exited or could
        // not be executed. This works because the parent closed its own copy first.
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    // The destructor does not run for an object whose constructor throws, so the child is killed
    // and reaped here.
    if (number.find('\n') == std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (is it installed at /usr/bin/Xvfb?)");
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

XServer::~XServer() {
    ::kill(pid_, SIGTERM);
    // SIGTERM lets the server remove its lock file and socket. It gets 200 rounds of 10 ms, about
    // two seconds, before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

XClient::XClient(const std::string& display) {
    int screen_number = 0;
    auto* connection = xcb_connect(display.c_str(), &screen_number);
    // xcb_connect returns an object even when it fails, and that object must still be released
    // with xcb_disconnect.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("cannot connect to X display " + display);
    }
    connection_ = connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen number comes from the display name: ":5" means screen 0, ":5.1" means screen 1.
    // The test on rem stops the walk at the last screen.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    root_ = screens.data->root;
}

XClient::~XClient() { xcb_disconnect(static_cast<xcb_connection_t*>(connection_)); }

std::uint32_t XClient::Atom(const char* name) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    // The 0 argument (only_if_exists) makes the server create a missing atom, so a name nobody has
    // used yet still gets a value.
    auto reply = Own(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    if (!reply) throw std::runtime_error(std::string("cannot intern atom ") + name);
    return reply->atom;
}

bool XClient::IsMappedWindowOf(std::uint32_t window, int pid) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    auto attributes = Own(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    // A window may vanish between the tree query and this one; the reply is then null and the
    // window simply does not match. Viewable means that its ancestors are mapped too.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    static thread_local std::uint32_t pid_atom = 0;
    if (pid_atom == 0) pid_atom = Atom("_NET_WM_PID");
    auto property = Own(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    // A property that is not set comes back with format 0, so a window without a pid is passed
    // over here.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4)
        return false;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(property.get()), sizeof value);
    return static_cast<int>(value) == pid;
}

std::uint32_t XClient::FindMappedWindowOf(int pid) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    auto tree = Own(xcb_query_tree_reply(connection, xcb_query_tree(connection, root_), nullptr));
    if (!tree) throw std::runtime_error("X query tree failed");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // Only direct children of the root are looked at. The server lists them from bottom to top, so
    // of several matches the lowest in the stack wins.
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        if (IsMappedWindowOf(children[i], pid)) return children[i];
    return 0;
}

std::uint32_t XClient::WaitForMappedWindowOf(int pid, std::chrono::steady_clock::time_point until) {
    // If `until` has already passed, this returns 0 without looking at the windows at all.
    while (std::chrono::steady_clock::now() < until) {
        if (const std::uint32_t window = FindMappedWindowOf(pid)) return window;
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

void XClient::RequestClose(std::uint32_t window) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = Atom("WM_PROTOCOLS");
    message.data.data32[0] = Atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events it selected.
    auto cookie = xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&message));
    // The check waits for the server's answer, so a window that is already gone is reported here.
    // Success means the event was sent, not that the program has closed.
    if (auto* error = xcb_request_check(connection, cookie)) {
        std::free(error);
        throw std::runtime_error("sending the close request failed");
    }
}

void XClient::WindowOrigin(std::uint32_t window, int& x, int& y) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    // Translates the window's own corner (0, 0) into root coordinates, which also holds for a
    // nested window.
    auto reply = Own(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root_, 0, 0), nullptr));
    if (!reply) throw std::runtime_error("X translate coordinates failed");
    x = reply->dst_x;
    y = reply->dst_y;
}

bool ClickAt(const std::string& display, std::uint32_t window, int x, int y) {
    const auto result =
        RunToEnd("env",
                 {"DISPLAY=" + display, "xdotool", "mousemove", "--window", std::to_string(window),
                  std::to_string(x), std::to_string(y), "click", "1"},
                 std::chrono::seconds{5});
    return result.exited && result.exit_code == 0;
}

long ResidentKilobytes(int pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return -1;
    // statm counts in pages: with 4096-byte pages, 250 resident pages give 250 * 4 = 1000 kB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::chrono::nanoseconds CpuTime(int pid) {
    // The scheduler's own account, in nanoseconds, summed over the threads;
    // the tick counts of /proc/<pid>/stat are too coarse for an idle program.
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    // A negative time tells a process that is gone from one that has used no CPU yet.
    if (error) return std::chrono::nanoseconds{-1};
    long long total = 0;
    for (const auto& task : tasks) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long on_cpu = 0;
        // A thread that ends between the listing and this read is skipped. Time of ended threads
        // is not in the sum, so a later call can return less than an earlier one.
        if (schedstat >> on_cpu) total += on_cpu;
    }
    return std::chrono::nanoseconds{total};
}

}  // namespace kx::test
