#include "net/udp_server.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/system_sources.h"
#include "net/recent_address_texts.h"

namespace kx {

TIdUDPServer::TIdUDPServer(Dispatcher& dispatcher, std::size_t queueBound)
    : dispatcher_(dispatcher),
      queue_(
          dispatcher, [this](const QueuedDatagram& datagram) { TakeIn(datagram); }, queueBound) {}

TIdUDPServer::~TIdUDPServer() {
    try {
        Deactivate();
    } catch (...) {
        // Joining the receive thread failed; nothing sensible can be done
        // about it in a destructor.
    }
}

void TIdUDPServer::SetReceiveCallsForTests(ReceiveCalls calls) {
    // The receive thread reads them without a lock: they may change only
    // while it does not run.
    if (Active()) throw std::logic_error("receive calls set while the server is active");
    receiveCalls_ = std::move(calls);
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

    // No address reuse: a port someone else holds makes the bind fail, and
    // that is reported, not shared.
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
    // The socket's buffer holds what arrives while the receive thread is
    // off its core. The system's default, 212,992 bytes, is a few hundred
    // small datagrams: well under a millisecond of a flood from several
    // senders. The kernel caps the request at net.core.rmem_max and doubles
    // what it grants, so even an untuned system (whose cap is that default)
    // gives twice the default. Should the request be refused, the default
    // stays and reception works as before.
    const int bufferRequest = static_cast<int>(kReceiveBufferRequest);
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bufferRequest, sizeof bufferRequest);
    // Each datagram's local address and interface, for its record.
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)
        throw SocketError(SocketErrorTextFromErrno(errno));

    buffers_.assign(kBatchSize * BufferSize, 0);
    lastOrigin_ = DatagramOrigin{};
    binding_ = TIdSocketHandle{};
    bindingOrigin_ = DatagramOrigin{};
    queue_.Reopen(PromptTakeInAbove);
    stopRequested_.store(false);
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

std::optional<std::uint32_t> TIdUDPServer::KernelDrops() const {
    if (!socket_.valid()) return std::nullopt;
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_MEMINFO, memory, &length) < 0 ||
        length <= SK_MEMINFO_DROPS * sizeof memory[0])
        return std::nullopt;
    return memory[SK_MEMINFO_DROPS];
}

void TIdUDPServer::TakeInQueued() { queue_.TakeIn(DatagramQueue::kDrainSlice); }

std::uint32_t ArrivalAge(const TIdSocketHandle& binding) {
    if (binding.ArrivalTick == 0) return 0;
    return MonotonicTickSource().TickCount() - binding.ArrivalTick;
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
    queue_.Close();  // a receive thread waiting for room gives up
    thread_.join();
    // Closed only now: closing a descriptor another thread still polls
    // could let a new descriptor take its number under it.
    socket_.reset();
    wakeup_.reset();

    queue_.TakeIn(kDeactivationTakeIn);
    discarded_ = queue_.Discard() + std::exchange(notQueued_, 0);
    // The drains the thread posted stay with the dispatcher, among calls
    // others posted, which are not the server's to run: when they run they
    // find the queue empty, or spent by a Reopen, or gone with the server.
}

void TIdUDPServer::ReceiveLoop() noexcept {
    std::chrono::milliseconds retryWait = kFirstRetryWait;
    while (!stopRequested_.load()) {
        try {
            // All there was is read: the end of a flood is not left waiting.
            queue_.WakeForWhatWaits();
            WaitForDatagramOrStop();
            // Read on while a flood lasts: a full batch is followed by the
            // next read at once, a partial one after a short gathering wait;
            // a single datagram (a quiet network) sends the thread back to
            // sleep until the next one, so rest costs one wake-up a datagram.
            while (!stopRequested_.load()) {
                const std::size_t count = ReceiveBatch();
                retryWait = kFirstRetryWait;
                if (count <= 1) break;
                if (count < kBatchSize) std::this_thread::sleep_for(kGatherWait);
            }
            continue;
        } catch (const std::exception& error) {
            QueueError(error.what());
        } catch (...) {
            QueueError("Unknown error");
        }
        // A failure that lasts (a socket gone bad, memory short) would
        // otherwise be retried at once, again and again: a core spinning and
        // the queue filled with its entries. One try per wait, one entry each.
        WaitBeforeRetry(retryWait);
        retryWait = std::min(retryWait * 2, kMaxRetryWait);
    }
}

// Returns once a datagram is waiting or the thread is told to stop (or a
// signal interrupted the wait).
void TIdUDPServer::WaitForDatagramOrStop() {
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (receiveCalls_.poll(watched, 2, -1) < 0 && errno != EINTR)
        throw SocketError(SocketErrorTextFromErrno(errno));
}

