// Throw-away test networks: hosts are network namespaces of the test's own,
// joined by veth pairs. Everything is removed by the destructor, also when a
// test fails half-way. A process killed before its destructors ran (at
// ctest's timeout) leaves its namespaces behind; their names
// (kx<tag>-<pid>-<start time>-<role>) say whose they were, so the next test
// network made on the machine removes those of every process that is gone.
// Needs root; every failure throws std::runtime_error.
//
//   TestNetwork net("echo");
//   const std::string client = net.AddHost("c"), peer = net.AddHost("p");
//   net.Join({client, "192.168.77.1/24"}, {peer, "192.168.77.2/24"});
//   net.WaitForPing(client, "192.168.77.2");
//   RunResult r = net.In(client, {"ping", "-c1", "192.168.77.2"});
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/owned_fd.h"
#include "tests/support/process.h"

namespace kx::test {

class TestNetwork {
public:
    // `tag` (a few letters) tells the owner of the namespaces in `ip netns`.
    explicit TestNetwork(const std::string& tag);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // A new host: a namespace with its loopback up; returns its name (the
    // role after the network's prefix, numbered when asked for again).
    std::string AddHost(const std::string& role);

    struct End {
        std::string host;
        std::string address{};  // "10.0.0.1/24"; empty: none
        std::string mac{};      // empty: the kernel's choice
    };
    struct Link {
        std::string first;  // the interface names, in the order of Join's ends
        std::string second;
    };
    // Joins two hosts by a veth pair, addresses both ends and brings them up.
    Link Join(const End& first, const End& second);

    // `ip -n host args...` and any command inside a host.
    void Ip(const std::string& host, const std::vector<std::string>& args);
    RunResult In(const std::string& host, const std::vector<std::string>& argv,
                 Millis limit = Millis{10000}) const;
    void MustIn(const std::string& host, const std::vector<std::string>& argv);
    void Sysctl(const std::string& host, const std::string& setting);  // "name=value"

    // Waits until `address` answers ping from `host`; throws when it never does.
    void WaitForPing(const std::string& host, const std::string& address,
                     Millis limit = Millis{10000});

private:
    std::string prefix_;
    int links_ = 0;
    std::vector<std::string> hosts_;
};

// Deletes the namespaces that test networks of processes no longer running
// left behind. TestNetwork runs it once per process; safe to run at any time.
void RemoveLeftNamespaces();

// Moves the calling thread into the namespace `host` for good.
void EnterNamespace(const std::string& host);

// Runs `work` with the calling thread inside the namespace `host`, then
// returns it home; sockets it opens stay in `host`.
void RunInside(const std::string& host, const std::function<void()>& work);

// A UDP socket bound to address:port inside `host`.
OwnedFd OpenUdpSocketIn(const std::string& host, const std::string& address, std::uint16_t port);

// Reads a "Udp:" counter of /proc/net/snmp in the calling thread's namespace.
std::uint64_t UdpCounter(const std::string& name);

}  // namespace kx::test
