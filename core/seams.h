// The narrow interfaces through which the core reaches the outside world.
// The window implements them on real widgets and clocks; tests implement them
// with plain values.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// The system's 32-bit millisecond up-time counter; wraps after 2^32 ms.
class TickSource {
public:
    virtual ~TickSource() = default;
    virtual std::uint32_t TickCount() = 0;
};

// The current local time of day as the user's regional settings write it,
// without date (14:05:09 in the C locale), in UTF-8.
class TimeOfDaySource {
public:
    virtual ~TimeOfDaySource() = default;
    virtual std::string TimeOfDayText() = 0;
    // The same for the moment `milliseconds` before now. A source that can't
    // look back gives the current time of day.
    virtual std::string TimeOfDayTextBefore(std::uint32_t milliseconds) {
        (void)milliseconds;
        return TimeOfDayText();
    }
};

// The log pane. Add appends a line (a CR LF inside the text starts further
// lines); the sweeps also replace the last line and force a repaint while
// they hold the window thread.
class LogPane {
public:
    virtual ~LogPane() = default;
    virtual void Add(const std::string& text) = 0;
    virtual void ReplaceLast(const std::string& text) = 0;
    virtual void RepaintNow() = 0;
};

// A check box as the sweeps and the intake see it.
class CheckBox {
public:
    virtual ~CheckBox() = default;
    virtual bool Checked() const = 0;
    virtual void SetChecked(bool checked) = 0;
};

}  // namespace kx
