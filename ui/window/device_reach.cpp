#include "ui/window/device_reach.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <iostream>

#include "core/reach_plan.h"
#include "ui/desktop/network_manager_addresses.h"

namespace kx {

namespace {

// Enough to pass a few hosts that hold the first choices; each one that
// answers costs a moment, a free one the whole probe.
constexpr std::size_t kCandidateCount = 8;

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

QString ProbeFailure(const QString& interfaceName, const QString& what) {
    return QStringLiteral("The finder could not check with ARP that an address is free on %1: %2")
        .arg(interfaceName, what);
}

QString ProbeRefusal(const ArpProbeError& error, const QString& interfaceName) {
    if (error.NotPermitted())
        return QStringLiteral(
                   "The finder may not check with ARP that an address is free on %1 before it "
                   "takes one: that needs the cap_net_raw capability, which this program does "
                   "not have.")
            .arg(interfaceName);
    return ProbeFailure(interfaceName, QString::fromUtf8(error.what()));
}

QString NoAnswerSentence(std::chrono::milliseconds waited) {
    return QStringLiteral("NetworkManager did not answer within %1 s.")
        .arg(std::chrono::ceil<std::chrono::seconds>(waited).count());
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
            // NetworkManager's words and interface names are shown as written.
            box->setTextFormat(Qt::PlainText);
            QPushButton* copy =
                box->addButton(QStringLiteral("Copy command"), QMessageBox::ActionRole);
            connect(copy, &QPushButton::clicked, box,
                    [command] { QGuiApplication::clipboard()->setText(command); });
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        };
}

DeviceReach::~DeviceReach() { StopAll(); }

bool DeviceReach::RemovalRunning(const Target& target, const Ipv4Network& address) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
        const Job& job = *entry.second;
        return job.kind == Job::Kind::Remove && job.target == target && job.address == address;
    });
}

DeviceReach::State DeviceReach::StateOf(const Target& target) const {
    if (const auto it = reached_.find(target); it != reached_.end())
        return RemovalRunning(target, it->second) ? State::Removing : State::Reached;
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
        .arg(FromStd(NetworkText(GuessedNetwork(*device))), name);
}

void DeviceReach::Refuse(const QString& why, const QString& command) {
    services_.refuse(why, command);
}

std::uint64_t DeviceReach::Launch(Job::Kind kind, const Target& target,
                                  std::optional<Ipv4Network> address, Work work) {
    auto job = std::make_unique<Job>();
    job->kind = kind;
    job->target = target;
    job->address = address;
    std::shared_ptr<NetworkManagerBus> bus = services_.makeNetworkManager();
    bus->AbandonWhen(&job->abandon);
    const std::uint64_t number = nextJob_++;
    const Job& running = *job;
    // The worker lives no longer than this object: StopAll joins it.
    job->worker = std::thread([this, number, kind, &running, bus, work = std::move(work)] {
        Outcome outcome;
        try {
            outcome = work(running, *bus);
        } catch (const std::exception& error) {
            outcome.why = QString::fromUtf8(error.what());
            outcome.held = kind == Job::Kind::Remove;
        } catch (...) {
            outcome.why = QStringLiteral("an unknown failure");
            outcome.held = kind == Job::Kind::Remove;
        }
        outcome.job = number;
        if (!outcome.address) outcome.address = running.address;
        {
            const std::lock_guard lock(outcomesMutex_);
            outcomes_.push_back(std::move(outcome));
        }
        outcomeCame_.notify_all();
        QMetaObject::invokeMethod(
            this, [this] { TakeOutcomes(); }, Qt::QueuedConnection);
    });
    jobs_[number] = std::move(job);
    return number;
}

