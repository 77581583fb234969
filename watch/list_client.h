// The asking side of --list: one request to a running watch's socket.
//
// The exchange: the client sends one line, "list text" or "list json"; the
// watch answers "ok" and the table, or "error" and why, and closes.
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

// The request line for the table in text or JSON, without its '\n'.
std::string ListRequest(bool json);

// Asks the watch at `path`, waiting for its whole answer at most `limit`.
ListAnswer AskForList(const std::string& path, bool json, std::chrono::milliseconds limit);

}  // namespace kx::watch
