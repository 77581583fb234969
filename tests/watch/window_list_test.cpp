// kxnet-finder-watch --list beside the window of the same user: the window
// holds port 9021, and the user has neither root nor cap_net_raw, so only
// the window's own answer can give the table. Both run as nobody in the
// finder's host of a device network, with the window's runtime folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/device_network.h"
#include "tests/support/finder_layout.h"
#include "tests/support/finder_window.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/x_display.h"

namespace kx::test {
namespace {

// --list as nobody without capabilities, asking in `runtimeDir`.
RunResult ListAsNobody(const DeviceNetwork& network, const std::string& runtimeDir,
                       const std::vector<std::string>& options) {
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  "--inh-caps=-all",
                                  "--bounding-set=-all",
                                  "--",
                                  KX_WATCH_PROGRAM,
                                  "--list"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunToEnd(argv,
                    {.env = {"XDG_RUNTIME_DIR=" + runtimeDir, "RUNTIME_DIRECTORY=", "LC_ALL=C"},
                     .netns = network.FinderNamespace(),
                     .capture = true},
                    Millis{10000});
}

TEST(WindowList, ListOfTheWindowsUserGetsTheWindowsTable) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(1);
    network.SetBeaconing(1, true);
    // Users may ping, as on a desktop (systemd's default): the window opens
    // its echo socket without privileges.
    ASSERT_EQ(network
                  .InNamespace(network.FinderNamespace(),
                               {"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"})
                  .exitCode,
              0);
    XDisplay display(kDesktop);
    // A configuration folder of nobody's own, with no names in it.
    const std::string config = display.TempDir() + "/config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    FinderWindow finder(display, {.program = KX_FINDER_PROGRAM,
                                  .netns = network.FinderNamespace(),
                                  .asNobody = true,
                                  .env = {"XDG_CONFIG_HOME=" + config}});
    const auto window = finder.WaitForWindow(kCaptionPattern, Millis{10000});
    ASSERT_TRUE(window) << "no window; finder log:\n" << FileText(finder.LogPath());
    ASSERT_TRUE(finder.WaitForIconName(*window, "[1/1] KX.NET quick finder", Millis{5000}));

    const std::regex line(DeviceNetwork::DeviceAddress(1) + "\t\t\tlive\t[0-9]+\t[a-z0-9@-]+\t\n");
    RunResult text;
    EXPECT_TRUE(WaitUntil(
        [&] {
            text = ListAsNobody(network, finder.RuntimeDirectory(), {"--settle", "0.2"});
            return text.exitCode == 0;
        },
        Millis{5000}))
        << text.err;
    EXPECT_EQ(text.err, "");
    const std::size_t header = text.out.find('\n');
    ASSERT_NE(header, std::string::npos) << text.out;
    EXPECT_TRUE(std::regex_match(text.out.substr(header + 1), line)) << text.out;

    const RunResult json = ListAsNobody(network, finder.RuntimeDirectory(), {"--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("\"address\":\"" + DeviceNetwork::DeviceAddress(1) + "\""),
              std::string::npos)
        << json.out;

    finder.CloseThroughWindowManager(*window);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{5000}), 0);
    EXPECT_EQ(FileText(finder.LogPath()), "") << "the window answered without a word";
}

}  // namespace
}  // namespace kx::test
