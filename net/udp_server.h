// The finder's UDP server component IdUDPServer1: one IPv4 datagram socket
// on every local address and a receive thread that takes in every datagram
// already waiting (up to kBatchSize) and hands them to the window thread in
// one call; it reads nothing new before that call has run. So the handlers
// always run on the window thread, one after the other, in arrival order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "beacon.h"
#include "dispatcher.h"
#include "owned_fd.h"
#include "socket_errors.h"

namespace kx {

// The binding's record of the datagram it last took in: the sender's address
// in dotted decimal and its port in host order. Empty and 0 before the first.
struct TIdSocketHandle {
    std::string PeerIP;
    std::uint16_t PeerPort = 0;
};

class TIdUDPServer {
public:
    using TUDPReadEvent =
        std::function<void(TIdUDPServer& sender, std::span<const std::uint8_t> AData,
                           const TIdSocketHandle& ABinding)>;
    using TIdUDPExceptionEvent = std::function<void(
        TIdUDPServer& sender, const TIdSocketHandle& ABinding, const std::string& AMessage)>;

    // `dispatcher` leads to the window thread and must outlive the server.
    explicit TIdUDPServer(Dispatcher& dispatcher);
    TIdUDPServer(const TIdUDPServer&) = delete;
    TIdUDPServer& operator=(const TIdUDPServer&) = delete;
    ~TIdUDPServer();  // deactivates

    // Read at activation.
    std::uint16_t DefaultPort = kBeaconPort;
    std::size_t BufferSize = 8192;  // the longest datagram delivered

    // The most datagrams one hand-off carries.
    static constexpr std::size_t kBatchSize = 64;

    // Run on the window thread. An exception OnUDPRead throws is reported
    // through OnUDPException with its message and that datagram's sender; the
    // datagrams after it in the batch are taken in as usual.
    TUDPReadEvent OnUDPRead;
    TIdUDPExceptionEvent OnUDPException;

    // Window thread only. true: opens and binds the socket and starts the
    // receive thread; throws SocketError and stays inactive when it can't.
    // false: stops the receive thread and returns once it has ended, running
    // the hand-offs it still makes on the calling thread meanwhile.
    // Either does nothing when the server is already in that state.
    void SetActive(bool active);
    bool Active() const;

private:
    void Activate();
    void Deactivate();
    void WakeReceiveThread();

    // Receive thread.
    void ReceiveLoop() noexcept;
    void WaitForDatagramOrStop();
    std::size_t ReceiveBatch();
    void HandOver(std::size_t count);
    void HandOverError(const std::string& message) noexcept;
    void AwaitHandOff();

    // Window thread: the hand-off.
    void TakeInBatch(std::size_t count) noexcept;
    void Report(const TIdSocketHandle& binding, const std::string& message) noexcept;

    // One datagram taken in, or a receive failure: what the window thread
    // gets for it.
    struct Received {
        TIdSocketHandle binding;
        std::size_t length = 0;
        std::string error;  // not empty: an error entry instead of a datagram
    };

    Dispatcher& dispatcher_;
    OwnedFd socket_;
    OwnedFd wakeup_;  // eventfd: written once to stop the receive thread
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> threadEnded_{false};
    // Set by the receive thread when it posts a batch, cleared by the window
    // thread once the batch has been taken in. While it is set, the batch's
    // buffers and records belong to the window thread.
    std::atomic<int> handOffPending_{0};
    std::vector<Received> batch_;
    std::vector<std::uint8_t> buffers_;  // kBatchSize slots of BufferSize bytes
    TIdSocketHandle lastSender_;         // of the datagram last taken in
};

}  // namespace kx
