// The time of the watch's JSON lines: kx::Rfc3339LocalTime's text, made once
// a second. Within a second only the milliseconds change, and a flood's
// lines would otherwise spend much of their time in the local time's
// conversion and formatting.
#pragma once

#include <ctime>
#include <string>

namespace kx::watch {

class EventTimeText {
public:
    // Appends Rfc3339LocalTime(at) to `out`.
    void Append(std::string& out, const timespec& at);

private:
    bool made_ = false;
    std::time_t second_ = 0;
    std::string text_;        // the second's text, its milliseconds 000
    std::size_t millis_ = 0;  // where they are in it
};

}  // namespace kx::watch
