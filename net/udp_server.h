// The finder's UDP server component IdUDPServer1: one IPv4 datagram socket
// on every local address and a receive thread that reads on whatever the
// window thread is doing. It reads every datagram waiting (up to kBatchSize
// a call) into a DatagramQueue, which the window thread takes in, so the
// handlers always run on the window thread, one after the other, in arrival
// order. The thread waits only when the queue is full; then the socket's
// buffer fills and the kernel drops what does not fit. After a failed poll or
// receive it waits before trying again, longer each time the failure comes
// back, so a lasting failure neither spins nor floods the queue with entries.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/beacon.h"
#include "net/datagram_queue.h"
#include "net/dispatcher.h"
#include "net/owned_fd.h"
#include "net/recent_address_texts.h"
#include "net/socket_errors.h"

namespace kx {

// The binding's record of the datagram in hand: the sender's address in
// dotted decimal and its port in host order, the local address it was sent
// to and the index of the interface it arrived on, and when it arrived. An
// error entry that belongs to no datagram (a failed receive) carries the
// record of the datagram taken in before it: empty and 0 before the first.
struct TIdSocketHandle {
    std::string PeerIP;
    std::uint16_t PeerPort = 0;
    std::string LocalIP;               // empty when unknown
    std::uint32_t InterfaceIndex = 0;  // 0 when unknown
    // TickCount (the system's up-time clock) when the receive thread took it in.
    std::uint32_t ArrivalTick = 0;
};

// How many milliseconds ago the datagram of `binding` arrived; 0 for a
// record that carries no arrival (ArrivalTick 0, as one made by hand).
std::uint32_t ArrivalAge(const TIdSocketHandle& binding);

class TIdUDPServer {
public:
    using TUDPReadEvent =
        std::function<void(TIdUDPServer& sender, std::span<const std::uint8_t> AData,
                           const TIdSocketHandle& ABinding)>;
    using TIdUDPExceptionEvent = std::function<void(
        TIdUDPServer& sender, const TIdSocketHandle& ABinding, const std::string& AMessage)>;

    // `dispatcher` leads to the window thread and must outlive the server.
    explicit TIdUDPServer(Dispatcher& dispatcher,
                          std::size_t queueBound = DatagramQueue::kDefaultByteBound);
    TIdUDPServer(const TIdUDPServer&) = delete;
    TIdUDPServer& operator=(const TIdUDPServer&) = delete;
    ~TIdUDPServer();  // deactivates

    // Read at activation. The window sets the port before it activates.
    std::uint16_t DefaultPort = kBeaconPort;
    std::size_t BufferSize = 8192;  // the longest datagram delivered

    // The socket's receive buffer asked for at activation; the kernel grants
    // at most net.core.rmem_max of it, doubled for its own bookkeeping.
    static constexpr std::size_t kReceiveBufferRequest = 1u << 20;
    // The most datagrams one read takes in.
    static constexpr std::size_t kBatchSize = 64;
    // After a read that found more than one datagram but fewer than a full
    // batch, the receive thread waits this long before reading again, so a
    // flood is read in batches. A lone datagram is queued at once.
    static constexpr std::chrono::microseconds kGatherWait{250};
    // What deactivation still takes in of the queue before it drops the rest.
    static constexpr std::chrono::milliseconds kDeactivationTakeIn{50};

    // Read at activation. 0: the window thread is woken to take in each
    // datagram as it comes. More: it is woken only once more bytes than this
    // are queued (data plus DatagramQueue::kEntryCost each), and takes in the
    // rest with TakeInQueued, as a window does at its refresh tick.
    std::size_t PromptTakeInAbove = 0;
    // What a consumer that takes the queue in at its refresh tick sets it to:
    // more than 32 beacons' worth (a flood of 2,000 a second fills that
    // within a frame) wakes it at once, so floods and logged lines still flow
    // every frame while a quiet network costs no wake-up of its own.
    static constexpr std::size_t kFloodTakeInAbove =
        32 * (DatagramQueue::kEntryCost + kBeaconLength);

