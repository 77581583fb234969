// Where a running finder answers --list, and taking that place.
//
// The watch's service (systemd sets $RUNTIME_DIRECTORY from
// RuntimeDirectory=) answers in that folder, any local user; a user's own
// watch or window answers in $XDG_RUNTIME_DIR, only that user and root. The
// file is kxnet-finder-watch.sock, beside a lock file that the answering
// finder holds (flock) for its whole run: a second one that finds the lock
// held leaves the place to the first, and a socket file whose lock is free
// was left by a finder that is gone, so it is replaced.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/owned_fd.h"
#include "session/control_server.h"

namespace kx {

inline constexpr const char* kControlSocketName = "kxnet-finder-watch.sock";
inline constexpr const char* kControlLockName = "kxnet-finder-watch.lock";
// Where the packaged service's RuntimeDirectory= is.
inline constexpr const char* kServiceRuntimeDirectory = "/run/kxnet-finder-watch";

struct ControlPlace {
    std::string directory;
    PeerRule rule = PeerRule::OwnerAndRoot;
    std::string SocketPath() const { return directory + "/" + kControlSocketName; }
};

// The place a watch answers at, from the environment; none when neither
// variable is set.
std::optional<ControlPlace> OwnControlPlace();

// The place of the user's own finder, in $XDG_RUNTIME_DIR: where the window
// answers (it is never the service); none when the variable is unset.
std::optional<ControlPlace> UserControlPlace();

// Where --list asks, in order: $RUNTIME_DIRECTORY, $XDG_RUNTIME_DIR, then
// the service's folder; each once.
std::vector<std::string> ControlSocketsToAsk();

// The place taken: its lock held and its socket listening. The socket file
// goes when this does.
class ControlListener {
public:
    ControlListener() = default;
    ControlListener(ControlListener&&) = default;
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;
    ControlListener& operator=(ControlListener&&) = delete;

    const std::string& Path() const { return path_; }
    // The listening socket, for the server to own.
    OwnedFd TakeSocket() { return std::move(socket_); }

private:
    friend struct ControlTaking TakeControlPlace(const struct ControlPlace& place);
    std::string path_;
    OwnedFd lock_;
    OwnedFd socket_;
};

struct ControlTaking {
    std::optional<ControlListener> listener;
    std::string problem;  // why not, when there is no listener
};

// Takes `place`: the lock, then a fresh socket file (mode 0666 for
// AnyLocalUser, 0600 otherwise) listening.
ControlTaking TakeControlPlace(const ControlPlace& place);

}  // namespace kx
