// "Reach from this computer" against a real NetworkManager: the finder's
// window in a test host whose interface NetworkManager manages from a keyfile
// profile (10.81.1.1/24), both on a private system bus. A device at
// 10.77.0.9 on that link, whose host also answers ARP for 10.77.0.250, is
// reached with a free address of 10.77.0.0/24 by real ARP probes; "Ping"
// then answers; "Stop reaching" and closing the finder remove the address;
// the keyfile never changes. With NetworkManager stopped the entry offers the
// command in a message and no error box shows. A stand-in that never answers
// shows the adapter's limits: a call given up on, a call at its limit.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/icmp_echo.h"
#include "tests/support/network_manager_daemon.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/window_services.h"
#include "ui/desktop/network_manager_addresses.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDevice = "10.77.0.9";
constexpr const char* kTaken = "10.77.0.250";  // answered for by the device's host
constexpr const char* kFinderAddress = "10.81.1.1";

QAction* Entry(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text) return action;
    return nullptr;
}

// Closes, and counts, every error report (a critical message box) that shows.
class ErrorBoxWatch {
public:
    ErrorBoxWatch() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget);
                    box && box->isVisible() && box->icon() == QMessageBox::Critical) {
                    ++count;
                    box->close();
                }
        });
        timer_.start();
    }
    int count = 0;

private:
    QTimer timer_;
};

class ReachNetns : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(test::NetworkNamespaces());
        KX_REQUIRE(test::Tools({"NetworkManager", "nmcli", "dbus-daemon", "unshare", "mount"}));
        net = std::make_unique<test::TestNetwork>("rch");
        finder = net->AddHost("f");
        device = net->AddHost("d");
        link = net->Join({finder}, {device, std::string(kDevice) + "/24"});
        net->Ip(device, {"addr", "add", std::string(kTaken) + "/24", "dev", link.second});
        net->Ip(device, {"route", "add", "10.81.1.0/24", "dev", link.second});
        // The finder takes beacons from a network it has no route to (yet).
        for (const char* conf : {"all", "default", link.first.c_str()})
            net->Sysctl(finder, std::string("net.ipv4.conf.") + conf + ".rp_filter=0");
        bus = std::make_unique<test::PrivateSystemBus>();
        // The finder's own calls go to the private bus (read when Qt first
        // connects to the system bus).
        ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1), 0);
        nm = std::make_unique<test::NetworkManagerDaemon>(*bus, finder, link.first,
                                                          std::string(kFinderAddress) + "/24");
        keyfile = test::FileText(nm->ProfilePath());
        ASSERT_FALSE(keyfile.empty());
        beacons = test::OpenUdpSocketIn(device, kDevice, kBeaconPort);
    }
    void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    std::string FinderAddresses() const {
        return net->In(finder, {"ip", "-4", "-o", "addr", "show", "dev", link.first}).out;
    }
    void SendBeacon() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kBeaconPort);
        ::inet_pton(AF_INET, kFinderAddress, &to.sin_addr);
        const auto bytes = std::vector<std::uint8_t>(12, 0x5A);
        (void)::sendto(beacons.get(), bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The window on the real echo and probes, with quick probe timing.
    std::unique_ptr<TForm1> Window(TApplication& application) {
        FormServices services = TestFormServices(kBeaconPort, clock);
        services.makeEcho = [] { return std::make_unique<TPing>(); };
        services.reach.timing = {.probeWait = 50ms,
                                 .probeCount = 3,
                                 .probeMin = 100ms,
                                 .probeMax = 200ms,
                                 .announceWait = 300ms};
        return std::make_unique<TForm1>(application, std::move(services));
    }
    // Beacons until the device is known, heard on the link, with its
    // reachability entry; false if that never comes.
    bool Heard(TForm1& form) {
        for (int i = 0; i < 200; ++i) {
            SendBeacon();
            QTest::qWait(30);
            form.RefreshTimerTimer();
            if (form.Session().Table().DeviceCount == 1 &&
                form.Session().Facts()[1].interfaceIndex != 0) {
                const auto menu = form.Menus().DeviceMenu(1);
                if (Entry(*menu, "Reach from this computer")) return true;
            }
        }
        return false;
    }
    // The entry, once the menu has it: the interface's networks are read
    // again when the kernel tells of a changed address.
    void Choose(TForm1& form, const char* entry) {
        for (int i = 0; i < 200; ++i) {
            const auto menu = form.Menus().DeviceMenu(1);
            if (QAction* action = Entry(*menu, entry)) {
                action->trigger();
                return;
            }
            QTest::qWait(20);
        }
        ADD_FAILURE() << "no entry " << entry;
    }
    bool WaitFor(TForm1& form, DeviceReach::State state) {
        for (int i = 0; i < 600; ++i) {
            if (form.Menus().Reach().StateOf(form.Menus().ReachTarget(1)) == state) return true;
            QTest::qWait(25);
        }
        return false;
    }

    std::unique_ptr<test::TestNetwork> net;
    std::string finder, device;
    test::TestNetwork::Link link;
    std::unique_ptr<test::PrivateSystemBus> bus;
    std::unique_ptr<test::NetworkManagerDaemon> nm;
    std::string keyfile;
    OwnedFd beacons;
    FakeClock* clock = nullptr;
};

