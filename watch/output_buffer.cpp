#include "watch/output_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace kx::watch {

namespace {

// Lines handed to one writev: as many as the system takes, so that a
// batch's lines go out in one system call where the descriptor has room.
constexpr std::size_t kLinesPerWrite = IOV_MAX;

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

void OutputBuffer::Append(std::string line, Kind kind) {
    if (failed_) return;
    const std::size_t bytes = line.size();
    // A line longer than the whole queue would only push everything else out.
    if (!Fits(bytes) && kind == Kind::Event && bytes <= capacity_) MakeRoomFor(bytes);
    if (!Fits(bytes)) {
        ++dropped_;
        ++unnoticed_;
        return;
    }
    QueueNotice(bytes);  // before this line, so that it tells of what came before
    queue_.push_back(Line{std::move(line), kind});
    queuedBytes_ += bytes;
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
        if (queue_.empty() && unnoticed_ == 0) return true;
        if (queue_.empty()) return false;  // a notice that can never fit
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
    while (!failed_ && !queue_.empty()) {
        iovec parts[kLinesPerWrite];
        std::size_t count = 0;
        for (; count < kLinesPerWrite && count < queue_.size(); ++count) {
            const std::string& text = queue_[count].text;
            const std::size_t skip = count == 0 ? headWritten_ : 0;
            parts[count].iov_base = const_cast<char*>(text.data() + skip);
            parts[count].iov_len = text.size() - skip;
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
            const std::size_t left = queue_.front().text.size() - headWritten_;
            if (written < left) {
                headWritten_ += written;
                break;
            }
            written -= left;
            if (queue_.front().kind == Kind::Droppable) --droppableQueued_;
            queue_.pop_front();
            headWritten_ = 0;
        }
        QueueNotice(0);
    }
}

void OutputBuffer::Fail(int error) {
    failed_ = true;
    error_ = error;
}

void OutputBuffer::MakeRoomFor(std::size_t bytes) {
    const std::size_t first = FirstWhole();
    const auto drop = [this](const Line& line) {
        queuedBytes_ -= line.text.size();
        if (line.kind == Kind::Droppable) --droppableQueued_;
        ++dropped_;
        ++unnoticed_;
    };
    if (droppableQueued_ > 0) {
        // One pass that keeps the order of what stays: the oldest droppable
        // lines go until the new one fits; the scan ends there.
        std::size_t kept = first, i = first;
        for (; i < queue_.size() && !Fits(bytes); ++i) {
            if (queue_[i].kind == Kind::Droppable) {
                drop(queue_[i]);
                continue;
            }
            if (kept != i) queue_[kept] = std::move(queue_[i]);
            ++kept;
        }
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept),
                     queue_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    while (!Fits(bytes) && queue_.size() > first) {
        drop(queue_[first]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(first));
    }
}

void OutputBuffer::QueueNotice(std::size_t thenBytes) {
    if (unnoticed_ == 0 || !notice_) return;
    std::string line = notice_(unnoticed_);
    if (!Fits(line.size() + thenBytes)) return;
    queuedBytes_ += line.size();
    queue_.push_back(Line{std::move(line), Kind::Event});
    unnoticed_ = 0;
}

}  // namespace kx::watch
