// Helpers for driving beacon_simulator from a test: a child process with its
// output captured, a UDP receiver, and a network namespace of the test's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kx::test {

using Clock = std::chrono::steady_clock;

struct ProcessResult {
    bool exited = false;  // false: it had to be killed at the time limit
    int exit_code = -1;
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Starts `program` (searched in PATH) with `arguments`; stdin is a pipe the
    // test writes to, stdout and stderr are captured. Throws std::runtime_error.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~ChildProcess();  // kills and reaps the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void WriteStdin(const std::string& text);
    // Waits at most `limit` for the child to end, then kills it.
    ProcessResult Finish(std::chrono::milliseconds limit);

private:
    void DrainOutput(int timeout_ms);
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string out_;
    std::string err_;
};

ProcessResult RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit = std::chrono::seconds{10});

struct ReceivedDatagram {
    std::string sender;
    std::uint16_t sender_port = 0;
    std::size_t length = 0;  // as sent, even when longer than the buffer
    bool truncated = false;
    std::vector<std::uint8_t> bytes;  // the first bytes, up to the buffer size
    Clock::time_point arrived;
};

class UdpReceiver {
public:
    static constexpr std::size_t kBufferSize = 8192;
    // Binds a free port on 127.0.0.1 in the calling thread's network namespace.
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    // Takes datagrams until `until` passes or `enough` says so.
    std::vector<ReceivedDatagram> ReceiveUntil(
        Clock::time_point until,
        const std::function<bool(const std::vector<ReceivedDatagram>&)>& enough = {});

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A network namespace named after the test's PID, with its loopback up;
// deleted again when the object goes.
class TestNamespace {
public:
    explicit TestNamespace(const std::string& role);  // throws std::runtime_error
    ~TestNamespace();
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;

    const std::string& name() const { return name_; }
    // Runs `work` with the calling thread inside the namespace; sockets it
    // opens stay there.
    void RunInside(const std::function<void()>& work) const;

private:
    std::string name_;
};

// Why tests of this kind can't run here, or nothing when they can.
std::optional<std::string> MissingRawSocketPermission();
std::optional<std::string> MissingNamespaceSupport();

// Reads "Udp:" counters of /proc/net/snmp in the calling thread's namespace.
std::uint64_t UdpCounter(const std::string& name);

}  // namespace kx::test
