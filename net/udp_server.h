// The finder's UDP server component IdUDPServer1: one IPv4 datagram socket
// on every local address and a receive thread that takes in one datagram at
// a time and hands it to the window thread, waiting until it has been
// handled there. So the handlers always run on the window thread, one after
// the other, in arrival order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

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
    std::uint16_t DefaultPort = 9021;
    std::size_t BufferSize = 8192;  // the longest datagram delivered

    // Run on the window thread. An exception OnUDPRead throws is carried back
    // to the receive thread and reported through OnUDPException with its message.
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
    bool ReceiveDatagram(std::size_t& length);
    void WaitForDatagramOrStop();
    void RecordSender(const void* address, std::size_t addressLength);
    void DeliverDatagram(std::size_t length);
    void ReportError(const std::string& message) noexcept;

    Dispatcher& dispatcher_;
    OwnedFd socket_;
    OwnedFd wakeup_;  // eventfd: written once to stop the receive thread
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> threadEnded_{false};
    // Written by the receive thread between hand-offs, read by the handlers
    // while it waits; the hand-off orders the two.
    TIdSocketHandle binding_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace kx
