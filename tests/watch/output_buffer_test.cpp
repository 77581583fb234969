// The watch's output buffer on real pipes, one page each so that they fill
// at once: the order of lines, whole lines dropped with their notice, the
// droppable ones first, a line half-written finished first, a reader gone,
// and the end's wait bounded by its deadline.
#include "watch/output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/pipe.h"
#include "tests/support/system_error.h"
#include "watch/event_output.h"

namespace kx::watch {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Kind = OutputBuffer::Kind;

constexpr int kPipeBytes = 4096;  // the smallest a pipe may be: one page

test::Pipe SmallPipe() {
    test::Pipe ends = test::OpenPipe(O_CLOEXEC);
    if (::fcntl(ends.write.get(), F_SETPIPE_SZ, kPipeBytes) < 0)
        test::FailWithErrno("F_SETPIPE_SZ");
    if (::fcntl(ends.read.get(), F_SETFL, O_NONBLOCK) < 0) test::FailWithErrno("fcntl");
    return ends;
}

// Fills the pipe until it takes no more, as a reader that has stalled
// leaves it; returns how many bytes are in it.
std::size_t Fill(int writeFd) {
    const int flags = ::fcntl(writeFd, F_GETFL);
    if (flags < 0 || ::fcntl(writeFd, F_SETFL, flags | O_NONBLOCK) < 0)
        test::FailWithErrno("fcntl");
    const std::string block(kPipeBytes, '#');
    std::size_t filled = 0;
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = ::write(writeFd, block.data(), block.size());
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) test::FailWithErrno("write");
        filled += static_cast<std::size_t>(n);
    }
    if (::fcntl(writeFd, F_SETFL, flags) < 0) test::FailWithErrno("fcntl");
    return filled;
}

