// What the window tests build the window with: a clock and a time of day
// they set (fakes.h), an echo that always answers and no hardware addresses;
// loopback.h's FreeUdpPort gives the listener a free port. Include with Qt
// and kx_ui.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/owned_fd.h"
#include "tests/support/fakes.h"
#include "tests/support/loopback.h"
#include "ui/window/KXNet_sniffer_main.h"

namespace kx {

using test::FakeClock;
using FixedTime = test::FakeTimeOfDay;  // 14:05:09
struct AnsweringEcho : EchoComponent {
    std::string address;
    void SetAddress(const std::string& a) override { address = a; }
    std::string Address() const override { return address; }
    std::int32_t SendEcho() override { return 1; }
    std::string ErrorText() const override { return "No error"; }
};
struct NoArp : HardwareAddressService {
    MacAddress GetMac(const std::string&) override { return {}; }
};

// A refresh timer that never fires: the widget tests drive the refresh
// themselves (RefreshTimerTimer).
class ManualTimer : public OneShotTimer {
public:
    void Arm(std::chrono::milliseconds) override { armed = true; }
    void Cancel() override { armed = false; }
    bool armed = false;
};

// The window as the widget tests build it: on `port`, with a clock the test
// sets (left in `clock`), the fixed time of day, the answering echo and `arp`
// (no hardware addresses unless given).
inline FormServices TestFormServices(
    std::uint16_t port, FakeClock*& clock,
    std::function<std::unique_ptr<HardwareAddressService>()> arp = [] {
        return std::make_unique<NoArp>();
    }) {
    FormServices services;
    services.listenerPort = port;
    services.makeClock = [&clock] {
        auto c = std::make_unique<FakeClock>();
        clock = c.get();
        return c;
    };
    services.makeTimeOfDay = [] { return std::make_unique<FixedTime>(); };
    services.makeEcho = [] { return std::make_unique<AnsweringEcho>(); };
    services.makeArp = std::move(arp);
    services.makeRefreshTimer = [](std::function<void()>) {
        return std::make_unique<ManualTimer>();
    };
    // Nothing of the user's settings, no notification server.
    services.settingsPath = QStringLiteral("/nonexistent/kx-test-settings.ini");
    services.notificationBus = QDBusConnection(QStringLiteral("kx-no-bus"));
    return services;
}

// A UDP socket bound to a free port of `address`, and that port.
inline std::pair<OwnedFd, std::uint16_t> BindFreePort(in_addr_t address) {
    OwnedFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_TRUE(fd.valid());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    return {std::move(fd), ntohs(a.sin_port)};
}

// A beacon from `from` (its last byte `last`, arrived on the interface of
// `interfaceIndex`, 0 for unknown) handed to the window as the listener
// hands it one, without a socket.
inline void HandBeacon(TForm1& form, const std::string& from, std::uint8_t last = 0,
                       std::uint32_t interfaceIndex = 0) {
    std::vector<std::uint8_t> bytes(12, 0);
    bytes[11] = last;
    TIdSocketHandle binding;
    binding.PeerIP = from;
    binding.PeerPort = kBeaconPort;
    binding.InterfaceIndex = interfaceIndex;
    form.Session().IdUDPServer1UDPRead(bytes, binding);
}

}  // namespace kx
