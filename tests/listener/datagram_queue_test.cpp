// The hand-off queue on its own: a producer thread of the test's, the test
// thread as window thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/datagram_queue.h"
#include "tests/support/loopback.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// Counts how often the window thread is woken.
class CountingDispatcher : public Dispatcher {
public:
    std::atomic<int> wakes{0};

protected:
    void Wake() override { wakes.fetch_add(1); }
};

struct Taken {
    DatagramOrigin origin;
    std::vector<std::uint8_t> data;
    std::string error;
};

class DatagramQueueTest : public ::testing::Test {
protected:
    DatagramQueue::Handler Recorder() {
        return [this](const QueuedDatagram& d) {
            taken.push_back({d.origin, {d.data.begin(), d.data.end()}, std::string(d.error)});
        };
    }
    static DatagramOrigin Origin(std::uint32_t n) {
        return {n, static_cast<std::uint16_t>(1000 + n), 0x0100007f, 1, 5000 + n};
    }
    static std::vector<std::uint8_t> Payload(std::size_t size, std::uint32_t n) {
        return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(n));
    }
    bool ServeUntilTaken(std::size_t count) {
        return ServeUntil(dispatcher, [&] { return taken.size() >= count; });
    }

    CountingDispatcher dispatcher;
    std::vector<Taken> taken;
};

// Datagrams of every size and error entries keep their places and their own
// origins; the producer never waits for the window thread, which is woken
// once for the lot, not once per entry.
TEST_F(DatagramQueueTest, KeepsOrderAndOriginsOfMixedDatagramsAndErrorsWithOneWakeUp) {
    DatagramQueue queue(dispatcher, Recorder());
    const std::size_t sizes[] = {12, 0, 3, 8192, 13, 1, 12};
    constexpr std::uint32_t kCount = 700;
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < kCount; ++n) {
            if (n % 10 == 7)
                queue.Push(Origin(n), {}, "error " + std::to_string(n));
            else
                queue.Push(Origin(n), Payload(sizes[n % std::size(sizes)], n));
        }
    });
    producer.join();  // all queued before the window thread serves at all
    EXPECT_EQ(dispatcher.wakes.load(), 1);

    ASSERT_TRUE(ServeUntilTaken(kCount));
    ASSERT_EQ(taken.size(), kCount);
    for (std::uint32_t n = 0; n < kCount; ++n) {
        SCOPED_TRACE("entry " + std::to_string(n));
        EXPECT_EQ(taken[n].origin.peerAddress, n);
        EXPECT_EQ(taken[n].origin.peerPort, 1000 + n);
        EXPECT_EQ(taken[n].origin.arrivalTick, 5000 + n);
        if (n % 10 == 7) {
            EXPECT_EQ(taken[n].error, "error " + std::to_string(n));
            EXPECT_TRUE(taken[n].data.empty());
        } else {
            EXPECT_TRUE(taken[n].error.empty());
            EXPECT_EQ(taken[n].data, Payload(sizes[n % std::size(sizes)], n));
        }
    }
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    // The drain saw the queue empty and is not posted any more; the next
    // entry wakes the window thread again.
    EXPECT_FALSE(dispatcher.WaitForPending(0ms));
    const int wakesServing = dispatcher.wakes.load();  // one per slice
    queue.Push(Origin(1), Payload(1, 1));
    EXPECT_EQ(dispatcher.wakes.load(), wakesServing + 1);
}

