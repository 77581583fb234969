// The watch's standard output, queued so that its one poll loop never waits
// for whoever reads it: a stalled pipe, a paused journalctl or a terminal
// held by Ctrl-S must not stop the refresh that judges liveness, or every
// device would look lost once the reader wakes up.
//
// The loop appends whole lines; the buffer writes them to its non-blocking
// descriptor at once where it can, and otherwise when the loop's poll says
// the descriptor is writable. The queue is bounded: a line that does not fit
// is dropped whole (a line already half-written is always finished first),
// and once room returns one notice line says how many were dropped.
//
//   OutputBuffer out(STDOUT_FILENO, [](std::uint64_t n) { return Notice(n); });
//   out.Append("discovered\n", OutputBuffer::Kind::Event);
//   out.AppendWith([](std::string& end) { end += "made in place\n"; });
//   pollfd fd{out.Fd(), short(out.WantsWritable() ? POLLOUT : 0), 0};
//   ... poll ...; if (fd.revents != 0) out.OnWritable();
//   if (out.Failed()) ... out.Error() ...
//   out.Flush(steady_clock::now() + 1s);  // at the end
//
// While held (OutputBuffer::Batch), lines only queue: the lines of one
// take-in of datagrams leave together when it ends, in as few writev calls
// as the descriptor takes them in, not in one system call each.
//
// The lines wait side by side in one string, each with a record of where it
// is, so that a flood's lines cost no allocation each and leave in a few
// large pieces; a dropped line's bytes stay where they are, skipped, until
// the string is compacted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::watch {

class OutputBuffer {
public:
    // What a line is worth when the queue is full: a datagram logged on
    // request may go before a device's event does.
    enum class Kind { Event, Droppable };

    // Builds the notice line (with its '\n') for `dropped` lines.
    using NoticeFormatter = std::function<std::string(std::uint64_t dropped)>;

    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;
    // Held lines go out early once this many bytes wait: a pipe's buffer
    // holds no more at once, and the queue's bound is not spent on holding.
    static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;

    // Sets O_NONBLOCK on `fd` (not owned) and puts its flags back when
    // destroyed; throws std::system_error when fcntl fails. `capacity`
    // bounds the bytes queued and not yet written.
    OutputBuffer(int fd, NoticeFormatter notice, std::size_t capacity = kDefaultCapacity);
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // Queues `line` (one or more whole lines, ending in '\n') and writes
    // what the descriptor takes now, unless it has said it is full since it
    // was last reported writable or the buffer is held. Dropped whole when
    // there is no room: a droppable line at once, an event after the
    // droppable lines queued and then the oldest lines have made way for it.
    // Ignored once failed, and when empty.
    void Append(std::string_view line, Kind kind = Kind::Event);

    // The same for the line that `write` appends to the string it is given,
    // which is the queue's own: the line is made in place. `write` must only
    // append; what it wrote before it threw is taken back.
    template <class Write>
    void AppendWith(Write&& write, Kind kind = Kind::Event) {
        if (failed_) return;
        const std::size_t start = store_.size();
        try {
            write(store_);
        } catch (...) {
            store_.resize(start);
            throw;
        }
        Commit(start, kind);
    }

    // Holds the lines appended while it lives, and writes them when it ends.
    class Batch {
    public:
        explicit Batch(OutputBuffer& buffer) : buffer_(buffer) { ++buffer_.holds_; }
        ~Batch() {
            if (--buffer_.holds_ == 0 && !buffer_.full_) buffer_.WriteQueued();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        OutputBuffer& buffer_;
    };

    int Fd() const { return fd_; }
    // Whether the loop should poll the descriptor for POLLOUT: bytes are
    // waiting and the descriptor has not failed.
    bool WantsWritable() const { return !failed_ && queuedLines_ > 0; }
    // The descriptor polled writable (or reported an error or hang-up):
    // writes until it is full or the queue is empty.
    void OnWritable();

    // Writes, waiting for the descriptor, until the queue is empty, the
    // descriptor fails or `deadline` has passed. True when everything,
    // including a pending notice, went out.
    bool Flush(std::chrono::steady_clock::time_point deadline);

    // A write failed with something other than EAGAIN or EINTR (EPIPE when
    // the reader has gone, SIGPIPE being ignored); nothing more is written.
    bool Failed() const { return failed_; }
    int Error() const { return error_; }

    // Lines dropped since the start, notices not counted.
    std::uint64_t Dropped() const { return dropped_; }
    std::size_t PendingBytes() const { return queuedBytes_; }
    std::size_t PendingLines() const { return queuedLines_; }

private:
    // A queued line: its bytes in store_, from offset.
    struct Line {
        std::size_t offset;
        std::size_t size;
        Kind kind;
        bool dropped = false;
        std::uint64_t tells = 0;  // a notice: of how many dropped lines
    };

    // The bytes of store_ from `start` on are a new line, or are given back.
    void Commit(std::size_t start, Kind kind);
    // Whether a line of `bytes` may be queued, room made for it; when not,
    // it is counted as dropped.
    bool Admit(std::size_t bytes, Kind kind);
    void Queue(std::size_t offset, std::size_t bytes, Kind kind);
    // Writes until EAGAIN, an error or an empty queue.
    void WriteQueued();
    void Fail(int error);
    bool Fits(std::size_t bytes) const { return queuedBytes_ + bytes <= capacity_; }
    // Drops whole lines, never the head once partly written, until `bytes`
    // more fit: droppable ones first (oldest first), then the oldest.
    void MakeRoomFor(std::size_t bytes);
    void Drop(Line& line);
    // The notice of lines dropped since the last one, once it fits with
    // `thenBytes` more after it.
    void QueueNotice(std::size_t thenBytes);
    std::size_t FirstWhole() const { return head_ + (headWritten_ > 0 ? 1 : 0); }
    // Passes the written and dropped lines at the head; gives their room
    // back once it is worth a move of what is still queued.
    void PassDone();
    bool WorthCompacting() const;
    // Moves the lines still queued to the front of store_, their records to
    // the front of lines_; every byte of store_ must belong to a record.
    void Compact();

    int fd_;
    int originalFlags_;
    NoticeFormatter notice_;
    std::size_t capacity_;
    std::string store_;        // the lines' bytes, in order
    std::vector<Line> lines_;  // from head_ on: queued (or dropped, skipped)
    std::size_t head_ = 0;
    std::size_t headWritten_ = 0;  // bytes of lines_[head_] already written
    std::size_t queuedBytes_ = 0;  // not yet written
    std::size_t queuedLines_ = 0;  // queued, not dropped
    std::size_t droppableQueued_ = 0;
    // Before these, from the head on, no droppable line, and no line at
    // all, is left queued: the scans for lines to drop start there.
    std::size_t droppableScan_ = 0, oldestScan_ = 0;
    std::size_t doneBytes_ = 0, doneLines_ = 0;  // written or dropped, still in store_
    bool full_ = false;                          // EAGAIN since the last OnWritable
    int holds_ = 0;                              // Batches alive
    bool failed_ = false;
    int error_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t unnoticed_ = 0;  // dropped since the last notice
};

}  // namespace kx::watch
