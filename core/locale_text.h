// Texts taken from the C library's locale data, made fit for the log pane and
// the status bar: the time format without its zone, and bytes in the
// locale's character set turned into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kx {

// The strftime format for the time of day, made of the locale's time format
// (T_FMT) with %r spelt out as its 12-hour format (T_FMT_AMPM) and every
// zone conversion (%Z, %z) left out together with the blanks that joined it
// to the rest: "%I:%M:%S %p %Z" -> "%I:%M:%S %p", "%Z %H:%M:%S" -> "%H:%M:%S".
// A locale without morning and afternoon markers (AM_STR or PM_STR empty)
// gets the 24-hour clock instead of a 12-hour one: "%I:%M:%S %p %Z" ->
// "%H:%M:%S".
std::string TimeOfDayFormat(std::string_view timeFormat, std::string_view amPmFormat,
                            bool hasAmPmMarkers = true);

// `text`, written in the character set `charset` (as nl_langinfo(CODESET)
// names it), in UTF-8. A byte sequence that is not valid in that set, or any
// non-ASCII byte when the set is unknown, becomes U+FFFD.
std::string ToUtf8(std::string_view text, const char* charset);

}  // namespace kx
