#include "tests/support/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/system_error.h"

namespace kx::test {

UdpReceiver::UdpReceiver() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) FailWithErrno("socket");
    // Room for a burst of datagrams; the forced size needs root and is only a wish otherwise.
    const int buffer = 8 << 20;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        FailWithErrno("bind");
    socklen_t length = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        FailWithErrno("getsockname");
    port_ = ntohs(local.sin_port);
}

std::vector<ReceivedDatagram> UdpReceiver::ReceiveUntil(
    std::chrono::steady_clock::time_point until,
    const std::function<bool(const std::vector<ReceivedDatagram>&)>& enough) {
    std::vector<ReceivedDatagram> received;
    std::vector<std::uint8_t> buffer(kBufferSize);
    while (std::chrono::steady_clock::now() < until && !(enough && enough(received))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd ready{fd_.get(), POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
        if (polled < 0 && errno != EINTR) FailWithErrno("poll");
        if (polled <= 0) continue;
        sockaddr_in sender{};
        iovec data{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        const ssize_t length = ::recvmsg(fd_.get(), &message, MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            FailWithErrno("recvmsg");
        }
        ReceivedDatagram datagram;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        datagram.sender = text;
        datagram.senderPort = ntohs(sender.sin_port);
        datagram.length = static_cast<std::size_t>(length);
        datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
        datagram.bytes.assign(
            buffer.begin(),
            buffer.begin() + static_cast<long>(std::min(datagram.length, buffer.size())));
        datagram.arrived = std::chrono::steady_clock::now();
        received.push_back(std::move(datagram));
    }
    return received;
}

}  // namespace kx::test
