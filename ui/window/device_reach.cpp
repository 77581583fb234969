#include "ui/window/device_reach.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <iostream>

#include "core/reach_plan.h"
#include "ui/desktop/network_manager_addresses.h"

namespace kx {

namespace {

// Enough to pass a few hosts that hold the first choices; each one that
// answers costs a moment, a free one the whole probe.
constexpr std::size_t kCandidateCount = 8;

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

Ipv4Network DeviceNetworkOf(std::uint32_t device) {
    const std::uint8_t prefix = GuessedPrefixLength(device);
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return {device & mask, prefix};
}

QString ProbeRefusal(const ArpProbeError& error, const QString& interfaceName) {
    if (error.NotPermitted())
        return QStringLiteral(
                   "The finder may not check with ARP that an address is free on %1 before it "
                   "takes one: that needs the cap_net_raw capability, which this program does "
                   "not have.")
            .arg(interfaceName);
    return QStringLiteral("The finder could not check with ARP that an address is free on %1: %2")
        .arg(interfaceName, QString::fromUtf8(error.what()));
}

}  // namespace

DeviceReach::DeviceReach(QWidget& window, DeviceReachServices services,
                         std::function<void(const Target&, State)> changed)
    : window_(window), services_(std::move(services)), changed_(std::move(changed)) {
    if (!services_.makeNetworkManager)
        services_.makeNetworkManager = [] { return std::make_unique<SystemBusNetworkManager>(); };
    if (!services_.makeProbe)
        services_.makeProbe = [](unsigned index) { return std::make_unique<ArpProber>(index); };
    if (!services_.refuse)
        services_.refuse = [this](const QString& why, const QString& command) {
            auto* box = new QMessageBox(
                QMessageBox::Information, QLatin1String(kTitle),
                why + QStringLiteral("\n\nThe command that does it by hand:\n") + command,
                QMessageBox::Close, &window_);
            QPushButton* copy =
                box->addButton(QStringLiteral("Copy command"), QMessageBox::ActionRole);
            connect(copy, &QPushButton::clicked, box,
                    [command] { QGuiApplication::clipboard()->setText(command); });
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        };
    networkManager_ = services_.makeNetworkManager();
}

DeviceReach::~DeviceReach() { StopAll(); }

DeviceReach::State DeviceReach::StateOf(const Target& target) const {
    if (reached_.contains(target)) return State::Reached;
    if (probing_.contains(target)) return State::Probing;
    return State::Idle;
}

std::optional<Ipv4Network> DeviceReach::Added(const Target& target) const {
    const auto it = reached_.find(target);
    if (it == reached_.end()) return std::nullopt;
    return it->second;
}

QString DeviceReach::DetailsLine(const Target& target) const {
    const QString name = FromStd(target.interfaceName);
    if (const auto added = Added(target))
        return QStringLiteral(
                   "Reach from this computer: %1 added to %2 until \"Stop reaching\" "
                   "or the finder closes")
            .arg(FromStd(NetworkText(*added)), name);
    const auto device = ParseDottedQuad(target.deviceAddress);
    if (StateOf(target) != State::Probing || !device) return {};
    return QStringLiteral("Reach from this computer: looking for a free address in %1 on %2")
        .arg(FromStd(NetworkText(DeviceNetworkOf(*device))), name);
}

void DeviceReach::Refuse(const QString& why, const QString& command) {
    services_.refuse(why, command);
}

void DeviceReach::Start(const Target& target) {
    const std::optional<std::uint32_t> device = ParseDottedQuad(target.deviceAddress);
    if (StateOf(target) != State::Idle || !device || target.interfaceName.empty()) return;
    const QString name = FromStd(target.interfaceName);
    const QString command = FromStd(AddAddressCommand(*device, target.interfaceName));
    // Whether NetworkManager will do it is asked first: a probe takes seconds.
    try {
        NetworkManagerAddresses(*networkManager_).Check(name);
    } catch (const ReachRefused& refused) {
        Refuse(refused.Why(), command);
        return;
    }
    std::shared_ptr<AddressProbe> probe;
    try {
        probe = services_.makeProbe(target.interfaceIndex);
    } catch (const ArpProbeError& error) {
        Refuse(ProbeRefusal(error, name), command);
        return;
    }
    auto job = std::make_unique<Probing>();
    const std::atomic<bool>& stop = job->stop;
    job->worker = std::thread([this, target, probe, &stop, timing = services_.timing,
                               candidates = CandidateAddresses(*device, kCandidateCount)] {
        std::optional<std::uint32_t> found;
        QString failure;
        try {
            for (std::uint32_t candidate : candidates) {
                const ArpProbeOutcome outcome = probe->Probe(candidate, timing, stop);
                if (outcome == ArpProbeOutcome::Stopped) return;
                if (outcome == ArpProbeOutcome::Free) {
                    found = candidate;
                    break;
                }
            }
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("the probe failed");
        }
        if (stop) return;
        // Queued to this object: dropped if it is gone, and StopAll joins
        // this thread before it goes.
        QMetaObject::invokeMethod(
            this, [this, target, found, failure] { Found(target, found, failure); },
            Qt::QueuedConnection);
    });
    probing_[target] = std::move(job);
    Changed(target);
}

void DeviceReach::EndProbe(const Target& target) {
    const auto it = probing_.find(target);
    if (it == probing_.end()) return;
    it->second->stop = true;
    if (it->second->worker.joinable()) it->second->worker.join();
    probing_.erase(it);
}

void DeviceReach::Found(const Target& target, std::optional<std::uint32_t> address,
                        const QString& failure) {
    if (!probing_.contains(target)) return;  // stopped meanwhile
    EndProbe(target);
    const std::uint32_t device = ParseDottedQuad(target.deviceAddress).value_or(0);
    const QString name = FromStd(target.interfaceName);
    const QString command = FromStd(AddAddressCommand(device, target.interfaceName));
    if (!failure.isEmpty()) {
        Refuse(QStringLiteral("The finder could not check with ARP that an address is free on "
                              "%1: %2")
                   .arg(name, failure),
               command);
    } else if (!address) {
        Refuse(QStringLiteral("The finder found no free address in %1 on %2: every address it "
                              "tried is answered for by another host.")
                   .arg(FromStd(NetworkText(DeviceNetworkOf(device))), name),
               command);
    } else {
        const Ipv4Network added{*address, GuessedPrefixLength(device)};
        try {
            NetworkManagerAddresses(*networkManager_).Add(name, added);
            reached_[target] = added;
        } catch (const ReachRefused& refused) {
            Refuse(refused.Why(), command);
        }
    }
    Changed(target);
}

void DeviceReach::Stop(const Target& target) {
    if (probing_.contains(target)) {
        EndProbe(target);
        Changed(target);
        return;
    }
    const auto it = reached_.find(target);
    if (it == reached_.end()) return;
    try {
        NetworkManagerAddresses(*networkManager_).Remove(FromStd(target.interfaceName), it->second);
    } catch (const ReachRefused& refused) {
        // Still held: the entry stays "Stop reaching", to try again.
        Refuse(refused.Why(), FromStd(RemoveAddressCommand(it->second, target.interfaceName)));
        return;
    }
    reached_.erase(it);
    Changed(target);
}

void DeviceReach::StopAll() {
    for (auto& [target, job] : probing_)
        job->stop = true;
    for (auto& [target, job] : probing_)
        if (job->worker.joinable()) job->worker.join();
    probing_.clear();
    for (const auto& [target, address] : reached_) {
        QString why;
        try {
            NetworkManagerAddresses(*networkManager_)
                .Remove(FromStd(target.interfaceName), address);
            continue;
        } catch (const ReachRefused& refused) {
            why = refused.Why();
        } catch (const std::exception& error) {
            why = QString::fromUtf8(error.what());
        }
        std::cerr << "The finder could not remove the address " << NetworkText(address)
                  << " it added to " << target.interfaceName << ": " << why.toStdString()
                  << "; remove it with: " << RemoveAddressCommand(address, target.interfaceName)
                  << std::endl;
    }
    reached_.clear();
}

}  // namespace kx
