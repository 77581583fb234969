#include "ui/window/interface_networks.h"

namespace kx {

InterfaceNetworks::InterfaceNetworks(std::function<void()> changed) : changed_(std::move(changed)) {
    if (watch_.IsOpen()) {
        notifier_ = std::make_unique<QSocketNotifier>(watch_.Descriptor(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this,
                [this] { TakeNotifications(); });
    }
}

InterfaceView InterfaceNetworks::Lookup(unsigned index) {
    if (index == 0) return {};
    if (const auto known = interfaces_.find(index); known != interfaces_.end())
        return known->second;
    auto without = withoutAddress_.find(index);
    if (without == withoutAddress_.end()) {
        Reload();
        if (const auto known = interfaces_.find(index); known != interfaces_.end())
            return known->second;
        without = withoutAddress_.emplace(index, InterfaceName(index)).first;
    }
    return InterfaceView{without->second, {}};
}

void InterfaceNetworks::Reload() {
    const auto addresses = DumpIpv4Addresses();
    if (!addresses) return;  // keep what was known; the next change reads again
    std::map<unsigned, InterfaceView> interfaces;
    for (const InterfaceAddress& address : *addresses) {
        InterfaceView& view = interfaces[address.index];
        if (view.name.empty()) view.name = InterfaceName(address.index);
        view.networks.push_back(address.network);
    }
    interfaces_ = std::move(interfaces);
}

void InterfaceNetworks::TakeNotifications() {
    if (!watch_.TakeChanges()) return;
    // An interface known to have no address may have one now.
    withoutAddress_.clear();
    Reload();
    if (changed_) changed_();
}

}  // namespace kx
