// The window in the finder's namespace of a device network, on the real
// beacon port: a device on the finder's link whose address lies outside the
// finder's networks is shown with the reachability text and the interface's
// name, one inside them is not, and an address added to the interface while
// the window runs clears the text.
#include <gtest/gtest.h>
#include <QTest>

#include <chrono>
#include <regex>

#include "tests/support/device_network.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/window_services.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStrayAddress = "198.18.5.7";  // outside 10.81.1.0/24

TEST(ReachabilityNetns, OutsideTheLinksNetworksSaysWhyUntilAnAddressIsAdded) {
    KX_REQUIRE(test::NetworkNamespaces());
    test::DeviceNetwork net(2);
    // The stray device holds its address beside its own; the finder's host
    // takes datagrams from a source it has no route back to.
    ASSERT_EQ(net.InNamespace(net.DeviceNamespace(1),
                              {"sh", "-c",
                               "ip addr add 198.18.5.7/24 dev \"$(ip -o -4 addr show to "
                               "10.81.1.2 | cut -d' ' -f2)\""})
                  .exitCode,
              0);
    ASSERT_EQ(
        net.InNamespace(
               net.FinderNamespace(),
               {"sh", "-c", "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"})
            .exitCode,
        0);

    test::RunInside(net.FinderNamespace(), [&] {
        TApplication application;
        FakeClock* clock = nullptr;
        TForm1 form(application, TestFormServices(kBeaconPort, clock));
        net.SetBeaconing(2, true);
        const auto beacon = test::DeviceNetwork::BeaconBytes(1);
        const std::vector<std::uint8_t> bytes(beacon.begin(), beacon.end());

        const auto rowOf = [&](const std::string& ip) -> int {
            for (unsigned k = 1; k <= form.Session().Table().DeviceCount; ++k)
                if (form.Session().Table().Devices[k].IP == ip) return static_cast<int>(k);
            return 0;
        };
        // Until both are known and the stray one's tooltip is written.
        QString why;
        for (int i = 0; i < 100 && (why.isEmpty() || rowOf(net.DeviceAddress(2)) == 0); ++i) {
            net.SendFrom(1, kStrayAddress, kBeaconPort, bytes);
            QTest::qWait(30);
            form.RefreshTimerTimer();
            if (const int row = rowOf(kStrayAddress))
                why = form.Controls().lbl[row - 1]->accessibleDescription();
        }
        ASSERT_NE(rowOf(kStrayAddress), 0);
        ASSERT_NE(rowOf(net.DeviceAddress(2)), 0);
        std::smatch heardOn;
        const std::string text = why.toStdString();
        ASSERT_TRUE(std::regex_search(text, heardOn,
                                      std::regex("198\\.18\\.5\\.7 was heard on ([^,]+), whose "
                                                 "networks are 10\\.81\\.1\\.1/24; ")))
            << text;
        const std::string link = heardOn[1];
        EXPECT_NE(text.find("sudo ip addr add 198.18.5.250/24 dev " + link), std::string::npos);
        EXPECT_EQ(form.Controls().lbl[rowOf(net.DeviceAddress(2)) - 1]->toolTip(), "")
            << "a device inside the link's network needs no word";

        // The user follows the advice while the window runs.
        ASSERT_EQ(net.InNamespace(net.FinderNamespace(),
                                  {"ip", "addr", "add", "198.18.5.250/24", "dev", link})
                      .exitCode,
                  0);
        const int row = rowOf(kStrayAddress);
        for (int i = 0; i < 100 && !form.Controls().lbl[row - 1]->toolTip().isEmpty(); ++i)
            QTest::qWait(20);
        EXPECT_EQ(form.Controls().lbl[row - 1]->toolTip(), "")
            << "the added address clears the text";
        EXPECT_NE(form.Menus().DeviceMenu(row), nullptr);
        net.SetBeaconing(2, false);
    });
}

}  // namespace
