#include "tests/support/test_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/system_error.h"

namespace kx::test {

namespace {

// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat): with the pid, it names one process for good, however
// often pids are reused.
std::optional<unsigned long long> StartTime(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The command name in field 2 may hold spaces and parentheses: skip to its end.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    for (int n = 3; n < 22 && fields >> field; ++n) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

std::string OwnerMark() {
    const auto start = StartTime(::getpid());
    if (!start)
        throw std::runtime_error("cannot read this process's start time in /proc/self/stat");
    return std::to_string(::getpid()) + "-" + std::to_string(*start) + "-";
}

}  // namespace

void RemoveLeftNamespaces() {
    static const std::regex kOurs("kx[a-z0-9]*-([0-9]+)-([0-9]+)-.*");
    std::error_code error;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename();
        std::smatch owner;
        if (!std::regex_match(name, owner, kOurs)) continue;
        const long pid = std::stol(owner[1]);
        if (pid == ::getpid()) continue;
        const auto start = StartTime(pid);
        if (!start || std::to_string(*start) != owner[2].str()) left.push_back(name);
    }
    // Another test may be removing the same ones: a failed delete is theirs.
    for (const std::string& name : left)
        RunToEnd({"ip", "netns", "del", name});
}

TestNetwork::TestNetwork(const std::string& tag) : prefix_("kx" + tag + "-" + OwnerMark()) {
    static std::once_flag swept;
    std::call_once(swept, RemoveLeftNamespaces);
}

TestNetwork::~TestNetwork() {
    // Deleting a namespace removes the veth ends inside it too.
    for (auto host = hosts_.rbegin(); host != hosts_.rend(); ++host)
        RunToEnd({"ip", "netns", "del", *host});
}

std::string TestNetwork::AddHost(const std::string& role) {
    std::string host = prefix_ + role;
    // A role asked for again (a benchmark's repetition) gets a number.
    for (int n = 2; std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end(); ++n)
        host = prefix_ + role + std::to_string(n);
    RunOrThrow({"ip", "netns", "add", host});
    hosts_.push_back(host);
    Ip(host, {"link", "set", "lo", "up"});
    return host;
}

TestNetwork::Link TestNetwork::Join(const End& first, const End& second) {
    ++links_;
    // Interface names are short (15 characters) and only need to be unique
    // within their namespace.
    const std::string base = "kx" + std::to_string(::getpid()) + "v" + std::to_string(links_);
    const Link link{base + "a", base + "b"};
    std::vector<std::string> add = {"ip", "link", "add", link.first, "netns", first.host};
    if (!first.mac.empty()) add.insert(add.end(), {"address", first.mac});
    add.insert(add.end(), {"type", "veth", "peer", "name", link.second, "netns", second.host});
    if (!second.mac.empty()) add.insert(add.end(), {"address", second.mac});
    RunOrThrow(add);
    for (const auto& [end, name] :
         {std::pair{&first, link.first}, std::pair{&second, link.second}}) {
        if (!end->address.empty()) Ip(end->host, {"addr", "add", end->address, "dev", name});
        Ip(end->host, {"link", "set", name, "up"});
    }
    return link;
}

void TestNetwork::Ip(const std::string& host, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "-n", host};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOrThrow(argv);
}

RunResult TestNetwork::In(const std::string& host, const std::vector<std::string>& argv,
                          Millis limit) const {
    std::vector<std::string> full = {"ip", "netns", "exec", host};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunToEnd(full, {}, limit);
}

void TestNetwork::MustIn(const std::string& host, const std::vector<std::string>& argv) {
    const RunResult r = In(host, argv);
    if (r.exitCode != 0)
        throw std::runtime_error(CommandText(argv) + " in " + host + " failed: " + r.err + r.out);
}

void TestNetwork::Sysctl(const std::string& host, const std::string& setting) {
    MustIn(host, {"sysctl", "-qw", setting});
}

void TestNetwork::WaitForPing(const std::string& host, const std::string& address, Millis limit) {
    const bool answered = WaitUntil(
        [&] {
            return In(host, {"ping", "-c1", "-W1", "-q", address}).exitCode == 0;
        },
        limit);
    if (!answered) throw std::runtime_error(address + " never answered ping from " + host);
}

void EnterNamespace(const std::string& host) {
    const OwnedFd target(::open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC));
    if (!target.valid()) FailWithErrno("opening network namespace " + host);
    if (::setns(target.get(), CLONE_NEWNET) != 0)
        FailWithErrno("entering network namespace " + host);
}

void RunInside(const std::string& host, const std::function<void()>& work) {
    struct Return {
        OwnedFd home;
        ~Return() {
            // Staying in the test namespace would send later tests' traffic there.
            if (::setns(home.get(), CLONE_NEWNET) != 0) std::terminate();
        }
    };
    OwnedFd original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original.valid()) FailWithErrno("opening this thread's network namespace");
    EnterNamespace(host);
    const Return backHome{std::move(original)};
    work();
}

OwnedFd OpenUdpSocketIn(const std::string& host, const std::string& address, std::uint16_t port) {
    OwnedFd fd;
    RunInside(host, [&] {
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) FailWithErrno("socket");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + address);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            FailWithErrno("bind " + address + ":" + std::to_string(port) + " in " + host);
    });
    return fd;
}

std::uint64_t UdpCounter(const std::string& name) {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (!header.starts_with("Udp:")) continue;
        std::istringstream names(header), numbers(values);
        std::string field, number;
        while (names >> field && numbers >> number)
            if (field == name) return std::stoull(number);
    }
    throw std::runtime_error("no Udp counter " + name + " in /proc/net/snmp");
}

}  // namespace kx::test
