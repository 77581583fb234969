// The Linux clock, time-of-day text and thousands separator, checked against
// fixed inputs and the texts they must give. The locales come from the C
// library's locale sources, built by localedef into a folder of the test's
// own (LOCPATH), so that nothing system-wide changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/locale_text.h"
#include "core/system_sources.h"
#include "tests/support/process.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// ---- the clock ------------------------------------------------------------

// A datagram's time of day is the wall clock minus its age: whole
// nanoseconds in range, and as far back as asked, across a second's edge.
TEST(RealTimeBeforeTest, GoesBackByTheAgeAskedFor) {
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    for (const std::uint32_t age : {0u, 1u, 999u, 1000u, 1500u, 86400000u}) {
        timespec before{}, after{};
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
        const timespec then = RealTimeBefore(age);
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
        EXPECT_GE(then.tv_nsec, 0) << age;
        EXPECT_LT(then.tv_nsec, 1000000000) << age;
        const std::int64_t back = static_cast<std::int64_t>(age) * 1000000;
        EXPECT_GE(ns(then), ns(before) - back) << age;
        EXPECT_LE(ns(then), ns(after) - back) << age;
    }
}

TEST(TickCountTest, MillisecondsOfBootTimeCutTo32Bits) {
    struct Case {
        timespec bootTime;
        std::uint32_t ticks;
    };
    const Case cases[] = {
        {{0, 0}, 0},
        {{0, 999999}, 0},
        {{1, 500000000}, 1500},
        {{4294967, 295000000}, 4294967295u},  // the last tick before the wrap
        {{4294967, 296000000}, 0},            // 2^32 ms after boot
        {{4294967, 297999999}, 1},
        {{8589934, 593000000}, 1},  // the second wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(TickCountOf(c.bootTime), c.ticks)
            << c.bootTime.tv_sec << " s " << c.bootTime.tv_nsec << " ns";
}

// /proc/uptime gives the time since boot, time asleep included, in
// hundredths of a second.
std::optional<double> UptimeSeconds() {
    std::ifstream file("/proc/uptime");
    double seconds = 0;
    if (!(file >> seconds)) return std::nullopt;
    return seconds;
}

TEST(TickCountTest, FollowsTheTimeSinceBoot) {
    MonotonicTickSource source;
    const std::optional<double> before = UptimeSeconds();
    const std::uint32_t first = source.TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::uint32_t second = source.TickCount();
    const std::optional<double> after = UptimeSeconds();
    ASSERT_TRUE(before && after) << "/proc/uptime can't be read";

    // Differences modulo 2^32, like the refresh takes them.
    const auto expected = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*before * 1000));
    EXPECT_LE(static_cast<std::uint32_t>(first - expected),
              static_cast<std::uint32_t>((*after - *before) * 1000) + 10)
        << "first reading " << first << ", /proc/uptime " << *before << " s";
    EXPECT_GE(static_cast<std::uint32_t>(second - first), 30u);
    EXPECT_LE(static_cast<std::uint32_t>(second - first), 1000u);
}

// ---- texts of the locale data ---------------------------------------------

