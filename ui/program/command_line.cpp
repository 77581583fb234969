#include "ui/program/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

namespace kx {

namespace {

constexpr std::string_view kUsage = R"(Usage: KXNet_sniffer [--help | --version]
Opens the KX7300.NET quick finder: a window that shows live which of up to
ten KX7300.NET devices on the local network are present, heard by their
beacons on UDP port 9021, with a log of their comings and goings. Its
display is the desktop's (WAYLAND_DISPLAY, DISPLAY, QT_QPA_PLATFORM).

  --help     print this help and exit
  --version  print the version and exit

Exit status: 0 once the window is closed, 1 when it can't be opened.
Without a window: kxnet-finder-watch.
)";
constexpr std::string_view kVersion = "KXNet_sniffer " KX_VERSION "\n";

// Writes all of `text` to standard output; the errno of the failure, or 0.
int WriteOut(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::string_view text;
        if (argument == "--help" || argument == "-h")
            text = kUsage;
        else if (argument == "--version")
            text = kVersion;
        else
            continue;
        if (const int failed = WriteOut(text); failed != 0) {
            std::cerr << "KXNet_sniffer: standard output can't be written: "
                      << std::strerror(failed) << std::endl;
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}

}  // namespace kx
