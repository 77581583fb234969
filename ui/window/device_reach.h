// "Reach from this computer" and "Stop reaching": a temporary address in an
// unreachable device's network on the interface the device was heard on,
// free by an RFC 5227 ARP probe and added through NetworkManager, runtime
// only. Each reach and each removal runs on a thread of its own (a probe
// takes seconds, NetworkManager may wait for a password), so the window
// never waits for them; it gets their outcome. Closing the window ends the
// probes; closing the finder removes every address it added, waiting a few
// seconds at most, and says on standard error what it could not remove.
// Where NetworkManager can't or won't, or the finder may not probe, a
// message says why and offers "Copy command" with the remedy line; the
// finder never runs a command itself.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // How long closing the finder waits for NetworkManager to remove the
    // addresses; what is left is said on standard error.
    std::chrono::milliseconds removalAtCloseLimit{3000};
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
    // Removing: "Stop reaching" was chosen and NetworkManager has not
    // answered yet.
    enum class State { Idle, Probing, Reached, Removing };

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
    // Ends the target's probe, or removes the address added for it.
    void Stop(const Target& target);
    // Ends every probe at once (the window closes); an address one of them
    // is adding even so is removed when it has been added.
    void EndProbes();
    // Ends every probe and removes every added address, waiting at most
    // removalAtCloseLimit; what can't be removed is said on standard error
    // with the command that removes it.
    void StopAll();

    // The title of the message and the default refusal.
    static constexpr const char* kTitle = "Reach from this computer";
    // The entry that ends a probe or removes the address.
    static constexpr const char* kStopTitle = "Stop reaching";

private:
    // What a worker found out, for the window thread.
    struct Outcome {
        std::uint64_t job = 0;
        // A reach: the address it added (or may have added). A removal: the
        // address it was to remove.
        std::optional<Ipv4Network> address;
        bool held = false;  // the address is, or may still be, on the interface
        QString why;        // the message; empty when all went as asked
        QString command;    // the remedy the message offers
    };
    struct Job {
        enum class Kind { Reach, Remove };
        Kind kind = Kind::Reach;
        Target target;
        std::optional<Ipv4Network> address;  // a removal's
        std::atomic<bool> stop{false};       // the probe ends
        std::atomic<bool> abandon{false};    // NetworkManager's calls give up waiting
        std::thread worker;
    };
    using Work = std::function<Outcome(const Job&, NetworkManagerBus&)>;

    std::uint64_t Launch(Job::Kind kind, const Target& target, std::optional<Ipv4Network> address,
                         Work work);
    void StartRemoval(const Target& target, const Ipv4Network& address);
    bool RemovalRunning(const Target& target, const Ipv4Network& address) const;
    void TakeOutcomes();
    void Settle(Outcome outcome);
    void Refuse(const QString& why, const QString& command);
    void Changed(const Target& target) {
        if (!closing_) changed_(target, StateOf(target));
    }

    QWidget& window_;
    DeviceReachServices services_;
    std::function<void(const Target&, State)> changed_;
    // Every worker not yet joined, by job number; the number tells a stopped
    // reach's late outcome from a new reach of the same target.
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
    std::uint64_t nextJob_ = 1;
    std::map<Target, std::uint64_t> probing_;  // the target's current reach
    std::map<Target, Ipv4Network> reached_;
    // The workers' outcomes, handed to the window thread.
    std::mutex outcomesMutex_;
    std::condition_variable outcomeCame_;
    std::vector<Outcome> outcomes_;
    // StopAll is running: no messages, no state changes reported; once it
    // has given up waiting, nothing new is started.
    bool closing_ = false;
    bool givenUp_ = false;
    struct LeftOver {
        Target target;
        Ipv4Network address;
        QString why;
    };
    std::vector<LeftOver> leftOver_;  // for standard error, at the end of StopAll
};

}  // namespace kx
