// The live count as a badge on the program's launcher or task-bar entry, on
// the desktops that read the launcher-entry signal (KDE Plasma's task
// manager, the Ubuntu dock and Dash to Dock): a session-bus signal
// com.canonical.Unity.LauncherEntry.Update for the program's desktop entry,
// named by its application id like the Wayland app id, so that the dock finds
// the window the badge belongs to. Without a session bus there is no badge,
// silently.
#pragma once

#include <QString>

namespace kx {

class LauncherBadge {
public:
    static QString AppUri();  // application://<id>.desktop
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* kPath = "/com/canonical/unity/launcherentry/kxnet_finder";

    // Shows `liveCount` while the table knows at least one device, and hides
    // the badge while it knows none.
    void Show(unsigned liveCount, unsigned knownCount);
};

}  // namespace kx
