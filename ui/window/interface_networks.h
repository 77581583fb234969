// What the window knows of this computer's interfaces: each one's name and
// IPv4 networks, read from rtnetlink when an interface is first asked about
// and again whenever the kernel says an IPv4 address was added or removed.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/device_report.h"
#include "net/interface_addresses.h"

namespace kx {

class InterfaceNetworks : public QObject {
public:
    // `changed` runs on the window thread after the addresses were re-read.
    explicit InterfaceNetworks(std::function<void()> changed);

    // The interface with this index as last read; unknown for index 0.
    InterfaceView Lookup(unsigned index);

    // Reads the addresses again now.
    void Reload();

private:
    void TakeNotifications();

    std::function<void()> changed_;
    InterfaceAddressWatch watch_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<unsigned, InterfaceView> interfaces_;
    // Interfaces asked about that have no IPv4 address (by name, empty when
    // the index is gone), so that they are not read again at every refresh.
    std::map<unsigned, std::string> withoutAddress_;
};

}  // namespace kx