void DeviceReach::Start(const Target& target) {
    const std::optional<std::uint32_t> device = ParseDottedQuad(target.deviceAddress);
    if (closing_ || StateOf(target) != State::Idle || !device || target.interfaceName.empty())
        return;
    const QString name = FromStd(target.interfaceName);
    const QString command = FromStd(AddAddressCommand(*device, target.interfaceName));
    const std::uint8_t prefix = GuessedPrefixLength(*device);
    const QString network = FromStd(NetworkText(GuessedNetwork(*device)));
    probing_[target] = Launch(
        Job::Kind::Reach, target, std::nullopt,
        [name, command, prefix, network, index = target.interfaceIndex,
         makeProbe = services_.makeProbe, timing = services_.timing,
         candidates = CandidateAddresses(*device, kCandidateCount)](const Job& job,
                                                                    NetworkManagerBus& bus) {
            Outcome outcome;
            outcome.command = command;
            try {
                NetworkManagerAddresses addresses(bus);
                // Whether NetworkManager will do it is asked first: a
                // probe takes seconds.
                addresses.Check(name);
                if (job.stop) return outcome;
                std::optional<std::uint32_t> found;
                try {
                    const std::unique_ptr<AddressProbe> probe = makeProbe(index);
                    if (!probe) throw std::runtime_error("no prober");
                    for (std::uint32_t candidate : candidates) {
                        const ArpProbeOutcome probed = probe->Probe(candidate, timing, job.stop);
                        if (probed == ArpProbeOutcome::Stopped) return outcome;
                        if (probed == ArpProbeOutcome::Free) {
                            found = candidate;
                            break;
                        }
                    }
                } catch (const ArpProbeError& error) {
                    outcome.why = ProbeRefusal(error, name);
                    return outcome;
                } catch (const std::exception& error) {
                    outcome.why = ProbeFailure(name, QString::fromUtf8(error.what()));
                    return outcome;
                }
                if (!found) {
                    outcome.why = QStringLiteral(
                                      "The finder found no free address in %1 on %2: every "
                                      "address it tried is answered for by another host.")
                                      .arg(network, name);
                    return outcome;
                }
                if (job.stop) return outcome;
                outcome.address = Ipv4Network{*found, prefix};
                try {
                    addresses.Add(name, *outcome.address);
                    outcome.held = true;
                } catch (const ReachUncertain& uncertain) {
                    outcome.held = true;
                    outcome.why =
                        uncertain.Why() + QStringLiteral(
                                              " %1 may have been added to %2 all the same: \"Stop "
                                              "reaching\" or closing the finder removes it.")
                                              .arg(FromStd(NetworkText(*outcome.address)), name);
                }
            } catch (const ReachRefused& refused) {
                outcome.why = refused.Why();
            }
            return outcome;
        });
    Changed(target);
}

void DeviceReach::StartRemoval(const Target& target, const Ipv4Network& address) {
    if (RemovalRunning(target, address)) return;
    const QString name = FromStd(target.interfaceName);
    const QString command = FromStd(RemoveAddressCommand(address, target.interfaceName));
    try {
        Launch(Job::Kind::Remove, target, address,
               [name, command, address](const Job&, NetworkManagerBus& bus) {
                   Outcome outcome;
                   outcome.command = command;
                   try {
                       // False when it is gone already: then it is removed too.
                       NetworkManagerAddresses(bus).Remove(name, address);
                   } catch (const ReachRefused& refused) {
                       outcome.held = true;
                       outcome.why = refused.Why();
                   }
                   return outcome;
               });
    } catch (const std::exception& error) {
        // No thread or no bus object: said at once, or, at close, on
        // standard error with the rest (this runs in the destructor).
        if (!closing_) throw;
        leftOver_.push_back({target, address, QString::fromUtf8(error.what())});
        if (const auto it = reached_.find(target); it != reached_.end() && it->second == address)
            reached_.erase(it);
    }
}

void DeviceReach::TakeOutcomes() {
    std::vector<Outcome> taken;
    {
        const std::lock_guard lock(outcomesMutex_);
        taken.swap(outcomes_);
    }
    for (Outcome& outcome : taken)
        Settle(std::move(outcome));
}