TEST(TimeOfDayFormatTest, LeavesOutTheZoneAndTheBlanksAroundIt) {
    struct Case {
        const char* timeFormat;
        const char* amPmFormat;
        const char* expected;
    };
    // The formats are those of glibc's locales (en_IN, ar_AE, zh_HK, da_DK,
    // en_US, ...), plus the corner cases of strftime's syntax.
    const Case cases[] = {
        {"%T", "", "%T"},
        {"%H:%M:%S", "", "%H:%M:%S"},
        {"%I:%M:%S %p %Z", "%I:%M:%S %p %Z", "%I:%M:%S %p"},
        {"%Z %I:%M:%S %p", "%Z %I:%M:%S %p", "%I:%M:%S %p"},
        {"%p %I\xE6\x99\x82%M\xE5\x88\x86%S\xE7\xA7\x92 %Z", "%p %I:%M:%S",
         "%p %I\xE6\x99\x82%M\xE5\x88\x86%S\xE7\xA7\x92"},
        {"%I:%M:%S.%p %Z", "", "%I:%M:%S.%p"},
        {"kl. %H.%M %z", "", "kl. %H.%M"},
        {"%H:%M:%S %Z %p", "", "%H:%M:%S %p"},  // a zone in the middle keeps one blank
        {"%H:%M:%S\t%^Z", "", "%H:%M:%S"},      // flags and tabs
        {"%H:%M:%S %EZ", "", "%H:%M:%S"},       // modifiers
        {"%r", "%I:%M:%S %p", "%I:%M:%S %p"},   // %r is the 12-hour format
        {"%r", "%l:%M:%S %P %Z", "%l:%M:%S %P"},
        {"%r", "", "%I:%M:%S %p"},                   // strftime's own 12-hour format
        {"%H:%M:%S 100%%Z", "", "%H:%M:%S 100%%Z"},  // a literal percent sign, not a zone
        {"%Z", "", "%H:%M:%S"},                      // nothing but the zone
        {"", "", "%H:%M:%S"},
        {"%H:%M:%S %", "", "%H:%M:%S %"},  // a lone percent sign at the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeOfDayFormat(c.timeFormat, c.amPmFormat), c.expected)
            << '"' << c.timeFormat << "\" with \"" << c.amPmFormat << '"';
}

TEST(TimeOfDayFormatTest, TakesTheTwentyFourHourClockWhereTheLocaleHasNoMarkers) {
    struct Case {
        const char* timeFormat;
        const char* amPmFormat;
        const char* expected;
    };
    const Case cases[] = {
        {"%I:%M:%S %p %Z", "%I:%M:%S %p %Z", "%H:%M:%S"},  // ms_MY
        {"%r", "", "%H:%M:%S"},                            // hy_AM, sm_WS
        {"%p %I\xE6\x99\x82%M\xE5\x88\x86", "", "%H\xE6\x99\x82%M\xE5\x88\x86"},
        {"%l:%M:%S %P", "", "%k:%M:%S"},
        {"%OI:%OM %p", "", "%OH:%OM"},
        {"%I.%M.%S.%p", "", "%H.%M.%S."},
        {"%T", "", "%T"},
        {"%H:%M:%S", "", "%H:%M:%S"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeOfDayFormat(c.timeFormat, c.amPmFormat, false), c.expected)
            << '"' << c.timeFormat << "\" with \"" << c.amPmFormat << '"';
}

TEST(ToUtf8Test, DecodesInTheGivenCharacterSet) {
    struct Case {
        std::string text;
        const char* charset;
        std::string expected;
    };
    const Case cases[] = {
        {"14:05:09", "ANSI_X3.4-1968", "14:05:09"},
        {"\xA0", "ISO-8859-1", "\u00A0"},                    // fr_FR.ISO-8859-1's separator
        {"\xE2\x80\xAF", "UTF-8", "\u202F"},                 // fr_FR.UTF-8's separator
        {"02:05:09 \xE5", "ISO-8859-6", "02:05:09 \u0645"},  // ar_AE's PM
        {"\xA4\x55\xA4\xC8", "BIG5-HKSCS", "\u4E0B\u5348"},  // zh_HK's PM
        {"14\xBB\xFE"
         "05\xCA\xAC"
         "09\xC9\xC3",
         "EUC-JP",
         "14\u6642"
         "05\u5206"
         "09\u79D2"},
        {"1\xFF"
         "2",
         "UTF-8",
         "1\uFFFD"
         "2"},  // not UTF-8
        {"1\xA0"
         "2",
         "ANSI_X3.4-1968",
         "1\uFFFD"
         "2"},                              // not ASCII
        {"1\xE2\x80", "UTF-8", "1\uFFFD"},  // cut short
        {"1\xA0"
         "2",
         "NO-SUCH-CHARSET",
         "1\uFFFD"
         "2"},
        {"", "UTF-8", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToUtf8(c.text, c.charset), c.expected) << c.charset;
}

// ---- real locales -----------------------------------------------------------

struct LocaleCase {
    const char* name;     // as setlocale is given it
    const char* source;   // in /usr/share/i18n/locales; none for C
    const char* charmap;  // in /usr/share/i18n/charmaps
    const char* zone;     // TZ
    const char* timeOfDay;
    const char* thousandsSeparator;
    // Locales of LC_NUMERIC and LC_TIME in place of `name`'s, none of them
    // built for the case: each of them is also a case of its own.
    const char* numeric = nullptr;
    const char* time = nullptr;
};

// 14:05:09 local time on 14 November 2023 in each case's zone.
const LocaleCase kLocales[] = {
    {"C", nullptr, nullptr, "UTC", "14:05:09", ""},
    {"en_IN.UTF-8", "en_IN", "UTF-8", "Asia/Kolkata", "02:05:09 PM", ","},
    {"hi_IN.UTF-8", "hi_IN", "UTF-8", "Asia/Kolkata",
     "02:05:09 \u0905\u092A\u0930\u093E\u0939\u094D\u0928", ","},
    {"en_US.UTF-8", "en_US", "UTF-8", "America/New_York", "02:05:09 PM", ","},
    {"de_DE.UTF-8", "de_DE", "UTF-8", "Europe/Berlin", "14:05:09", "."},
    {"fr_FR.UTF-8", "fr_FR", "UTF-8", "Europe/Paris", "14:05:09", "\u202F"},
    {"fr_FR.ISO-8859-1", "fr_FR", "ISO-8859-1", "Europe/Paris", "14:05:09", "\u00A0"},
    {"ar_AE.ISO-8859-6", "ar_AE", "ISO-8859-6", "Asia/Dubai", "02:05:09 \u0645", ","},
    {"zh_HK.BIG5-HKSCS", "zh_HK", "BIG5-HKSCS", "Asia/Hong_Kong",
     "\u4E0B\u5348 02\u6642"
     "05\u5206"
     "09\u79D2",
     ","},
    {"ja_JP.EUC-JP", "ja_JP", "EUC-JP", "Asia/Tokyo",
     "14\u6642"
     "05\u5206"
     "09\u79D2",
     ","},
    // 12-hour formats but empty morning and afternoon markers: 24 hours.
    {"ms_MY.UTF-8", "ms_MY", "UTF-8", "Asia/Kuala_Lumpur", "14:05:09", ","},
    {"hy_AM.UTF-8", "hy_AM", "UTF-8", "Asia/Yerevan", "14:05:09", ","},
    {"sm_WS.UTF-8", "sm_WS", "UTF-8", "Pacific/Apia", "14:05:09", ","},
    // Each text is in its own category's character set, whatever LC_CTYPE's.
    {"C", nullptr, nullptr, "Europe/Paris", "14:05:09", "\u202F", "fr_FR.UTF-8"},
    {"C", nullptr, nullptr, "Asia/Kolkata", "02:05:09 \u0905\u092A\u0930\u093E\u0939\u094D\u0928",
     "", nullptr, "hi_IN.UTF-8"},
    {"fr_FR.ISO-8859-1", nullptr, nullptr, "Asia/Kolkata",
     "02:05:09 \u0905\u092A\u0930\u093E\u0939\u094D\u0928", ",", "hi_IN.UTF-8", "hi_IN.UTF-8"},
    {"hi_IN.UTF-8", nullptr, nullptr, "Asia/Dubai", "02:05:09 \u0645", "\u00A0", "fr_FR.ISO-8859-1",
     "ar_AE.ISO-8859-6"},
};

// Sets an environment variable for its lifetime, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
        tzset();
    }
    ~ScopedEnvironment() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
        tzset();
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Builds every locale of kLocales into `folder`, all localedef runs at once.
void BuildLocales(const fs::path& folder) {
    std::vector<std::pair<const LocaleCase*, std::unique_ptr<test::Process>>> runs;
    for (const LocaleCase& c : kLocales) {
        if (c.source == nullptr) continue;
        runs.emplace_back(&c, std::make_unique<test::Process>(
                                  std::vector<std::string>{"localedef", "-i", c.source, "-f",
                                                           c.charmap, (folder / c.name).string()},
                                  test::ProcessOptions{.capture = true}));
    }
    for (auto& [c, run] : runs) {
        const test::RunResult built = run->Finish(std::chrono::seconds(60));
        ASSERT_EQ(built.exitCode, 0) << "localedef could not build " << c->name
                                     << " (the locales package holds its sources):\n"
                                     << built.out << built.err;
    }
}

// Under ctest the locales are built once, by TestLocales.Build, into the
// folder KX_TEST_LOCALES names (the fixture test_locales).
const char* SharedLocaleFolder() { return std::getenv("KX_TEST_LOCALES"); }

// A folder of its own under /tmp, or an empty path when mkdtemp fails.
fs::path NewLocaleFolder() {
    char pattern[] = "/tmp/kx-locales-XXXXXX";
    return mkdtemp(pattern) != nullptr ? fs::path(pattern) : fs::path();
}

TEST(TestLocales, Build) {
    std::error_code error;
    fs::path folder = NewLocaleFolder();
    ASSERT_FALSE(folder.empty()) << "mkdtemp: " << std::strerror(errno);
    if (const char* shared = SharedLocaleFolder()) {
        fs::remove_all(folder, error);
        folder = shared;
        fs::remove_all(folder, error);
        ASSERT_TRUE(fs::create_directories(folder, error)) << folder << ": " << error.message();
    }
    BuildLocales(folder);
    if (!SharedLocaleFolder()) fs::remove_all(folder, error);
}

// Points LOCPATH at the locales of kLocales: the shared folder, or else a
// folder of its own that it builds and takes away afterwards.
class LocaleTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (const char* shared = SharedLocaleFolder()) {
            locpath_.emplace("LOCPATH", shared);
            return;
        }
        folder_ = NewLocaleFolder();
        ASSERT_FALSE(folder_.empty()) << "mkdtemp: " << std::strerror(errno);
        BuildLocales(folder_);
        locpath_.emplace("LOCPATH", folder_.string());
    }

    static void TearDownTestSuite() {
        locpath_.reset();
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    void SetUp() override { saved_ = std::setlocale(LC_ALL, nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    static inline fs::path folder_;
    static inline std::optional<ScopedEnvironment> locpath_;
    std::string saved_;
};

TEST_F(LocaleTableTest, TimeOfDayAndThousandsSeparator) {
    for (const LocaleCase& c : kLocales) {
        SCOPED_TRACE(std::string(c.name) +
                     (c.numeric ? std::string(", numbers ") + c.numeric : "") +
                     (c.time ? std::string(", times ") + c.time : "") + " in " + c.zone);
        ASSERT_NE(std::setlocale(LC_ALL, c.name), nullptr);
        if (c.numeric) {
            ASSERT_NE(std::setlocale(LC_NUMERIC, c.numeric), nullptr);
        }
        if (c.time) {
            ASSERT_NE(std::setlocale(LC_TIME, c.time), nullptr);
        }
        const ScopedEnvironment zone("TZ", c.zone);
        std::tm local{};
        local.tm_year = 2023 - 1900;
        local.tm_mon = 10;
        local.tm_mday = 14;
        local.tm_hour = 14;
        local.tm_min = 5;
        local.tm_sec = 9;
        local.tm_isdst = -1;
        ASSERT_NE(std::mktime(&local), static_cast<std::time_t>(-1));  // fills in the zone
        EXPECT_EQ(LocaleTimeOfDayText(local), c.timeOfDay);
        EXPECT_EQ(LocaleThousandsSeparator(), c.thousandsSeparator);
    }
}

}  // namespace
}  // namespace kx
