#include "tests/support/settings_portal.h"

#include <stdlib.h>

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
    : bus_(bus), display_(display) {
    std::string pattern = "/tmp/kxportal.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/config");
    std::filesystem::create_directories(dir_ + "/runtime");
    std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
    for (const auto& [key, value] : initial)
        if (!Set(key, value))
            throw std::runtime_error("gsettings could not set " + key + " to " + value);

    backend_ = std::make_unique<Process>(
        std::vector<std::string>{kBackend},
        ProcessOptions{.env = Environment(), .logPath = dir_ + "/backend.log"});
    if (!WaitUntil(
            [&] {
                return !backend_->Running() ||
                       NameOwned(bus_, "org.freedesktop.impl.portal.desktop.gtk");
            },
            Millis{15000}) ||
        !backend_->Running())
        throw std::runtime_error("xdg-desktop-portal-gtk did not take its name: " +
                                 FileText(dir_ + "/backend.log"));
    portal_ = std::make_unique<Process>(
        std::vector<std::string>{kPortal},
        ProcessOptions{.env = Environment(), .logPath = dir_ + "/portal.log"});
    if (!WaitUntil(
            [&] {
                return !portal_->Running() ||
                       ReadAll("org.freedesktop.appearance").find("color-scheme") !=
                           std::string::npos;
            },
            Millis{15000}) ||
        !portal_->Running())
        throw std::runtime_error("xdg-desktop-portal did not answer for the settings: " +
                                 FileText(dir_ + "/portal.log"));
}

SettingsPortal::~SettingsPortal() {
    portal_.reset();
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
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
