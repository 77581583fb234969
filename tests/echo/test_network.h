// A throw-away network of namespaces for the echo tests, and a bounded way
// to run a command and read its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kx::test {

struct CommandResult {
    int exitCode = -1;   // -1: could not run, or killed at the time limit
    std::string output;  // stdout and stderr together
};

// Runs argv (no shell), killing it after the limit.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Why namespace tests cannot run here, or empty when they can.
std::string NamespaceSkipReason();

// Four namespaces named after this process:
//   client  192.168.77.1 ── peer    192.168.77.2 (answers echoes)
//           192.168.76.1 ── quiet   192.168.76.2 (ignores echoes)
//           192.168.78.1 ── router  192.168.78.2, which forwards and has an
//                                   `unreachable` route for 192.168.79.0/24
// The client routes 192.168.79.0/24 via the router, holds an `unreachable`
// route for 192.168.80.0/24 itself, and has no other route.
class EchoTestNetwork {
public:
    EchoTestNetwork();
    ~EchoTestNetwork();
    EchoTestNetwork(const EchoTestNetwork&) = delete;
    EchoTestNetwork& operator=(const EchoTestNetwork&) = delete;

    // Empty when built; otherwise the command that failed and its output.
    const std::string& Failure() const { return failure_; }
    const std::string& Client() const { return client_; }
    // Runs a command inside the client namespace.
    CommandResult InClient(const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool SetClientPingGroupRange(const std::string& range) const;

private:
    bool Run(const std::vector<std::string>& argv);

    std::vector<std::string> namespaces_;
    std::string client_;
    std::string failure_;
};

}  // namespace kx::test
