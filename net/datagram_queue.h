// The hand-off from the listener's receive thread to the window thread: a
// queue of received datagrams and error entries, bounded by bytes, that the
// receive thread fills without waiting for the window thread and the window
// thread takes in, in arrival order, in slices of bounded time.
//
// The window thread is woken through the dispatcher once per drain, not once
// per datagram: an entry that finds more than the wake-up threshold queued
// (by default any entry at all) and no drain pending posts one; a drain that
// stops at the end of its slice posts itself again, so timers, painting and
// clicks get their turn between slices. Below the threshold the entries wait
// for the owner's own TakeIn (a window takes the queue in at its refresh
// tick). With a threshold, only an entry that arrived in a later millisecond
// than the one that last woke the window thread wakes it again: a flood is
// taken in a millisecond's entries at a time. Free of sockets and of any
// toolkit, so a plain loop can drive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/dispatcher.h"

namespace kx {

// Where a datagram came from and where and when it arrived.
struct DatagramOrigin {
    std::uint32_t peerAddress = 0;     // IPv4, network byte order
    std::uint16_t peerPort = 0;        // host byte order
    std::uint32_t localAddress = 0;    // the address it was sent to, network byte order; 0: unknown
    std::uint32_t interfaceIndex = 0;  // of the interface it arrived on; 0: unknown
    std::uint32_t arrivalTick = 0;     // TickCount when the receive thread took it in
};

// One entry as the window thread is given it. The views live until the
// handler returns.
struct QueuedDatagram {
    DatagramOrigin origin;
    std::span<const std::uint8_t> data;  // empty for an error entry
    std::string_view error;              // not empty: an error entry instead of a datagram
};

class DatagramQueue {
public:
    // What one entry counts against the bound besides its bytes: the
    // bookkeeping it costs, so that a flood of empty datagrams is bounded too.
    static constexpr std::size_t kEntryCost = 64;
    // The bound: data plus kEntryCost per entry. It is sized to hold the
    // heaviest flood one sender makes for several times the window thread's
    // longest stall under load (a pane flush), yet small enough that a full
    // queue delays a datagram by well under a refresh period at the window
    // thread's intake rate, so lamps and pane keep in step with the network.
    // bench/README.md has the flood rates, stalls and intake rates measured.
    static constexpr std::size_t kDefaultByteBound = 1u << 20;
    // How long one drain may take in before it yields to the event loop.
    static constexpr std::chrono::microseconds kDrainSlice{4000};

    using Handler = std::function<void(const QueuedDatagram&)>;

    // `handler` runs on the window thread for each entry, in order; it should
    // not throw (an exception it throws stops the take-in and propagates,
    // the entries after it stay queued). `dispatcher` must outlive the queue.
    DatagramQueue(Dispatcher& dispatcher, Handler handler,
                  std::size_t byteBound = kDefaultByteBound);
    DatagramQueue(const DatagramQueue&) = delete;
    DatagramQueue& operator=(const DatagramQueue&) = delete;

    // Producer (one thread at a time). Appends an entry, waiting while the
    // queue is full until the window thread has made room (an entry larger
    // than the whole bound goes into an empty queue) or the queue is closed.
    // False when the queue is closed: the entry is dropped.
    bool Push(const DatagramOrigin& origin, std::span<const std::uint8_t> data,
              std::string_view error = {});

    // Producer, when it has read all there was: wakes the window thread for
    // what waits above the threshold, even in the millisecond that last woke
    // it, so the end of a flood is taken in at once.
    void WakeForWhatWaits();

    // Any thread: a Push waiting for room returns false, and so does every
    // Push until Reopen.
    void Close();

    // Window thread. Takes in queued entries, in order, until the queue is
    // empty or `budget` has passed; true when it is empty. A take-in started
    // from inside a handler does nothing and returns false.
    bool TakeIn(std::chrono::microseconds budget);

    // Window thread, with no producer running: drops what is queued and
    // returns how many entries that were.
    std::size_t Discard();

    // Window thread, with no producer running: empty and open again, waking
    // the window thread once more than `wakeAbove` bytes are queued. Drains
    // posted before it are spent: when they run they do nothing, and the
    // next entry posts a drain of its own.
    void Reopen(std::size_t wakeAbove = 0);

    // Bytes counted against the bound now (entries not yet taken in).
    std::size_t QueuedBytes() const;

    // Window thread: the arrival tick of the oldest entry not yet taken in
    // (from inside a handler: not counting the one in hand); none when
    // nothing is queued. What the window has taken in is no older than it.
    std::optional<std::uint32_t> OldestQueuedArrival() const;

private:
    // A run of entries with their bytes side by side.
    struct Block {
        struct Entry {
            DatagramOrigin origin;
            std::uint32_t offset = 0;  // into bytes, or into errors for an error entry
            std::uint32_t length = 0;
            bool isError = false;
        };
        std::vector<Entry> entries;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> errors;
        void clear();
        void reserve(std::size_t byteBound);
    };

    // A posted drain: one slice, then again if anything is left. One posted
    // before the last Reopen does nothing.
    void Drain(std::uint64_t generation);
    void PostDrain(std::uint64_t generation);
    void Release(std::size_t bytes);

    Dispatcher& dispatcher_;
    // Posted drains hold it weakly: one that runs after the queue has gone
    // does nothing.
    std::shared_ptr<DatagramQueue*> self_;
    Handler handler_;
    const std::size_t byteBound_;

    mutable std::mutex mutex_;
    std::condition_variable room_;
    Block incoming_;                // the producer's, under mutex_
    std::size_t queuedBytes_ = 0;   // under mutex_: in incoming_ and the rest of draining_
    bool drainPosted_ = false;      // under mutex_: by this generation
    std::uint64_t generation_ = 0;  // under mutex_: Reopens so far
    bool closed_ = false;           // under mutex_
    std::size_t wakeAbove_ = 0;     // under mutex_
    // Under mutex_: the arrival tick of the entry that last woke the window
    // thread above a threshold; none since the last Reopen.
    std::optional<std::uint32_t> lastWakeTick_;

    // The window thread's own.
    Block draining_;
    std::size_t next_ = 0;  // the first entry of draining_ not yet taken in
    bool takingIn_ = false;
};

}  // namespace kx
