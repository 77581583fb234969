#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/system_error.h"

namespace kx::test {

namespace {

sockaddr_in Address(const std::string& text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("bad address " + text);
    return address;
}

std::uint16_t BoundPort(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0)
        FailWithErrno("getsockname");
    return ntohs(bound.sin_port);
}

}  // namespace

std::uint16_t FreeUdpPort() {
    const OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) FailWithErrno("socket");
    const sockaddr_in any = Address("0.0.0.0", 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
        FailWithErrno("bind");
    return BoundPort(fd.get());
}

OwnedFd ListenOnLoopbackTcp(std::uint16_t& port) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) FailWithErrno("socket");
    const sockaddr_in loopback = Address("127.0.0.1", 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) < 0 ||
        ::listen(fd.get(), 64) < 0)
        FailWithErrno("listening on 127.0.0.1");
    port = BoundPort(fd.get());
    return fd;
}

LoopbackSender::LoopbackSender(const std::string& localAddress)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) FailWithErrno("socket");
    const sockaddr_in local = Address(localAddress, 0);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        FailWithErrno("bind " + localAddress);
    port_ = BoundPort(fd_.get());
}

void LoopbackSender::SendTo(std::uint16_t port, std::span<const std::uint8_t> payload) {
    const sockaddr_in target = Address("127.0.0.1", port);
    const ssize_t sent = ::sendto(fd_.get(), payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent != static_cast<ssize_t>(payload.size())) FailWithErrno("sendto");
}

bool ServeUntil(Dispatcher& dispatcher, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (dispatcher.WaitForPending(std::chrono::milliseconds(10))) dispatcher.RunPending();
    }
    return true;
}

std::size_t UnreadUdpBytes(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    if (!table) throw std::runtime_error("cannot read /proc/net/udp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        // "  sl: LOCAL:PORT REMOTE:PORT ST TX_QUEUE:RX_QUEUE ...", all in hexadecimal
        unsigned localPort = 0, state = 0, sendQueue = 0;
        unsigned long receiveQueue = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %x:%lx", &localPort, &state,
                        &sendQueue, &receiveQueue) == 4 &&
            localPort == port)
            return receiveQueue;
    }
    throw std::runtime_error("no UDP socket holds port " + std::to_string(port));
}

int ThreadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) FailWithErrno("opendir /proc/self/task");
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

}  // namespace kx::test
