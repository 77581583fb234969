/*
 * Runs programs and receives UDP datagrams for tests, and moves the calling thread into a network
 * namespace and back. RunToEnd wraps a ChildProcess, whose Finish drains both output pipes while
 * it waits for the exit; the namespace code in turn uses RunToEnd to call the ip tool. Sockets
 * belong to the namespace of the thread that opens them, so a UdpReceiver meant for a
 * TestNamespace has to be created inside RunInside, and UdpCounter called there too. System calls
 * that fail mostly end in a std::runtime_error carrying the errno text.
 */
#include "simulator_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kx::test {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The -1 marks the descriptor as gone: a second call does nothing, and poll skips negative
// entries, which DrainOutput relies on.
void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    // All pipe ends are close-on-exec, and dup2 clears that flag on the copies. The child thus
    // keeps only its three standard streams; holding the write end of its own stdin, it would
    // never see the end of input.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) Fail("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        Fail("pipe");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        Fail("pipe");
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    // The pointers lead into argv_text, which must not change from here on. Both lists are built
    // before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> argv;
    for (auto& argument : argv_text)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) Fail("fork");
    // A program that can't be started does not throw here: the child ends with 127, which Finish
    // reports as its exit code.
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(err[1], STDERR_FILENO) < 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed the child's ends. With its own copies of the write ends open,
    // reading would never report the end of the output.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
}

// Finish sets pid_ to -1 after reaping, so a PID that the system may have given to another process
// is not killed here.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    CloseIfOpen(stdin_fd_);
    CloseIfOpen(stdout_fd_);
    CloseIfOpen(stderr_fd_);
}

void ChildProcess::WriteStdin(const std::string& text) {
    if (stdin_fd_ < 0 ||
        ::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail("writing to the child's stdin");
}

// One pass takes at most 4096 bytes from each pipe, so callers repeat it.
void ChildProcess::DrainOutput(int timeout_ms) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    std::string* sinks[2] = {&out_, &err_};
    int* fd_of[2] = {&stdout_fd_, &stderr_fd_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up without data counts as an event as well: the read then returns 0 and the pipe
        // is closed.
        if (fds[i].revents == 0 || *fd_of[i] < 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(*fd_of[i], buffer, sizeof buffer);
        if (got > 0)
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            CloseIfOpen(*fd_of[i]);
    }
}

ProcessResult ChildProcess::Finish(std::chrono::milliseconds limit) {
    // Gives the child the end of its input, so a program that reads until then can finish.
    CloseIfOpen(stdin_fd_);
    ProcessResult result;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && Clock::now() < deadline) {
        // Reading has to go on during the wait: a child that fills a pipe blocks in its write and
        // would never exit.
        DrainOutput(10);
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child ended by a signal gets false and -1, the same as one killed at the limit.
            result.exited = WIFEXITED(status);
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (done < 0 && errno != EINTR) {
            Fail("waitpid");
        }
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The output is complete once both pipes report their end.
    for (int round = 0; round < 100 && (stdout_fd_ >= 0 || stderr_fd_ >= 0); ++round)
        DrainOutput(10);
    // The loop above stops after 100 rounds, about 1 s on silent pipes, because a process started
    // by the child may still hold a pipe open.
    result.out = out_;
    result.err = err_;
    return result;
}

ProcessResult RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit) {
    ChildProcess child(program, arguments);
    return child.Finish(limit);
}

UdpReceiver::UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket");
    // Room for a burst of datagrams; the forced size needs root and is only a wish otherwise.
    const int buffer = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The port stays 0, so the kernel picks a free one and getsockname tells which.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        CloseIfOpen(fd_);
        Fail("bind");
    }
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        CloseIfOpen(fd_);
        Fail("getsockname");
    }
    port_ = ntohs(local.sin_port);
}

UdpReceiver::~UdpReceiver() { CloseIfOpen(fd_); }

std::vector<ReceivedDatagram> UdpReceiver::ReceiveUntil(
    Clock::time_point until,
    const std::function<bool(const std::vector<ReceivedDatagram>&)>& enough) {
    std::vector<ReceivedDatagram> received;
    std::vector<std::uint8_t> buffer(kBufferSize);
    while (Clock::now() < until && !(enough && enough(received))) {
        // Less than a millisecond left is cut to 0; the minimum of 1 below keeps poll from
        // returning at once and spinning.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd ready{fd_, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
        if (polled < 0 && errno != EINTR) Fail("poll");
        if (polled <= 0) continue;
        sockaddr_in sender{};
        iovec data{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        // With MSG_TRUNC the return value is the real length, 8193 for example, even if only 8192
        // bytes fit. MSG_DONTWAIT keeps the deadline when poll reported a datagram that is gone by
        // now.
        const ssize_t length = ::recvmsg(fd_, &message, MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            Fail("recvmsg");
        }
        ReceivedDatagram datagram;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        datagram.sender = text;
        datagram.sender_port = ntohs(sender.sin_port);
        datagram.length = static_cast<std::size_t>(length);
        datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
        // `length` may exceed the buffer, so the copy is limited to what was stored.
        datagram.bytes.assign(
            buffer.begin(),
            buffer.begin() + static_cast<long>(std::min(datagram.length, buffer.size())));
        datagram.arrived = Clock::now();
        received.push_back(std::move(datagram));
    }
    return received;
}

TestNamespace::TestNamespace(const std::string& role)
    : name_("kxsim" + role + std::to_string(::getpid())) {
    auto add = RunToEnd("ip", {"netns", "add", name_});
    if (add.exit_code != 0)
        throw std::runtime_error("ip netns add " + name_ + " failed: " + add.err);
    auto up = RunToEnd("ip", {"-n", name_, "link", "set", "lo", "up"});
    if (up.exit_code != 0) {
        // No destructor follows a throwing constructor, so the namespace just added is removed
        // here.
        RunToEnd("ip", {"netns", "del", name_});
        throw std::runtime_error("bringing up lo in " + name_ + " failed: " + up.err);
    }
}

TestNamespace::~TestNamespace() { RunToEnd("ip", {"netns", "del", name_}); }

// setns moves only the calling thread; threads that already run stay where they are.
void TestNamespace::RunInside(const std::function<void()>& work) const {
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) Fail("opening this thread's network namespace");
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        ::close(original);
        Fail("opening namespace " + name_);
    }
    if (::setns(target, CLONE_NEWNET) != 0) {
        ::close(original);
        ::close(target);
        Fail("entering namespace " + name_);
    }
    ::close(target);
    // A destructor does the way back so that it also happens when `work` throws.
    struct Return {
        int fd;
        ~Return() {
            // Staying in the test namespace would send later tests' traffic there.
            if (::setns(fd, CLONE_NEWNET) != 0) std::terminate();
            ::close(fd);
        }
    } back_home{original};
    work();
}

std::optional<std::string> MissingRawSocketPermission() {
    // Tries the real operation rather than checking for root, since cap_net_raw alone is enough.
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return std::string("raw sockets need root or cap_net_raw: ") + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> MissingNamespaceSupport() {
    if (::geteuid() != 0) return std::string("network namespaces need root");
    auto probe = RunToEnd("ip", {"netns", "list"});
    if (!probe.exited || probe.exit_code != 0)
        return std::string("the ip tool (iproute2) does not work here: ") + probe.err;
    return std::nullopt;
}

std::uint64_t UdpCounter(const std::string& name) {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string header, values;
    // The file comes in pairs of lines, names first and values second, so the n-th name belongs to
    // the n-th value. The colon in "Udp:" keeps the "UdpLite:" pair out.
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
