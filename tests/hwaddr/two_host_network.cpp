/*
 * Builds a two-host network out of shell commands, and times one neighbour lookup inside it from a
 * forked child. The constructor runs its steps in order and records the first failure in problem_,
 * so a caller has to look at Problem() before using the object. The In and Output members prefix a
 * command with the namespace to enter and share RunCommand and CommandOutput, which bound it in
 * time. LookUpInNamespace needs just a namespace name and gets its result back through a pipe.
 */
#include "two_host_network.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "neighbour_table.h"
#include "text_format.h"

namespace kx::test {

namespace {

// Used as user id and group id alike.
constexpr uid_t kNobody = 65534;

std::string Quiet(const std::string& command) { return command + " >/dev/null 2>&1"; }

}  // namespace

bool RunCommand(const std::string& command) {
    // A command that hangs is ended after 20 s, and the non-zero status of timeout then counts as
    // failure.
    return std::system(Quiet("timeout 20 " + command).c_str()) == 0;
}

std::string CommandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
    // A pipe that cannot be opened looks the same to the caller as a command that printed nothing.
    if (!pipe) return output;
    std::array<char, 512> chunk;
    // Each round takes at most 511 characters, so a longer line arrives in pieces that are joined
    // here.
    while (std::fgets(chunk.data(), chunk.size(), pipe))
        output += chunk.data();
    ::pclose(pipe);
    return output;
}

std::string MacText(const MacAddress& mac) {
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) text += ':';
        text += HexByte(mac[i]);
    }
    return text;
}

TwoHostNetwork::TwoHostNetwork() {
    const std::string pid = std::to_string(::getpid());
    // The names are set before anything can fail, since the destructor uses them even when
    // problem_ is set. Linux allows interface names of 15 characters; "kxc" with a seven-digit pid
    // takes 10.
    clientNamespace_ = "kxhwc" + pid;
    peerNamespace_ = "kxhwp" + pid;
    clientInterface_ = "kxc" + pid;
    peerInterface_ = "kxp" + pid;
    if (::geteuid() != 0) {
        problem_ = "needs root to create network namespaces";
        return;
    }
    // Order matters: the namespaces come first because the link is created straight into them, and
    // IPv6 is off by default before the interfaces appear.
    const std::string steps[] = {
        "ip netns add " + clientNamespace_,
        "ip netns add " + peerNamespace_,
        // No IPv6, so that nothing but what a test does crosses the link.
        "ip netns exec " + clientNamespace_ +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip netns exec " + peerNamespace_ +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip link add " + clientInterface_ + " netns " + clientNamespace_ + " type veth peer name " +
            peerInterface_ + " netns " + peerNamespace_,
        "ip -n " + peerNamespace_ + " link set " + peerInterface_ + " address " + MacText(kPeerMac),
        "ip -n " + clientNamespace_ + " addr add " + kClientAddress + "/24 dev " + clientInterface_,
        "ip -n " + peerNamespace_ + " addr add " + kPeerAddress + "/24 dev " + peerInterface_,
        "ip -n " + clientNamespace_ + " link set lo up",
        "ip -n " + clientNamespace_ + " link set " + clientInterface_ + " up",
        "ip -n " + peerNamespace_ + " link set " + peerInterface_ + " up",
    };
    for (const auto& step : steps) {
        if (!RunCommand(step)) {
            problem_ = "could not build the test network (" + step + ")";
            return;
        }
    }
    if (!WaitForClientLinkUp()) problem_ = "the test link did not come up";
}

TwoHostNetwork::~TwoHostNetwork() {
    // Deleting the namespaces deletes the veth pair with them.
    RunCommand("ip netns del " + clientNamespace_);
    // Results are ignored, because a constructor that stopped early may have left nothing to
    // delete.
    RunCommand("ip netns del " + peerNamespace_);
}

bool TwoHostNetwork::InClient(const std::string& command) const {
    return RunCommand("ip netns exec " + clientNamespace_ + " " + command);
}

bool TwoHostNetwork::InPeer(const std::string& command) const {
    return RunCommand("ip netns exec " + peerNamespace_ + " " + command);
}

std::string TwoHostNetwork::OutputInClient(const std::string& command) const {
    return CommandOutput("ip netns exec " + clientNamespace_ + " " + command);
}

std::string TwoHostNetwork::OutputInPeer(const std::string& command) const {
    return CommandOutput("ip netns exec " + peerNamespace_ + " " + command);
}

unsigned long long TwoHostNetwork::PeerReceivedFrames() const {
    // ip netns exec mounts the namespace's own /sys.
    std::string count = "0";  // no output reads as none
    // Output "42" makes "042", which stoull reads in base 10 as 42; without the leading zero,
    // empty output would throw.
    count += OutputInPeer("cat /sys/class/net/" + peerInterface_ + "/statistics/rx_packets");
    return std::stoull(count);
}

bool TwoHostNetwork::WaitForClientLinkUp() const {
    // The operational state follows the carrier a moment later.
    for (int attempt = 0; attempt < 60; ++attempt) {
        // Sleeps add up to 3 s at most, plus the time the commands take.
        if (OutputInClient("ip -o link show " + clientInterface_).find("state UP") !=
            std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<LookupOutcome> LookUpInNamespace(const std::string& netns,
                                               const std::string& ipText) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(channel[0]);
        // Opened and joined while still root, as setns needs that privilege.
        const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
        // Groups go before the user id: once that is dropped, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(3);
        }
        LookupOutcome outcome;
        const auto start = std::chrono::steady_clock::now();
        outcome.mac = NeighbourTable().GetMac(ipText);
        outcome.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        // The struct crosses the pipe as raw bytes, so LookupOutcome must stay trivially copyable.
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        const bool written = ::write(channel[1], &outcome, sizeof outcome) == sizeof outcome;
        ::_exit(written ? 0 : 4);
    }
    ::close(channel[1]);
    std::optional<LookupOutcome> result;
    pollfd waiter{channel[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiter, 1, 20'000);
    } while (ready < 0 && errno == EINTR);
    // A child that dies without writing also ends the wait, through the hang-up; read then gives 0
    // bytes and result stays empty.
    if (ready == 1) {
        LookupOutcome outcome;
        if (::read(channel[0], &outcome, sizeof outcome) == sizeof outcome) result = outcome;
    } else {
        ::kill(child, SIGKILL);
    }
    ::close(channel[0]);
    int status = 0;
    // Reaps the child on both paths, so no zombie remains.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return result;
}

}  // namespace kx::test
