#include "watch/event_output.h"

#include <cstring>
#include <ctime>

namespace kx::watch {

EventOutput::EventOutput(int fd, bool json, std::size_t capacity)
    : json_(json),
      buffer_(
          fd, [this](std::uint64_t dropped) { return DroppedNotice(dropped); }, capacity) {}

JsonLine EventOutput::Event(std::string_view name) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Event(name, now);
}

JsonLine EventOutput::Event(std::string_view name, const timespec& at) {
    JsonLine line;
    line.String("time", Rfc3339LocalTime(at)).String("event", name);
    return line;
}

std::string EventOutput::DroppedNotice(std::uint64_t dropped) const {
    if (json_)
        return Event("dropped")
                   .Number("lines", static_cast<std::int64_t>(dropped))
                   .String("reason", "standard output was not read")
                   .Text() +
               "\n";
    return "kxnet-finder-watch: " + std::to_string(dropped) +
           " lines dropped: standard output was not read\n";
}

std::string EventOutput::ErrorText() const {
    return std::string("standard output: ") + std::strerror(Error());
}

bool EventOutput::WriteText(std::string text) {
    if (!Good()) return false;
    buffer_.Append(text);
    return Good();
}

bool EventOutput::WriteEvent(const FinderEvent& event, const DeviceView& device, const timespec& at,
                             Kind kind) {
    if (!Good()) return false;
    buffer_.AppendWith(
        [&](std::string& end) {
            if (AppendEventJson(end, event, device, at, times_)) end += '\n';
        },
        kind);
    return Good();
}

bool EventOutput::Write(const std::string& paneText, const JsonLine& fields, Kind kind) {
    if (!Good()) return false;
    if (json_) {
        buffer_.AppendWith(
            [&](std::string& end) {
                end += fields.Text();
                end += '\n';
            },
            kind);
        return Good();
    }
    if (paneText.empty()) return true;
    buffer_.AppendWith(
        [&](std::string& end) {
            for (std::size_t i = 0; i < paneText.size(); ++i) {
                if (paneText[i] == '\r' && i + 1 < paneText.size() && paneText[i + 1] == '\n')
                    continue;
                end += paneText[i];
            }
            end += '\n';
        },
        kind);
    return Good();
}

}  // namespace kx::watch