// The producer waits when the bytes queued (data plus the fixed cost of each
// entry) would pass the bound, and goes on as the window thread takes in.
TEST_F(DatagramQueueTest, ProducerWaitsAtTheBoundAndGoesOnAsEntriesAreTakenIn) {
    constexpr std::size_t kSize = 100;
    constexpr std::size_t kFits = 10;
    DatagramQueue queue(dispatcher, Recorder(), kFits * (kSize + DatagramQueue::kEntryCost));
    std::atomic<std::uint32_t> pushed{0};
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < 3 * kFits; ++n) {
            if (!queue.Push(Origin(n), Payload(kSize, n))) return;
            pushed.fetch_add(1);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (pushed.load() < kFits && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // time to pass the bound, if it could
    EXPECT_EQ(pushed.load(), kFits);
    EXPECT_EQ(queue.QueuedBytes(), kFits * (kSize + DatagramQueue::kEntryCost));

    const bool all = ServeUntilTaken(3 * kFits);
    queue.Close();  // frees the producer should the serving have failed
    producer.join();
    ASSERT_TRUE(all);
    for (std::uint32_t n = 0; n < 3 * kFits; ++n)
        ASSERT_EQ(taken[n].data, Payload(kSize, n)) << "at " << n;
}

TEST_F(DatagramQueueTest, EntryLargerThanTheWholeBoundGoesIntoAnEmptyQueue) {
    DatagramQueue queue(dispatcher, Recorder(), 100);
    ASSERT_TRUE(queue.Push(Origin(1), Payload(8192, 1)));
    ASSERT_TRUE(ServeUntilTaken(1));
    EXPECT_EQ(taken[0].data.size(), 8192u);
}

// Closing frees a producer that waits at a full queue; what is queued can
// then be dropped, and the queue opened again works as new.
TEST_F(DatagramQueueTest, CloseFreesAWaitingProducerAndDiscardDropsTheFullQueue) {
    constexpr std::size_t kFits = 4;
    DatagramQueue queue(dispatcher, Recorder(), kFits * (12 + DatagramQueue::kEntryCost));
    std::atomic<bool> refused{false};
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < 100 && !refused; ++n)
            refused = !queue.Push(Origin(n), Payload(12, n));
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (queue.QueuedBytes() < kFits * (12 + DatagramQueue::kEntryCost) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);

    const auto start = std::chrono::steady_clock::now();
    queue.Close();
    producer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // a hang would be a deadlock
    EXPECT_TRUE(refused);
    EXPECT_FALSE(queue.Push(Origin(0), Payload(1, 0)));
    EXPECT_EQ(queue.Discard(), kFits);
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    dispatcher.RunPending();  // the drain posted before: nothing left for it
    EXPECT_TRUE(taken.empty());

    queue.Reopen();
    ASSERT_TRUE(queue.Push(Origin(9), Payload(2, 9)));
    ASSERT_TRUE(ServeUntilTaken(1));
    EXPECT_EQ(taken[0].origin.peerAddress, 9u);
}

// Above a threshold a flood wakes the window thread once per millisecond of
// arrivals, however many drains that millisecond's entries would make; what
// is left when the producer has read all there was wakes it at once.
TEST_F(DatagramQueueTest, AboveAThresholdWakesOncePerMillisecondOfArrivals) {
    DatagramQueue queue(dispatcher, Recorder());
    constexpr std::size_t kAbove = 4 * DatagramQueue::kEntryCost;
    queue.Reopen(kAbove);
    const auto pushAt = [&](std::uint32_t tick, int count) {
        for (int n = 0; n < count; ++n) {
            DatagramOrigin origin = Origin(static_cast<std::uint32_t>(n));
            origin.arrivalTick = tick;
            ASSERT_TRUE(queue.Push(origin, Payload(1, 0)));
        }
    };
    pushAt(100, 3);  // below the threshold: no wake-up
    EXPECT_EQ(dispatcher.wakes.load(), 0);
    pushAt(100, 2);  // above it
    EXPECT_EQ(dispatcher.wakes.load(), 1);
    dispatcher.RunPending();
    EXPECT_EQ(taken.size(), 5u);

    pushAt(100, 10);  // the same millisecond again: it waits
    EXPECT_EQ(dispatcher.wakes.load(), 1);
    pushAt(101, 1);  // a later one wakes the window thread for all of it
    EXPECT_EQ(dispatcher.wakes.load(), 2);
    dispatcher.RunPending();
    EXPECT_EQ(taken.size(), 16u);

    pushAt(101, 6);  // the end of the flood, in the millisecond that woke it
    EXPECT_EQ(dispatcher.wakes.load(), 2);
    queue.WakeForWhatWaits();
    EXPECT_EQ(dispatcher.wakes.load(), 3);
    dispatcher.RunPending();
    EXPECT_EQ(taken.size(), 22u);
    pushAt(101, 1);  // below the threshold, it waits for the owner's take-in
    queue.WakeForWhatWaits();
    EXPECT_EQ(dispatcher.wakes.load(), 3);
}

