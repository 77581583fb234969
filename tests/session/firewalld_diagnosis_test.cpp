// "Why is nothing heard?" against a real firewalld (Debian's, on nftables)
// in the finder's namespace of a device network, on a private system bus:
// its default zone drops the device's beacons and the diagnosis names the
// zone and says UDP 9021 is not let in, with the command; after that
// command, with the package's service file, the beacons arrive and the
// diagnosis says they are let in.
#include <gtest/gtest.h>
#include <QTest>

#include <stdlib.h>

#include "net/interface_addresses.h"
#include "tests/support/device_network.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/requirements.h"
#include "tests/support/test_firewalld.h"
#include "tests/support/test_network.h"
#include "tests/support/window_services.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

// Runs the window's loop until `done` holds, for at most `seconds`.
template <typename Done>
bool WaitInWindow(TForm1& form, Done done, int seconds) {
    for (int i = 0; i < seconds * 10 && !done(); ++i) {
        QTest::qWait(100);
        form.RefreshTimerTimer();
    }
    return done();
}

TEST(FirewalldDiagnosis, TheDefaultZoneDropsBeaconsUntilTheServiceIsAdded) {
    KX_REQUIRE(test::NetworkNamespaces());
    KX_REQUIRE(test::Tools({"firewalld", "firewall-cmd", "dbus-daemon", "unshare", "mount"}));
    test::DeviceNetwork net(1);
    test::PrivateSystemBus bus;
    // Before the window's first use of the system bus, which reads it once.
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1), 0);
    {
        // The bus without firewalld on it.
        std::optional<FirewalldState> none;
        FirewalldQuery query([&](const FirewalldState& state) { none = state; });
        query.Start();
        for (int i = 0; i < 100 && !none; ++i)
            QTest::qWait(50);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->status, FirewalldState::Status::NotRunning) << none->error;
    }
    test::TestFirewalld firewalld(bus, net.FinderNamespace(), {KX_FIREWALLD_SERVICE});
    ASSERT_EQ(firewalld.Command({"--get-default-zone"}).out, "public\n");

    test::RunInside(net.FinderNamespace(), [&] {
        TApplication application;
        FakeClock* clock = nullptr;
        TForm1 form(application, TestFormServices(kBeaconPort, clock));
        net.SetBeaconing(1, true);
        form.Menus().ShowDiagnosis();
        const auto text = [&] { return form.Menus().Diagnosis()->Text().toStdString(); };
        const auto says = [&](const std::string& part) {
            return text().find(part) != std::string::npos;
        };

        ASSERT_TRUE(WaitInWindow(
            form, [&] { return says("default zone public"); }, 20))
            << text() << firewalld.Log();
        // Thirty beacons' time: none got through.
        WaitInWindow(
            form, [] { return false; }, 3);
        EXPECT_EQ(form.Session().Table().DeviceCount, 0u) << "the zone drops the beacons";
        EXPECT_TRUE(form.Session().DatagramsByInterface().empty());
        EXPECT_TRUE(
            says("  firewalld: running, default zone public: does not let UDP 9021 in "
                 "(nothing in the zone lets UDP 9021 in)\n"
                 "    to allow it: sudo firewall-cmd --add-service=kxnet-finder\n"))
            << text();
        EXPECT_TRUE(says("No datagram to port 9021 has arrived since the finder started."))
            << text();

        // Anyone but root is asked nothing that firewalld would put to the
        // desktop for an administrator's password.
        std::optional<FirewalldState> asUser;
        FirewalldQuery userQuery([&](const FirewalldState& state) { asUser = state; }, false);
        userQuery.Start();
        ASSERT_TRUE(WaitInWindow(
            form, [&] { return asUser.has_value(); }, 10));
        EXPECT_EQ(asUser->status, FirewalldState::Status::Answered) << asUser->error;
        EXPECT_EQ(asUser->defaultZone, "public");
        EXPECT_EQ(asUser->judgement.verdict, FirewallVerdict::CantTell);

        const test::RunResult added = firewalld.Command({"--add-service=kxnet-finder"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        EXPECT_TRUE(WaitInWindow(
            form, [&] { return form.Session().Table().DeviceCount == 1; }, 10))
            << "the beacons arrive once the service is added";
        EXPECT_TRUE(WaitInWindow(
            form,
            [&] {
                return says(
                    "  firewalld: running, default zone public: lets UDP 9021 in (the "
                    "zone's service kxnet-finder)\n");
            },
            10))
            << text();
        // Within a second of the window's own refresh, the datagrams are counted.
        EXPECT_TRUE(WaitInWindow(
            form, [&] { return !says("No datagram to port 9021"); }, 5))
            << text();
        EXPECT_TRUE(says(": 10.81.1.1/24; ")) << "the finder's link and its network\n" << text();

        // The link bound to a zone of its own: that zone is the one that counts.
        ASSERT_EQ(form.Session().DatagramsByInterface().size(), 1u);
        const std::string link =
            InterfaceName(form.Session().DatagramsByInterface().begin()->first);
        const test::RunResult bound =
            firewalld.Command({"--zone=drop", "--change-interface=" + link});
        ASSERT_EQ(bound.exitCode, 0) << bound.err;
        EXPECT_TRUE(WaitInWindow(
            form,
            [&] {
                return says("  firewalld: zone drop of " + link +
                            ": does not let UDP 9021 in (nothing in the zone lets UDP 9021 in)\n"
                            "    to allow it: sudo firewall-cmd --zone=drop "
                            "--add-service=kxnet-finder\n");
            },
            10))
            << text();
        net.SetBeaconing(1, false);
    });
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
