// Drives the real finder on a virtual X display: an Xvfb server with the
// openbox window manager, the finder started in a network namespace of the
// test's own, and a small test network of device hosts on veth pairs that
// send beacons from their own addresses. Everything started here is stopped
// and removed again by the destructors, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx::desktop {

using Millis = std::chrono::milliseconds;

struct CommandOutput {
    int exitCode = -1;  // -1: could not start, killed at the time limit, or ended by a signal
    std::string out;
    std::string err;
};

// Runs argv (no shell) with `extraEnv` ("NAME=value") added to this
// process's environment; kills it after `limit`.
CommandOutput Run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extraEnv = {}, Millis limit = Millis{5000});

// A long-running child: its output goes to a file, it may be started inside
// a network namespace, and it is ended (SIGTERM, then SIGKILL) when the object
// goes unless it has already been waited for.
class Process {
public:
    struct Options {
        std::vector<std::string> extraEnv;
        std::string netns;    // empty: this process's namespace
        std::string logPath;  // stdout and stderr; empty: /dev/null
        int passFd = -1;      // handed to the child as fd 3
    };
    Process(const std::vector<std::string>& argv, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // The exit code once the child has ended within `limit` (-1 when a
    // signal ended it); nothing while it still runs.
    std::optional<int> WaitForExit(Millis limit);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// The whole text of a file, e.g. a child's log; empty when it can't be read.
std::string FileText(const std::string& path);

// Why the desktop tests can't run here, or nothing when they can.
std::optional<std::string> DesktopUnavailable();

// Xvfb on a display number it picks itself, with openbox managing it.
class DesktopSession {
public:
    DesktopSession();  // throws std::runtime_error
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::string& Display() const { return display_; }
    const std::string& TempDir() const { return tempDir_; }
    // Runs an X client against this display.
    CommandOutput X(const std::vector<std::string>& argv, Millis limit = Millis{5000}) const;

private:
    std::string tempDir_;
    std::string display_;
    std::optional<Process> xvfb_;
    std::optional<Process> windowManager_;
};

// A picture of one window's client area, 8-bit RGB.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint32_t Pixel(int x, int y) const;  // 0xRRGGBB
};

// The finder, started with DISPLAY and a runtime folder of its own.
class Finder {
public:
    struct Options {
        std::string netns;
        bool asNobody = false;  // no capabilities, user and group 65534
    };
    Finder(DesktopSession& session, const Options& options);

    Process& Proc() { return process_; }
    const std::string& LogPath() const { return logPath_; }

    // A visible window of the finder whose caption matches `nameRegex`.
    std::optional<std::string> WaitForWindow(const std::string& nameRegex, Millis limit);
    // Whether a visible window of the finder matches right now.
    bool HasWindow(const std::string& nameRegex);

    // Input to a window, at client coordinates.
    void Click(const std::string& window, int x, int y);
    void Type(const std::string& window, const std::string& text);
    void Activate(const std::string& window);
    void Key(const std::string& window, const std::string& key);

    // Window properties.
    std::string Property(const std::string& window, const std::string& atom);  // the xprop line
    std::optional<std::string> Utf8Property(const std::string& window, const std::string& atom);
    bool WaitForIconName(const std::string& window, const std::string& expected, Millis limit);

    // The log pane's whole text, copied through the clipboard (focus is put
    // into the pane by a click at its lower right corner).
    std::string ReadLog(const std::string& window);
    std::vector<std::string> ReadLogLines(const std::string& window);

    std::optional<Screenshot> Capture(const std::string& window);

    // Asks the window manager to close the window.
    void CloseThroughWindowManager(const std::string& window);

private:
    DesktopSession& session_;
    std::string logPath_;
    Process process_;
};

// The finder's namespace joined to `deviceCount` device hosts, one veth pair
// each: the finder holds 10.81.k.1/24, device k 10.81.k.2/24 (k from 1).
// Device 1 has the hardware address 00:16:42:01:02:05, device k > 1 has
// 02:00:00:00:00:0k. Each device also holds 10.81.k.3 for one-off datagrams.
// Device k beacons the bytes k, 0x10, 0x20, ... 0xB0 from port 9021 every
// 100 ms while it is switched on.
class TestNetwork {
public:
    explicit TestNetwork(int deviceCount);  // throws std::runtime_error
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    const std::string& FinderNamespace() const { return finderNs_; }
    std::string DeviceNamespace(int k) const;
    static std::string FinderAddress(int k);
    static std::string DeviceAddress(int k);
    static std::string SpareAddress(int k);
    static std::array<std::uint8_t, 12> BeaconBytes(int k);

    void SetBeaconing(int k, bool on);
    // One datagram from `address`:`port` inside device k's namespace.
    void SendFrom(int k, const std::string& address, std::uint16_t port,
                  const std::vector<std::uint8_t>& payload);
    CommandOutput InNamespace(const std::string& ns, const std::vector<std::string>& argv);

private:
    void Beacon();
    void Remove();

    int deviceCount_ = 0;
    std::string finderNs_;
    std::vector<std::string> namespaces_;
    std::vector<int> beaconSockets_;  // index k - 1
    std::vector<std::unique_ptr<std::atomic<bool>>> beaconing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread sender_;
};

// Opens a UDP socket bound to address:port inside the namespace; the socket
// stays there. Throws std::runtime_error.
int OpenUdpSocketIn(const std::string& netns, const std::string& address, std::uint16_t port);

// Polls `condition` every 50 ms until it holds or `limit` has passed.
template <typename Condition>
bool WaitUntil(Condition condition, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis{50});
    }
}

}  // namespace kx::desktop
