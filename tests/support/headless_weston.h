// A Wayland compositor for one test: Debian's weston on its headless
// backend, drawing with pixman into a 1024 x 768 output, in a runtime folder
// of its own. It logs every request its clients make (the "proto" scope), so
// a test reads what the compositor saw, and it lets a test take a picture of
// the output (weston-screenshooter). Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/screenshot.h"

namespace kx::test {

class HeadlessWeston {
public:
    HeadlessWeston();  // accepting clients when it returns
    ~HeadlessWeston();
    HeadlessWeston(const HeadlessWeston&) = delete;
    HeadlessWeston& operator=(const HeadlessWeston&) = delete;

    // What a client needs: XDG_RUNTIME_DIR and WAYLAND_DISPLAY.
    std::vector<std::string> ClientEnvironment() const;
    const std::string& RuntimeDir() const { return runtimeDir_; }

    // The requests clients made so far, one per line, as the compositor
    // logged them ("xdg_toplevel@14.set_title(\"...\")").
    std::vector<std::string> Requests() const;
    std::optional<Screenshot> Capture() const;

private:
    std::string runtimeDir_;
    std::string logPath_;
    std::unique_ptr<Process> weston_;
};

}  // namespace kx::test
