// The Linux clock, time-of-day text and thousands separator.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "system_sources.h"

namespace kx {
namespace {

std::uint32_t MonotonicMsCutTo32Bits() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ADD_FAILURE() << "clock_gettime failed";
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

TEST(MonotonicTickSourceTest, CountsMillisecondsSinceBoot) {
    MonotonicTickSource source;
    const std::uint32_t before = MonotonicMsCutTo32Bits();
    const std::uint32_t first = source.TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::uint32_t second = source.TickCount();
    const std::uint32_t after = MonotonicMsCutTo32Bits();
    // Differences modulo 2^32, like the refresh takes them.
    // The source reads the same clock: its readings lie between ours.
    const auto span = static_cast<std::uint32_t>(after - before);
    EXPECT_LE(static_cast<std::uint32_t>(first - before), span);
    EXPECT_LE(static_cast<std::uint32_t>(second - before), span);
    EXPECT_GE(static_cast<std::uint32_t>(second - first), 30u);
    EXPECT_LE(static_cast<std::uint32_t>(second - first), span);
}

// Restores the process locale when a test is done with it.
class LocaleTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = std::setlocale(LC_ALL, nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

std::string LocalTimeNow(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &local));
}

TEST_F(LocaleTest, TimeOfDayInTheCLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    LocaleTimeOfDay source;
    const std::string before = LocalTimeNow("%H:%M:%S");
    const std::string text = source.TimeOfDayText();
    const std::string after = LocalTimeNow("%H:%M:%S");
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))) << text;
    EXPECT_TRUE(text == before || text == after)
        << text << " read between " << before << " and " << after;
}

TEST_F(LocaleTest, NoThousandsSeparatorInTheCLocale) {
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        EXPECT_EQ(LocaleThousandsSeparator(), "") << name;
    }
}

TEST_F(LocaleTest, ThousandsSeparatorOfTheUserLocale) {
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr)
        GTEST_SKIP() << "the en_US.UTF-8 locale is not installed";
    EXPECT_EQ(LocaleThousandsSeparator(), ",");
}

}  // namespace
}  // namespace kx
