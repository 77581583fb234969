// "Reach from this computer": the NetworkManager logic against a recorded
// applied connection (the reply of NetworkManager 1.42 for a keyfile profile
// with one static address), and the window's entries, details and messages
// with that stand-in and a stand-in prober. The real daemon and real ARP
// probes are driven in tests/netns/reach_netns_test.cpp.
#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/support/window_services.h"
#include "ui/desktop/network_manager_addresses.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

constexpr const char* kDevicePath = "/org/freedesktop/NetworkManager/Devices/2";

Ipv4Network Net(const char* dotted, std::uint8_t prefix) {
    return {*ParseDottedQuad(dotted), prefix};
}

QVariantMap Address(const char* address, quint32 prefix) {
    return {{"address", QString(address)}, {"prefix", QVariant::fromValue(prefix)}};
}

// GetAppliedConnection's reply for the profile "finder" on kxmf0, as
// NetworkManager sent it (the values a D-Bus client reads from it).
ConnectionSettings RecordedSettings() {
    ConnectionSettings s;
    s["connection"] = {{"id", "finder"},
                       {"interface-name", "kxmf0"},
                       {"permissions", QStringList{}},
                       {"type", "802-3-ethernet"},
                       {"uuid", "3f2a1c6e-8b7d-4e5f-9a0b-1c2d3e4f5a6b"}};
    s["802-3-ethernet"] = {{"auto-negotiate", false}, {"mac-address-blacklist", QStringList{}}};
    s["ipv4"] = {
        {"address-data", QVariant::fromValue(QList<QVariantMap>{Address("10.81.1.1", 24)})},
        {"addresses", QVariant::fromValue(QList<QList<quint32>>{{16863498u, 24u, 0u}})},
        {"dns-search", QStringList{}},
        {"method", "manual"}};
    s["ipv6"] = {{"addr-gen-mode", 2}, {"method", "disabled"}};
    s["proxy"] = {};
    return s;
}

// NetworkManager as far as the reach asks it: one device on kxmf0 (or lo)
// whose applied connection Reapply replaces, each call failing on demand.
struct RecordedNetworkManager : NetworkManagerBus {
    std::set<QString> interfaces{"kxmf0", "lo"};
    bool managed = true;
    ConnectionSettings applied = RecordedSettings();
    quint64 version = 2;
    std::map<QString, NetworkManagerError> failures;  // by method, once each unless sticky
    bool sticky = false;
    // Reapply carries the change out and then gives no answer, once.
    std::optional<NetworkManagerError> afterApplying;
    std::vector<std::pair<ConnectionSettings, quint64>> reapplied;
    // The window's workers call in on threads of their own.
    std::mutex lock;
    // While set, Reapply waits (as for polkit's password prompt) until it is
    // cleared or the call is abandoned; `waiting` counts the calls held.
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0};

    void MayFail(const char* method) {
        const auto it = failures.find(method);
        if (it == failures.end()) return;
        const NetworkManagerError error = it->second;
        if (!sticky) failures.erase(it);
        throw error;
    }
    QString DeviceByInterface(const QString& name) override {
        MayFail("GetDeviceByIpIface");
        if (!interfaces.contains(name))
            throw NetworkManagerError("org.freedesktop.NetworkManager.UnknownDevice",
                                      "No device found for the requested iface.");
        return kDevicePath;
    }
    bool Managed(const QString&) override { return managed; }
    AppliedConnection GetAppliedConnection(const QString& device) override {
        EXPECT_EQ(device, kDevicePath);
        MayFail("GetAppliedConnection");
        return {applied, version};
    }
    void Reapply(const QString&, const ConnectionSettings& settings, quint64 versionId) override {
        MayFail("Reapply");
        if (versionId != version)
            throw NetworkManagerError("org.freedesktop.NetworkManager.Device.VersionIdMismatch",
                                      "Reapply failed: version id mismatch");
        reapplied.emplace_back(settings, versionId);
        applied = settings;
        ++version;
        if (afterApplying) {
            const NetworkManagerError error = *afterApplying;
            afterApplying.reset();
            throw error;
        }
    }
    QStringList Addresses() const {
        QStringList texts;
        for (const QVariantMap& entry : AddressData(applied.value("ipv4").value("address-data")))
            texts << entry.value("address").toString() + "/" +
                         QString::number(entry.value("prefix").toUInt());
        return texts;
    }
};

