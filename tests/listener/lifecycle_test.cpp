// Activation, its failures, and deactivation, also in the middle of a flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "net/owned_fd.h"
#include "tests/listener/listener_fixture.h"

namespace kx::test {
namespace {

TEST_F(ListenerTest, BindFailsWithItsMessageWhenThePortIsTaken) {
    OwnedFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.DefaultPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const int threadsBefore = ThreadCount();

    try {
        server.SetActive(true);
        ADD_FAILURE() << "activation on a taken port succeeded";
    } catch (const SocketError& error) {
        EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(ThreadCount(), threadsBefore);

    // Nothing of the failed attempt is left over: once the port is free it works.
    holder.reset();
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
}

// With every descriptor number used up nothing can be opened: activation
// reports the socket error text instead.
TEST_F(ListenerTest, OpenFailureGivesTheSocketErrorText) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    OwnedFd probe(::dup(0));
    ASSERT_TRUE(probe.valid());
    const int lowestFree = probe.get();
    probe.reset();
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    // Nothing but the activation runs while the limit is down: even the
    // sanitizers' checks may need a descriptor.
    std::exception_ptr failure;
    try {
        server.SetActive(true);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool activeAfter = server.Active();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    EXPECT_FALSE(activeAfter);
    ASSERT_TRUE(failure) << "activation succeeded without a free descriptor";
    try {
        std::rethrow_exception(failure);
    } catch (const SocketError& error) {
        EXPECT_STREQ(error.what(), "Socket Error # 10024\r\nToo many open files.");
    }
}

TEST_F(ListenerTest, ActivatingOrDeactivatingTwiceChangesNothing) {
    server.SetActive(false);
    EXPECT_FALSE(server.Active());

    server.SetActive(true);
    const int threadsActive = ThreadCount();
    server.SetActive(true);  // would fail to bind the port a second time
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(ThreadCount(), threadsActive);

    LoopbackSender sender;
    sender.SendTo(server.DefaultPort, Bytes(2));
    ASSERT_TRUE(ServeUntilReceived(1));

    server.SetActive(false);
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(ThreadCount(), threadsActive - 1);
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(50)));
    EXPECT_EQ(received.size(), 1u);
}

// Mid-flood, with the queue full because the window thread serves nothing,
// deactivation stops the receive thread, takes in what it can of the queue
// for a bounded time and drops the rest; nothing is handed over afterwards.
TEST_F(ListenerTest, DeactivationDuringAFloodWithAFullQueueReturnsPromptly) {
    TIdUDPServer small(dispatcher, 64 * (12 + DatagramQueue::kEntryCost));
    small.DefaultPort = FreeUdpPort();
    int handled = 0;
    bool closed = false;
    int handledAfterClose = 0;
    small.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t>, const TIdSocketHandle&) {
        ++handled;
        if (closed) ++handledAfterClose;
    };
    small.SetActive(true);

    std::atomic<bool> stopFlood{false};
    std::atomic<bool> floodFailed{false};
    std::thread flood([&] {
        try {
            LoopbackSender socket;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            const auto payload = Bytes(12);
            for (int sent = 0; sent < 5'000'000 && !stopFlood; ++sent) {
                if (std::chrono::steady_clock::now() > deadline) break;
                socket.SendTo(small.DefaultPort, payload);
            }
        } catch (...) {
            floodFailed = true;  // the receive buffer being full is not a failure of sendto
        }
    });
    struct StopFlood {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopFlood() {
            stop = true;
            thread.join();
        }
    } stopFloodOnExit{stopFlood, flood};

