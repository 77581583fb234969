// "Why is nothing heard?": what stands between the devices' beacons and the
// finder, told as plain text from plain facts. The interfaces that are up
// with their networks and what arrived on each, whether this finder holds
// the beacon port, and whether a host firewall lets UDP 9021 in, each with
// the command that would allow it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/host_firewall.h"
#include "core/reachability.h"

namespace kx {

struct InterfaceState {
    unsigned index = 0;
    std::string name;
    std::vector<Ipv4Network> networks;
};

// A zone other than the default one that interfaces are bound to: theirs
// is the verdict that counts for the beacons they bring.
struct FirewalldBoundZone {
    std::string name;
    std::vector<std::string> interfaces;
    FirewallJudgement judgement;
};

struct FirewalldState {
    enum class Status {
        Asking,      // no answer yet
        NoBus,       // the system bus can't be reached
        NotRunning,  // nobody owns firewalld's name on it
        NoAnswer,    // it is there but refused or did not answer
        Answered,
    };
    Status status = Status::Asking;
    std::string error;  // NoAnswer: the D-Bus error
    std::string defaultZone;
    FirewallJudgement judgement;  // Answered: of the default zone
    std::vector<FirewalldBoundZone> boundZones;
    // firewalld has the kxnet-finder service (or, for a user who may not ask
    // it, the service file is installed)
    bool serviceKnown = false;
};

struct DiagnosisFacts {
    std::vector<InterfaceState> interfaces;                  // those that are up
    std::map<unsigned, std::uint64_t> datagramsByInterface;  // since the finder started
    bool listening = false;                                  // this finder holds the beacon port
    FirewalldState firewalld;
    UfwState ufw;
};

std::string DiagnosisText(const DiagnosisFacts& facts);

}  // namespace kx
