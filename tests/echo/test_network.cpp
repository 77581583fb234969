/*
 * Runs commands as child processes under a time limit and uses them to drive the ip tool, which
 * builds and removes a small test network. The constructor works through fixed steps and stops at
 * the first one that fails, leaving the reason in failure_. Namespaces go into a list as they are
 * made, and the destructor deletes what the list holds, so a half-built network is removed as
 * well. Commands meant for the client's side go through InClient, which only puts a prefix before
 * the same runner.
 */
#include "test_network.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace kx::test {

namespace {

std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    CommandResult result;
    int pipeFds[2];
    // The close-on-exec flag drops both pipe ends in the child, while the copies made by dup2 on 1
    // and 2 survive because dup2 does not carry the flag over.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    // These pointers borrow the strings in argv, which outlive the spawn call.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or read would never report the end of output.
    close(pipeFds[1]);
    // posix_spawnp returns its error number instead of setting errno; exitCode stays -1 here.
    if (spawned != 0) {
        close(pipeFds[0]);
        result.output = "cannot start " + argv[0];
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond rounds down to 0 and counts as expired. This also keeps a
        // negative timeout, which means wait forever, away from poll.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd watch{pipeFds[0], POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        // A closed pipe wakes poll too, even without data, and read then returns 0.
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    // The kill comes before waitpid, so the process id still belongs to this child and the wait
    // can finish.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so exitCode stays -1; a plain exit with 2
    // gives 2.
    if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (timedOut) result.output += "\n[killed after the time limit]";
    return result;
}

// Finds out by really adding a namespace and deleting it again, since root alone may not be
// enough. The suffix t keeps its name apart from the c, p, q and r that the network uses.
std::string NamespaceSkipReason() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    const std::string name = "kxe" + std::to_string(getpid()) + "t";
    const CommandResult added = RunCommand({"ip", "netns", "add", name});
    if (added.exitCode != 0) return "cannot create a network namespace: " + added.output;
    RunCommand({"ip", "netns", "del", name});
    return "";
}

EchoTestNetwork::EchoTestNetwork() {
    // Interface names may have at most 15 characters on Linux; with a seven-digit process id,
    // kxe1234567c0 has 12.
    const std::string base = "kxe" + std::to_string(getpid());
    client_ = base + "c";
    const std::string peer = base + "p", quiet = base + "q", router = base + "r";
    const std::string c0 = base + "c0", c1 = base + "c1", c2 = base + "c2";
    const std::string p0 = base + "p0", q0 = base + "q0", r0 = base + "r0";

    for (const std::string& ns : {client_, peer, quiet, router}) {
        if (!Run({"ip", "netns", "add", ns})) return;
        // Recorded at once, so that the destructor deletes it even if the next step fails.
        namespaces_.push_back(ns);
        if (!Run({"ip", "-n", ns, "link", "set", "lo", "up"})) return;
    }
    struct Link {
        std::string ours, theirs, theirNs, ourAddress, theirAddress;
    };
    // Each link has its own /24, so the client's address on it already gives the route to the
    // other end.
    const Link links[] = {{c0, p0, peer, "192.168.77.1/24", "192.168.77.2/24"},
                          {c2, q0, quiet, "192.168.76.1/24", "192.168.76.2/24"},
                          {c1, r0, router, "192.168.78.1/24", "192.168.78.2/24"}};
    for (const Link& l : links) {
        if (!Run({"ip", "link", "add", l.ours, "netns", client_, "type", "veth", "peer", "name",
                  l.theirs, "netns", l.theirNs}) ||
            !Run({"ip", "-n", client_, "addr", "add", l.ourAddress, "dev", l.ours}) ||
            !Run({"ip", "-n", client_, "link", "set", l.ours, "up"}) ||
            !Run({"ip", "-n", l.theirNs, "addr", "add", l.theirAddress, "dev", l.theirs}) ||
            !Run({"ip", "-n", l.theirNs, "link", "set", l.theirs, "up"})) {
            return;
        }
    }
    // These settings belong to one namespace each, hence the exec. The routes come last because a
    // gateway is accepted only once its link is up and addressed.
    if (!Run({"ip", "netns", "exec", quiet, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}) ||
        !Run({"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"}) ||
        !Run({"ip", "-n", router, "route", "add", "unreachable", "192.168.79.0/24"}) ||
        !Run({"ip", "-n", client_, "route", "add", "192.168.79.0/24", "via", "192.168.78.2"}) ||
        !Run({"ip", "-n", client_, "route", "add", "unreachable", "192.168.80.0/24"})) {
        return;
    }
    // Wait until the peer answers, so that no case sees the links still coming up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Each silent attempt lasts about a second, so the wait ends after roughly 20 s.
        if (InClient({"ping", "-c1", "-W1", "-q", "192.168.77.2"}).exitCode == 0) return;
    }
    failure_ = "the peer namespace never answered ping";
}

EchoTestNetwork::~EchoTestNetwork() {
    // Deleting a namespace also removes the veth ends inside it.
    for (const std::string& ns : namespaces_)
        RunCommand({"ip", "netns", "del", ns});
}

CommandResult EchoTestNetwork::InClient(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) const {
    std::vector<std::string> full = {"ip", "netns", "exec", client_};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, limit);
}

// The range is two group ids in one string, such as "0 100"; with no shell in between, the space
// does not split the argument.
bool EchoTestNetwork::SetClientPingGroupRange(const std::string& range) const {
    return InClient({"sysctl", "-qw", "net.ipv4.ping_group_range=" + range}).exitCode == 0;
}

bool EchoTestNetwork::Run(const std::vector<std::string>& argv) {
    const CommandResult r = RunCommand(argv);
    if (r.exitCode == 0) return true;
    failure_ = Joined(argv) + ": " + r.output;
    return false;
}

}  // namespace kx::test
