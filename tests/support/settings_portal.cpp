#include "tests/support/settings_portal.h"

#include <filesystem>
#include <stdexcept>

namespace kx::test {

namespace {

const char* const kBackend = "/usr/libexec/xdg-desktop-portal-gtk";
const char* const kPortal = "/usr/libexec/xdg-desktop-portal";

bool NameOwned(const SessionBus& bus, const std::string& name) {
    return RunToEnd({"dbus-send", "--bus=" + bus.Address(), "--print-reply",
                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.GetNameOwner", "string:" + name},
                    {}, Millis{2000})
               .exitCode == 0;
}

}  // namespace

SettingsPortal::SettingsPortal(const SessionBus& bus, const std::string& display,
                               const std::vector<std::pair<std::string, std::string>>& initial)
    : bus_(bus), dir_(folder_.Path()), display_(display) {
    std::filesystem::create_directories(dir_ + "/config");
    std::filesystem::create_directories(dir_ + "/runtime");
    std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
    for (const auto& [key, value] : initial)
        if (!Set(key, value))
            throw std::runtime_error("gsettings could not set " + key + " to " + value);

    backend_ = StartDaemon(kBackend, "backend", [&] {
        return NameOwned(bus_, "org.freedesktop.impl.portal.desktop.gtk");
    });
    portal_ = StartDaemon(kPortal, "portal", [&] {
        return ReadAll("org.freedesktop.appearance").find("color-scheme") != std::string::npos;
    });
}

template <typename Ready>
std::unique_ptr<Process> SettingsPortal::StartDaemon(const char* program, const std::string& name,
                                                     Ready ready) const {
    const std::string log = dir_ + "/" + name + ".log";
    auto daemon = std::make_unique<Process>(std::vector<std::string>{program},
                                            ProcessOptions{.env = Environment(), .logPath = log});
    if (!WaitUntil([&] { return !daemon->Running() || ready(); }, Millis{15000}) ||
        !daemon->Running())
        throw std::runtime_error(std::string(program) + " did not get ready: " + FileText(log));
    return daemon;
}

SettingsPortal::~SettingsPortal() {
    portal_.reset();
    backend_.reset();
}

std::vector<std::string> SettingsPortal::Environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), "DISPLAY=" + display_,
            "WAYLAND_DISPLAY=", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
            // The portal picks the backends meant for the desktop it serves.
            "XDG_CURRENT_DESKTOP=GNOME", "GTK_THEME=", "GIO_USE_VFS=local"};
}

bool SettingsPortal::Set(const std::string& key, const std::string& value) const {
    return RunToEnd({"gsettings", "set", "org.gnome.desktop.interface", key, value},
                    {.env = Environment()}, Millis{10000})
               .exitCode == 0;
}

std::string SettingsPortal::ReadAll(const std::string& space) const {
    return RunToEnd({"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                     "--object-path", "/org/freedesktop/portal/desktop", "--method",
                     "org.freedesktop.portal.Settings.ReadAll", "['" + space + "']"},
                    {.env = Environment(), .capture = true}, Millis{5000})
        .out;
}

}  // namespace kx::test
