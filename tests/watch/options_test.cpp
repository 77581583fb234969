#include "watch/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::watch {
namespace {

ParsedOptions Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kxnet-finder-watch");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(words.size()), argv.data());
}

TEST(WatchOptions, EveryOptionIsRead) {
    const ParsedOptions parsed = Parse({"--json", "--log-packets", "--log-other", "--ping", "--mac",
                                        "--settle", "0.5", "--seconds=5", "--until-live", "2"});
    ASSERT_EQ(parsed.error, "");
    const WatchOptions& o = parsed.options;
    EXPECT_TRUE(o.json && o.logPackets && o.logOther && o.ping && o.mac);
    EXPECT_DOUBLE_EQ(o.settleSeconds, 0.5);
    EXPECT_EQ(o.seconds, 5.0);
    EXPECT_EQ(o.untilLive, 2u);

    const WatchOptions none = Parse({}).options;
    EXPECT_FALSE(none.json || none.logPackets || none.logOther || none.ping || none.mac);
    EXPECT_DOUBLE_EQ(none.settleSeconds, 2);
    EXPECT_FALSE(none.seconds || none.untilLive);
    EXPECT_TRUE(Parse({"-h"}).options.help);
    EXPECT_TRUE(Parse({"--version"}).options.version);
    EXPECT_EQ(Parse({"--settle", "0"}).options.settleSeconds, 0);
    const ParsedOptions list = Parse({"--list", "--json", "--mac", "--names", "/etc/names"});
    ASSERT_EQ(list.error, "");
    EXPECT_TRUE(list.options.list && list.options.json && list.options.mac);
    EXPECT_EQ(list.options.namesPath, "/etc/names");
}

TEST(WatchOptions, BadUsageSaysWhy) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // The accepted range is named, so that a value just out of it says how far to go.
    const std::string seconds =
        "--seconds wants a number of seconds above 0 and up to 31622400 (366 days), not ";
    const std::string listAlone =
        "--list takes only --json, --settle, --mac and --names (--log-packets, --log-other, "
        "--ping, --seconds and --until-live are for watching)";
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--seconds"}, "option '--seconds' needs a value"},
        {{"--seconds", "0"}, seconds + "'0'"},
        {{"--seconds", "-1"}, seconds + "'-1'"},
        {{"--seconds", "5s"}, seconds + "'5s'"},
        {{"--seconds", "nan"}, seconds + "'nan'"},
        {{"--seconds", "1e99"}, seconds + "'1e99'"},
        {{"--seconds", "1e9"}, seconds + "'1e9'"},
        {{"--settle", "-0.1"},
         "--settle wants a number of seconds from 0 to 31622400 (366 days), not '-0.1'"},
        {{"--until-live", "0"}, "--until-live wants a number of devices from 1 to 10, not '0'"},
        {{"--until-live", "11"}, "--until-live wants a number of devices from 1 to 10, not '11'"},
        {{"--until-live", "2.5"}, "--until-live wants a number of devices from 1 to 10, not '2.5'"},
        {{"--json", "extra"}, "unexpected argument 'extra'"},
        {{"--json=yes"}, "unknown option '--json=yes'"},
        {{"--names"}, "option '--names' needs a value"},
        {{"--names="}, "--names wants a file"},
        {{"--list", "--ping"}, listAlone},
        {{"--list", "--seconds", "3"}, listAlone},
        {{"--until-live", "1", "--list"}, listAlone},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const auto& w : c.words)
            words += w + " ";
        EXPECT_EQ(Parse(c.words).error, c.error) << words;
    }
}

TEST(WatchOptions, HelpNamesEveryOption) {
    const std::string help = UsageText("kxnet-finder-watch");
    for (const char* option :
         {"--json", "--log-packets", "--log-other", "--ping", "--mac", "--settle", "--seconds",
          "--until-live", "--list", "--names", "--help", "--version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(WatchOptions, MetricsAreOffUnlessAskedAndABadAddressIsSaid) {
    EXPECT_FALSE(Parse({}).options.metricsListen);
    EXPECT_EQ(Parse({}).options.metricsFile, "");
    const ParsedOptions both =
        Parse({"--metrics-listen", "127.0.0.1:9999", "--metrics-file", "/run/x/kxnet.prom"});
    ASSERT_EQ(both.error, "");
    ASSERT_TRUE(both.options.metricsListen);
    EXPECT_EQ(both.options.metricsListen->Text(), "127.0.0.1:9999");
    EXPECT_EQ(both.options.metricsFile, "/run/x/kxnet.prom");

    EXPECT_EQ(Parse({"--metrics-listen", "localhost:80"}).error,
              "--metrics-listen wants ADDRESS:PORT, an IPv4 address (none for every address) "
              "and a port from 1 to 65535, not 'localhost:80'");
    EXPECT_EQ(Parse({"--metrics-file", ""}).error, "--metrics-file wants a file");
    EXPECT_EQ(Parse({"--metrics-listen"}).error, "option '--metrics-listen' needs a value");
    const std::string help = UsageText("kxnet-finder-watch");
    for (const char* option : {"--metrics-listen ADDRESS:PORT", "--metrics-file PATH", "10020"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace kx::watch
