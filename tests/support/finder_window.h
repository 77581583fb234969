// The real finder on a test display, driven as a user would with the X tools
// (xdotool, xprop, xclip, wmctrl, import): started with DISPLAY and a runtime
// folder of its own, optionally inside a network namespace and as nobody.
//
//   XDisplay x(kDesktop);
//   FinderWindow finder(x, {.program = KX_FINDER, .netns = network.FinderNamespace()});
//   auto window = finder.WaitForWindow("^KX7300\\.NET quick finder$", Millis{10000});
//   finder.Click(*window, 45, 20);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/screenshot.h"
#include "tests/support/x_display.h"

namespace kx::test {

// A display as a desktop has it: a window manager (openbox) on 1024 x 768.
inline const XDisplay::Options kDesktop{.windowManager = true, .screen = "1024x768x24"};

// What driving the finder on a desktop needs: root (namespaces, a user
// switch) and the X tools.
Unmet FinderDesktop();

class FinderWindow {
public:
    struct Options {
        std::string program;             // the finder's executable
        std::string netns{};             // empty: this process's namespace
        bool asNobody = false;           // no capabilities, user and group 65534
        std::vector<std::string> env{};  // "NAME=value" besides the display's own
    };
    FinderWindow(const XDisplay& display, const Options& options);

    Process& Proc() { return process_; }
    const std::string& LogPath() const { return logPath_; }
    // Its XDG_RUNTIME_DIR: 0700, the finder's user's own.
    const std::string& RuntimeDirectory() const { return runtimeDir_; }

    // A visible window of the finder whose caption matches `nameRegex`.
    std::optional<std::string> WaitForWindow(const std::string& nameRegex, Millis limit);
    // Whether a visible window of the finder matches right now.
    bool HasWindow(const std::string& nameRegex);

    // Input to a window, at client coordinates.
    void Click(const std::string& window, int x, int y);
    void Type(const std::string& window, const std::string& text);
    void Activate(const std::string& window);
    void Key(const std::string& window, const std::string& key);

    // Window properties.
    std::string Property(const std::string& window, const std::string& atom);  // the xprop line
    std::optional<std::string> Utf8Property(const std::string& window, const std::string& atom);
    bool WaitForIconName(const std::string& window, const std::string& expected, Millis limit);

    // The log pane's whole text, copied through the clipboard (focus is put
    // into the pane by a click at its lower right corner).
    std::string ReadLog(const std::string& window);
    std::vector<std::string> ReadLogLines(const std::string& window);

    std::optional<Screenshot> Capture(const std::string& window);

    // Asks the window manager to close the window.
    void CloseThroughWindowManager(const std::string& window);

private:
    // The first visible window of the finder whose caption matches, if any.
    std::optional<std::string> FirstWindow(const std::string& nameRegex);

    const XDisplay& display_;
    std::string logPath_;
    std::string runtimeDir_;
    Process process_;
};

}  // namespace kx::test