// A drain takes in for a bounded time and then posts itself again, so the
// window thread's other calls run between slices.
TEST_F(DatagramQueueTest, DrainYieldsBetweenSlices) {
    int handled = 0;
    DatagramQueue queue(dispatcher, [&](const QueuedDatagram&) {
        ++handled;
        std::this_thread::sleep_for(1ms);
    });
    constexpr int kCount = 200;
    for (int n = 0; n < kCount; ++n)
        queue.Push(Origin(n), Payload(1, n));
    bool otherCallRan = false;
    dispatcher.Post([&] { otherCallRan = true; });

    dispatcher.RunPending();  // the first slice, then the other call
    EXPECT_TRUE(otherCallRan);
    EXPECT_GT(handled, 0);
    EXPECT_LT(handled, kCount / 2);
    EXPECT_TRUE(dispatcher.WaitForPending(0ms));  // the drain, posted again
    ASSERT_TRUE(ServeUntil(dispatcher, [&] { return handled == kCount; }));
}

// A drain that runs inside a handler (which may run an event loop of its
// own) leaves the take-in to the one already running: each entry once, in
// order, and entries queued meanwhile still wake the window thread.
TEST_F(DatagramQueueTest, NestedDrainLeavesTheTakeInToTheOuterOne) {
    std::vector<std::uint32_t> order;
    DatagramQueue* self = nullptr;
    DatagramQueue queue(dispatcher, [&](const QueuedDatagram& d) {
        order.push_back(d.origin.peerAddress);
        if (d.origin.peerAddress == 0) {
            dispatcher.RunPending();  // a nested event loop runs the posted drain
            self->Push(Origin(2), Payload(1, 2));
        }
    });
    self = &queue;
    queue.Push(Origin(0), Payload(1, 0));
    queue.Push(Origin(1), Payload(1, 1));
    EXPECT_TRUE(queue.TakeIn(1s));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(dispatcher.wakes.load(), 2);
    dispatcher.RunPending();
    EXPECT_EQ(order.size(), 3u);
}

// Deactivation may drop the queue while a handler runs: the entries after it
// are dropped, the one in hand stays whole, and the count starts afresh.
TEST_F(DatagramQueueTest, DiscardFromInsideAHandlerDropsTheRest) {
    std::size_t dropped = 0;
    DatagramQueue* self = nullptr;
    DatagramQueue queue(dispatcher, [&](const QueuedDatagram& d) {
        if (d.origin.peerAddress == 1) dropped = self->Discard();
        taken.push_back({d.origin, {d.data.begin(), d.data.end()}, {}});
    });
    self = &queue;
    for (std::uint32_t n = 0; n < 5; ++n)
        queue.Push(Origin(n), Payload(100, n));
    EXPECT_TRUE(queue.TakeIn(1s));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].data, Payload(100, 1));
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    queue.Push(Origin(7), Payload(1, 7));
    ASSERT_TRUE(ServeUntilTaken(3));
    EXPECT_EQ(taken[2].origin.peerAddress, 7u);
}

