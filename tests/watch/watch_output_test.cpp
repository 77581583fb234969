// kxnet-finder-watch as a program, on what it writes to: standard
// descriptors closed, a standard output that is full or whose reader has
// gone, and a reader that stalls while devices beacon and one goes quiet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device_network.h"
#include "tests/support/pipe.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/system_error.h"

namespace kx::test {
namespace {

using Json = nlohmann::json;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr int kPipeBytes = 4096;  // the smallest a pipe may be: one page

// The watch started by a shell that gives it `redirections` first ("<&-",
// ">/dev/full", ">&3 3>&-" for the descriptor handed over as 3).
std::vector<std::string> WatchWith(const std::string& redirections,
                                   const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" " + redirections,
                                     KX_WATCH_PROGRAM};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// A one-page pipe already full, as a reader that has stopped reading leaves
// it; `filled` bytes of '#' are in it ahead of anything the watch writes.
struct StalledPipe {
    Pipe ends = OpenPipe(O_CLOEXEC);
    std::size_t filled = 0;

    StalledPipe() {
        if (::fcntl(ends.write.get(), F_SETPIPE_SZ, kPipeBytes) < 0) FailWithErrno("F_SETPIPE_SZ");
        if (::fcntl(ends.read.get(), F_SETFL, O_NONBLOCK) < 0 ||
            ::fcntl(ends.write.get(), F_SETFL, O_NONBLOCK) < 0)
            FailWithErrno("fcntl");
        const std::string block(kPipeBytes, '#');
        for (int round = 0; round < 64; ++round) {
            const ssize_t n = ::write(ends.write.get(), block.data(), block.size());
            if (n < 0 && errno == EAGAIN) break;
            if (n < 0) FailWithErrno("filling the pipe");
            filled += static_cast<std::size_t>(n);
        }
        // The watch makes its end non-blocking itself.
        if (::fcntl(ends.write.get(), F_SETFL, 0) < 0) FailWithErrno("fcntl");
    }

    // Reads what the pipe holds, for up to `limit` or until every writer has
    // closed it (then `ended`).
    std::string Read(Millis limit, bool* ended = nullptr) {
        std::string text;
        const auto deadline = steady_clock::now() + limit;
        for (;;) {
            char chunk[65536];
            const ssize_t n = ::read(ends.read.get(), chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                if (ended != nullptr) *ended = true;
                return text;
            }
            if (errno != EAGAIN && errno != EINTR) FailWithErrno("reading the pipe");
            const auto left = std::chrono::ceil<Millis>(deadline - steady_clock::now()).count();
            if (left <= 0) return text;
            pollfd readable{ends.read.get(), POLLIN, 0};
            (void)::poll(&readable, 1, static_cast<int>(left));
        }
    }
};

// The JSON objects of `text`, one a line; a line that is not one fails.
std::vector<Json> EventsOf(const std::string& text) {
    std::vector<Json> events;
    for (const std::string& line : WholeLines(text)) {
        const Json event = Json::parse(line, nullptr, false);
        if (event.is_discarded() || !event.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        events.push_back(event);
    }
    const std::size_t start = text.rfind('\n') + 1;  // 0 when there is no line break
    EXPECT_EQ(start, text.size()) << "a partial last line: " << text.substr(start);
    return events;
}

// An event's RFC 3339 time, written under TZ=UTC0.
system_clock::time_point TimeOf(const Json& event) {
    const std::string time = event.at("time");
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%d+00:00", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
        throw std::runtime_error("not an RFC 3339 time in UTC: " + time);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

long long MillisBetween(system_clock::time_point from, system_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::vector<Json> Named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> found;
    for (const Json& e : events)
        if (e.value("event", "") == name) found.push_back(e);
    return found;
}

TEST(WatchOutput, RunsWithStandardDescriptorsClosedAndSaysWhyStandardOutputFailed) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(0);
    Pipe gone = OpenPipe(O_CLOEXEC);
    gone.read.reset();
    const struct {
        std::string redirections;
        int exitCode;
        std::string err;
    } cases[] = {
        // Its own descriptors must not take the numbers and get its output.
        {">&-", 0, ""},
        {"<&- >&- 2>&-", 0, ""},
        {">/dev/full", 1, "kxnet-finder-watch: standard output: No space left on device\n"},
        {">&3 3>&-", 1, "kxnet-finder-watch: standard output: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirections);
        const RunResult run = RunToEnd(
            WatchWith(c.redirections, {"--json", "--seconds", "0.5"}),
            // Nowhere to answer --list: nothing of another run's on standard error.
            {.env = {"XDG_RUNTIME_DIR=", "RUNTIME_DIRECTORY="},
             .netns = network.FinderNamespace(),
             .passFd = c.redirections.find("&3") != std::string::npos ? gone.write.get() : -1},
            Millis{5000});
        EXPECT_TRUE(run.exited) << "not ended by a signal (SIGPIPE) nor killed: " << run.err;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.err, c.err);
    }
}

// Ten devices beacon while nobody reads the watch's output for 10 s, and one
// of them is silent for 2 s in the middle. A watch that waited for its reader
// would judge liveness late, or all at once when the reader came back.
TEST(WatchOutput, AStalledReaderGetsNoFalseLossAndTheTrueOneOnceAtItsTime) {
    KX_REQUIRE(NetworkNamespaces());
    constexpr int kDevices = 10, kQuiet = 5;
    DeviceNetwork network(kDevices);
    for (int k = 1; k <= kDevices; ++k)
        network.SetBeaconing(k, true);
    StalledPipe out;
    const std::string logPath = "/tmp/kx-watch-output-" + std::to_string(::getpid()) + ".log";
    Process watch(WatchWith(">&3 3>&-", {"--json", "--log-packets"}),
                  {.env = {"TZ=UTC0", "LC_ALL=C"},
                   .netns = network.FinderNamespace(),
                   .logPath = logPath,
                   .passFd = out.ends.write.get()});
    out.ends.write.reset();  // the watch's now, alone: its end closes the pipe

    std::this_thread::sleep_for(Millis{4000});
    network.SetBeaconing(kQuiet, false);
    const auto stopped = system_clock::now();
    std::this_thread::sleep_for(Millis{2000});
    network.SetBeaconing(kQuiet, true);
    std::this_thread::sleep_for(Millis{4000});
    ASSERT_TRUE(watch.Running()) << FileText(logPath);

    ::kill(watch.Pid(), SIGTERM);
    bool ended = false;
    const std::string text = out.Read(Millis{5000}, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(watch.WaitForExit(Millis{2000}), 0) << FileText(logPath);
    const std::string log = FileText(logPath);
    ::unlink(logPath.c_str());
    EXPECT_EQ(log, "");
    ASSERT_GE(text.size(), out.filled);
    ASSERT_EQ(text.substr(0, out.filled), std::string(out.filled, '#'));
    const std::vector<Json> events = EventsOf(text.substr(out.filled));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "summary") << events.back().dump();
    EXPECT_EQ(events.back().value("live", -1), kDevices) << events.back().dump();
    EXPECT_TRUE(Named(events, "dropped").empty()) << "10 s of these lines fit the buffer";
    EXPECT_EQ(Named(events, "discovered").size(), static_cast<std::size_t>(kDevices));

    const std::string quiet = DeviceNetwork::DeviceAddress(kQuiet);
    const std::vector<Json> lost = Named(events, "lost");
    ASSERT_EQ(lost.size(), 1u) << "only the quiet one, once";
    EXPECT_EQ(lost[0].at("address"), quiet);
    const std::vector<Json> back = Named(events, "back");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].at("address"), quiet);

