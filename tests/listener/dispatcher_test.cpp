#include "net/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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
    // One wake per Post, even with earlier calls still waiting.
    EXPECT_EQ(dispatcher.wakes, 3);

    // The exception reaches the caller of RunPending; call 3 has not run and needs another
    // RunPending.
    EXPECT_THROW(dispatcher.RunPending(), std::runtime_error);
    EXPECT_EQ(ran, std::vector<int>{1});
    ASSERT_TRUE(dispatcher.WaitForPending(std::chrono::milliseconds(0)));
    dispatcher.RunPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_FALSE(dispatcher.WaitForPending(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kx
