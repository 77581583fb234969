#include "udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace kx {

namespace {

// How long deactivation waits for a hand-off before looking again whether
// the receive thread has ended; it is also woken when the thread ends.
constexpr std::chrono::milliseconds kDeactivationPoll{100};

}  // namespace

TIdUDPServer::TIdUDPServer(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

TIdUDPServer::~TIdUDPServer() {
    try {
        Deactivate();
    } catch (...) {
        // A call posted by someone else failed while we waited; nothing
        // sensible can be done with it in a destructor.
    }
}

void TIdUDPServer::SetActive(bool active) {
    if (active == Active()) return;
    if (active)
        Activate();
    else
        Deactivate();
}

bool TIdUDPServer::Active() const { return thread_.joinable(); }

void TIdUDPServer::Activate() {
    OwnedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw SocketError(SocketErrorTextFromErrno(errno));
    // Wakes the receive thread for deactivation.
    OwnedFd wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeup.valid()) throw SocketError(SocketErrorTextFromErrno(errno));

    // No address reuse and the default receive buffer: a port someone else
    // holds makes the bind fail, and that is reported, not shared.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(DefaultPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        throw SocketError(kCouldNotBindMessage);

    // The server never sends; it has no business holding broadcast permission.
    const int off = 0;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &off, sizeof off) < 0)
        throw SocketError(SocketErrorTextFromErrno(errno));

    buffers_.assign(kBatchSize * BufferSize, 0);
    batch_.assign(kBatchSize, Received{});
    lastSender_ = TIdSocketHandle{};
    handOffPending_.store(0);
    stopRequested_.store(false);
    threadEnded_.store(false);
    socket_ = std::move(socket);
    wakeup_ = std::move(wakeup);
    try {
        thread_ = std::thread(&TIdUDPServer::ReceiveLoop, this);
    } catch (const std::system_error& error) {
        socket_.reset();
        wakeup_.reset();
        throw SocketError(SocketErrorTextFromErrno(error.code().value()));
    }
}

