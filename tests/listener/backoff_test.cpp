// A poll or receive that keeps failing: the receive thread backs off, with
// one error entry per try, deactivation cuts the wait short, and reading goes
// on once the failure stops.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tests/listener/listener_fixture.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Switches that make the receive thread's poll or recvmmsg fail with an
// errno value; off (0), the system's own call runs. Shared with the calls,
// so it lives as long as the server's receive thread can use them.
struct FailureSwitch {
    std::atomic<int> pollErrno{0};
    std::atomic<int> recvErrno{0};

    std::size_t FailureCount() const {
        std::lock_guard lock(mutex);
        return failures.size();
    }
    std::vector<Clock::time_point> Failures() const {
        std::lock_guard lock(mutex);
        return failures;
    }
    int Fail(int error) {
        {
            std::lock_guard lock(mutex);
            // A receive thread that did not back off would fill memory here.
            if (failures.size() < 100'000) failures.push_back(Clock::now());
        }
        errno = error;
        return -1;
    }

    mutable std::mutex mutex;
    std::vector<Clock::time_point> failures;  // when each failing call was made
};

TIdUDPServer::ReceiveCalls SwitchedCalls(const std::shared_ptr<FailureSwitch>& failure) {
    TIdUDPServer::ReceiveCalls calls;
    calls.poll = [failure, system = calls.poll](pollfd* fds, nfds_t count, int timeoutMs) {
        if (const int error = failure->pollErrno.load()) return failure->Fail(error);
        return system(fds, count, timeoutMs);
    };
    calls.recvmmsg = [failure, system = calls.recvmmsg](int fd, mmsghdr* messages,
                                                        unsigned int count, int flags,
                                                        timespec* timeout) {
        if (const int error = failure->recvErrno.load()) return failure->Fail(error);
        return system(fd, messages, count, flags, timeout);
    };
    return calls;
}

std::chrono::milliseconds NominalWait(std::size_t failuresBefore) {
    auto wait = TIdUDPServer::kFirstRetryWait;
    for (std::size_t i = 1; i < failuresBefore && wait < TIdUDPServer::kMaxRetryWait; ++i)
        wait = std::min(wait * 2, TIdUDPServer::kMaxRetryWait);
    return wait;
}

class BackOffTest : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        server.SetReceiveCallsForTests(SwitchedCalls(failure));
    }

    std::vector<Notification> Errors() const {
        std::vector<Notification> errors;
        for (const Notification& n : received)
            if (n.isError) errors.push_back(n);
        return errors;
    }
    std::vector<std::uint32_t> Sequence() const {
        std::vector<std::uint32_t> sequence;
        for (const Notification& n : received)
            if (!n.isError) sequence.push_back(SequenceNumber(n.data));
        return sequence;
    }

    std::shared_ptr<FailureSwitch> failure = std::make_shared<FailureSwitch>();
};

struct FailingCall {
    const char* name;
    std::atomic<int> FailureSwitch::*which;
    int error;
};

