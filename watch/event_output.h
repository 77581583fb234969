// Standard output of kxnet-finder-watch: one line per event, written out at
// once (no buffering), so that a pipe to jq or grep sees each event as it
// happens. Human lines are the texts the window's log pane gets; --json
// writes the same event as one JSON object.
#pragma once

#include <ctime>
#include <string>

#include "watch/json_line.h"

namespace kx::watch {

class EventOutput {
public:
    // `fd` is written to and not owned.
    EventOutput(int fd, bool json) : fd_(fd), json_(json) {}

    bool Json() const { return json_; }

    // A JSON object that starts with the time of now, or `at` (a
    // CLOCK_REALTIME reading), and the event's name.
    static JsonLine Event(std::string_view name);
    static JsonLine Event(std::string_view name, const timespec& at);

    // Writes `paneText` (its CR LF pairs as line breaks) or, with --json,
    // `fields`. An empty `paneText` writes no human line. False once a write
    // has failed; the reason is in errno.
    bool Write(const std::string& paneText, const JsonLine& fields);

    // Whether every write so far succeeded.
    bool Good() const { return good_; }
    // The errno of the write that failed.
    int Error() const { return error_; }

private:
    bool WriteAll(const std::string& text);

    int fd_;
    bool json_;
    bool good_ = true;
    int error_ = 0;
};

}  // namespace kx::watch
