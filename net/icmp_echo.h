// TPing: the window's echo component over a Linux ICMP socket. One socket is
// opened with the component and kept until it is destroyed: an unprivileged
// ICMP datagram socket where net.ipv4.ping_group_range admits the user's
// group, else a raw ICMP socket (root, or the binary given cap_net_raw).
// Everything blocks the calling thread; nothing here starts a thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/echo_component.h"
#include "net/icmp_packet.h"
#include "net/owned_fd.h"

namespace kx {

// Raised when the ICMP socket can't be opened or set up. `openErrno` is
// the errno of opening it; 0 when it opened but could not be set up.
class EchoServiceError : public std::runtime_error {
public:
    explicit EchoServiceError(const std::string& what, int openErrno = 0)
        : std::runtime_error(what), openErrno_(openErrno) {}

    // Whether this user may open no ICMP socket of either kind (EPERM,
    // EACCES), rather than the system running short of descriptors or memory
    // or the socket failing to be set up.
    bool NotPermitted() const noexcept { return openErrno_ == EPERM || openErrno_ == EACCES; }
    // The errno of the failed open; 0 when the socket opened but could not be set up.
    int OpenErrno() const noexcept { return openErrno_; }

private:
    int openErrno_;
};

enum class IcmpSocketKind { Datagram, Raw };

class TPing : public EchoComponent {
public:
    // Bit of Flags that asks for the IP don't-fragment flag.
    static constexpr std::uint8_t kDontFragment = 0x02;

    // Opens the socket; throws EchoServiceError("Unable to get ping handle")
    // when neither kind of ICMP socket can be opened or set up.
    TPing();
    TPing(const TPing&) = delete;
    TPing& operator=(const TPing&) = delete;

    std::uint32_t Size = 56;       // data bytes carried by each request
    std::uint32_t Timeout = 1000;  // milliseconds to wait for the reply
    std::uint8_t TTL = 64;         // IP time-to-live of each request
    std::uint8_t Flags = 0;        // IP header flags; only kDontFragment counts

    // Address text: a dotted IPv4 address in any form inet_aton accepts
    // ("10.0.0.7", and the short forms "10.7" and "167772167"), otherwise a
    // host name looked up for IPv4.
    void SetAddress(const std::string& address) override;
    std::string Address() const override;
    // One echo request; 1 when its reply came, 0 otherwise, with the reason
    // in EchoStatusCode(). Waits at most Timeout ms of the monotonic clock.
    std::int32_t SendEcho() override;
    std::string ErrorText() const override;

    std::uint32_t EchoStatusCode() const { return status_; }
    IcmpSocketKind SocketKind() const { return kind_; }

private:
    bool Resolve();
    bool ApplyIpSettings();
    void DrainStale();
    bool SendRequest();
    std::int32_t AwaitReply(std::int64_t deadlineNs);
    bool ReadReplies();
    bool ReadErrors();

    IcmpSocketKind kind_ = IcmpSocketKind::Datagram;  // before fd_: set while it opens
    OwnedFd fd_;
    std::string address_;
    bool resolved_ = false;
    // The target once resolved, and the request now out. The kernel picks the
    // identifier of a datagram socket's requests.
    EchoProbe probe_;
    std::uint32_t status_ = 0;
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
};

}  // namespace kx
