#include "watch/output_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

namespace kx::watch {

namespace {

// Pieces handed to one writev: as many as the system takes, so that a
// batch's lines go out in one system call where the descriptor has room.
constexpr std::size_t kPartsPerWrite = IOV_MAX;
// Bytes handed to one writev at most: more than a pipe or a terminal takes
// at once, so that a long queue is not walked for each write that takes a
// little of it.
constexpr std::size_t kBytesPerWrite = std::size_t{1} << 20;
// Records of written and dropped lines kept beyond those still queued
// before they are cleared away.
constexpr std::size_t kDoneLinesKept = 4096;

int MillisUntil(std::chrono::steady_clock::time_point when) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

}  // namespace

OutputBuffer::OutputBuffer(int fd, NoticeFormatter notice, std::size_t capacity)
    : fd_(fd),
      originalFlags_(::fcntl(fd, F_GETFL)),
      notice_(std::move(notice)),
      capacity_(capacity) {
    if (originalFlags_ < 0)
        throw std::system_error(errno, std::generic_category(), "standard output");
    if ((originalFlags_ & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, originalFlags_ | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "standard output");
}

OutputBuffer::~OutputBuffer() {
    // The descriptor's open file may be shared with the shell that started
    // us, which expects it blocking again; should this fail there is no one
    // left to tell.
    if ((originalFlags_ & O_NONBLOCK) == 0) (void)::fcntl(fd_, F_SETFL, originalFlags_);
}

void OutputBuffer::Append(std::string_view line, Kind kind) {
    if (failed_ || line.empty()) return;
    if (Admit(line.size(), kind)) {
        QueueNotice(line.size());  // before this line, so that it tells of what came before
        const std::size_t offset = store_.size();
        store_.append(line);
        Queue(offset, line.size(), kind);
    }
    if (WorthCompacting()) Compact();
}

void OutputBuffer::Commit(std::size_t start, Kind kind) {
    const std::size_t bytes = store_.size() - start;
    if (bytes == 0) return;
    if (!Admit(bytes, kind)) {
        store_.resize(start);
    } else {
        if (unnoticed_ > 0 && notice_) {
            // The notice goes before the line, which is made already.
            const std::string line = store_.substr(start);
            store_.resize(start);
            QueueNotice(bytes);
            start = store_.size();
            store_ += line;
        }
        Queue(start, bytes, kind);
    }
    if (WorthCompacting()) Compact();
}

bool OutputBuffer::Admit(std::size_t bytes, Kind kind) {
    // A line longer than the whole queue would only push everything else out.
    if (!Fits(bytes) && kind == Kind::Event && bytes <= capacity_) MakeRoomFor(bytes);
    if (Fits(bytes)) return true;
    ++dropped_;
    ++unnoticed_;
    return false;
}

void OutputBuffer::Queue(std::size_t offset, std::size_t bytes, Kind kind) {
    lines_.push_back(Line{offset, bytes, kind});
    queuedBytes_ += bytes;
    ++queuedLines_;
    if (kind == Kind::Droppable) ++droppableQueued_;
    if (!full_ && (holds_ == 0 || queuedBytes_ >= kBatchBytes)) WriteQueued();
}

void OutputBuffer::OnWritable() {
    full_ = false;
    QueueNotice(0);
    WriteQueued();
}

bool OutputBuffer::Flush(std::chrono::steady_clock::time_point deadline) {
    // Bounded by the deadline: every round either writes, or waits in poll
    // until the descriptor is writable or the deadline has come.
    for (;;) {
        OnWritable();
        if (failed_) return false;
        if (queuedLines_ == 0 && unnoticed_ == 0) return true;
        if (queuedLines_ == 0) return false;  // a notice that can never fit
        const int timeout = MillisUntil(deadline);
        if (timeout == 0) return false;
        pollfd writable{fd_, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            Fail(errno);
            return false;
        }
        if (ready > 0 && (writable.revents & POLLNVAL) != 0) {
            Fail(EBADF);
            return false;
        }
    }
}

void OutputBuffer::WriteQueued() {
    while (!failed_ && queuedLines_ > 0) {
        // The queued lines from the head on, side by side in store_ but where
        // a dropped line lies between them: few pieces, most often one.
        iovec parts[kPartsPerWrite];
        std::size_t count = 0, gathered = 0;
        for (std::size_t i = head_; i < lines_.size() && gathered < kBytesPerWrite; ++i) {
            const Line& line = lines_[i];
            if (line.dropped) continue;
            const std::size_t skip = i == head_ ? headWritten_ : 0;
            char* const begin = store_.data() + line.offset + skip;
            const std::size_t size = line.size - skip;
            if (count > 0 &&
                static_cast<char*>(parts[count - 1].iov_base) + parts[count - 1].iov_len == begin) {
                parts[count - 1].iov_len += size;
            } else {
                if (count == kPartsPerWrite) break;
                parts[count++] = {begin, size};
            }
            gathered += size;
        }
        const ssize_t n = ::writev(fd_, parts, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                full_ = true;
                return;
            }
            Fail(errno);
            return;
        }
        if (n == 0) {  // nothing taken: wait to be told it is writable
            full_ = true;
            return;
        }
        std::size_t written = static_cast<std::size_t>(n);
        queuedBytes_ -= written;
        while (written > 0) {
            while (lines_[head_].dropped)
                ++head_;  // what was written lies behind them
            Line& line = lines_[head_];
            const std::size_t left = line.size - headWritten_;
            if (written < left) {
                headWritten_ += written;
                break;
            }
            written -= left;
            headWritten_ = 0;
            --queuedLines_;
            if (line.kind == Kind::Droppable) --droppableQueued_;
            doneBytes_ += line.size;
            ++doneLines_;
            ++head_;
        }
        PassDone();
        QueueNotice(0);
    }
}

void OutputBuffer::PassDone() {
    while (head_ < lines_.size() && lines_[head_].dropped)
        ++head_;
    if (head_ == lines_.size()) {  // all written: the room is all free again
        store_.clear();
        lines_.clear();
        head_ = 0;
        doneBytes_ = doneLines_ = 0;
        droppableScan_ = oldestScan_ = 0;
        return;
    }
    if (WorthCompacting()) Compact();
}

bool OutputBuffer::WorthCompacting() const {
    // Each compaction moves at most what is queued, after at least as many
    // bytes (or records) have been written or dropped since the one before.
    return doneBytes_ >= capacity_ || doneLines_ > queuedLines_ + kDoneLinesKept;
}

void OutputBuffer::Compact() {
    // Lines only move towards the front, so each move's target is free.
    std::size_t to = 0, kept = 0;
    for (std::size_t i = head_; i < lines_.size(); ++i) {
        Line line = lines_[i];
        if (line.dropped) continue;
        if (line.offset != to)
            std::memmove(store_.data() + to, store_.data() + line.offset, line.size);
        line.offset = to;
        to += line.size;
        lines_[kept++] = line;
    }
    store_.resize(to);
    lines_.resize(kept);
    head_ = 0;
    doneBytes_ = doneLines_ = 0;
    droppableScan_ = oldestScan_ = 0;
}

void OutputBuffer::Fail(int error) {
    failed_ = true;
    error_ = error;
}

void OutputBuffer::MakeRoomFor(std::size_t bytes) {
    const std::size_t first = FirstWhole();
    // The oldest droppable lines go until the new one fits. The scans start
    // where the last one ended: before that nothing of their kind is left.
    if (droppableQueued_ > 0) {
        std::size_t i = std::max(droppableScan_, first);
        for (; i < lines_.size() && !Fits(bytes); ++i)
            if (!lines_[i].dropped && lines_[i].kind == Kind::Droppable) Drop(lines_[i]);
        droppableScan_ = i;
    }
    std::size_t i = std::max(oldestScan_, first);
    for (; i < lines_.size() && !Fits(bytes); ++i)
        if (!lines_[i].dropped) Drop(lines_[i]);
    oldestScan_ = i;
}

void OutputBuffer::Drop(Line& line) {
    line.dropped = true;
    queuedBytes_ -= line.size;
    --queuedLines_;
    if (line.kind == Kind::Droppable) --droppableQueued_;
    doneBytes_ += line.size;
    ++doneLines_;
    if (line.tells > 0) {
        // A notice is no line of the output's own: what it told of is told
        // by the next one.
        unnoticed_ += line.tells;
        return;
    }
    ++dropped_;
    ++unnoticed_;
}

void OutputBuffer::QueueNotice(std::size_t thenBytes) {
    if (unnoticed_ == 0 || !notice_) return;
    const std::string line = notice_(unnoticed_);
    if (line.empty()) unnoticed_ = 0;  // nothing to tell it with
    if (line.empty() || !Fits(line.size() + thenBytes)) return;
    const std::size_t offset = store_.size();
    store_ += line;
    lines_.push_back(Line{offset, line.size(), Kind::Event, false, unnoticed_});
    queuedBytes_ += line.size();
    ++queuedLines_;
    unnoticed_ = 0;
}

}  // namespace kx::watch
