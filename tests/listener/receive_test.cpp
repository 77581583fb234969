// What reaches the handlers: datagrams whole and in order, over-long ones
// and intake errors as error entries, and reception going on after each.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/device_table.h"
#include "core/intake.h"
#include "core/system_sources.h"
#include "net/owned_fd.h"
#include "tests/listener/listener_fixture.h"
#include "tests/support/fakes.h"

namespace kx::test {
namespace {

TEST_F(ListenerTest, DeliversEachDatagramWholeWithItsSenderAndWhereAndWhenItArrived) {
    server.SetActive(true);
    LoopbackSender sender;
    const std::uint32_t before = MonotonicTickSource().TickCount();
    const std::size_t sizes[] = {0, 1, 12, 8192};
    for (std::size_t size : sizes)
        sender.SendTo(server.DefaultPort, Bytes(size, 3));

    ASSERT_TRUE(ServeUntilReceived(std::size(sizes)));
    ASSERT_EQ(received.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("datagram of " + std::to_string(sizes[i]) + " bytes");
        EXPECT_FALSE(received[i].isError) << received[i].entry;
        EXPECT_EQ(received[i].data, Bytes(sizes[i], 3));
        EXPECT_EQ(received[i].binding.PeerIP, "127.0.0.1");
        EXPECT_EQ(received[i].binding.PeerPort, sender.Port());
        EXPECT_EQ(received[i].binding.LocalIP, "127.0.0.1");
        EXPECT_EQ(received[i].binding.InterfaceIndex, ::if_nametoindex("lo"));
        EXPECT_LE(received[i].binding.ArrivalTick - before, 5000u);
    }
}

// The receive thread reads on while the window thread serves nothing: far
// more datagrams than the socket's buffer holds wait in the queue, none lost.
TEST_F(ListenerTest, ReceiveThreadReadsOnWhileTheWindowThreadIsBusy) {
    constexpr std::uint32_t kCount = 3000;  // the default buffer holds a few hundred
    std::vector<std::uint32_t> sequence;
    server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                           const TIdSocketHandle&) { sequence.push_back(SequenceNumber(data)); };
    server.SetActive(true);
    {
        LoopbackSender sender;
        for (std::uint32_t n = 1; n <= kCount; ++n) {
            SendSequenceNumber(sender, server.DefaultPort, n);
            // Paced so that a receive thread that reads on keeps up even
            // under a sanitizer; one that waits for the window thread can't.
            if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(400));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last reads
    ASSERT_TRUE(ServeUntil(dispatcher, [&] { return sequence.size() >= kCount; }))
        << "only " << sequence.size() << " of " << kCount << " arrived";
    for (std::uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(sequence[i], i + 1) << "at " << i;
}

// With a threshold, datagrams below it wait for the owner's own take-in
// without waking the window thread; more than it wakes the window thread.
TEST_F(ListenerTest, BelowTheThresholdDatagramsWaitForTheOwnersTakeIn) {
    server.PromptTakeInAbove = 10 * (DatagramQueue::kEntryCost + 12);
    server.SetActive(true);
    LoopbackSender sender;
    sender.SendTo(server.DefaultPort, Bytes(12));
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(100)));
    EXPECT_TRUE(received.empty());
    server.TakeInQueued();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, Bytes(12));

