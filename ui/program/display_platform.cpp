#include "ui/program/display_platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "net/owned_fd.h"

namespace kx {

namespace {

constexpr const char* kDefaultPlatforms[] = {"wayland", "xcb"};

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : separator) + p;
    return text;
}

// Where Qt looks for platform plugins, in its own order.
std::vector<QString> PlatformPluginDirs() {
    std::vector<QString> dirs;
    const std::string own = Env("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!own.empty()) dirs.push_back(QString::fromStdString(own));
    for (const std::string& dir : Split(Env("QT_PLUGIN_PATH"), ':'))
        dirs.push_back(QString::fromStdString(dir) + QStringLiteral("/platforms"));
    dirs.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return dirs;
}

// Reads the plugins' metadata only; no plugin is loaded.
bool PluginInstalled(const QString& key) {
    for (const QString& dir : PlatformPluginDirs()) {
        for (const QString& file : QDir(dir).entryList({QStringLiteral("*.so")}, QDir::Files)) {
            const QPluginLoader plugin(dir + QLatin1Char('/') + file);
            const QJsonArray keys = plugin.metaData()
                                        .value(QStringLiteral("MetaData"))
                                        .toObject()
                                        .value(QStringLiteral("Keys"))
                                        .toArray();
            for (const auto& k : keys)
                if (k.toString().compare(key, Qt::CaseInsensitive) == 0) return true;
        }
    }
    return false;
}

// The compositor's socket as the Wayland client library finds it: a
// WAYLAND_SOCKET that is set at all is the connection, valid or not. Only a
// session that names its compositor counts: WAYLAND_DISPLAY or WAYLAND_SOCKET.
bool WaylandReachable() {
    if (const char* socketFd = std::getenv("WAYLAND_SOCKET")) {
        char* end = nullptr;
        errno = 0;
        const long fd = std::strtol(socketFd, &end, 10);
        return errno == 0 && end != socketFd && *end == '\0' && fd >= 0 && fd <= INT_MAX &&
               ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
    }
    const std::string name = Env("WAYLAND_DISPLAY");
    if (name.empty()) return false;
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtimeDir = Env("XDG_RUNTIME_DIR");
        if (runtimeDir.empty()) return false;
        path = runtimeDir + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket.valid() && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) == 0;
}

bool XServerReachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);  // also frees a connection in error
    return reachable;
}

// Whether a display server of the platform `name` (as QT_QPA_PLATFORM
// spells it, options after ':' ignored) can be reached with an installed
// plugin; Unknown for platforms this can't probe.
enum class Reach { Reachable, Unreachable, Unknown };

Reach ProbePlatform(const std::string& name) {
    const std::string plugin = name.substr(0, name.find(':'));
    const bool wayland = plugin.rfind("wayland", 0) == 0;
    if (!wayland && plugin != "xcb") return Reach::Unknown;
    const bool server = wayland ? WaylandReachable() : XServerReachable();
    return server && PluginInstalled(QString::fromStdString(plugin)) ? Reach::Reachable
                                                                     : Reach::Unreachable;
}

}  // namespace

PlatformChoice ChooseDisplayPlatform() {
    const std::string chosen = Env("QT_QPA_PLATFORM");
    const std::vector<std::string> candidates =
        chosen.empty()
            ? std::vector<std::string>(std::begin(kDefaultPlatforms), std::end(kDefaultPlatforms))
            : Split(chosen, ';');
    std::vector<std::string> reachable;
    bool unknown = false;
    for (const std::string& candidate : candidates) {
        const Reach reach = ProbePlatform(candidate);
        if (reach == Reach::Reachable) reachable.push_back(candidate);
        if (reach == Reach::Unknown) unknown = true;
    }
    PlatformChoice choice;
    // A platform that can't be probed here (offscreen, vnc, ...) is Qt's to try.
    if (reachable.empty() && !unknown)
        choice.failure = "no display could be reached (tried " + Joined(candidates, ", ") +
                         "), so the window can't be opened";
    else if (chosen.empty())
        choice.platforms = Joined(reachable, ";");
    return choice;
}

}  // namespace kx