// A run of identical failures, of either call: each try is reported as
// before (its text, under the record of the datagram taken in before it),
// the tries come ever further apart, and after the failure stops the
// datagrams that waited meanwhile arrive, in order, and the back-off starts
// afresh.
TEST_F(BackOffTest, LastingFailureIsTriedEverLessOftenAndReadingRecoversAfterIt) {
    const FailingCall cases[] = {
        {"poll", &FailureSwitch::pollErrno, ENOMEM},
        {"recvmmsg", &FailureSwitch::recvErrno, ENOBUFS},
    };
    LoopbackSender sender("127.0.0.2");
    for (const FailingCall& call : cases) {
        SCOPED_TRACE(call.name);
        failure = std::make_shared<FailureSwitch>();
        server.SetReceiveCallsForTests(SwitchedCalls(failure));
        received.clear();
        server.SetActive(true);
        SendSequenceNumber(sender, server.DefaultPort, 1);
        ASSERT_TRUE(ServeUntilReceived(1));

        // The datagram wakes the thread, which then meets the failure: a
        // failing poll after reading it, a failing recvmmsg instead.
        ((*failure).*call.which).store(call.error);
        const Clock::time_point failingFrom = Clock::now();
        SendSequenceNumber(sender, server.DefaultPort, 2);
        constexpr std::size_t kTries = 9;  // the last wait 2^8 times the first
        ASSERT_TRUE(ServeUntil(dispatcher, [&] { return failure->FailureCount() >= kTries; }))
            << failure->FailureCount() << " tries";
        const auto failures = failure->Failures();
        const auto elapsedMs =
            std::chrono::duration<double, std::milli>(Clock::now() - failingFrom).count();
        // Waits of 1, 2, 4, ... ms leave room for no more tries than this.
        EXPECT_LE(static_cast<double>(failures.size()), std::log2(elapsedMs + 1) + 2);
        for (std::size_t i = 1; i < failures.size(); ++i)
            EXPECT_GE(failures[i] - failures[i - 1], NominalWait(i)) << "before try " << i + 1;

        // Recovery: what waited arrives after the failures' entries.
        ((*failure).*call.which).store(0);
        SendSequenceNumber(sender, server.DefaultPort, 3);
        ASSERT_TRUE(ServeUntil(dispatcher, [&] { return Sequence().size() >= 3; }));
        EXPECT_EQ(Sequence(), (std::vector<std::uint32_t>{1, 2, 3}));
        const std::size_t tries = failure->FailureCount();
        const auto errors = Errors();
        EXPECT_EQ(errors.size(), tries);  // one entry per try
        for (const Notification& error : errors) {
            EXPECT_EQ(error.entry,
                      "UDP error! \r\n127.0.0.2\r\n  " + SocketErrorTextFromErrno(call.error));
            EXPECT_EQ(error.binding.PeerPort, sender.Port());
        }
        EXPECT_FALSE(received.back().isError);

        // The next failure is tried again after the first wait, not a longer one.
        ((*failure).*call.which).store(call.error);
        SendSequenceNumber(sender, server.DefaultPort, 4);
        ASSERT_TRUE(ServeUntil(dispatcher, [&] { return failure->FailureCount() >= tries + 2; }));
        const auto again = failure->Failures();
        EXPECT_LT(again[tries + 1] - again[tries], NominalWait(kTries + 1))
            << "the back-off went on where it had stopped";

        ((*failure).*call.which).store(0);
        server.SetActive(false);
    }
}

// Deactivation during a long wait ends it at once; the entries of the tries
// before it, made before any datagram, carry no sender.
TEST_F(BackOffTest, DeactivationCutsTheWaitShort) {
    failure->pollErrno.store(ENOMEM);
    server.SetActive(true);
    EXPECT_THROW(server.SetReceiveCallsForTests({}), std::logic_error);
    constexpr std::size_t kTries = 10;  // the wait after it 2^9 times the first
    ASSERT_TRUE(ServeUntil(dispatcher, [&] { return failure->FailureCount() >= kTries; }));
    const auto triesBefore = failure->Failures();
    const Clock::time_point lastTry = triesBefore.back();

    const Clock::time_point start = Clock::now();
    server.SetActive(false);
    const Clock::time_point end = Clock::now();
    ASSERT_LT(end - lastTry, NominalWait(kTries)) << "too slow to tell a cut wait from a full one";
    EXPECT_LT(end - start, NominalWait(kTries) / 2);
    EXPECT_FALSE(server.Active());

    const std::size_t tries = failure->FailureCount();
    EXPECT_EQ(tries, triesBefore.size());  // none after the deactivation
    const auto errors = Errors();
    EXPECT_EQ(errors.size() + server.DiscardedAtDeactivation(), tries);
    for (const Notification& error : errors) {
        EXPECT_EQ(error.binding.PeerIP, "");
        EXPECT_EQ(error.binding.PeerPort, 0);
    }
}

}  // namespace
}  // namespace kx::test