    // Lost 300 ms after its last beacon, at the next 150 ms refresh (and a
    // little for a busy machine), not when the reader came back.
    const auto lostAt = TimeOf(lost[0]);
    std::optional<system_clock::time_point> lastBeacon;
    for (const Json& e : events)
        if (e.value("event", "") == "beacon" && e.value("address", "") == quiet &&
            TimeOf(e) <= lostAt)
            lastBeacon = TimeOf(e);
    ASSERT_TRUE(lastBeacon);
    // Liveness counts whole milliseconds of the up-time clock, and each
    // take-in dates its lines from a reading of its own: 300 of them may
    // show as 299 ms between two lines' times of day.
    EXPECT_GE(MillisBetween(*lastBeacon, lostAt), 300 - 1);
    EXPECT_LE(MillisBetween(*lastBeacon, lostAt), 300 + 500);
    EXPECT_LE(MillisBetween(stopped, lostAt), 300 + 500);

    // In time order; the milliseconds of a datagram's arrival time, taken
    // back from its age, may round one below those of a line after it.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(MillisBetween(TimeOf(events[i - 1]), TimeOf(events[i])), -2)
            << events[i - 1].dump() << "\n"
            << events[i].dump();
}

// The reader that comes back gets the lines at once, not at the end: the
// watch's poll loop waits for its output to turn writable.
TEST(WatchOutput, AReaderThatComesBackGetsTheQueuedLinesWhileTheWatchRuns) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(1);
    network.SetBeaconing(1, true);
    StalledPipe out;
    Process watch(WatchWith(">&3 3>&-", {"--json", "--log-packets"}),
                  {.env = {"TZ=UTC0", "LC_ALL=C"},
                   .netns = network.FinderNamespace(),
                   .passFd = out.ends.write.get()});
    out.ends.write.reset();
    std::this_thread::sleep_for(Millis{1000});
    std::string text;
    const auto deadline = steady_clock::now() + Millis{3000};
    while (text.find("\"discovered\"") == std::string::npos && steady_clock::now() < deadline)
        text += out.Read(Millis{100});
    EXPECT_NE(text.find("\"discovered\""), std::string::npos) << text.substr(out.filled);
    EXPECT_TRUE(watch.Running());
}

TEST(WatchOutput, SigtermWhileTheReaderStallsEndsItWithinASecond) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(2);
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    StalledPipe out;
    Process watch(
        WatchWith(">&3 3>&-", {"--json", "--log-packets"}),
        {.netns = network.FinderNamespace(), .capture = true, .passFd = out.ends.write.get()});
    out.ends.write.reset();
    std::this_thread::sleep_for(Millis{2000});
    ASSERT_TRUE(watch.Running());
    const auto signalled = steady_clock::now();
    ::kill(watch.Pid(), SIGTERM);
    const RunResult run = watch.Finish(Millis{3000});
    EXPECT_LT(steady_clock::now() - signalled, Millis{1000});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(" lines not written: standard output was not read\n")) << run.err;
}

}  // namespace
}  // namespace kx::test
