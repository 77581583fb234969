// Standard output of kxnet-finder-watch: one line per event, handed to the
// watch's output buffer at once (or at the end of the loop's batch), so that
// a pipe to jq or grep sees each event as it happens and a reader that stalls never stalls the
// watch (see output_buffer.h). Human lines are the texts the window's log pane gets;
// --json writes the same event as one JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/json_line.h"
#include "watch/event_json.h"
#include "watch/event_time_text.h"
#include "watch/output_buffer.h"

namespace kx::watch {

class EventOutput {
public:
    using Kind = OutputBuffer::Kind;

    // `fd` is written to and not owned; it is made non-blocking while this
    // lives (throws std::system_error when it can't be).
    EventOutput(int fd, bool json, std::size_t capacity = OutputBuffer::kDefaultCapacity);

    bool Json() const { return json_; }

    // A JSON object that starts with the time of now, or `at` (a
    // CLOCK_REALTIME reading), and the event's name.
    static JsonLine Event(std::string_view name);
    static JsonLine Event(std::string_view name, const timespec& at);

    // Queues `paneText` (its CR LF pairs as line breaks) or, with --json,
    // `fields`, as one unit that is written or dropped whole. An empty
    // `paneText` writes no human line. Kind::Droppable: a logged datagram,
    // which gives way to events when the reader falls behind. False once
    // standard output has failed; the reason is in Error().
    bool Write(const std::string& paneText, const JsonLine& fields, Kind kind = Kind::Event);

    // With --json: the line of `event` (see AppendEventJson), written
    // straight into the queue. Nothing for the events that write none.
    bool WriteEvent(const FinderEvent& event, const DeviceView& device, const timespec& at,
                    Kind kind = Kind::Event);

    // Queues `text` (whole lines) as it is, in either form: a table.
    bool WriteText(std::string text);

    // While the batch lives, lines queue and leave together when it ends.
    class Batch : OutputBuffer::Batch {
    public:
        explicit Batch(EventOutput& out) : OutputBuffer::Batch(out.buffer_) {}
    };

    // Whether standard output has not failed so far.
    bool Good() const { return !buffer_.Failed(); }
    // The errno of the write that failed.
    int Error() const { return buffer_.Error(); }
    // "standard output: Broken pipe": what to say on standard error then.
    std::string ErrorText() const;

    // For the loop's poll: the descriptor, whether to ask for POLLOUT, and
    // what to call when it has any revents.
    int Fd() const { return buffer_.Fd(); }
    bool WantsWritable() const { return buffer_.WantsWritable(); }
    void OnWritable() { buffer_.OnWritable(); }
    // At the end: writes what the reader takes before `deadline`. True when
    // everything went out.
    bool Flush(std::chrono::steady_clock::time_point deadline) { return buffer_.Flush(deadline); }

    // Lines not written because the reader did not keep up.
    std::uint64_t Dropped() const { return buffer_.Dropped(); }
    std::size_t PendingLines() const { return buffer_.PendingLines(); }

    // The line that tells of `dropped` lines, in this output's form.
    std::string DroppedNotice(std::uint64_t dropped) const;

private:
    bool json_;
    EventTimeText times_;
    OutputBuffer buffer_;
};

}  // namespace kx::watch
