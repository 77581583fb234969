#include "watch/event_time_text.h"

#include "core/json_line.h"

namespace kx::watch {

void EventTimeText::Append(std::string& out, const timespec& at) {
    constexpr long kNsPerSecond = 1000000000;
    if (at.tv_nsec < 0 || at.tv_nsec >= kNsPerSecond) {  // not normalized: as it is written
        out += Rfc3339LocalTime(at);
        return;
    }
    if (!made_ || at.tv_sec != second_) {
        // One second's local time is the same all through it; a change of
        // the zone while the watch runs shows from the next second on.
        text_ = Rfc3339LocalTime(timespec{at.tv_sec, 0});
        // The milliseconds follow the only point; the zone has none.
        const std::size_t point = text_.rfind('.');
        made_ = point != std::string::npos && point + 4 <= text_.size();
        if (!made_) {
            out += Rfc3339LocalTime(at);
            return;
        }
        second_ = at.tv_sec;
        millis_ = point + 1;
    }
    const auto ms = static_cast<unsigned>(at.tv_nsec / 1000000);
    const std::size_t start = out.size();
    out += text_;
    char* digits = out.data() + start + millis_;
    digits[0] = static_cast<char>('0' + ms / 100);
    digits[1] = static_cast<char>('0' + ms / 10 % 10);
    digits[2] = static_cast<char>('0' + ms % 10);
}

}  // namespace kx::watch
