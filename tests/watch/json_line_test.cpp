#include "core/json_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "watch/event_time_text.h"
#include "watch/json_writer.h"

namespace kx::watch {
namespace {

// Strings that must come back from a real JSON parser exactly as given.
TEST(JsonLine, StringsSurviveAParserUnchanged) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"plain", "198.18.0.11"},
        {"empty", ""},
        {"quote and backslash", "a \"b\" \\c\\"},
        {"CR LF of a socket error",
         "UDP error! \r\n10.0.0.7\r\n  Socket Error # 10040\r\nMessage too long."},
        {"tab and other controls", std::string("t\tx\x01y\x1f z\x7f", 10)},
        {"NUL inside", std::string("a\0b", 3)},
        {"UTF-8 no-break space of a locale",
         "1\xC2\xA0"
         "000"},
        {"four-byte UTF-8", "\xF0\x9F\x93\xA1"},
    };
    for (const Case& c : cases) {
        const std::string line = JsonLine().String("text", c.text).Text();
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
        const nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed.at("text").get<std::string>(), c.text) << c.name;
    }
}

TEST(JsonLine, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"cut sequence at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const nlohmann::json parsed = nlohmann::json::parse(JsonLine().String("t", c.text).Text());
        EXPECT_EQ(parsed.at("t").get<std::string>(), c.expected) << c.name;
    }
}

TEST(JsonLine, AnEventWithANullSerialAndNumbers) {
    const std::string line = JsonLine()
                                 .String("event", "discovered")
                                 .String("address", "198.18.0.11")
                                 .Null("serial")
                                 .Number("slot", 1)
                                 .Number("beacons", 4294967295)
                                 .Text();
    EXPECT_EQ(line, R"({"event":"discovered","address":"198.18.0.11","serial":null,"slot":1,)"
                    R"("beacons":4294967295})");
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_TRUE(parsed.at("serial").is_null());
    EXPECT_EQ(parsed.at("beacons").get<std::uint64_t>(), 4294967295u);
    EXPECT_EQ(JsonLine().Text(), "{}");
}

TEST(JsonLine, DecimalsAreExactWithoutRounding) {
    struct Case {
        std::int64_t scaled;
        unsigned decimals;
        const char* expected;
        double value;
    };
    const Case cases[] = {
        {84, 3, "0.084", 0.084},           {0, 3, "0.000", 0},
        {1234, 3, "1.234", 1.234},         {1000999, 3, "1000.999", 1000.999},
        {-5, 3, "-0.005", -0.005},         {7, 0, "7", 7},
        {999999, 6, "0.999999", 0.999999},
    };
    for (const Case& c : cases) {
        const std::string line = JsonLine().Decimal("ms", c.scaled, c.decimals).Text();
        EXPECT_EQ(line, std::string(R"({"ms":)") + c.expected + "}");
        EXPECT_DOUBLE_EQ(nlohmann::json::parse(line).at("ms").get<double>(), c.value) << line;
    }
    const std::string lowest =
        JsonLine().Decimal("x", std::numeric_limits<std::int64_t>::min(), 3).Text();
    EXPECT_EQ(lowest, R"({"x":-9223372036854775.808})");
}

// The watch's writer, which renders its events straight into its output, in
// the very bytes of JsonLine: every kind of text, the numbers' extremes.
TEST(JsonWriter, WritesTheBytesJsonLineWrites) {
    const std::string texts[] = {
        "",
        "198.18.0.11",
        "a \"b\" \\c\\",
        "CR LF\r\nof an error",
        std::string("t\tx\x01y\x1f z\x7f", 10),
        std::string("a\0b", 3),
        "1\xC2\xA0"
        "000",
        "\xF0\x9F\x93\xA1",
        "caf\xE9",
        "x\xE2\x82",
        "\xC0\xAF",
        "\xED\xA0\x80",
        "~ and space ",
        "\x7F",
    };
    for (const std::string& text : texts) {
        std::string out = "before", expected = "before";
        AppendJsonString(out, text);
        expected += JsonString(text);
        EXPECT_EQ(out, expected) << text;
    }
    constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{7},
                                 std::int64_t{4294967295}, kLowest, kHighest}) {
        std::string out;
        JsonWriter(out).Number("n", n).Null("z").End();
        EXPECT_EQ(out, JsonLine().Number("n", n).Null("z").Text());
        for (const unsigned decimals : {0u, 1u, 3u, 6u, 19u, 25u}) {
            out.clear();
            JsonWriter(out).Decimal("ms", n, decimals).End();
            EXPECT_EQ(out, JsonLine().Decimal("ms", n, decimals).Text()) << n << " " << decimals;
        }
    }
    std::string empty;
    JsonWriter(empty).End();
    EXPECT_EQ(empty, "{}");
}