void DeviceReach::Settle(Outcome outcome) {
    const auto it = jobs_.find(outcome.job);
    if (it == jobs_.end()) return;
    const std::unique_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    if (job->worker.joinable()) job->worker.join();  // it has just ended
    const Target& target = job->target;
    if (outcome.command.isEmpty()) {  // a failure the work itself did not catch
        if (job->kind == Job::Kind::Remove)
            outcome.command = FromStd(RemoveAddressCommand(*outcome.address, target.interfaceName));
        else if (const auto device = ParseDottedQuad(target.deviceAddress))
            outcome.command = FromStd(AddAddressCommand(*device, target.interfaceName));
    }

    if (job->kind == Job::Kind::Remove) {
        const auto reached = reached_.find(target);
        const bool current = reached != reached_.end() && reached->second == *outcome.address;
        if (!outcome.held) {
            if (current) reached_.erase(reached);
        } else if (closing_) {
            leftOver_.push_back({target, *outcome.address, outcome.why});
            if (current) reached_.erase(reached);
        } else {
            // Still held: a reached target stays "Stop reaching", to try again.
            Refuse(outcome.why, outcome.command);
        }
        Changed(target);
        return;
    }

    const auto probing = probing_.find(target);
    const bool current = probing != probing_.end() && probing->second == outcome.job;
    if (current) probing_.erase(probing);
    if (current && !closing_) {
        if (outcome.held) reached_[target] = *outcome.address;
        if (!outcome.why.isEmpty()) Refuse(outcome.why, outcome.command);
        Changed(target);
        return;
    }
    // Stopped while NetworkManager was adding the address: it is taken out
    // again.
    if (!outcome.held) return;
    if (givenUp_)
        leftOver_.push_back({target, *outcome.address,
                             outcome.why.isEmpty() ? NoAnswerSentence(services_.removalAtCloseLimit)
                                                   : outcome.why});
    else
        StartRemoval(target, *outcome.address);
}

void DeviceReach::Stop(const Target& target) {
    if (const auto probing = probing_.find(target); probing != probing_.end()) {
        // The worker ends soon; its outcome, if it still adds the address,
        // starts the removal.
        jobs_.at(probing->second)->stop = true;
        probing_.erase(probing);
        Changed(target);
        return;
    }
    const auto it = reached_.find(target);
    if (it == reached_.end() || RemovalRunning(target, it->second)) return;
    StartRemoval(target, it->second);
    Changed(target);
}

void DeviceReach::EndProbes() {
    std::vector<Target> ended;
    for (const auto& [target, number] : probing_) {
        jobs_.at(number)->stop = true;
        ended.push_back(target);
    }
    probing_.clear();
    for (const Target& target : ended)
        Changed(target);
}

void DeviceReach::StopAll() {
    closing_ = true;
    for (auto& [number, job] : jobs_)
        job->stop = true;
    probing_.clear();
    const std::map<Target, Ipv4Network> held = reached_;  // StartRemoval may drop one
    for (const auto& [target, address] : held)
        StartRemoval(target, address);
    const auto deadline = std::chrono::steady_clock::now() + services_.removalAtCloseLimit;
    while (!jobs_.empty()) {
        std::vector<Outcome> taken;
        {
            std::unique_lock lock(outcomesMutex_);
            outcomeCame_.wait_until(lock, deadline, [this] { return !outcomes_.empty(); });
            taken.swap(outcomes_);
        }
        if (taken.empty()) {
            // Time is up: every call still waiting gives up within a moment.
            givenUp_ = true;
            for (auto& [number, job] : jobs_)
                job->abandon = true;
            for (auto& [number, job] : jobs_)
                if (job->worker.joinable()) job->worker.join();
            const std::lock_guard lock(outcomesMutex_);
            taken.swap(outcomes_);
        }
        for (Outcome& outcome : taken)
            Settle(std::move(outcome));
    }
    // Whatever no removal reached (there is none once every job is settled,
    // but an address must never go unmentioned).
    for (const auto& [target, address] : reached_)
        leftOver_.push_back({target, address, NoAnswerSentence(services_.removalAtCloseLimit)});
    reached_.clear();
    for (const LeftOver& left : leftOver_)
        std::cerr << "The finder could not remove the address " << NetworkText(left.address)
                  << " it added to " << left.target.interfaceName << ": " << left.why.toStdString()
                  << "; remove it with: "
                  << RemoveAddressCommand(left.address, left.target.interfaceName) << std::endl;
    leftOver_.clear();
}

}  // namespace kx