    ASSERT_TRUE(ServeUntil(dispatcher, [&] { return handled >= 100; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the queue fills

    const auto start = std::chrono::steady_clock::now();
    small.SetActive(false);
    const auto took = std::chrono::steady_clock::now() - start;
    closed = true;

    EXPECT_FALSE(small.Active());
    // A generous bound: a hang here would be a deadlock, not slowness.
    EXPECT_LT(took, std::chrono::seconds(2));
    dispatcher.RunPending();
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(50)));
    EXPECT_EQ(handledAfterClose, 0);
    EXPECT_FALSE(floodFailed);
}

// Holds the receive thread in its first wake-up of the window thread, which
// it makes while it queues the first datagram, until the test lets it go on.
class GatedDispatcher : public Dispatcher {
public:
    bool WaitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

protected:
    void Wake() override {
        std::unique_lock lock(mutex_);
        if (held_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// Waits up to 5 s for what the socket on `port` holds unread (in the
// kernel's accounting) to satisfy `done`; true when it did. The window
// thread's side is not served meanwhile.
template <typename Done>
bool WaitForUnreadBytes(std::uint16_t port, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(UnreadUdpBytes(port))) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Deactivation while the receive thread holds a whole batch it has read from
// the socket and can queue only part of, the queue being full: what it could
// not queue any more is counted as dropped at the deactivation, with what was
// still queued, so every datagram the socket handed over is either taken in
// or counted.
TEST(Deactivation, DatagramsReadButNotQueuedCountAsDiscarded) {
    constexpr std::size_t kBatch = TIdUDPServer::kBatchSize;
    constexpr std::size_t kEntry = sizeof(std::uint32_t) + DatagramQueue::kEntryCost;
    for (const std::size_t queuedOfBatch : {std::size_t{0}, std::size_t{1}, kBatch - 1}) {
        SCOPED_TRACE(testing::Message() << queuedOfBatch << " of the batch fit the queue");
        GatedDispatcher dispatcher;
        // Datagram 0, then `queuedOfBatch` of the batch fill the queue.
        TIdUDPServer server(dispatcher, (1 + queuedOfBatch) * kEntry);
        const std::uint16_t port = FreeUdpPort();
        server.DefaultPort = port;
        std::vector<std::uint32_t> handled;
        server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                               const TIdSocketHandle&) { handled.push_back(SequenceNumber(data)); };
        server.SetActive(true);
        struct ReleaseOnExit {
            GatedDispatcher& dispatcher;
            ~ReleaseOnExit() { dispatcher.Release(); }
        } releaseOnExit{dispatcher};  // before the server deactivates on a failed assertion

        LoopbackSender sender;
        SendSequenceNumber(sender, port, 0);
        ASSERT_TRUE(dispatcher.WaitUntilHeld()) << "datagram 0 was not queued";
        // The batch waits whole in the socket before the thread reads on.
        SendSequenceNumber(sender, port, 1);
        ASSERT_TRUE(WaitForUnreadBytes(port, [](std::size_t unread) { return unread > 0; }));
        const std::size_t perDatagram = UnreadUdpBytes(port);
        for (std::uint32_t n = 2; n <= kBatch; ++n)
            SendSequenceNumber(sender, port, n);
        ASSERT_TRUE(WaitForUnreadBytes(
            port, [&](std::size_t unread) { return unread == kBatch * perDatagram; }));
        dispatcher.Release();
        // It has read them all, and waits for room with the batch in hand.
        ASSERT_TRUE(WaitForUnreadBytes(port, [](std::size_t unread) { return unread == 0; }));

        server.SetActive(false);
        EXPECT_EQ(handled.size() + server.DiscardedAtDeactivation(), 1 + kBatch)
            << handled.size() << " taken in, " << server.DiscardedAtDeactivation()
            << " counted as dropped";
        EXPECT_LE(handled.size(), 1 + queuedOfBatch);
        for (std::size_t i = 0; i < handled.size(); ++i)
            EXPECT_EQ(handled[i], i) << "taken in out of order";
    }
}

// The dispatcher is shared with the rest of the window: calls others posted
// are theirs to run, not deactivation's or the destructor's. The server's
// own drains, left posted, do nothing once it has gone.
TEST(Deactivation, RunsNoCallPostedByOthersAndLeavesNoDrainThatOutlivesTheServer) {
    WakeCountingDispatcher dispatcher;
    bool otherCallRan = false;
    std::vector<std::uint32_t> handled;
    {
        TIdUDPServer server(dispatcher);
        server.DefaultPort = FreeUdpPort();
        server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                               const TIdSocketHandle&) { handled.push_back(SequenceNumber(data)); };
        LoopbackSender sender;
        for (std::uint32_t n : {1u, 2u}) {
            SCOPED_TRACE(n == 1 ? "deactivation" : "destruction");
            server.SetActive(true);
            SendSequenceNumber(sender, server.DefaultPort, n);
            // Its drain, posted after the calls before it.
            ASSERT_TRUE(WaitForWakes(dispatcher, 2 * static_cast<int>(n) - 1));
            dispatcher.Post([&] { otherCallRan = true; });
            if (n == 1) server.SetActive(false);
        }
    }
    EXPECT_FALSE(otherCallRan);
    // Both were taken in by the deactivation's own take-in, not by a drain.
    EXPECT_EQ(handled, (std::vector<std::uint32_t>{1, 2}));

    dispatcher.RunPending();  // the drains, the server gone, then the others' calls
    EXPECT_TRUE(otherCallRan);
    EXPECT_EQ(handled.size(), 2u);
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(0)));
}

// A drain the window thread never ran before deactivation must not leave the
// server believing one is still posted: after re-activation a datagram wakes
// the window thread again, and the old drain, run late, takes no part.
TEST(Deactivation, DrainLeftPostedDoesNotSilenceTheNextActivation) {
    WakeCountingDispatcher dispatcher;
    TIdUDPServer server(dispatcher);
    server.DefaultPort = FreeUdpPort();
    std::vector<std::uint32_t> handled;
    server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                           const TIdSocketHandle&) { handled.push_back(SequenceNumber(data)); };
    LoopbackSender sender;
    server.SetActive(true);
    SendSequenceNumber(sender, server.DefaultPort, 1);
    ASSERT_TRUE(WaitForWakes(dispatcher, 1));
    server.SetActive(false);
    ASSERT_EQ(dispatcher.wakes.load(), 1);

    server.SetActive(true);
    SendSequenceNumber(sender, server.DefaultPort, 2);
    ASSERT_TRUE(WaitForWakes(dispatcher, 2)) << "datagram 2 did not wake the window thread";

    ASSERT_TRUE(ServeUntil(dispatcher, [&] { return handled.size() >= 2; }));
    // One drain for datagram 2 and nothing posted after it.
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(50)));
    EXPECT_EQ(dispatcher.wakes.load(), 2);

    SendSequenceNumber(sender, server.DefaultPort, 3);
    ASSERT_TRUE(ServeUntil(dispatcher, [&] { return handled.size() >= 3; }));
    EXPECT_EQ(handled, (std::vector<std::uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kx::test
