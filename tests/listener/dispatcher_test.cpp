#include "dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kx {
namespace {

class CountingDispatcher : public Dispatcher {
public:
    std::atomic<int> wakes{0};

protected:
    void Wake() override { ++wakes; }
};

TEST(Dispatcher, RunsCallsInOrderAndKeepsThoseAfterOneThatThrows) {
    CountingDispatcher dispatcher;
    std::vector<int> ran;
    dispatcher.Post([&] { ran.push_back(1); });
    dispatcher.Post([] { throw std::runtime_error("second"); });
    dispatcher.Post([&] { ran.push_back(3); });
    EXPECT_EQ(dispatcher.wakes, 3);

    EXPECT_THROW(dispatcher.RunPending(), std::runtime_error);
    EXPECT_EQ(ran, std::vector<int>{1});
    ASSERT_TRUE(dispatcher.WaitForPending(std::chrono::milliseconds(0)));
    dispatcher.RunPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(0)));
}

// The caller blocks until the call has run on the serving thread, and gets
// back what it threw there.
TEST(Dispatcher, CallOnWindowThreadRunsThereAndCarriesItsErrorBack) {
    Dispatcher dispatcher;
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread::id ranOn;
    std::string caught;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        CallOnWindowThread(dispatcher, [&] { ranOn = std::this_thread::get_id(); });
        try {
            CallOnWindowThread(dispatcher, [] { throw std::overflow_error("Integer overflow"); });
        } catch (const std::overflow_error& error) {
            caught = error.what();
        }
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!finished && std::chrono::steady_clock::now() < deadline)
        if (dispatcher.WaitForPending(std::chrono::milliseconds(10))) dispatcher.RunPending();
    caller.join();

    EXPECT_EQ(ranOn, windowThread);
    EXPECT_EQ(caught, "Integer overflow");
}

}  // namespace
}  // namespace kx