// The zone is the process's TZ; each case sets it and restores it after.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

TEST(Rfc3339LocalTime, CarriesTheLocalOffsetAndMilliseconds) {
    // 2026-12-25T13:05:09.123Z
    const timespec moment{1798203909, 123456789};
    struct Case {
        const char* zone;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", "2026-12-25T13:05:09.123+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-25T14:05:09.123+01:00"},
        {"IST-5:30", "2026-12-25T18:35:09.123+05:30"},
        {"NST3:30", "2026-12-25T09:35:09.123-03:30"},
        {"HST10", "2026-12-25T03:05:09.123-10:00"},
        // Offsets RFC 3339 can't write: the same instant in UTC.
        {"XXX-0:00:30", "2026-12-25T13:05:09.123Z"},
        {"XXX-5:30:15", "2026-12-25T13:05:09.123Z"},
        {"XXX+24", "2026-12-25T13:05:09.123Z"},
        {"XXX-24", "2026-12-25T13:05:09.123Z"},
        {"XXX-23:59", "2026-12-26T13:04:09.123+23:59"},
    };
    for (const Case& c : cases) {
        LocalZone zone(c.zone);
        EXPECT_EQ(Rfc3339LocalTime(moment), c.expected) << c.zone;
    }
    LocalZone zone("UTC0");
    EXPECT_EQ(Rfc3339LocalTime(timespec{1798203909, 999999999}), "2026-12-25T13:05:09.999+00:00");
    EXPECT_EQ(Rfc3339LocalTime(timespec{1798203909, 0}), "2026-12-25T13:05:09.000+00:00");
}

// The time of the watch's lines, made once a second, is what
// Rfc3339LocalTime writes for every instant: through each second, across
// seconds, minutes and days, back in time, at a change to summer time and
// back, in zones of half hours and of offsets RFC 3339 can't write.
TEST(EventTimeText, WritesWhatRfc3339LocalTimeWritesAtEveryInstant) {
    const std::time_t starts[] = {
        1798203909,  // 2026-12-25T13:05:09Z
        1798243199,  // the last second of 2026-12-25 in UTC
        1774745998,  // 2026-03-29T00:59:58Z: Berlin goes to summer time
        1792889998,  // 2026-10-25T00:59:58Z: and back
        0,           // 1970: Monrovia's offset had seconds
        -1,
    };
    const char* zones[] = {"UTC0",         "Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3",
                           "Asia/Kolkata", "NST3:30",       "Africa/Monrovia",
                           "XXX-5:30:15",  "XXX+24"};
    for (const char* name : zones) {
        LocalZone zone(name);
        EventTimeText times;
        for (const std::time_t start : starts) {
            std::vector<timespec> instants;
            for (long ms = 0; ms < 3500; ms += 7)
                instants.push_back({start + ms / 1000, ms % 1000 * 1000000 + 999999});
            instants.push_back({start, 0});  // back again
            instants.push_back({start + 1, 999999999});
            instants.push_back({start, -1});  // not normalized: written as given
            instants.push_back({start, 1000000000});
            for (const timespec& at : instants) {
                std::string out = "x", expected = "x";
                times.Append(out, at);
                expected += Rfc3339LocalTime(at);  // by append: GCC 12 warns falsely on "x" + ...
                ASSERT_EQ(out, expected)
                    << name << " at " << at.tv_sec << " s " << at.tv_nsec << " ns";
            }
        }
    }
}

}  // namespace
}  // namespace kx::watch