    for (int i = 0; i < 11; ++i)
        sender.SendTo(server.DefaultPort, Bytes(12, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(ServeUntilReceived(12));
    EXPECT_EQ(received[11].data, Bytes(12, 10));
}

// What waits in the queue is dated by its arrival until the window takes it in.
TEST_F(ListenerTest, OldestQueuedArrivalDatesWhatWaitsUntilItIsTakenIn) {
    server.PromptTakeInAbove = 10 * (DatagramQueue::kEntryCost + 12);  // no wake-up
    server.SetActive(true);
    EXPECT_EQ(server.OldestQueuedArrival(), std::nullopt);
    LoopbackSender sender;
    const std::uint32_t before = MonotonicTickSource().TickCount();
    sender.SendTo(server.DefaultPort, Bytes(12, 1));
    sender.SendTo(server.DefaultPort, Bytes(12, 2));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.OldestQueuedArrival() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::optional<std::uint32_t> oldest = server.OldestQueuedArrival();
    ASSERT_TRUE(oldest);
    EXPECT_LE(*oldest - before, MonotonicTickSource().TickCount() - before);
    EXPECT_TRUE(received.empty());

    server.TakeInQueued();
    ASSERT_GE(received.size(), 1u);
    EXPECT_EQ(received[0].data, Bytes(12, 1));
    EXPECT_EQ(received[0].binding.ArrivalTick, *oldest);
    // The second may have come after the take-in; then it is what waits now.
    if (received.size() == 1) {
        ASSERT_TRUE(ServeUntil(dispatcher, [&] {
            server.TakeInQueued();
            return received.size() == 2;
        }));
    }
    EXPECT_EQ(server.OldestQueuedArrival(), std::nullopt);
}

TEST_F(ListenerTest, OverlongDatagramIsReportedUnderItsOwnSenderAndReceptionGoesOn) {
    server.SetActive(true);
    LoopbackSender small("127.0.0.1");
    LoopbackSender big("127.0.0.2");
    const std::string tooLong =
        "UDP error! \r\n127.0.0.2\r\n  Socket Error # 10040\r\nMessage too long.";

    big.SendTo(server.DefaultPort, Bytes(8193));  // the very first datagram
    small.SendTo(server.DefaultPort, Bytes(5));
    big.SendTo(server.DefaultPort, Bytes(8193));  // right after someone else's
    small.SendTo(server.DefaultPort, Bytes(3));

    ASSERT_TRUE(ServeUntilReceived(4));
    ASSERT_EQ(received.size(), 4u);
    EXPECT_TRUE(received[0].isError);
    EXPECT_EQ(received[0].entry, tooLong);
    EXPECT_EQ(received[0].binding.PeerPort, big.Port());
    EXPECT_EQ(received[1].data, Bytes(5));
    EXPECT_TRUE(received[2].isError);
    EXPECT_EQ(received[2].entry, tooLong);
    EXPECT_EQ(received[2].binding.PeerPort, big.Port());
    EXPECT_FALSE(received[3].isError);
    EXPECT_EQ(received[3].data, Bytes(3));
    EXPECT_EQ(received[3].binding.PeerIP, "127.0.0.1");
}

// Datagrams that arrive while the window thread is busy come over in one
// take-in: each keeps its place and its own sender, an over-long one and one
// the intake fails on give their error entries at their places, and the rest
// goes on.
TEST_F(ListenerTest, OneBatchKeepsOrderAndSendersOfMixedDatagramsAndErrors) {
    constexpr std::uint8_t kFailing = 0xEE;  // the intake fails on this first byte
    server.OnUDPRead = [this](TIdUDPServer&, std::span<const std::uint8_t> data,
                              const TIdSocketHandle& binding) {
        if (!data.empty() && data[0] == kFailing) throw std::overflow_error("Integer overflow");
        received.push_back({false, {data.begin(), data.end()}, {}, binding});
    };
    server.SetActive(true);
    LoopbackSender a("127.0.0.1"), b("127.0.0.2"), c("127.0.0.3");

    // The first datagram's drain stays unserved, so the rest wait in the queue.
    a.SendTo(server.DefaultPort, Bytes(1));
    ASSERT_TRUE(dispatcher.WaitForPending(std::chrono::seconds(5)));

    struct Sent {
        LoopbackSender* from;
        std::vector<std::uint8_t> payload;
        std::string entry;  // empty: delivered as it is
    };
    const std::string tooLong = "  Socket Error # 10040\r\nMessage too long.";
    const std::vector<Sent> mix = {
        {&b, Bytes(12, 1), ""},
        {&c, Bytes(8193), "UDP error! \r\n127.0.0.3\r\n" + tooLong},
        {&a, Bytes(0), ""},
        {&b, {kFailing, 1, 2}, "UDP error! \r\n127.0.0.2\r\n  Integer overflow"},
        {&c, Bytes(8192, 5), ""},
        {&a, Bytes(8193), "UDP error! \r\n127.0.0.1\r\n" + tooLong},
        {&b, Bytes(3, 9), ""},
    };
    for (const Sent& sent : mix)
        sent.from->SendTo(server.DefaultPort, sent.payload);

    ASSERT_TRUE(ServeUntilReceived(1 + mix.size()));
    ASSERT_EQ(received.size(), 1 + mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const Notification& got = received[1 + i];
        EXPECT_EQ(got.binding.PeerPort, mix[i].from->Port());
        EXPECT_EQ(got.isError, !mix[i].entry.empty());
        if (got.isError)
            EXPECT_EQ(got.entry, mix[i].entry);
        else
            EXPECT_EQ(got.data, mix[i].payload);
    }
}

TEST_F(ListenerTest, PacedBurstArrivesCompleteAndInOrder) {
    constexpr std::uint32_t kCount = 2000;
    constexpr std::uint32_t kMaxInFlight = 32;  // well inside the socket's buffer
    std::atomic<std::uint32_t> handled{0};
    std::vector<std::uint32_t> sequence;
    server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                           const TIdSocketHandle&) {
        sequence.push_back(SequenceNumber(data));
        handled.fetch_add(1);
    };
    server.SetActive(true);

    std::atomic<bool> senderFailed{false};
    std::thread sender([&] {
        try {
            LoopbackSender socket;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (std::uint32_t n = 1; n <= kCount; ++n) {
                while (n - handled.load() > kMaxInFlight) {
                    if (std::chrono::steady_clock::now() > deadline) return;
                    std::this_thread::yield();
                }
                SendSequenceNumber(socket, server.DefaultPort, n);
            }
        } catch (...) {
            senderFailed = true;
        }
    });
    const bool complete = ServeUntil(
        dispatcher, [&] { return handled.load() >= kCount; }, std::chrono::seconds(10));
    sender.join();

    ASSERT_FALSE(senderFailed);
    ASSERT_TRUE(complete) << "only " << sequence.size() << " of " << kCount << " arrived";
    for (std::uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(sequence[i], i + 1) << "at " << i;
}

// Datagrams that arrive while the receive thread is off its core wait in the
// socket's buffer. A burst sent while the thread is held: the server keeps
// about twice what a socket of the system's default size keeps.
TEST_F(ListenerTest, BurstWhileTheReceiveThreadIsHeldKeepsTwiceTheDefaultBuffer) {
    const auto sysctl = [](const char* name) {
        std::ifstream file(std::string("/proc/sys/net/core/") + name);
        long value = 0;
        file >> value;
        return value;
    };
    if (sysctl("rmem_max") < sysctl("rmem_default"))
        GTEST_SKIP() << "net.core.rmem_max is below rmem_default here";
    constexpr int kBurst = 4000;
    const std::uint8_t payload[12] = {};
    LoopbackSender sender;

    // A plain socket with the default buffer, never read during the burst.
    OwnedFd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(plain.valid());
    const std::uint16_t plainPort = FreeUdpPort();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(plainPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(plain.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    for (int i = 0; i < kBurst; ++i)
        sender.SendTo(plainPort, payload);
    int kept = 0;
    std::uint8_t buffer[64];
    while (kept < kBurst && ::recv(plain.get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
        ++kept;
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, kBurst) << "the default buffer held the whole burst: make it longer";

    // The server's receive thread held in its wait until the burst is sent.
    auto released = std::make_shared<std::atomic<bool>>(false);
    TIdUDPServer::ReceiveCalls calls;
    calls.poll = [released, system = calls.poll](pollfd* fds, nfds_t count, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return system(fds, count, timeoutMs);
    };
    server.SetReceiveCallsForTests(calls);
    server.SetActive(true);
    for (int i = 0; i < kBurst; ++i)
        sender.SendTo(server.DefaultPort, payload);
    released->store(true);

    const std::size_t twice = static_cast<std::size_t>(kept) * 19 / 10;
    EXPECT_TRUE(ServeUntilReceived(std::min<std::size_t>(twice, kBurst)))
        << received.size() << " kept of " << kBurst << "; a default socket kept " << kept;
}

// The core intake raises IntegerOverflow on the window thread; the entry
// carries its message and the sender of the datagram that caused it.
TEST_F(ListenerTest, IntakeErrorIsLoggedWithItsSenderAndReceptionGoesOn) {
    FakeClock clock;
    clock.now = 1000;
    FakeTimeOfDay timeOfDay;
    timeOfDay.text = "12:00:00";
    RecordingLog pane;
    IntakeContext context{clock, timeOfDay, pane};
    DeviceTable table;
    table.OtherPackets = 0xFFFFFFFFu;

    server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                           const TIdSocketHandle& binding) {
        IdUDPServer1UDPRead(table, binding.PeerIP, binding.PeerPort, data, IntakeFlags{}, context);
        received.push_back({false, {data.begin(), data.end()}, {}, binding});
    };
    server.OnUDPException = [&](TIdUDPServer&, const TIdSocketHandle& binding,
                                const std::string& message) {
        pane.Add(ErrorEntryText(binding, message));
        received.push_back({true, {}, {}, binding});
    };
    server.SetActive(true);
    LoopbackSender first("127.0.0.3");
    LoopbackSender second("127.0.0.1");
    first.SendTo(server.DefaultPort, Bytes(4));
    second.SendTo(server.DefaultPort, Bytes(4));

    ASSERT_TRUE(ServeUntilReceived(2));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].isError);
    EXPECT_EQ(received[0].binding.PeerPort, first.Port());
    ASSERT_EQ(pane.lines.size(), 1u);
    EXPECT_EQ(pane.lines[0], "UDP error! \r\n127.0.0.3\r\n  Integer overflow");
    EXPECT_FALSE(received[1].isError);
    EXPECT_EQ(table.OtherPackets, 1u);  // wrapped to 0 by the overflow, then counted
}

}  // namespace
}  // namespace kx::test
