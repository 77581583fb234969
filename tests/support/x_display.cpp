#include "tests/support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/pipe.h"
#include "tests/support/system_error.h"

namespace kx::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads Xvfb's display number from the pipe it writes to once it accepts
// clients; empty when it does not within `limit`.
std::string ReadDisplayNumber(int fd, Millis limit) {
    std::string number;
    const auto deadline = SteadyClock::now() + limit;
    while (number.find('\n') == std::string::npos && SteadyClock::now() < deadline) {
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = number.find('\n');
    return end == std::string::npos ? std::string() : number.substr(0, end);
}

}  // namespace

XDisplay::XDisplay(const Options& options) {
    char pattern[] = "/tmp/kxdisplay.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) FailWithErrno("mkdtemp");
    tempDir_ = pattern;
    try {
        // Other users (a program run as nobody) need to reach files below it.
        if (::chmod(tempDir_.c_str(), 0755) != 0) FailWithErrno("chmod " + tempDir_);

        std::string number;
        {
            Pipe displayPipe = OpenPipe();
            server_ = std::make_unique<Process>(
                std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen",
                                         "0", options.screen, "-noreset"},
                ProcessOptions{.logPath = tempDir_ + "/xvfb.log",
                               .passFd = displayPipe.write.get()});
            // Xvfb's copy is then the only write end: the pipe ends when it does.
            displayPipe.write.reset();
            number = ReadDisplayNumber(displayPipe.read.get(), Millis{15000});
        }
        if (number.empty())
            throw std::runtime_error("Xvfb did not report its display number: " +
                                     FileText(tempDir_ + "/xvfb.log"));
        name_ = ":" + number;

        if (options.windowManager) {
            windowManager_ = std::make_unique<Process>(
                std::vector<std::string>{"openbox"},
                ProcessOptions{.env = {"DISPLAY=" + name_}, .logPath = tempDir_ + "/openbox.log"});
            const bool managed = WaitUntil(
                [&] {
                    const RunResult r = Client({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
                    return r.exitCode == 0 && r.out.find("window id") != std::string::npos;
                },
                Millis{10000});
            if (!managed || !windowManager_->Running())
                throw std::runtime_error("openbox did not take the display " + name_ + ": " +
                                         FileText(tempDir_ + "/openbox.log"));
        }
    } catch (...) {
        windowManager_.reset();
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
        throw;
    }
}

XDisplay::~XDisplay() {
    windowManager_.reset();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(tempDir_, ignored);
}

RunResult XDisplay::Client(const std::vector<std::string>& argv, Millis limit) const {
    return RunToEnd(argv, {.env = {"DISPLAY=" + name_}}, limit);
}

bool XDisplay::Click(std::uint32_t window, int x, int y) const {
    return Client({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
                   std::to_string(y), "click", "1"})
               .exitCode == 0;
}

}  // namespace kx::test
