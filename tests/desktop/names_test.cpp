// The window's names file as the program meets it: read from the
// configuration folder it is given, its bad lines told on standard error
// while the window opens as always, its names in the device list and never
// in the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/support/device_network.h"
#include "tests/support/finder_layout.h"
#include "tests/support/finder_window.h"
#include "tests/support/requirements.h"
#include "tests/support/x_display.h"

namespace kx::test {
namespace {

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(FinderNames, BadLineToldOnceOnStandardErrorAndTheNameInTheDeviceListOnly) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(1);
    XDisplay session(kDesktop);
    const std::string device = DeviceNetwork::DeviceAddress(1);
    const std::string config = session.TempDir() + "/config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((config + "/kxnet-finder").c_str(), 0700), 0);
    const std::string names = config + "/kxnet-finder/names";
    std::ofstream(names) << "# the test's devices\n" << device << " Boiler & <room>\nnot-a-key x\n";

    FinderWindow finder(session, {.program = KX_FINDER_PROGRAM,
                                  .netns = network.FinderNamespace(),
                                  .env = {"XDG_CONFIG_HOME=" + config}});
    const auto window = finder.WaitForWindow(kCaptionPattern, Millis{10000});
    ASSERT_TRUE(window) << "no window; finder log:\n" << FileText(finder.LogPath());
    network.SetBeaconing(1, true);
    EXPECT_TRUE(finder.WaitForIconName(*window, "[1/1] KX.NET quick finder", Millis{5000}));
    const std::vector<std::string> lines = finder.ReadLogLines(*window);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(device + ": Discovered at \\d\\d:\\d\\d:\\d\\d")))
        << "no name in the log: " << lines[0];

    // "Copy device list", the pane's menu's last entry but "Devices".
    const auto stamp = [&] {
        return session
            .Client({"xclip", "-o", "-selection", "clipboard", "-t", "TIMESTAMP"}, Millis{3000})
            .out;
    };
    const std::string before = stamp();
    finder.Key(*window, "shift+F10");
    finder.Key(*window, "Up");
    finder.Key(*window, "Up");
    finder.Key(*window, "Return");
    EXPECT_TRUE(WaitUntil([&] { return stamp() != before; }, Millis{3000}));
    const std::string list =
        session.Client({"xclip", "-o", "-selection", "clipboard"}, Millis{3000}).out;
    EXPECT_NE(list.find("\n" + device + "\t"), std::string::npos) << list;
    EXPECT_NE(list.find("\tBoiler & <room>\n"), std::string::npos) << list;

    finder.CloseThroughWindowManager(*window);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{5000}), 0) << FileText(finder.LogPath());
    const std::string told = FileText(finder.LogPath());
    EXPECT_EQ(Count(told, "KXNet_sniffer: " + names +
                              ":3: \"not-a-key\" is not a serial number, "
                              "a hardware address or an IPv4 address\n"),
              1u)
        << "told once, however many refreshes read the unchanged file:\n"
        << told;
    EXPECT_EQ(Count(told, names), 1u) << told;
}

}  // namespace
}  // namespace kx::test
