// The window's answer to `kxnet-finder-watch --list` of its own user: the
// Qt-free answering socket (session/control_server.h) driven by a socket
// notifier on Qt's loop, so that a slow or silent client never holds up the
// window thread.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>

#include "session/control_place.h"
#include "session/control_server.h"

namespace kx {

class ListAnswering {
public:
    // Takes `place` and answers there with `answer`. When it can't (another
    // finder holds the place, the folder refuses), `report` is told why in
    // one line and nothing answers.
    static std::unique_ptr<ListAnswering> Start(
        const ControlPlace& place, ControlServer::Answerer answer,
        const std::function<void(const std::string&)>& report);

    ListAnswering(ControlListener listener, PeerRule rule, ControlServer::Answerer answer);
    ListAnswering(const ListAnswering&) = delete;
    ListAnswering& operator=(const ListAnswering&) = delete;

    const std::string& Path() const { return listener_.Path(); }

private:
    ControlListener listener_;  // holds the lock; removes the socket file last
    ControlServer server_;
    QSocketNotifier notifier_;
};

}  // namespace kx
