// The desktop's settings portal as GNOME runs it, on a test's own session
// bus: xdg-desktop-portal with its GTK backend, which reads GSettings. The
// settings live in a key file of the portal's own folder (GSettings'
// keyfile backend), which Set() writes with `gsettings`, as a desktop's
// settings panel would; the portal sees the change and signals it. Both
// daemons end with the object; failures throw std::runtime_error.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_folder.h"

namespace kx::test {

class SettingsPortal {
public:
    // `initial`: GSettings keys of org.gnome.desktop.interface with their
    // values (as `gsettings set` takes them) before the portal starts;
    // `display`: the X display the GTK backend opens.
    SettingsPortal(const SessionBus& bus, const std::string& display,
                   const std::vector<std::pair<std::string, std::string>>& initial);
    ~SettingsPortal();
    SettingsPortal(const SettingsPortal&) = delete;
    SettingsPortal& operator=(const SettingsPortal&) = delete;

    // Sets a key of org.gnome.desktop.interface; true when gsettings did.
    bool Set(const std::string& key, const std::string& value) const;
    // What the portal answers to Settings.ReadAll for `space` (gdbus's text).
    std::string ReadAll(const std::string& space) const;

private:
    std::vector<std::string> Environment() const;
    // Starts `program` and waits until it runs and `ready` holds.
    template <typename Ready>
    std::unique_ptr<Process> StartDaemon(const char* program, const std::string& name,
                                         Ready ready) const;

    const SessionBus& bus_;
    TempFolder folder_;  // first: removed last, after the daemons
    std::string dir_;
    std::string display_;
    std::unique_ptr<Process> backend_;
    std::unique_ptr<Process> portal_;
};

}  // namespace kx::test
