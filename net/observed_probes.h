// Probes that tell someone what they found: an echo component and an ARP
// service wrapped around the real ones, passing every call through and
// reporting each outcome, so the sweeps run unchanged while the window
// keeps the last round-trip time and hardware address of each device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/seams.h"
#include "net/echo_component.h"
#include "net/hardware_address_service.h"

namespace kx {

class ObservedEcho : public EchoComponent {
public:
    using Report = std::function<void(const std::string& address, bool replied, std::int32_t ms)>;
    ObservedEcho(EchoComponent& echo, TickSource& clock, Report report)
        : echo_(echo), clock_(clock), report_(std::move(report)) {}

    void SetAddress(const std::string& address) override { echo_.SetAddress(address); }
    std::string Address() const override { return echo_.Address(); }
    std::int32_t SendEcho() override {
        const std::uint32_t before = clock_.TickCount();
        const std::int32_t replies = echo_.SendEcho();
        const auto elapsed = static_cast<std::int32_t>(clock_.TickCount() - before);
        report_(echo_.Address(), replies >= 1, elapsed);
        return replies;
    }
    std::string ErrorText() const override { return echo_.ErrorText(); }

private:
    EchoComponent& echo_;
    TickSource& clock_;
    Report report_;
};

class ObservedArp : public HardwareAddressService {
public:
    using Report = std::function<void(const std::string& address, const MacAddress& mac)>;
    ObservedArp(HardwareAddressService& arp, Report report)
        : arp_(arp), report_(std::move(report)) {}

    MacAddress GetMac(const std::string& ipText) override {
        const MacAddress mac = arp_.GetMac(ipText);
        report_(ipText, mac);
        return mac;
    }

private:
    HardwareAddressService& arp_;
    Report report_;
};

}  // namespace kx