// The window's handle on a stand-in that the test keeps, so that what it
// holds can be read after the window has gone.
struct SharedNetworkManager : NetworkManagerBus {
    std::shared_ptr<RecordedNetworkManager> nm;
    QString DeviceByInterface(const QString& name) override {
        const std::lock_guard held(nm->lock);
        return nm->DeviceByInterface(name);
    }
    bool Managed(const QString& device) override {
        const std::lock_guard held(nm->lock);
        return nm->Managed(device);
    }
    AppliedConnection GetAppliedConnection(const QString& device) override {
        const std::lock_guard held(nm->lock);
        return nm->GetAppliedConnection(device);
    }
    void Reapply(const QString& device, const ConnectionSettings& settings,
                 quint64 versionId) override {
        if (nm->hold) {
            ++nm->waiting;
            // Bounded: 30 s at most, as a daemon that never answers.
            for (int i = 0; i < 3000 && nm->hold && !Abandoned(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            --nm->waiting;
            if (nm->hold)
                throw NetworkManagerError(kNoReplyError, "no answer", std::chrono::seconds{120});
        }
        const std::lock_guard held(nm->lock);
        nm->Reapply(device, settings, versionId);
    }
};

TEST(NetworkManagerAddresses, AddsAndRemovesInAddressDataAndLeavesTheRestAsRecorded) {
    RecordedNetworkManager nm;
    NetworkManagerAddresses addresses(nm);
    addresses.Check("kxmf0");
    addresses.Add("kxmf0", Net("10.77.0.250", 24));
    ASSERT_EQ(nm.reapplied.size(), 1u);
    EXPECT_EQ(nm.reapplied[0].second, 2u) << "the version read with the settings";
    const ConnectionSettings& sent = nm.reapplied[0].first;
    EXPECT_EQ(nm.Addresses(), (QStringList{"10.81.1.1/24", "10.77.0.250/24"}));
    EXPECT_FALSE(sent.value("ipv4").contains("addresses"))
        << "the deprecated key would win over address-data";
    EXPECT_EQ(sent.value("ipv4")
                  .value("address-data")
                  .value<QList<QVariantMap>>()
                  .at(1)
                  .value("prefix")
                  .userType(),
              QMetaType::UInt)
        << "prefix is a D-Bus uint32";
    for (const char* untouched : {"connection", "802-3-ethernet", "ipv6", "proxy"})
        EXPECT_EQ(sent.value(untouched), RecordedSettings().value(untouched)) << untouched;
    EXPECT_EQ(sent.value("ipv4").value("method"), "manual");

    EXPECT_TRUE(addresses.Remove("kxmf0", Net("10.77.0.250", 24)));
    EXPECT_EQ(nm.reapplied.back().second, 3u);
    EXPECT_EQ(nm.Addresses(), QStringList{"10.81.1.1/24"});
    EXPECT_FALSE(addresses.Remove("kxmf0", Net("10.77.0.250", 24)))
        << "gone already (a reconnect): nothing to apply";
    EXPECT_EQ(nm.reapplied.size(), 2u);
}

TEST(NetworkManagerAddresses, EachRefusalSaysWhyInASentence) {
    const auto error = [](const char* name, const char* message) {
        return NetworkManagerError(name, message);
    };
    const struct {
        const char* name;
        std::function<void(RecordedNetworkManager&)> setUp;
        const char* why;
    } cases[] = {
        {"no NetworkManager on the bus",
         [&](RecordedNetworkManager& nm) {
             nm.failures.emplace(
                 "GetDeviceByIpIface",
                 error("org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable"));
         },
         "NetworkManager is not running on this computer."},
        {"no system bus",
         [&](RecordedNetworkManager& nm) {
             nm.failures.emplace("GetDeviceByIpIface",
                                 error("org.freedesktop.DBus.Error.NoServer", ""));
         },
         "NetworkManager is not running on this computer."},
        {"no answer in time (not the same as not running)",
         [&](RecordedNetworkManager& nm) {
             nm.failures.emplace(
                 "GetAppliedConnection",
                 NetworkManagerError("org.freedesktop.DBus.Error.NoReply",
                                     "Did not receive a reply", std::chrono::seconds{5}));
         },
         "NetworkManager did not answer within 5 s."},
        {"an interface it does not know", [](RecordedNetworkManager& nm) { nm.interfaces.clear(); },
         "NetworkManager does not know kxmf0."},
        {"unmanaged", [](RecordedNetworkManager& nm) { nm.managed = false; },
         "NetworkManager does not manage kxmf0."},
        {"no active connection",
         [&](RecordedNetworkManager& nm) {
             nm.failures.emplace("GetAppliedConnection",
                                 error("org.freedesktop.NetworkManager.Device.NotActive",
                                       "Device is not activated"));
         },
         "NetworkManager has no active connection on kxmf0."},
        {"polkit says no",
         [&](RecordedNetworkManager& nm) {
             nm.failures.emplace("Reapply", error("org.freedesktop.NetworkManager.PermissionDenied",
                                                  "Not authorized to reapply the connection"));
         },
         "NetworkManager refused to change kxmf0: Not authorized to reapply the connection"},
        {"anything else",
         [&](RecordedNetworkManager& nm) {
             nm.failures.emplace("Reapply", error("org.freedesktop.NetworkManager.Device.Failed",
                                                  "Can't reapply changes to 'ipv4.method'"));
         },
         "NetworkManager could not change kxmf0: Can't reapply changes to 'ipv4.method'"},
    };
    for (const auto& c : cases) {
        RecordedNetworkManager nm;
        nm.sticky = true;
        c.setUp(nm);
        NetworkManagerAddresses addresses(nm);
        try {
            addresses.Add("kxmf0", Net("10.77.0.250", 24));
            ADD_FAILURE() << c.name << ": added";
        } catch (const ReachRefused& refused) {
            EXPECT_EQ(refused.Why().toStdString(), c.why) << c.name;
        }
        EXPECT_EQ(nm.Addresses(), QStringList{"10.81.1.1/24"}) << c.name;
    }
}

TEST(NetworkManagerAddresses, AConnectionChangedMeanwhileIsReadAgainOnce) {
    RecordedNetworkManager nm;
    nm.failures.emplace(
        "Reapply", NetworkManagerError("org.freedesktop.NetworkManager.Device.VersionIdMismatch",
                                       "Reapply failed: version id mismatch"));
    NetworkManagerAddresses(nm).Add("kxmf0", Net("10.77.0.250", 24));
    EXPECT_EQ(nm.Addresses(), (QStringList{"10.81.1.1/24", "10.77.0.250/24"}));
}

TEST(NetworkManagerAddresses, OnlyAChangeLeftUnansweredMayHaveBeenAdded) {
    const NetworkManagerError noReply("org.freedesktop.DBus.Error.NoReply",
                                      "Did not receive a reply", std::chrono::seconds{120});
    const struct {
        const char* name;
        const char* method;
        bool remove;
        bool uncertain;
    } cases[] = {
        {"Add: Reapply unanswered", "Reapply", false, true},
        {"Add: the settings unanswered (nothing was sent)", "GetAppliedConnection", false, false},
        {"Remove: Reapply unanswered (it stays held)", "Reapply", true, false},
    };
    for (const auto& c : cases) {
        RecordedNetworkManager nm;
        if (c.remove) nm.applied = WithIpv4Address(nm.applied, Net("10.77.0.250", 24));
        nm.failures.emplace(c.method, noReply);
        NetworkManagerAddresses addresses(nm);
        try {
            if (c.remove)
                addresses.Remove("kxmf0", Net("10.77.0.250", 24));
            else
                addresses.Add("kxmf0", Net("10.77.0.250", 24));
            ADD_FAILURE() << c.name << ": no refusal";
        } catch (const ReachUncertain& uncertain) {
            EXPECT_TRUE(c.uncertain) << c.name;
            EXPECT_EQ(uncertain.Why(), "NetworkManager did not answer within 120 s.") << c.name;
        } catch (const ReachRefused& refused) {
            EXPECT_FALSE(c.uncertain) << c.name;
            EXPECT_EQ(refused.Why(), "NetworkManager did not answer within 120 s.") << c.name;
        }
    }
}

TEST(NetworkManagerAddresses, WithoutASystemBusNetworkManagerIsNotRunning) {
    // The real adapter, on a bus address where nothing listens.
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus", 1), 0);
    SystemBusNetworkManager bus;
    try {
        NetworkManagerAddresses(bus).Check("lo");
        ADD_FAILURE() << "checked without a bus";
    } catch (const ReachRefused& refused) {
        EXPECT_EQ(refused.Why(), "NetworkManager is not running on this computer.");
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Answers ARP for the addresses in `taken`; notes every candidate asked.
struct RecordedProbe : AddressProbe {
    std::set<std::string> taken;
    std::vector<std::string>* asked = nullptr;
    ArpProbeOutcome Probe(std::uint32_t candidate, const ArpProbeTiming&,
                          const std::atomic<bool>&) override {
        asked->push_back(DottedQuad(candidate));
        return taken.contains(DottedQuad(candidate)) ? ArpProbeOutcome::InUse
                                                     : ArpProbeOutcome::Free;
    }
};

// The entries as they read; a disabled one is marked " (off)".
QStringList Entries(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator()) texts << action->text() + (action->isEnabled() ? "" : " (off)");
    return texts;
}

class ReachWindowTest : public ::testing::Test {
protected:
    // The window goes first: closing it still calls on the stand-ins.
    ~ReachWindowTest() override { form.reset(); }
    void Build(std::function<std::unique_ptr<AddressProbe>(unsigned)> makeProbe = {}) {
        FormServices services = TestFormServices(test::FreeUdpPort(), clock);
        shared = std::make_shared<RecordedNetworkManager>();
        nm = shared.get();
        services.reach.makeNetworkManager = [this] {
            auto bus = std::make_unique<SharedNetworkManager>();
            bus->nm = shared;
            return bus;
        };
        services.reach.makeProbe = makeProbe ? makeProbe : [this](unsigned index) {
            EXPECT_EQ(index, kLoopback);
            auto probe = std::make_unique<RecordedProbe>();
            probe->taken = {"198.18.5.250"};
            probe->asked = &asked;
            return probe;
        };
        services.reach.removalAtCloseLimit = std::chrono::milliseconds(500);
        services.reach.refuse = [this](const QString& why, const QString& command) {
            refusals.emplace_back(why, command);
        };
        form = std::make_unique<TForm1>(application, std::move(services));
        // A device outside lo's networks, and one inside them.
        HandBeacon(*form, "198.18.5.7", 0, kLoopback);
        HandBeacon(*form, "127.0.0.11", 0, kLoopback);
        form->RefreshTimerTimer();
    }
    QStringList MenuOf(unsigned slot) { return Entries(*form->Menus().DeviceMenu(slot)); }
    void Choose(unsigned slot, const char* entry) {
        const auto menu = form->Menus().DeviceMenu(slot);
        const QList<QAction*> actions = menu->actions();
        const auto it = std::find_if(actions.begin(), actions.end(),
                                     [&](QAction* action) { return action->text() == entry; });
        ASSERT_NE(it, actions.end()) << entry;
        (*it)->trigger();
    }
    // Loose bounds: the machine may be loaded.
    static bool WaitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1500; ++i) {
            if (done()) return true;
            QTest::qWait(10);
        }
        return false;
    }
    DeviceReach::State State() {
        return form->Menus().Reach().StateOf(form->Menus().ReachTarget(1));
    }
    bool WaitFor(DeviceReach::State state) {
        return WaitUntil([&] { return State() == state; });
    }
    QStringList Addresses() {
        const std::lock_guard held(nm->lock);
        return nm->Addresses();
    }

    static constexpr unsigned kLoopback = 1;
    TApplication application;
    FakeClock* clock = nullptr;
    std::unique_ptr<TForm1> form;
    std::shared_ptr<RecordedNetworkManager> shared;
    RecordedNetworkManager* nm = nullptr;
    std::vector<std::string> asked;
    std::vector<std::pair<QString, QString>> refusals;
};

TEST_F(ReachWindowTest, ReachAddsAFreeAddressSaysSoInTheDetailsAndStopRemovesIt) {
    Build();
    const QStringList base{"Copy address", "Copy row", "Open in web browser", "Ping"};
    EXPECT_EQ(MenuOf(1), (base + QStringList{"Reach from this computer", "Details…", "Name…"}));
    EXPECT_EQ(MenuOf(2), (base + QStringList{"Details…", "Name…"})) << "reachable: no entry";

    Choose(1, "Reach from this computer");
    ASSERT_TRUE(WaitFor(DeviceReach::State::Reached)) << refusals.size();
    EXPECT_EQ(asked, (std::vector<std::string>{"198.18.5.250", "198.18.5.249"}))
        << "the suggestion first; a taken one is passed";
    EXPECT_EQ(nm->Addresses(), (QStringList{"10.81.1.1/24", "198.18.5.249/24"}));
    ASSERT_NE(form->Menus().Details(1), nullptr) << "the details window opens";
    EXPECT_TRUE(form->Menus().Details(1)->isVisible());
    EXPECT_TRUE(form->Menus().Details(1)->Text().contains(
        "\nReach from this computer: 198.18.5.249/24 added to lo until \"Stop reaching\" or the "
        "finder closes\n"))
        << form->Menus().Details(1)->Text().toStdString();
    EXPECT_EQ(MenuOf(1), (base + QStringList{"Stop reaching", "Details…", "Name…"}));
    EXPECT_TRUE(refusals.empty());

    Choose(1, "Stop reaching");
    ASSERT_TRUE(WaitFor(DeviceReach::State::Idle));
    EXPECT_EQ(nm->Addresses(), QStringList{"10.81.1.1/24"});
    EXPECT_EQ(MenuOf(1), (base + QStringList{"Reach from this computer", "Details…", "Name…"}));
    EXPECT_FALSE(form->Menus().Details(1)->Text().contains("Reach from this computer"));
}

// Waits for its stop request, as a probe that has not ended yet.
struct EndlessProbe : AddressProbe {
    std::atomic<int>* started = nullptr;
    std::atomic<int>* stopped = nullptr;
    ArpProbeOutcome Probe(std::uint32_t, const ArpProbeTiming&,
                          const std::atomic<bool>& stop) override {
        ++*started;
        for (int i = 0; i < 3000 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stop) ++*stopped;
        return ArpProbeOutcome::Stopped;
    }
};

TEST_F(ReachWindowTest, WhileProbingTheEntryWaitsAndClosingEndsTheProbe) {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    Build([&](unsigned) {
        auto probe = std::make_unique<EndlessProbe>();
        probe->started = &started;
        probe->stopped = &stopped;
        return probe;
    });
    Choose(1, "Reach from this computer");
    EXPECT_EQ(State(), DeviceReach::State::Probing);
    ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
    EXPECT_TRUE(MenuOf(1).contains("Stop reaching")) << MenuOf(1).join(", ").toStdString();
    form->Menus().ShowDetails(1);
    EXPECT_TRUE(form->Menus().Details(1)->Text().contains(
        "\nReach from this computer: looking for a free address in 198.18.5.0/24 on lo\n"))
        << form->Menus().Details(1)->Text().toStdString();

    // "Stop reaching" calls the probe off; it can be started again.
    Choose(1, "Stop reaching");
    EXPECT_EQ(State(), DeviceReach::State::Idle);
    EXPECT_TRUE(WaitUntil([&] { return stopped == 1; }));
    EXPECT_FALSE(form->Menus().Details(1)->Text().contains("Reach from this computer"));
    Choose(1, "Reach from this computer");
    EXPECT_EQ(State(), DeviceReach::State::Probing);
    ASSERT_TRUE(WaitUntil([&] { return started == 2; }));

    // Closing the window ends it, before the window is gone.
    form->close();
    EXPECT_EQ(State(), DeviceReach::State::Idle);
    EXPECT_TRUE(WaitUntil([&] { return stopped == 2; }));
    form.reset();
    EXPECT_TRUE(nm->reapplied.empty()) << "nothing was added";
    EXPECT_TRUE(refusals.empty());
}

TEST_F(ReachWindowTest, WithoutNetworkManagerOrTheRightToProbeItOffersTheCommand) {
    const struct {
        const char* name;
        bool probeRefused;
        const char* why;
    } cases[] = {
        {"NetworkManager stopped", false, "NetworkManager is not running on this computer."},
        {"no cap_net_raw", true, "that needs the cap_net_raw capability"},
    };
    for (const auto& c : cases) {
        refusals.clear();
        bool probed = false;
        Build([&](unsigned) -> std::unique_ptr<AddressProbe> {
            probed = true;
            if (c.probeRefused) throw ArpProbeError("opening an ARP packet socket: denied", true);
            return nullptr;
        });
        if (!c.probeRefused)
            nm->failures.emplace("GetDeviceByIpIface",
                                 NetworkManagerError("org.freedesktop.DBus.Error.ServiceUnknown",
                                                     "The name was not provided"));
        Choose(1, "Reach from this computer");
        ASSERT_TRUE(WaitUntil([&] { return !refusals.empty(); })) << c.name;
        ASSERT_EQ(refusals.size(), 1u) << c.name;
        EXPECT_EQ(State(), DeviceReach::State::Idle) << c.name;
        EXPECT_TRUE(refusals[0].first.contains(c.why)) << refusals[0].first.toStdString();
        EXPECT_EQ(refusals[0].second, "sudo ip addr add 198.18.5.250/24 dev lo") << c.name;
        EXPECT_EQ(probed, c.probeRefused) << c.name << ": NetworkManager is asked first";
        EXPECT_EQ(nm->Addresses(), QStringList{"10.81.1.1/24"});
        EXPECT_EQ(MenuOf(1).count("Reach from this computer"), 1) << "it can be tried again";
    }
}

TEST_F(ReachWindowTest, TheMessageOffersCopyCommandAndIsNoErrorBox) {
    Build();
    // The window's own message, as the program shows it, for an interface
    // whose name looks like markup.
    DeviceReachServices services;
    services.makeNetworkManager = [] {
        auto bus = std::make_unique<RecordedNetworkManager>();
        bus->interfaces.insert("<b>x</b>");
        bus->managed = false;
        return bus;
    };
    DeviceReach reach(*form, services, [](const DeviceReach::Target&, DeviceReach::State) {});
    reach.Start({"198.18.5.7", kLoopback, "<b>x</b>"});
    QMessageBox* box = nullptr;
    WaitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible()) box = b;
        return box != nullptr;
    });
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Reach from this computer");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << "the name is shown, not rendered";
    EXPECT_TRUE(box->text().startsWith("NetworkManager does not manage <b>x</b>."))
        << box->text().toStdString();
    EXPECT_TRUE(box->text().endsWith("sudo ip addr add 198.18.5.250/24 dev '<b>x</b>'"));
    QPushButton* copy = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Copy command") copy = qobject_cast<QPushButton*>(button);
    ASSERT_NE(copy, nullptr);
    QGuiApplication::clipboard()->clear();
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "sudo ip addr add 198.18.5.250/24 dev '<b>x</b>'");
}

