// Which of Qt's window-system platforms the finder opens its window on:
// native Wayland when a compositor can be reached and Qt's wayland plugin is
// installed, X11 otherwise, unless the user chose with QT_QPA_PLATFORM.
// Qt itself aborts the program when no platform can be opened; the choice is
// made before Qt starts so that the program can end cleanly instead.
#pragma once

#include <string>

namespace kx {

struct PlatformChoice {
    // For Qt's -platform option, a fallback list such as "wayland;xcb"; empty
    // when the user's QT_QPA_PLATFORM stands.
    std::string platforms;
    // Why no window can be opened, as one line; empty when one can.
    std::string failure;
};

// Reads the environment, probes the display servers and Qt's plugins.
PlatformChoice ChooseDisplayPlatform();

}  // namespace kx