void TIdUDPServer::WakeReceiveThread() {
    const std::uint64_t one = 1;
    if (::write(wakeup_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
    // The eventfd is written once per activation, so this can't overflow;
    // should it fail anyway, shutting the socket down also ends the wait.
    ::shutdown(socket_.get(), SHUT_RDWR);
}

void TIdUDPServer::Deactivate() {
    if (!thread_.joinable()) return;
    stopRequested_.store(true);
    WakeReceiveThread();

    // The receive thread may be waiting inside a hand-off, or about to make
    // its last one: serve them here until it has ended, or it never would.
    std::exception_ptr firstFailure;
    while (!threadEnded_.load()) {
        if (!dispatcher_.WaitForPending(kDeactivationPoll)) continue;
        try {
            dispatcher_.RunPending();
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    thread_.join();
    try {
        dispatcher_.RunPending();  // the thread's last wake-up call
    } catch (...) {
        if (!firstFailure) firstFailure = std::current_exception();
    }

    // Closed only now: closing a descriptor another thread still polls
    // could let a new descriptor take its number under it.
    socket_.reset();
    wakeup_.reset();
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void TIdUDPServer::ReceiveLoop() noexcept {
    while (!stopRequested_.load()) {
        try {
            WaitForDatagramOrStop();
            // Nothing new is read before the last batch has been taken in:
            // its buffers are reused.
            AwaitHandOff();
            if (stopRequested_.load()) break;
            if (const std::size_t count = ReceiveBatch(); count > 0) HandOver(count);
        } catch (const std::exception& error) {
            HandOverError(error.what());
        } catch (...) {
            HandOverError("Unknown error");
        }
    }
    threadEnded_.store(true);
    try {
        dispatcher_.Post([] {});  // wakes a deactivation waiting for hand-offs
    } catch (...) {
        // Deactivation looks at threadEnded_ again within kDeactivationPoll.
    }
}

// Returns once a datagram is waiting or the thread is told to stop (or a
// signal interrupted the wait). A batch may still be in hand meanwhile, so
// the thread sleeps here, not in a separate wait for the hand-off, and a lone
// datagram costs one wake-up on each side.
void TIdUDPServer::WaitForDatagramOrStop() {
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR)
        throw SocketError(SocketErrorTextFromErrno(errno));
}

void TIdUDPServer::AwaitHandOff() {
    while (handOffPending_.load(std::memory_order_acquire) != 0)
        handOffPending_.wait(1, std::memory_order_acquire);
}

namespace {

TIdSocketHandle SenderOf(const sockaddr_in& sender, socklen_t length) {
    char text[INET_ADDRSTRLEN] = {};
    if (length < sizeof(sockaddr_in) || sender.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text) == nullptr)
        return {};
    return {text, ntohs(sender.sin_port)};
}

}  // namespace

// Takes in every datagram waiting, up to kBatchSize, into batch_; returns how
// many entries it holds (0 when nothing was waiting after all). A failed
// receive throws SocketError.
std::size_t TIdUDPServer::ReceiveBatch() {
    sockaddr_in senders[kBatchSize];
    iovec parts[kBatchSize];
    mmsghdr messages[kBatchSize];
    for (std::size_t i = 0; i < kBatchSize; ++i) {
        parts[i] = {buffers_.data() + i * BufferSize, BufferSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    // MSG_TRUNC makes the kernel report each datagram's real length and flag
    // one that did not fit; it is reported, not delivered cut short.
    const int received =
        ::recvmmsg(socket_.get(), messages, kBatchSize, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        throw SocketError(SocketErrorTextFromErrno(errno));
    }
    for (int i = 0; i < received; ++i) {
        Received& entry = batch_[i];
        const mmsghdr& message = messages[i];
        // An over-long datagram is reported under its own sender, not under
        // the one before it.
        entry.binding = SenderOf(senders[i], message.msg_hdr.msg_namelen);
        if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || message.msg_len > BufferSize) {
            entry.length = 0;
            entry.error = SocketErrorText(kMessageTooLong);
        } else {
            entry.length = message.msg_len;
            entry.error.clear();
        }
    }
    if (received > 0) lastSender_ = batch_[received - 1].binding;
    return static_cast<std::size_t>(received);
}

void TIdUDPServer::HandOver(std::size_t count) {
    handOffPending_.store(1, std::memory_order_release);
    try {
        dispatcher_.Post([this, count] { TakeInBatch(count); });
    } catch (...) {
        handOffPending_.store(0, std::memory_order_release);
        throw;
    }
}

// A failure of the receive thread itself, reported under the sender of the
// datagram last taken in.
void TIdUDPServer::HandOverError(const std::string& message) noexcept {
    try {
        AwaitHandOff();
        batch_[0] = {lastSender_, 0, message};
        HandOver(1);
    } catch (...) {
        // Not even the report could be handed over; the receive thread goes on.
    }
}

void TIdUDPServer::TakeInBatch(std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const Received& entry = batch_[i];
        if (!entry.error.empty()) {
            Report(entry.binding, entry.error);
            continue;
        }
        try {
            const std::span<const std::uint8_t> data(buffers_.data() + i * BufferSize,
                                                     entry.length);
            if (OnUDPRead) OnUDPRead(*this, data, entry.binding);
        } catch (const std::exception& error) {
            Report(entry.binding, error.what());
        } catch (...) {
            Report(entry.binding, "Unknown error");
        }
    }
    handOffPending_.store(0, std::memory_order_release);
    handOffPending_.notify_one();
}

void TIdUDPServer::Report(const TIdSocketHandle& binding, const std::string& message) noexcept {
    try {
        if (OnUDPException) OnUDPException(*this, binding, message);
    } catch (...) {
        // The error handler itself failed; the batch goes on.
    }
}

}  // namespace kx