// What the pipe holds now.
std::string ReadAvailable(int readFd) {
    std::string text;
    char chunk[kPipeBytes];
    for (int round = 0; round < 10000; ++round) {
        const ssize_t n = ::read(readFd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return text;
}

// Reads the pipe as a reader that keeps up, writing the buffer whenever poll
// says it may, until the buffer is empty (at most 5 s).
std::string Drain(OutputBuffer& buffer, int readFd) {
    std::string text;
    const auto limit = steady_clock::now() + milliseconds(5000);
    while (steady_clock::now() < limit) {
        text += ReadAvailable(readFd);
        if (!buffer.WantsWritable()) break;
        pollfd writable{buffer.Fd(), POLLOUT, 0};
        if (::poll(&writable, 1, 100) > 0) buffer.OnWritable();
    }
    return text + ReadAvailable(readFd);
}

std::string Notice(std::uint64_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; }

std::string Numbered(char tag, int n, std::size_t width) {
    std::string line = tag + std::to_string(n) + " ";
    line.resize(width - 1, '.');
    return line + "\n";
}

TEST(OutputBuffer, KeepsTheOrderOfLinesThroughAPipeThatFillsAgainAndAgain) {
    const test::Pipe ends = SmallPipe();
    OutputBuffer buffer(ends.write.get(), Notice);
    std::string expected, got;
    for (int i = 0; i < 2000; ++i) {
        // Lines of many lengths, so that writes end at every place in a line.
        const std::string line = Numbered('L', i, 20 + static_cast<std::size_t>(i * 37 % 300));
        expected += line;
        buffer.Append(line, i % 3 == 0 ? Kind::Droppable : Kind::Event);
        if (i % 50 == 0) got += Drain(buffer, ends.read.get());
    }
    got += Drain(buffer, ends.read.get());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(buffer.Dropped(), 0u);
    EXPECT_FALSE(buffer.WantsWritable());
}

// A batch's lines wait until it ends and then leave together, in order;
// held lines beyond a pipe's worth go out early rather than fill the queue.
TEST(OutputBuffer, HoldsABatchsLinesUntilItEndsAndAPipesWorthNoLonger) {
    test::Pipe ends = test::OpenPipe(O_CLOEXEC);
    if (::fcntl(ends.read.get(), F_SETFL, O_NONBLOCK) < 0) test::FailWithErrno("fcntl");
    OutputBuffer buffer(ends.write.get(), Notice);
    std::string expected;
    {
        const OutputBuffer::Batch batch(buffer);
        for (int i = 0; i < 100; ++i) {
            expected += Numbered('L', i, 60);
            buffer.Append(Numbered('L', i, 60), i % 2 == 0 ? Kind::Droppable : Kind::Event);
        }
        EXPECT_EQ(ReadAvailable(ends.read.get()), "") << "a held line went out";
        EXPECT_EQ(buffer.PendingLines(), 100u);
    }
    EXPECT_EQ(buffer.PendingLines(), 0u);
    EXPECT_EQ(ReadAvailable(ends.read.get()), expected);

    const OutputBuffer::Batch batch(buffer);
    const std::string line = Numbered('B', 0, 1000);
    std::size_t appended = 0;
    while (appended <= OutputBuffer::kBatchBytes) {
        buffer.Append(line);
        appended += line.size();
    }
    EXPECT_LT(buffer.PendingBytes(), OutputBuffer::kBatchBytes);
    EXPECT_EQ(buffer.Dropped(), 0u);
}

TEST(OutputBuffer, FinishesTheLineHalfWrittenAndDropsWholeLinesWithOneNotice) {
    const test::Pipe ends = SmallPipe();
    OutputBuffer buffer(ends.write.get(), Notice, 12000);
    const std::string first = Numbered('A', 1, 10000), second = Numbered('B', 2, 3000),
                      third = Numbered('C', 3, 5000);
    buffer.Append(first);  // one pipe's worth goes out, the rest waits at the head
    ASSERT_EQ(buffer.PendingBytes(), first.size() - kPipeBytes);
    buffer.Append(second);
    // No room for the third: the second, the oldest whole line, makes way;
    // the head, already begun, is not touched.
    buffer.Append(third);
    EXPECT_EQ(buffer.Dropped(), 1u);
    EXPECT_EQ(Drain(buffer, ends.read.get()), first + Notice(1) + third);
    EXPECT_EQ(buffer.Dropped(), 1u) << "the notice is not counted";
}

TEST(OutputBuffer, DropsDroppableLinesBeforeEventsAndTooLongLinesAlone) {
    const test::Pipe ends = SmallPipe();
    const std::size_t filled = Fill(ends.write.get());
    OutputBuffer buffer(ends.write.get(), Notice, 1000);
    for (int i = 1; i <= 5; ++i) {
        buffer.Append(Numbered('E', i, 100), Kind::Event);
        buffer.Append(Numbered('D', i, 100), Kind::Droppable);
    }
    ASSERT_EQ(buffer.PendingBytes(), 1000u);
    buffer.Append(Numbered('D', 6, 100), Kind::Droppable);  // the newest droppable goes
    buffer.Append(Numbered('E', 6, 100), Kind::Event);      // D1 makes way
    buffer.Append(Numbered('E', 7, 100), Kind::Event);      // D2 makes way
    buffer.Append(Numbered('E', 8, 2000), Kind::Event);     // could never fit: alone
    EXPECT_EQ(buffer.Dropped(), 4u);

    EXPECT_EQ(ReadAvailable(ends.read.get()).size(), filled);
    std::string expected;
    for (const auto& [tag, n] : std::vector<std::pair<char, int>>{{'E', 1},
                                                                  {'E', 2},
                                                                  {'E', 3},
                                                                  {'D', 3},
                                                                  {'E', 4},
                                                                  {'D', 4},
                                                                  {'E', 5},
                                                                  {'D', 5},
                                                                  {'E', 6},
                                                                  {'E', 7}})
        expected += Numbered(tag, n, 100);
    EXPECT_EQ(Drain(buffer, ends.read.get()), expected + Notice(4));
}

// A line made in place, in the queue's own string: queued as an appended
// one, taken back whole when it does not fit or its writer throws, and the
// notice of what was dropped still goes before it.
TEST(OutputBuffer, MakesALineInPlaceAndTakesItBackWhenItDoesNotFitOrItsWriterThrows) {
    const test::Pipe ends = SmallPipe();
    const std::size_t filled = Fill(ends.write.get());
    OutputBuffer buffer(ends.write.get(), Notice, 1000);
    const auto made = [](const std::string& line) {
        return [line](std::string& end) { end += line; };
    };
    const std::string first = Numbered('A', 1, 600), second = Numbered('B', 2, 600),
                      third = Numbered('C', 3, 100);
    buffer.AppendWith(made(first));
    buffer.AppendWith(made(second), Kind::Droppable);  // no room: dropped
    EXPECT_THROW(buffer.AppendWith([](std::string& end) {
        end += "half a line";
        throw std::runtime_error("writer failed");
    }),
                 std::runtime_error);
    buffer.AppendWith([](std::string&) {});  // nothing made: nothing queued
    EXPECT_EQ(buffer.PendingLines(), 1u);
    buffer.AppendWith(made(third));
    EXPECT_EQ(buffer.Dropped(), 1u);
    EXPECT_EQ(buffer.PendingBytes(), first.size() + Notice(1).size() + third.size());
    EXPECT_EQ(ReadAvailable(ends.read.get()).size(), filled);
    EXPECT_EQ(Drain(buffer, ends.read.get()), first + Notice(1) + third);
}

// Many rounds of a small queue whose reader reads a little at a time, now
// and then stalls for long, and then catches up: whatever leaves is whole
// lines, each once and in order, with notices that account for every line
// dropped, also when a notice waiting in the queue had to make way in its
// turn (its count goes to the next one; the notice is no dropped line).
TEST(OutputBuffer, LinesLeaveWholeOnceAndInOrderThroughDropsStallsAndCatchingUp) {
    const test::Pipe ends = SmallPipe();
    OutputBuffer buffer(ends.write.get(), Notice, 3000);
    std::vector<std::string> sent;
    std::string got;
    char chunk[1500];
    for (int i = 0; i < 20000; ++i) {
        const Kind kind = i % 3 == 0 ? Kind::Droppable : Kind::Event;
        sent.push_back(Numbered(kind == Kind::Droppable ? 'D' : 'E', i,
                                20 + static_cast<std::size_t>(i * 37 % 300)));
        if (i % 2 == 0)
            buffer.Append(sent.back(), kind);
        else
            buffer.AppendWith([&](std::string& end) { end += sent.back(); }, kind);
        ASSERT_LE(buffer.PendingBytes(), 3000u);
        const bool stalled = i % 5000 >= 3000;
        if (!stalled && i % 7 == 0) {
            const ssize_t n = ::read(ends.read.get(), chunk, sizeof chunk);
            if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
            buffer.OnWritable();
        }
    }
    got += Drain(buffer, ends.read.get());

    std::size_t next = 0, lines = 0;
    std::uint64_t noticed = 0;
    for (std::size_t start = 0, end; start < got.size(); start = end + 1) {
        end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line cut short at the end";
        const std::string line = got.substr(start, end + 1 - start);
        if (line.starts_with("dropped ")) {
            noticed += std::stoull(line.substr(8));
            continue;
        }
        const std::size_t index = std::stoul(line.substr(1));
        ASSERT_GE(index, next) << "out of order or twice: " << line;
        ASSERT_LT(index, sent.size());
        ASSERT_EQ(line, sent[index]) << "not whole";
        next = index + 1;
        ++lines;
    }
    EXPECT_EQ(lines + buffer.Dropped(), sent.size());
    EXPECT_EQ(noticed, buffer.Dropped());
    EXPECT_GT(buffer.Dropped(), 0u) << "the stalls were meant to drop lines";
    EXPECT_FALSE(buffer.WantsWritable());
}

TEST(OutputBuffer, ReportsTheReaderGoneAsAFailureWithEpipe) {
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    test::Pipe ends = SmallPipe();
    OutputBuffer buffer(ends.write.get(), Notice);
    buffer.Append("seen\n");
    EXPECT_FALSE(buffer.Failed());
    ends.read.reset();
    buffer.Append("not seen\n");
    EXPECT_TRUE(buffer.Failed());
    EXPECT_EQ(buffer.Error(), EPIPE);
    EXPECT_FALSE(buffer.WantsWritable()) << "a failed descriptor is not polled";
    EXPECT_FALSE(buffer.Flush(steady_clock::now() + milliseconds(100)));
    ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

TEST(OutputBuffer, FlushWaitsForAnUnreadPipeOnlyUntilItsDeadline) {
    const test::Pipe ends = SmallPipe();
    const std::size_t filled = Fill(ends.write.get());
    OutputBuffer buffer(ends.write.get(), Notice);
    buffer.Append("summary\n");
    const auto started = steady_clock::now();
    EXPECT_FALSE(buffer.Flush(started + milliseconds(300)));
    const auto waited = steady_clock::now() - started;
    EXPECT_GE(waited, milliseconds(290));
    EXPECT_LT(waited, milliseconds(2000));
    EXPECT_FALSE(buffer.Failed()) << "an unread pipe is no failure";

    // Once the reader takes what stalled it, the same line goes out.
    EXPECT_EQ(ReadAvailable(ends.read.get()).size(), filled);
    EXPECT_TRUE(buffer.Flush(steady_clock::now() + milliseconds(1000)));
    EXPECT_EQ(ReadAvailable(ends.read.get()), "summary\n");
}

TEST(OutputBuffer, LeavesTheDescriptorBlockingAgainWhenDone) {
    const test::Pipe ends = SmallPipe();
    {
        OutputBuffer buffer(ends.write.get(), Notice);
        EXPECT_NE(::fcntl(ends.write.get(), F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(::fcntl(ends.write.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The notice in each form of the watch's output, from EventOutput.
TEST(EventOutput, TellsOfDroppedLinesInItsOwnFormAndKeepsTheEvents) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "human lines");
        const test::Pipe ends = SmallPipe();
        const std::size_t filled = Fill(ends.write.get());
        EventOutput out(ends.write.get(), json, 2000);
        for (int i = 0; i < 100; ++i)
            out.Write("10.81.1.2:9021 [01 10 ]", EventOutput::Event("beacon").Number("n", i),
                      EventOutput::Kind::Droppable);
        EXPECT_TRUE(out.Write("10.81.1.2: Connection lost", EventOutput::Event("lost")));
        EXPECT_TRUE(out.Good());
        ASSERT_GT(out.Dropped(), 0u);
        EXPECT_EQ(ReadAvailable(ends.read.get()).size(), filled);
        ASSERT_TRUE(out.Flush(steady_clock::now() + milliseconds(1000)));
        const std::string text = ReadAvailable(ends.read.get());

        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        ASSERT_GE(lines.size(), 2u) << text;
        const std::string& notice = lines.back();
        const std::string& lost = lines[lines.size() - 2];
        if (!json) {
            EXPECT_EQ(lost, "10.81.1.2: Connection lost");
            EXPECT_EQ(notice, "kxnet-finder-watch: " + std::to_string(out.Dropped()) +
                                  " lines dropped: standard output was not read");
            continue;
        }
        for (const std::string& line : lines)
            EXPECT_TRUE(nlohmann::json::accept(line)) << line;
        EXPECT_EQ(nlohmann::json::parse(lost).at("event"), "lost");
        const nlohmann::json parsed = nlohmann::json::parse(notice);
        EXPECT_EQ(parsed.at("event"), "dropped");
        EXPECT_EQ(parsed.at("lines"), out.Dropped());
        EXPECT_TRUE(parsed.contains("time"));
    }
}

}  // namespace
}  // namespace kx::watch
