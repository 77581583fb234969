#include "net/datagram_queue.h"

#include <algorithm>
#include <utility>

namespace kx {

namespace {

// The slice's clock is read once per this many entries: reading it costs
// about as much as taking in a beacon.
constexpr std::size_t kEntriesPerClockRead = 16;

std::size_t CostOf(std::size_t dataBytes) { return dataBytes + DatagramQueue::kEntryCost; }

}  // namespace

void DatagramQueue::Block::clear() {
    entries.clear();
    bytes.clear();
    errors.clear();
}

// Room for a full queue from the start, so the producer never copies the
// block under the lock to grow it; pages never written cost no memory.
void DatagramQueue::Block::reserve(std::size_t byteBound) {
    bytes.reserve(byteBound);
    entries.reserve(byteBound / kEntryCost);
}

DatagramQueue::DatagramQueue(Dispatcher& dispatcher, Handler handler, std::size_t byteBound)
    : dispatcher_(dispatcher),
      self_(std::make_shared<DatagramQueue*>(this)),
      handler_(std::move(handler)),
      byteBound_(byteBound) {
    incoming_.reserve(byteBound_);
    draining_.reserve(byteBound_);
}

bool DatagramQueue::Push(const DatagramOrigin& origin, std::span<const std::uint8_t> data,
                         std::string_view error) {
    const std::size_t cost = CostOf(error.empty() ? data.size() : error.size());
    bool wake = false;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            return closed_ || queuedBytes_ == 0 || queuedBytes_ + cost <= byteBound_;
        });
        if (closed_) return false;
        Block::Entry entry{origin, 0, 0, !error.empty()};
        if (entry.isError) {
            entry.offset = static_cast<std::uint32_t>(incoming_.errors.size());
            incoming_.errors.emplace_back(error);
        } else {
            entry.offset = static_cast<std::uint32_t>(incoming_.bytes.size());
            entry.length = static_cast<std::uint32_t>(data.size());
            incoming_.bytes.insert(incoming_.bytes.end(), data.begin(), data.end());
        }
        incoming_.entries.push_back(entry);
        queuedBytes_ += cost;
        // Above a threshold, once a millisecond of arrivals at most: a flood
        // then wakes the window thread for a millisecond's entries at a time,
        // not for every few dozen.
        if (queuedBytes_ > wakeAbove_ && !drainPosted_ &&
            (wakeAbove_ == 0 || !lastWakeTick_ || *lastWakeTick_ != origin.arrivalTick)) {
            drainPosted_ = wake = true;
            lastWakeTick_ = origin.arrivalTick;
        }
        generation = generation_;
    }
    if (wake) PostDrain(generation);
    return true;
}

void DatagramQueue::WakeForWhatWaits() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || queuedBytes_ <= wakeAbove_ || drainPosted_) return;
        drainPosted_ = true;
        generation = generation_;
    }
    PostDrain(generation);
}

void DatagramQueue::PostDrain(std::uint64_t generation) {
    try {
        dispatcher_.Post([weak = std::weak_ptr(self_), generation] {
            if (const auto self = weak.lock()) (*self)->Drain(generation);
        });
    } catch (...) {
        // Not posted: the next Push tries again.
        std::lock_guard lock(mutex_);
        if (generation == generation_) drainPosted_ = false;
        throw;
    }
}

void DatagramQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

void DatagramQueue::Release(std::size_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard lock(mutex_);
        // A Discard during the take-in has already set the count to 0.
        queuedBytes_ -= std::min(bytes, queuedBytes_);
    }
    room_.notify_all();
}

bool DatagramQueue::TakeIn(std::chrono::microseconds budget) {
    if (takingIn_) return false;
    takingIn_ = true;
    std::size_t taken = 0;  // bytes counted against the bound, taken in by this call
    struct Finish {
        DatagramQueue& queue;
        std::size_t& taken;
        ~Finish() {
            queue.Release(taken);
            queue.takingIn_ = false;
        }
    } finish{*this, taken};

    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (std::size_t count = 1;; ++count) {
        if (next_ == draining_.entries.size()) {
            draining_.clear();
            next_ = 0;
            std::lock_guard lock(mutex_);
            std::swap(draining_, incoming_);
            if (draining_.entries.empty()) return true;
        }
        if (count % kEntriesPerClockRead == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        const Block::Entry& entry = draining_.entries[next_++];
        QueuedDatagram datagram{entry.origin, {}, {}};
        if (entry.isError) {
            datagram.error = draining_.errors[entry.offset];
        } else {
            datagram.data = std::span(draining_.bytes).subspan(entry.offset, entry.length);
        }
        taken += CostOf(entry.isError ? datagram.error.size() : datagram.data.size());
        handler_(datagram);
    }
}

void DatagramQueue::Drain(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Posted before a Reopen, which let the next entry post a drain of its
        // own: taking in here as well would run two drains side by side.
        if (generation != generation_) return;
        if (takingIn_) {
            // Posted from inside a handler that runs an event loop of its own:
            // the take-in around it goes on, and the next Push posts anew.
            drainPosted_ = false;
            return;
        }
    }
    const bool empty = TakeIn(kDrainSlice);
    {
        std::lock_guard lock(mutex_);
        // A handler reopened the queue: its drains are the new generation's.
        if (generation != generation_) return;
        // Entries queued after the take-in ended found a drain still posted.
        if (empty && next_ == draining_.entries.size() && incoming_.entries.empty()) {
            drainPosted_ = false;
            return;
        }
        drainPosted_ = true;
    }
    PostDrain(generation);
}

std::size_t DatagramQueue::Discard() {
    std::lock_guard lock(mutex_);
    const std::size_t count = draining_.entries.size() - next_ + incoming_.entries.size();
    incoming_.clear();
    if (takingIn_) {
        next_ = draining_.entries.size();  // a handler's views stay valid until it returns
    } else {
        draining_.clear();
        next_ = 0;
    }
    queuedBytes_ = 0;
    room_.notify_all();
    return count;
}

void DatagramQueue::Reopen(std::size_t wakeAbove) {
    Discard();
    std::lock_guard lock(mutex_);
    closed_ = false;
    wakeAbove_ = wakeAbove;
    lastWakeTick_.reset();
    // A drain posted before may never have run; had it left drainPosted_
    // set, no entry from now on would wake the window thread.
    drainPosted_ = false;
    ++generation_;
}

std::size_t DatagramQueue::QueuedBytes() const {
    std::lock_guard lock(mutex_);
    return queuedBytes_;
}

std::optional<std::uint32_t> DatagramQueue::OldestQueuedArrival() const {
    // Entries are queued in the order they arrived, so the first one left
    // is the oldest; draining_ is the window thread's own, older than incoming_.
    if (next_ < draining_.entries.size()) return draining_.entries[next_].origin.arrivalTick;
    std::lock_guard lock(mutex_);
    if (incoming_.entries.empty()) return std::nullopt;
    return incoming_.entries.front().origin.arrivalTick;
}

}  // namespace kx
