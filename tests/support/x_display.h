// A private X display for a test: an Xvfb server on a display number it
// picks itself, optionally managed by openbox, with a temporary folder for
// its logs and whatever else the test keeps next to it. Ready when the
// constructor returns (std::runtime_error otherwise); the destructor ends
// both servers and removes the folder.
//
//   XDisplay x({.windowManager = true});
//   Process finder({KX_FINDER}, {.env = {"DISPLAY=" + x.Name()}});
//   x.Client({"xdotool", "search", "--name", "finder"});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kx::test {

class XDisplay {
public:
    struct Options {
        bool windowManager = false;           // openbox
        std::string screen = "1280x1024x24";  // Xvfb's -screen 0 geometry and depth
    };
    explicit XDisplay(const Options& options);
    XDisplay() : XDisplay(Options{}) {}
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& Name() const { return name_; }        // ":N", the value of DISPLAY
    const std::string& TempDir() const { return tempDir_; }  // readable by every user

    // Runs an X client against this display, output captured.
    RunResult Client(const std::vector<std::string>& argv, Millis limit = Millis{5000}) const;
    // A click of button 1 at (x, y) of `window` (xdotool); true when it worked.
    bool Click(std::uint32_t window, int x, int y) const;

private:
    std::string tempDir_;
    std::string name_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> windowManager_;
};

}  // namespace kx::test