// Waits `wait`, or less once the thread is told to stop. Only the wakeup
// eventfd is watched: the socket may well be readable, with its read failing.
void TIdUDPServer::WaitBeforeRetry(std::chrono::milliseconds wait) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Bounded by the deadline: each pass waits out part of what is left.
    while (!stopRequested_.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd watched{wakeup_.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) return;  // woken for deactivation
        if (ready == 0 || errno == EINTR) continue;
        // The wait itself failed: slices short enough that deactivation,
        // which sets stopRequested_ first, still ends it within one.
        const timespec slice{0, 1'000'000};
        ::nanosleep(&slice, nullptr);  // interrupted or not, the loop checks the time
    }
}

namespace {

constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(in_pktinfo));

void ReadPacketInfo(const msghdr& header, DatagramOrigin& origin) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        origin.localAddress = info.ipi_addr.s_addr;
        origin.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
    }
}

}  // namespace

// Queues every datagram waiting, up to kBatchSize; returns how many were read
// (0 when nothing was waiting after all, or the queue closed). A failed
// receive throws SocketError.
std::size_t TIdUDPServer::ReceiveBatch() {
    sockaddr_in senders[kBatchSize];
    iovec parts[kBatchSize];
    mmsghdr messages[kBatchSize];
    alignas(cmsghdr) unsigned char control[kBatchSize][kControlSpace];
    for (std::size_t i = 0; i < kBatchSize; ++i) {
        parts[i] = {buffers_.data() + i * BufferSize, BufferSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = kControlSpace;
    }

    // MSG_TRUNC makes the kernel report each datagram's real length and flag
    // one that did not fit; it is reported, not delivered cut short.
    const int received = receiveCalls_.recvmmsg(socket_.get(), messages, kBatchSize,
                                                MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        throw SocketError(SocketErrorTextFromErrno(errno));
    }
    // One reading for the whole batch: every datagram in it was already
    // waiting when the read began.
    const std::uint32_t arrival = MonotonicTickSource().TickCount();
    for (int i = 0; i < received; ++i) {
        const mmsghdr& message = messages[i];
        DatagramOrigin origin;
        if (message.msg_hdr.msg_namelen >= sizeof(sockaddr_in) &&
            senders[i].sin_family == AF_INET) {
            origin.peerAddress = senders[i].sin_addr.s_addr;
            origin.peerPort = ntohs(senders[i].sin_port);
        }
        ReadPacketInfo(message.msg_hdr, origin);
        origin.arrivalTick = arrival;
        lastOrigin_ = origin;
        // An over-long datagram is reported under its own sender, not under
        // the one before it.
        const bool overlong =
            (message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || message.msg_len > BufferSize;
        const bool queued =
            overlong ? queue_.Push(origin, {}, SocketErrorText(kMessageTooLong))
                     : queue_.Push(origin, std::span<const std::uint8_t>(
                                               buffers_.data() + i * BufferSize, message.msg_len));
        if (!queued) {
            // Closed: the thread is stopping. The rest of the batch has left
            // the socket all the same, so it counts as dropped at the close.
            notQueued_ += static_cast<std::size_t>(received - i);
            return 0;
        }
    }
    return static_cast<std::size_t>(received);
}

// A failure of the receive thread itself, queued in its place under the
// record of the datagram last queued.
void TIdUDPServer::QueueError(const std::string& message) noexcept {
    try {
        DatagramOrigin origin = lastOrigin_;
        origin.arrivalTick = MonotonicTickSource().TickCount();
        queue_.Push(origin, {}, message);
    } catch (...) {
        // Not even the report could be queued; the receive thread goes on.
    }
}

void TIdUDPServer::TakeIn(const QueuedDatagram& datagram) noexcept {
    const DatagramOrigin& origin = datagram.origin;
    try {
        // A flood reuses the texts of its senders and of the addresses they
        // send to instead of making them anew.
        if (origin.peerAddress != bindingOrigin_.peerAddress || binding_.PeerIP.empty())
            binding_.PeerIP = origin.peerAddress == 0 && origin.peerPort == 0
                                  ? std::string()
                                  : addressTexts_.Of(origin.peerAddress);
        if (origin.localAddress != bindingOrigin_.localAddress || binding_.LocalIP.empty())
            binding_.LocalIP =
                origin.localAddress == 0 ? std::string() : addressTexts_.Of(origin.localAddress);
        binding_.PeerPort = origin.peerPort;
        binding_.InterfaceIndex = origin.interfaceIndex;
        binding_.ArrivalTick = origin.arrivalTick;
        bindingOrigin_ = origin;
    } catch (...) {
        return;  // no memory for the texts: the entry is lost
    }
    if (!datagram.error.empty()) {
        Report(binding_, std::string(datagram.error));
        return;
    }
    try {
        if (OnUDPRead) OnUDPRead(*this, datagram.data, binding_);
    } catch (const std::exception& error) {
        Report(binding_, error.what());
    } catch (...) {
        Report(binding_, "Unknown error");
    }
}

void TIdUDPServer::Report(const TIdSocketHandle& binding, const std::string& message) noexcept {
    try {
        if (OnUDPException) OnUDPException(*this, binding, message);
    } catch (...) {
        // The error handler itself failed; the take-in goes on.
    }
}

}  // namespace kx
