// The asking side of --list: one request to a running finder's socket (a
// watch's or a window's), in the exchange of session/list_request.h.
#pragma once

#include <chrono>
#include <string>

namespace kx::watch {

struct ListAnswer {
    enum class Status {
        Answered,  // `text` is the table
        Refused,   // a watch is there but did not give it: `problem` says why
        NoWatch,   // nothing answers at that path
    };
    Status status = Status::NoWatch;
    std::string text;
    std::string problem;
};

// Asks the watch at `path`, waiting for its whole answer at most `limit`.
ListAnswer AskForList(const std::string& path, bool json, std::chrono::milliseconds limit);

}  // namespace kx::watch