TEST_F(ReachWindowTest, AnUnansweredAddIsHeldAsAddedAndStopOrCloseRemovesIt) {
    const struct {
        const char* name;
        bool applied;  // NetworkManager carried it out, only the answer is missing
        bool byClose;
    } cases[] = {
        {"applied, then Stop", true, false},
        {"applied, then the finder closes", true, true},
        {"never applied, then Stop", false, false},
    };
    const NetworkManagerError noReply("org.freedesktop.DBus.Error.NoReply",
                                      "Did not receive a reply", std::chrono::seconds{120});
    for (const auto& c : cases) {
        refusals.clear();
        Build();
        if (c.applied)
            nm->afterApplying = noReply;
        else
            nm->failures.emplace("Reapply", noReply);
        Choose(1, "Reach from this computer");
        ASSERT_TRUE(WaitFor(DeviceReach::State::Reached)) << c.name;
        ASSERT_EQ(refusals.size(), 1u) << c.name;
        EXPECT_EQ(refusals[0].first,
                  "NetworkManager did not answer within 120 s. 198.18.5.249/24 may have been "
                  "added to lo all the same: \"Stop reaching\" or closing the finder removes it.")
            << c.name;
        EXPECT_EQ(Addresses().contains("198.18.5.249/24"), c.applied) << c.name;
        if (c.byClose) {
            const std::shared_ptr<RecordedNetworkManager> kept = shared;
            testing::internal::CaptureStderr();
            form->close();
            form.reset();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
            EXPECT_EQ(kept->Addresses(), QStringList{"10.81.1.1/24"}) << c.name;
            continue;
        }
        Choose(1, "Stop reaching");
        ASSERT_TRUE(WaitFor(DeviceReach::State::Idle)) << c.name;
        EXPECT_EQ(Addresses(), QStringList{"10.81.1.1/24"}) << c.name;
        EXPECT_EQ(refusals.size(), 1u) << c.name << ": an address already gone is no failure";
    }
}

