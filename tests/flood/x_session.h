// A private X display for whole-program runs: an Xvfb server of the run's
// own, a child process started with a chosen environment (and in the calling
// thread's network namespace), and a small X client that finds a program's
// window, waits for it to be shown and asks it to close as a window manager
// would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx::test {

// A child process whose pid the caller needs (for /proc) and whose output goes
// to a file, so that a chatty child can never block on a full pipe.
class SpawnedProcess {
public:
    // Starts `program` (a path) with `arguments` and `environment` added to
    // this process's environment; stdin is a pipe, stdout and stderr go to
    // `output_file` (or /dev/null when empty). Throws std::runtime_error.
    SpawnedProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {},
                   const std::string& output_file = {});
    ~SpawnedProcess();  // kills and reaps the child if it still runs
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    int pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    void WriteStdin(const std::string& text);
    // The exit code once the child has ended by itself within `limit`;
    // nothing when it is still running then, or was ended by a signal.
    std::optional<int> WaitExit(std::chrono::milliseconds limit);
    bool Running();
    void Kill();  // SIGKILL and reap

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// Xvfb on a free display number, ready when the constructor returns.
class XServer {
public:
    XServer();  // throws std::runtime_error
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }  // ":N"

private:
    std::string display_;
    int pid_ = -1;
};

// One connection to the display; all X work of the test goes through it.
class XClient {
public:
    explicit XClient(const std::string& display);  // throws std::runtime_error
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The mapped top-level window whose _NET_WM_PID is `pid`, or 0.
    std::uint32_t FindMappedWindowOf(int pid);
    // Waits until `pid` has a mapped top-level window; 0 when `until` passes.
    std::uint32_t WaitForMappedWindowOf(int pid, std::chrono::steady_clock::time_point until);
    // The close request a window manager sends (WM_DELETE_WINDOW).
    void RequestClose(std::uint32_t window);
    // Where `window` lies on the screen (no window manager: its own position).
    void WindowOrigin(std::uint32_t window, int& x, int& y);

private:
    std::uint32_t Atom(const char* name);
    bool IsMappedWindowOf(std::uint32_t window, int pid);
    void* connection_ = nullptr;  // xcb_connection_t
    std::uint32_t root_ = 0;
};

// Runs xdotool to click button 1 at (x, y) of `window`; true when it worked.
bool ClickAt(const std::string& display, std::uint32_t window, int x, int y);

// Resident set size of a process, in kB, from /proc/<pid>/statm; -1 when gone.
long ResidentKilobytes(int pid);
// CPU time the threads of a process that still run have used so far.
std::chrono::nanoseconds CpuTime(int pid);

}  // namespace kx::test