    // After a failed poll or receive the receive thread waits this long
    // before trying again, twice as long after each failure that follows, up
    // to kMaxRetryWait; a successful read starts it afresh. Deactivation ends
    // the wait at once.
    static constexpr std::chrono::milliseconds kFirstRetryWait{1};
    static constexpr std::chrono::milliseconds kMaxRetryWait{1000};

    // Window thread: takes in what is queued, for up to one drain's slice.
    void TakeInQueued();
    // Window thread: the ArrivalTick of the oldest datagram or error entry
    // queued and not yet handed to the handlers; none when nothing waits.
    // What the handlers have been given arrived no later than it.
    std::optional<std::uint32_t> OldestQueuedArrival() const {
        return queue_.OldestQueuedArrival();
    }

    // Run on the window thread. An exception OnUDPRead throws is reported
    // through OnUDPException with its message and that datagram's sender; the
    // datagrams after it are taken in as usual.
    TUDPReadEvent OnUDPRead;
    TIdUDPExceptionEvent OnUDPException;

    // Window thread only. true: opens and binds the socket and starts the
    // receive thread; throws SocketError and stays inactive when it can't.
    // false: stops the receive thread, takes in what is queued for up to
    // kDeactivationTakeIn and drops the rest, then returns.
    // Either does nothing when the server is already in that state.
    void SetActive(bool active);
    bool Active() const;
    // Entries the last deactivation dropped unhandled: those still queued,
    // and those the receive thread had already read from the socket but
    // could no longer queue, since the queue was closed.
    std::size_t DiscardedAtDeactivation() const { return discarded_; }
    // Window thread, while active: the datagrams the kernel dropped at the
    // socket since activation (its buffer full); nothing when inactive or
    // when the kernel won't say.
    std::optional<std::uint32_t> KernelDrops() const;

    // The calls the receive thread reads the socket through: the system's
    // own unless a test puts failures in their place. The wait between
    // retries is not among them, so a failing poll still backs off.
    struct ReceiveCalls {
        std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll =
            [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); };
        std::function<int(int fd, mmsghdr* messages, unsigned int count, int flags,
                          timespec* timeout)>
            recvmmsg =
                [](int fd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout) {
                    return ::recvmmsg(fd, messages, count, flags, timeout);
                };
    };
    // For tests, while inactive only (throws std::logic_error when active):
    // the calls the activations after it use.
    void SetReceiveCallsForTests(ReceiveCalls calls);

private:
    void Activate();
    void Deactivate();
    void WakeReceiveThread();

    // Receive thread.
    void ReceiveLoop() noexcept;
    void WaitForDatagramOrStop();
    std::size_t ReceiveBatch();
    void WaitBeforeRetry(std::chrono::milliseconds wait) noexcept;
    void QueueError(const std::string& message) noexcept;

    // Window thread: one entry of the queue.
    void TakeIn(const QueuedDatagram& datagram) noexcept;
    void Report(const TIdSocketHandle& binding, const std::string& message) noexcept;

    Dispatcher& dispatcher_;
    DatagramQueue queue_;
    OwnedFd socket_;
    OwnedFd wakeup_;  // eventfd: written once to stop the receive thread
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::size_t discarded_ = 0;
    ReceiveCalls receiveCalls_;  // set while inactive only

    // Receive thread: where each read lands before it is queued.
    std::vector<std::uint8_t> buffers_;  // kBatchSize slots of BufferSize bytes
    DatagramOrigin lastOrigin_;          // of the datagram last queued
    // Read from the socket but not queued, the queue having closed; read by
    // the window thread only once the receive thread has ended.
    std::size_t notQueued_ = 0;

    // Window thread: the record handed to the handlers, rewritten only when
    // the origin changes.
    TIdSocketHandle binding_;
    DatagramOrigin bindingOrigin_;
    RecentAddressTexts addressTexts_;  // of senders and local addresses
};

}  // namespace kx
