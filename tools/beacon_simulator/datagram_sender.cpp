#include "tools/beacon_simulator/datagram_sender.h"

#include "net/owned_fd.h"
#include "tools/beacon_simulator/ipv4_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx::sim {
namespace {

std::string ErrorText(int error) { return std::strerror(error); }

std::string EndpointText(Ipv4Address address, std::uint16_t port) {
    return AddressText(address) + ":" + std::to_string(port);
}

sockaddr_in SocketAddress(Ipv4Address address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = address.networkOrder;
    return socketAddress;
}

// Errors after which the next datagram may well go through.
bool IsPassing(int error) {
    switch (error) {
        case ENOBUFS:
        case EAGAIN:
        case EINTR:
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH: return true;
        default: return false;
    }
}

bool CheckSent(ssize_t sent, std::size_t wanted, Ipv4Address target, const std::string& what) {
    if (sent >= 0) {
        if (static_cast<std::size_t>(sent) != wanted)
            throw SendFailure(what + " sent " + std::to_string(sent) + " of " +
                              std::to_string(wanted) + " bytes");
        return true;
    }
    const int error = errno;
    if (IsPassing(error)) return false;
    if (error == EMSGSIZE)
        throw SendFailure(what + " does not fit the route to " + AddressText(target) +
                          " in one packet: " + ErrorText(error));
    throw SendFailure(what + " failed: " + ErrorText(error));
}

class RawSender final : public DatagramSender {
public:
    RawSender(Ipv4Address target, std::uint16_t targetPort)
        : target_(target), targetPort_(targetPort) {
        // IPPROTO_RAW implies that we write the IP header ourselves.
        socket_ = OwnedFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
        if (socket_.get() < 0) {
            const int error = errno;
            const std::string call = "socket(AF_INET, SOCK_RAW, IPPROTO_RAW): " + ErrorText(error);
            if (error == EPERM || error == EACCES)
                throw SendFailure("needs root or cap_net_raw: " + call +
                                  " (or use --plain on a host where port 9021 is free)");
            throw SendFailure(call);
        }
    }

    void Prepare(Ipv4Address, std::uint16_t) override {}

    bool Send(Ipv4Address source, std::uint16_t sourcePort,
              std::span<const std::uint8_t> payload) override {
        BuildUdpPacket({source, sourcePort, target_, targetPort_}, payload, ++identification_,
                       packet_);
        const sockaddr_in destination = SocketAddress(target_, 0);
        const ssize_t sent =
            ::sendto(socket_.get(), packet_.data(), packet_.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        return CheckSent(sent, packet_.size(), target_,
                         "sending " + std::to_string(payload.size()) + " bytes from " +
                             EndpointText(source, sourcePort));
    }

private:
    Ipv4Address target_;
    std::uint16_t targetPort_;
    OwnedFd socket_;
    std::uint16_t identification_ = 0;
    std::vector<std::uint8_t> packet_;
};

class PlainSender final : public DatagramSender {
public:
    PlainSender(Ipv4Address target, std::uint16_t targetPort)
        : destination_(SocketAddress(target, targetPort)), target_(target) {}

    void Prepare(Ipv4Address source, std::uint16_t sourcePort) override {
        SocketFor(source, sourcePort);
    }

    bool Send(Ipv4Address source, std::uint16_t sourcePort,
              std::span<const std::uint8_t> payload) override {
        const int fd = SocketFor(source, sourcePort);
        const ssize_t sent =
            ::sendto(fd, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
        return CheckSent(sent, payload.size(), target_,
                         "sending " + std::to_string(payload.size()) + " bytes from " +
                             EndpointText(source, sourcePort));
    }

private:
    int SocketFor(Ipv4Address source, std::uint16_t sourcePort) {
        const auto key = std::make_pair(source.networkOrder, sourcePort);
        if (auto found = sockets_.find(key); found != sockets_.end()) return found->second.get();

        OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) throw SendFailure("socket(AF_INET, SOCK_DGRAM): " + ErrorText(errno));
        const sockaddr_in local = SocketAddress(source, sourcePort);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int error = errno;
            std::string hint;
            if (error == EADDRINUSE)
                hint = " (another program holds it; on the finder's own host leave out --plain)";
            else if (error == EADDRNOTAVAIL)
                hint = " (not an address of this host)";
            else if (error == EACCES)
                hint = " (a port below 1024 needs root)";
            throw SendFailure("cannot bind " + EndpointText(source, sourcePort) + ": " +
                              ErrorText(error) + hint);
        }
        const int fdNumber = fd.get();
        sockets_.emplace(key, std::move(fd));
        return fdNumber;
    }

    sockaddr_in destination_;
    Ipv4Address target_;
    std::map<std::pair<std::uint32_t, std::uint16_t>, OwnedFd> sockets_;
};

}  // namespace

std::unique_ptr<DatagramSender> MakeRawSender(Ipv4Address target, std::uint16_t targetPort) {
    return std::make_unique<RawSender>(target, targetPort);
}

std::unique_ptr<DatagramSender> MakePlainSender(Ipv4Address target, std::uint16_t targetPort) {
    return std::make_unique<PlainSender>(target, targetPort);
}

}  // namespace kx::sim
