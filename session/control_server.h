// A finder's answering socket: a local stream socket on which a running
// watch or window tells who is there now (`kxnet-finder-watch --list`). It never holds
// up the loop that hosts it: everything is non-blocking, a connection asks
// one request of at most kMaxRequestBytes and gets one answer, and one that
// takes longer than kConnectionLimit in all is closed. All of it sits behind
// one descriptor (an epoll set with its own timer), so a host polls one fd
// and calls OnReadable: the watch's poll loop, or the window's socket
// notifier.
//
//   ControlServer server(std::move(listening), PeerRule::OwnerAndRoot,
//                        [&](std::string_view request) { return Answer(request); });
//   pollfd fd{server.Fd(), POLLIN, 0}; ... poll ...; if (fd.revents) server.OnReadable();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/owned_fd.h"

namespace kx {

// Who may ask, judged by the peer's credentials (SO_PEERCRED).
enum class PeerRule {
    // The service's: the table is no secret (the beacons are broadcast on
    // the LAN for anyone to hear), so every local user may read it.
    AnyLocalUser,
    // A user's own run: that user and root.
    OwnerAndRoot,
};

// Whether a peer of `peerUid` may ask a server run by `ownerUid`.
bool PeerAllowed(PeerRule rule, uid_t ownerUid, uid_t peerUid);

class ControlServer {
public:
    // The answer to one request line (without its '\n'): the whole reply.
    using Answerer = std::function<std::string(std::string_view request)>;

    static constexpr std::size_t kMaxRequestBytes = 256;
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr std::chrono::milliseconds kConnectionLimit{2000};
    static constexpr std::chrono::milliseconds kAcceptPause{100};

    // `listening`: a bound, listening, non-blocking stream socket. Throws
    // std::system_error when the epoll set or its timer can't be made.
    ControlServer(OwnedFd listening, PeerRule rule, Answerer answer);
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Readable while there is work: a connection to take, a request to
    // read, an answer to write, a connection that took too long.
    int Fd() const { return epoll_.get(); }
    // Does the work that is ready now, never waiting. A failure of one
    // connection closes that one; nothing is thrown.
    void OnReadable();

    std::size_t Connections() const { return connections_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        OwnedFd fd;
        Clock::time_point deadline;
        std::string request;
        std::string reply;
        std::size_t written = 0;
        bool answering = false;
    };

    void Accept();
    // Out of descriptors, a waiting connection keeps the socket readable:
    // it is left alone for a moment instead of being polled in a spin.
    void PauseAccepting();
    void ResumeAcceptingWhenDue();
    void OnConnection(int fd, std::uint32_t events);
    // Writes what the peer takes of the reply; closes once it is all out.
    void WriteReply(Connection& connection);
    void Close(int fd);
    void CloseExpired();
    void ArmTimer();
    // Sends a one-line refusal without waiting, then closes.
    static void Refuse(int fd, const std::string& why);

    OwnedFd listening_;
    PeerRule rule_;
    Answerer answer_;
    uid_t owner_;
    OwnedFd epoll_;
    OwnedFd timer_;
    std::map<int, Connection> connections_;
    std::optional<Clock::time_point> acceptingAgainAt_;
};

}  // namespace kx
