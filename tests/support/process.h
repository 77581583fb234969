// Child processes for tests: one way to start a program (posix_spawn, as
// cheap as the system's own tools start theirs, so that a benchmark's
// reference run through it stays honest), with argv, environment, network
// namespace, log file or captured output, and a time limit. A program that
// cannot be started is an error at once (std::runtime_error); inside a
// namespace nsenter starts it and, failing, exits 126 or 127 with a message.
//
//   // A short command, its output captured, killed after the limit:
//   RunResult r = RunToEnd({"ip", "netns", "list"});
//   if (r.exitCode != 0) ... r.err ...
//
//   // A long-running child, its output in a file, inside a namespace:
//   Process finder({KX_FINDER}, {.env = {"DISPLAY=:5"}, .netns = ns, .logPath = log});
//   finder.WaitForExit(1s);   // the exit code once it has ended
//   // The destructor ends it (SIGTERM, then SIGKILL) if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/owned_fd.h"

namespace kx::test {

using Millis = std::chrono::milliseconds;

struct ProcessOptions {
    std::vector<std::string> env{};  // "NAME=value", added to or replacing our environment
    std::string netns{};             // a named network namespace (ip netns) to start in
    std::string logPath{};           // stdout and stderr, appended; empty: /dev/null
    bool capture = false;            // stdout and stderr into pipes Finish() reads instead
    bool stdinPipe = false;          // stdin a pipe WriteStdin() feeds; else /dev/null
    int passFd = -1;                 // handed to the child as descriptor 3
};

struct RunResult {
    bool exited = false;  // ended by itself (not by a signal, not killed at the limit)
    int exitCode = -1;    // -1 unless it exited
    std::string out;
    std::string err;
};

class Process {
public:
    // argv[0] is searched in PATH. Throws std::runtime_error when the program
    // cannot be started, naming the step that failed.
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();  // ends the child (SIGTERM, then SIGKILL after 2 s) if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    std::chrono::steady_clock::time_point Started() const { return started_; }

    void WriteStdin(const std::string& text);  // throws when stdin is not a pipe or closed
    void CloseStdin();

    bool Running();
    // The exit code once the child has ended within `limit` (-1 when a signal
    // ended it); nothing while it still runs.
    std::optional<int> WaitForExit(Millis limit);
    // SIGTERM, up to `grace` for it to end, then SIGKILL; always reaps.
    void Stop(Millis grace = Millis{2000});
    void Kill() { Stop(Millis{0}); }

    // Closes stdin, waits up to `limit` for the end (killing it then) and
    // returns what it wrote when started with `capture`.
    RunResult Finish(Millis limit);

private:
    void Reaped(int status);
    // Waits up to `timeoutMs` for output or the child's end; reads output.
    void WaitForEvents(int timeoutMs);

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    bool exited_ = false;
    OwnedFd pidfd_;  // readable once the child has ended
    OwnedFd stdin_;
    OwnedFd out_;
    OwnedFd err_;
    std::string outText_;
    std::string errText_;
    std::chrono::steady_clock::time_point started_;
};

// Runs argv to its end with output captured; kills it after `limit`. A
// program that can't be started gives exitCode -1 and the reason in err.
RunResult RunToEnd(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                   Millis limit = Millis{10000});

// Runs argv and throws std::runtime_error with its output unless it exits 0.
void RunOrThrow(const std::vector<std::string>& argv, Millis limit = Millis{10000});

// The words of argv joined by spaces, for messages.
std::string CommandText(const std::vector<std::string>& argv);

// The whole text of a file, e.g. a child's log; empty when it can't be read.
std::string FileText(const std::string& path);

// The lines of `text` that end in a line break, without it: what a child has
// written in full so far.
std::vector<std::string> WholeLines(const std::string& text);

// Polls `condition` every 50 ms until it holds or `limit` has passed.
template <typename Condition>
bool WaitUntil(Condition condition, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis{50});
    }
}

}  // namespace kx::test