TEST_F(ReachWindowTest, AHungNetworkManagerHoldsNeitherTheWindowNorTheClose) {
    Build();
    Choose(1, "Reach from this computer");
    ASSERT_TRUE(WaitFor(DeviceReach::State::Reached));
    nm->hold = true;
    Choose(1, "Stop reaching");
    // The window goes on while the removal waits.
    EXPECT_EQ(State(), DeviceReach::State::Removing);
    EXPECT_TRUE(MenuOf(1).contains("Stop reaching (off)")) << MenuOf(1).join(", ").toStdString();
    ASSERT_TRUE(WaitUntil([&] { return nm->waiting == 1; }));

    const std::shared_ptr<RecordedNetworkManager> kept = shared;
    testing::internal::CaptureStderr();
    form->close();
    form.reset();  // waits the removal limit (short here), not the 30 s of the hang
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The finder could not remove the address 198.18.5.249/24 it added to lo: "
                       "NetworkManager did not answer within "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; remove it with: sudo ip addr del 198.18.5.249/24 dev lo\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(kept->waiting, 0) << "the waiting call gave up";
}

TEST_F(ReachWindowTest, AStoppedReachAddingLateIsTakenOutAndNotTakenForTheNextOne) {
    // The first reach finds .249 free, the next one .248.
    int probes = 0;
    Build([&](unsigned) {
        auto probe = std::make_unique<RecordedProbe>();
        probe->taken = {"198.18.5.250"};
        if (++probes > 1) probe->taken.insert("198.18.5.249");
        probe->asked = &asked;
        return probe;
    });
    nm->hold = true;
    Choose(1, "Reach from this computer");
    ASSERT_TRUE(WaitUntil([&] { return nm->waiting == 1; })) << "the first adds, and waits";
    Choose(1, "Stop reaching");
    EXPECT_EQ(State(), DeviceReach::State::Idle);
    nm->hold = false;  // the next one's add goes through at once
    Choose(1, "Reach from this computer");
    ASSERT_TRUE(WaitFor(DeviceReach::State::Reached));
    // The first one's late add is removed again, the second one's stays.
    ASSERT_TRUE(WaitUntil([&] { return Addresses().size() == 2 && nm->waiting == 0; }))
        << Addresses().join(", ").toStdString();
    EXPECT_EQ(form->Menus().Reach().Added(form->Menus().ReachTarget(1)), Net("198.18.5.248", 24));
    ASSERT_TRUE(WaitUntil([&] {
        return Addresses() == QStringList{"10.81.1.1/24", "198.18.5.248/24"};
    })) << Addresses().join(", ").toStdString();
    EXPECT_TRUE(refusals.empty());
}

TEST_F(ReachWindowTest, ClosingTheFinderRemovesWhatItAddedOrSaysWhatItCouldNot) {
    for (const bool removable : {true, false}) {
        Build();
        Choose(1, "Reach from this computer");
        ASSERT_TRUE(WaitFor(DeviceReach::State::Reached));
        const std::shared_ptr<RecordedNetworkManager> kept = shared;
        if (!removable)
            kept->failures.emplace(
                "Reapply", NetworkManagerError("org.freedesktop.NetworkManager.PermissionDenied",
                                               "Not authorized"));
        testing::internal::CaptureStderr();
        form->close();
        form.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        if (removable) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(kept->Addresses(), QStringList{"10.81.1.1/24"});
        } else {
            EXPECT_NE(err.find("The finder could not remove the address 198.18.5.249/24 it added "
                               "to lo: NetworkManager refused to change lo: Not authorized; remove "
                               "it with: sudo ip addr del 198.18.5.249/24 dev lo"),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace
