#include "ui/window/list_answering.h"

namespace kx {

std::unique_ptr<ListAnswering> ListAnswering::Start(
    const ControlPlace& place, ControlServer::Answerer answer,
    const std::function<void(const std::string&)>& report) {
    const std::string prefix = "KXNet_sniffer: kxnet-finder-watch --list can't ask this window: ";
    ControlTaking taking = TakeControlPlace(place);
    if (!taking.listener) {
        report(prefix + taking.problem);
        return nullptr;
    }
    try {
        return std::make_unique<ListAnswering>(std::move(*taking.listener), place.rule,
                                               std::move(answer));
    } catch (const std::exception& error) {
        report(prefix + error.what());
        return nullptr;
    }
}

ListAnswering::ListAnswering(ControlListener listener, PeerRule rule,
                             ControlServer::Answerer answer)
    : listener_(std::move(listener)),
      server_(listener_.TakeSocket(), rule, std::move(answer)),
      notifier_(server_.Fd(), QSocketNotifier::Read) {
    // The server's descriptor stays readable while work is ready, so each
    // wake-up does what is ready now and returns to the loop.
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { server_.OnReadable(); });
}

}  // namespace kx