TEST_F(ReachNetns, ReachAddsAFreeAddressPingAnswersStopAndClosingRemoveIt) {
    test::RunInside(finder, [&] {
        TApplication application;
        ErrorBoxWatch errors;
        auto form = Window(application);
        ASSERT_TRUE(Heard(*form));
        EXPECT_EQ(form->Session().Table().Devices[1].IP, kDevice);

        Choose(*form, "Reach from this computer");
        ASSERT_TRUE(WaitFor(*form, DeviceReach::State::Reached)) << nm->Log().substr(0, 2000);
        const auto added = form->Menus().Reach().Added(form->Menus().ReachTarget(1));
        ASSERT_TRUE(added);
        const std::string address = DottedQuad(added->address);
        EXPECT_EQ(added->prefixLength, 24);
        EXPECT_TRUE(InNetwork(added->address, {*ParseDottedQuad(kDevice), 24})) << address;
        EXPECT_NE(address, kDevice);
        EXPECT_NE(address, kTaken) << "another host answers ARP for it";
        EXPECT_NE(FinderAddresses().find(address + "/24"), std::string::npos) << FinderAddresses();
        EXPECT_NE(FinderAddresses().find(std::string(kFinderAddress) + "/24"), std::string::npos)
            << "the profile's own address stays";
        ASSERT_NE(form->Menus().Details(1), nullptr);
        EXPECT_TRUE(form->Menus().Details(1)->Text().contains(QString::fromStdString(
            "Reach from this computer: " + address + "/24 added to " + link.first)));

        Choose(*form, "Ping");
        const QString log = form->Controls().Memo1->toPlainText();
        EXPECT_TRUE(log.contains(QString("Ping %1 ... OK (").arg(kDevice))) << log.toStdString();

        Choose(*form, "Stop reaching");
        ASSERT_TRUE(WaitFor(*form, DeviceReach::State::Idle));
        EXPECT_EQ(FinderAddresses().find(address + "/"), std::string::npos) << FinderAddresses();
        EXPECT_NE(FinderAddresses().find(std::string(kFinderAddress) + "/24"), std::string::npos);

        // Reached again, then the finder closes.
        Choose(*form, "Reach from this computer");
        ASSERT_TRUE(WaitFor(*form, DeviceReach::State::Reached));
        const std::string again =
            DottedQuad(form->Menus().Reach().Added(form->Menus().ReachTarget(1))->address);
        EXPECT_NE(FinderAddresses().find(again + "/24"), std::string::npos);
        testing::internal::CaptureStderr();
        form->close();
        form.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(FinderAddresses().find(again + "/"), std::string::npos) << FinderAddresses();
        EXPECT_EQ(errors.count, 0);
    });
    EXPECT_EQ(test::FileText(nm->ProfilePath()), keyfile) << "runtime only: the profile stays";
    const test::RunResult applied = nm->Nmcli({"-g", "IP4.ADDRESS", "device", "show", link.first});
    EXPECT_EQ(applied.out.find("10.77.0."), std::string::npos) << applied.out;
}