// A drain posted before a Reopen and run after it is spent: the drain the
// next entry posts does the take-in, alone, so other calls still get their
// turn between its slices. One run after the queue has gone does nothing.
TEST_F(DatagramQueueTest, DrainPostedBeforeReopenIsSpentAndOneOutlivingTheQueueDoesNothing) {
    constexpr std::uint32_t kCount = 40;  // more than one slice takes in
    std::vector<std::uint32_t> order;
    {
        DatagramQueue queue(dispatcher, [&](const QueuedDatagram& d) {
            order.push_back(d.origin.peerAddress);
            std::this_thread::sleep_for(1ms);
        });
        queue.Push(Origin(0), Payload(1, 0));
        queue.Close();
        EXPECT_EQ(queue.Discard(), 1u);
        queue.Reopen();
        for (std::uint32_t n = 1; n <= kCount; ++n)
            queue.Push(Origin(n), Payload(1, n));
        EXPECT_EQ(dispatcher.wakes.load(), 2);  // the new entries posted a drain of their own

        dispatcher.RunPending();  // the old drain, then one slice of the new one
        EXPECT_GT(order.size(), 0u);
        EXPECT_LT(order.size(), kCount);
        EXPECT_EQ(dispatcher.wakes.load(), 3);  // one drain goes on, not two
        ASSERT_TRUE(ServeUntil(dispatcher, [&] { return order.size() >= kCount; }));
        for (std::uint32_t n = 1; n <= kCount; ++n)
            ASSERT_EQ(order[n - 1], n);

        queue.Push(Origin(99), Payload(1, 99));  // its drain outlives the queue
    }
    dispatcher.RunPending();
    EXPECT_EQ(order.size(), kCount);
}

// The oldest entry not yet taken in, wherever it waits: in what the window
// thread has swapped in and partly taken, or still in what the producer
// fills; an error entry counts as much as a datagram.
TEST_F(DatagramQueueTest, OldestQueuedArrivalIsThatOfTheFirstEntryNotTakenIn) {
    constexpr std::uint32_t kCount = 40;
    DatagramQueue* self = nullptr;
    std::vector<std::optional<std::uint32_t>> seenInHandler;
    DatagramQueue queue(dispatcher, [&](const QueuedDatagram& d) {
        seenInHandler.push_back(self->OldestQueuedArrival());
        taken.push_back({d.origin, {d.data.begin(), d.data.end()}, std::string(d.error)});
    });
    self = &queue;
    EXPECT_EQ(queue.OldestQueuedArrival(), std::nullopt);

    for (std::uint32_t n = 0; n < kCount; ++n) {
        if (n == 0 || n == 25)
            queue.Push(Origin(n), {}, "error");
        else
            queue.Push(Origin(n), Payload(12, n));
    }
    EXPECT_EQ(queue.OldestQueuedArrival(), Origin(0).arrivalTick);

    EXPECT_FALSE(queue.TakeIn(0us));  // stops at its first look at the clock
    const std::size_t first = taken.size();
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, kCount);
    EXPECT_EQ(queue.OldestQueuedArrival(), Origin(first).arrivalTick);
    queue.Push(Origin(kCount), Payload(12, kCount));  // newer than those left
    EXPECT_EQ(queue.OldestQueuedArrival(), Origin(first).arrivalTick);

    EXPECT_TRUE(queue.TakeIn(1s));
    EXPECT_EQ(queue.OldestQueuedArrival(), std::nullopt);
    ASSERT_EQ(seenInHandler.size(), kCount + 1);
    for (std::uint32_t n = 0; n < kCount; ++n)
        EXPECT_EQ(seenInHandler[n], Origin(n + 1).arrivalTick) << "in the handler of entry " << n;
    EXPECT_EQ(seenInHandler[kCount], std::nullopt);

    queue.Push(Origin(7), Payload(1, 7));
    EXPECT_EQ(queue.OldestQueuedArrival(), Origin(7).arrivalTick);
    queue.Discard();
    EXPECT_EQ(queue.OldestQueuedArrival(), std::nullopt);
}

}  // namespace
}  // namespace kx::test
