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
    if (socket.get() < 0) throw SocketError(SocketErrorTextFromErrno(errno));
    // Wakes the receive thread for deactivation.
    OwnedFd wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeup.get() < 0) throw SocketError(SocketErrorTextFromErrno(errno));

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

    buffer_.assign(BufferSize, 0);
    binding_ = TIdSocketHandle{};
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
            std::size_t length = 0;
            if (ReceiveDatagram(length)) DeliverDatagram(length);
        } catch (const std::exception& error) {
            ReportError(error.what());
        } catch (...) {
            ReportError("Unknown error");
        }
    }
    threadEnded_.store(true);
    try {
        dispatcher_.Post([] {});  // wakes a deactivation waiting for hand-offs
    } catch (...) {
        // Deactivation looks at threadEnded_ again within kDeactivationPoll.
    }
}

// Takes in one datagram if there is one; otherwise waits until one arrives
// or the thread is told to stop, and returns false.
bool TIdUDPServer::ReceiveDatagram(std::size_t& length) {
    sockaddr_in sender{};
    iovec part{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;

    // MSG_TRUNC makes the kernel report the datagram's real length and flag
    // one that did not fit; it is dropped, not delivered cut short.
    const ssize_t received = ::recvmsg(socket_.get(), &message, MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitForDatagramOrStop();
            return false;
        }
        if (errno == EINTR) return false;
        throw SocketError(SocketErrorTextFromErrno(errno));
    }
    // An over-long datagram is reported under its own sender, not under the
    // one before it.
    RecordSender(&sender, message.msg_namelen);
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(received) > buffer_.size())
        throw SocketError(SocketErrorText(kMessageTooLong));
    length = static_cast<std::size_t>(received);
    return true;
}

void TIdUDPServer::WaitForDatagramOrStop() {
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR)
        throw SocketError(SocketErrorTextFromErrno(errno));
}

void TIdUDPServer::RecordSender(const void* address, std::size_t addressLength) {
    const auto* sender = static_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = {};
    if (addressLength < sizeof(sockaddr_in) || sender->sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &sender->sin_addr, text, sizeof text) == nullptr) {
        binding_ = TIdSocketHandle{};
        return;
    }
    binding_.PeerIP = text;
    binding_.PeerPort = ntohs(sender->sin_port);
}

void TIdUDPServer::DeliverDatagram(std::size_t length) {
    const std::span<const std::uint8_t> data(buffer_.data(), length);
    CallOnWindowThread(dispatcher_, [this, data] {
        if (OnUDPRead) OnUDPRead(*this, data, binding_);
    });
}

void TIdUDPServer::ReportError(const std::string& message) noexcept {
    try {
        CallOnWindowThread(dispatcher_, [this, &message] {
            if (OnUDPException) OnUDPException(*this, binding_, message);
        });
    } catch (...) {
        // The error handler itself failed; the receive thread goes on.
    }
}

}  // namespace kx