TEST_F(ReachNetns, WithNetworkManagerStoppedTheEntryOffersTheCommandAndNoErrorBox) {
    nm->Stop();
    test::RunInside(finder, [&] {
        TApplication application;
        ErrorBoxWatch errors;
        auto form = Window(application);
        ASSERT_TRUE(Heard(*form));
        Choose(*form, "Reach from this computer");
        QMessageBox* box = nullptr;
        for (int i = 0; i < 100 && box == nullptr; ++i) {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible()) box = b;
            if (box == nullptr) QTest::qWait(20);
        }
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_TRUE(box->text().startsWith("NetworkManager is not running on this computer."))
            << box->text().toStdString();
        EXPECT_TRUE(box->text().endsWith(QString::fromStdString(
            "sudo ip addr add 10.77.0.250/24 dev " + ShellWord(link.first))));
        bool offersCopy = false;
        for (QAbstractButton* button : box->buttons())
            offersCopy |= button->text() == "Copy command";
        EXPECT_TRUE(offersCopy);
        box->close();
        QTest::qWait(100);
        EXPECT_EQ(errors.count, 0);
        EXPECT_EQ(FinderAddresses().find("10.77.0."), std::string::npos);
    });
}

// A NetworkManager that takes every call and never answers, on a private
// system bus: the real adapter gives up on request, or at its limit, and
// lets polkit ask for a password on Reapply alone.
class SilentNetworkManager : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        const std::lock_guard held(lock);
        calls.push_back(message);
        return true;  // taken, and left without a reply
    }
    std::mutex lock;
    std::vector<QDBusMessage> calls;
};

TEST(ReachBus, AHungNetworkManagerIsGivenUpOnAndOnlyReapplyMayAskForAPassword) {
    KX_REQUIRE(test::Root("owning NetworkManager's name under the system bus policy"));
    KX_REQUIRE(test::Tools({"dbus-daemon"}));
    test::PrivateSystemBus bus;
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1), 0);
    SilentNetworkManager silent;
    // Its connection goes before the object does.
    struct Connection {
        QDBusConnection bus;
        ~Connection() {
            bus.unregisterObject("/org/freedesktop/NetworkManager",
                                 QDBusConnection::UnregisterTree);
            QDBusConnection::disconnectFromBus(bus.name());
        }
    } daemon{QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), "silent-nm")};
    ASSERT_TRUE(daemon.bus.isConnected()) << daemon.bus.lastError().message().toStdString();
    ASSERT_TRUE(daemon.bus.registerService("org.freedesktop.NetworkManager"))
        << daemon.bus.lastError().message().toStdString();
    ASSERT_TRUE(daemon.bus.registerVirtualObject("/org/freedesktop/NetworkManager", &silent,
                                                 QDBusConnection::SubPath));
    // The calls block: on a thread, as the finder makes them.
    const auto onThread = [](const std::function<void()>& call) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            call();
            done = true;
        });
        for (int i = 0; i < 1500 && !done; ++i)
            QTest::qWait(10);
        worker.join();
    };

    SystemBusNetworkManager nm;
    std::atomic<bool> abandon{false};
    nm.AbandonWhen(&abandon);
    std::optional<NetworkManagerError> abandoned;
    onThread([&] {
        std::thread giveUp([&] {
            std::this_thread::sleep_for(200ms);
            abandon = true;
        });
        try {
            nm.Reapply("/org/freedesktop/NetworkManager/Devices/1", {}, 1);
        } catch (const NetworkManagerError& error) {
            abandoned = error;
        }
        giveUp.join();
    });
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(abandoned->NoAnswer()) << abandoned->what();
    EXPECT_LT(abandoned->Waited(), kNetworkManagerReapplyLimit) << "given up, not timed out";

    // Unabandoned, a call ends at its limit, and says so.
    abandon = false;
    QString why;
    onThread([&] {
        try {
            NetworkManagerAddresses(nm).Check("kxmf0");
        } catch (const ReachRefused& refused) {
            why = refused.Why();
        }
    });
    EXPECT_EQ(why, "NetworkManager did not answer within 5 s.");

    const std::lock_guard held(silent.lock);
    ASSERT_EQ(silent.calls.size(), 2u);
    EXPECT_EQ(silent.calls[0].member(), "Reapply");
    EXPECT_TRUE(silent.calls[0].isInteractiveAuthorizationAllowed()) << "polkit may ask";
    EXPECT_FALSE(silent.calls[1].isInteractiveAuthorizationAllowed());
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
