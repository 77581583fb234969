// "Reach from this computer" and "Stop reaching": a temporary address in an
// unreachable device's network on the interface the device was heard on,
// free by an RFC 5227 ARP probe (on a thread of its own: it takes seconds)
// and added through NetworkManager, runtime only. Closing the finder removes
// every address it added and says on standard error what it could not
// remove. Where NetworkManager can't or won't, or the finder may not probe,
// a message says why and offers "Copy command" with the remedy line; the
// finder never runs a command itself.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/reachability.h"
#include "net/arp_probe.h"
#include "ui/desktop/network_manager_bus.h"

namespace kx {

struct DeviceReachServices {
    std::function<std::unique_ptr<NetworkManagerBus>()> makeNetworkManager;  // default: system bus
    // Opens a prober on an interface index; throws ArpProbeError. Default: ArpProber.
    std::function<std::unique_ptr<AddressProbe>(unsigned interfaceIndex)> makeProbe;
    ArpProbeTiming timing{};  // RFC 5227's
    // Says why the finder can't reach the device and offers the command;
    // default: a message box with "Copy command".
    std::function<void(const QString& why, const QString& command)> refuse;
};

class DeviceReach : public QObject {
public:
    // Where a device was heard: its address and the interface.
    struct Target {
        std::string deviceAddress;
        unsigned interfaceIndex = 0;
        std::string interfaceName;
        auto operator<=>(const Target& other) const {
            return std::pair(deviceAddress, interfaceIndex) <=>
                   std::pair(other.deviceAddress, other.interfaceIndex);
        }
        bool operator==(const Target& other) const { return (*this <=> other) == 0; }
    };
    enum class State { Idle, Probing, Reached };

    // `changed` runs on the window thread whenever a target's state changed,
    // with the new state.
    DeviceReach(QWidget& window, DeviceReachServices services,
                std::function<void(const Target&, State)> changed);
    ~DeviceReach() override;  // removes what it added (StopAll)

    State StateOf(const Target& target) const;
    // The address added for the target while it is Reached.
    std::optional<Ipv4Network> Added(const Target& target) const;
    // The details window's line, empty while Idle.
    QString DetailsLine(const Target& target) const;

    void Start(const Target& target);
    void Stop(const Target& target);
    // Ends every probe and removes every added address; what can't be removed
    // is said on standard error with the command that removes it.
    void StopAll();

    // The title of the message and the default refusal.
    static constexpr const char* kTitle = "Reach from this computer";

private:
    struct Probing {
        std::atomic<bool> stop{false};
        std::thread worker;
    };
    void Found(const Target& target, std::optional<std::uint32_t> address, const QString& failure);
    void Refuse(const QString& why, const QString& command);
    void EndProbe(const Target& target);
    void Changed(const Target& target) { changed_(target, StateOf(target)); }

    QWidget& window_;
    DeviceReachServices services_;
    std::function<void(const Target&, State)> changed_;
    std::unique_ptr<NetworkManagerBus> networkManager_;
    std::map<Target, std::unique_ptr<Probing>> probing_;
    std::map<Target, Ipv4Network> reached_;
};

}  // namespace kx
