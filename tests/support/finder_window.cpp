#include "tests/support/finder_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/support/system_error.h"

namespace kx::test {

Unmet FinderDesktop() {
    if (Unmet namespaces = NetworkNamespaces()) return namespaces;
    return Tools({"Xvfb", "openbox", "xdotool", "xprop", "xclip", "wmctrl", "import", "setpriv"});
}

namespace {

std::string RuntimeDir(const XDisplay& display, bool asNobody) {
    static int counter = 0;
    const std::string dir = display.TempDir() + "/runtime" + std::to_string(++counter);
    if (::mkdir(dir.c_str(), 0700) != 0) FailWithErrno("mkdir " + dir);
    if (asNobody && ::chown(dir.c_str(), 65534, 65534) != 0) FailWithErrno("chown " + dir);
    return dir;
}

std::vector<std::string> FinderEnvironment(const XDisplay& display, const std::string& runtimeDir,
                                           const FinderWindow::Options& options) {
    std::vector<std::string> env{"DISPLAY=" + display.Name(), "XDG_RUNTIME_DIR=" + runtimeDir,
                                 "QT_QPA_PLATFORM=xcb", "LC_ALL=C.UTF-8"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    // Nothing of the runner's own names or settings, unless the test gives some.
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const std::string& e) { return e.rfind("XDG_CONFIG_HOME=", 0) == 0; }))
        env.push_back("XDG_CONFIG_HOME=/nonexistent/kx-test-config");
    return env;
}

std::vector<std::string> FinderCommand(const std::string& program, bool asNobody) {
    std::vector<std::string> argv;
    if (asNobody)
        argv = {"setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                "--inh-caps=-all",
                "--bounding-set=-all",
                "--"};
    argv.push_back(program);
    return argv;
}

}  // namespace

FinderWindow::FinderWindow(const XDisplay& display, const Options& options)
    : display_(display),
      logPath_(display.TempDir() + "/finder.log"),
      runtimeDir_(RuntimeDir(display, options.asNobody)),
      process_(FinderCommand(options.program, options.asNobody),
               ProcessOptions{.env = FinderEnvironment(display, runtimeDir_, options),
                              .netns = options.netns,
                              .logPath = logPath_}) {}

std::optional<std::string> FinderWindow::FirstWindow(const std::string& nameRegex) {
    const RunResult r = display_.Client({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                         std::to_string(process_.Pid()), "--name", nameRegex});
    if (r.exitCode != 0 || r.out.empty()) return std::nullopt;
    return r.out.substr(0, r.out.find('\n'));
}

bool FinderWindow::HasWindow(const std::string& nameRegex) {
    return FirstWindow(nameRegex).has_value();
}

std::optional<std::string> FinderWindow::WaitForWindow(const std::string& nameRegex, Millis limit) {
    std::optional<std::string> found;
    WaitUntil(
        [&] {
            found = FirstWindow(nameRegex);
            return found.has_value() || !process_.Running();
        },
        limit);
    return found;
}

void FinderWindow::Click(const std::string& window, int x, int y) {
    display_.Client({"xdotool", "mousemove", "--window", window, std::to_string(x),
                     std::to_string(y), "click", "1"});
}

void FinderWindow::Type(const std::string& window, const std::string& text) {
    Activate(window);
    display_.Client({"xdotool", "type", "--delay", "20", text});
}

void FinderWindow::Activate(const std::string& window) {
    display_.Client({"xdotool", "windowactivate", "--sync", window}, Millis{3000});
}

void FinderWindow::Key(const std::string& window, const std::string& key) {
    Activate(window);
    display_.Client({"xdotool", "key", key});
}

std::string FinderWindow::Property(const std::string& window, const std::string& atom) {
    return display_.Client({"xprop", "-id", window, atom}).out;
}

std::optional<std::string> FinderWindow::Utf8Property(const std::string& window,
                                                      const std::string& atom) {
    const std::string line = Property(window, atom);
    const std::size_t open = line.find(" = \"");
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close == std::string::npos || close < open + 4)
        return std::nullopt;
    return line.substr(open + 4, close - open - 4);
}

bool FinderWindow::WaitForIconName(const std::string& window, const std::string& expected,
                                   Millis limit) {
    return WaitUntil([&] { return Utf8Property(window, "_NET_WM_ICON_NAME") == expected; }, limit);
}

std::string FinderWindow::ReadLog(const std::string& window) {
    Activate(window);
    // The pane's lower right corner, left of its scroll bar.
    Click(window, 450, 280);
    // The finder takes the clipboard on its own time: its new ownership shows
    // in the selection's time stamp, and only then is the text fresh.
    const auto stamp = [&] {
        return display_
            .Client({"xclip", "-o", "-selection", "clipboard", "-t", "TIMESTAMP"}, Millis{3000})
            .out;
    };
    const std::string before = stamp();
    display_.Client({"xdotool", "key", "ctrl+a", "ctrl+c"});
    WaitUntil([&] { return stamp() != before; }, Millis{3000});
    return display_.Client({"xclip", "-o", "-selection", "clipboard"}, Millis{3000}).out;
}

std::vector<std::string> FinderWindow::ReadLogLines(const std::string& window) {
    std::vector<std::string> lines;
    std::stringstream text(ReadLog(window));
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::optional<Screenshot> FinderWindow::Capture(const std::string& window) {
    const RunResult size = display_.Client({"xdotool", "getwindowgeometry", "--shell", window});
    std::smatch m;
    static const std::regex widthPattern("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)");
    if (!std::regex_search(size.out, m, widthPattern)) return std::nullopt;
    Screenshot shot;
    shot.width = std::stoi(m[1]);
    shot.height = std::stoi(m[2]);
    const RunResult picture =
        display_.Client({"import", "-window", window, "-depth", "8", "rgb:-"}, Millis{5000});
    if (picture.exitCode != 0 ||
        picture.out.size() != static_cast<std::size_t>(shot.width) * shot.height * 3)
        return std::nullopt;
    shot.rgb.assign(picture.out.begin(), picture.out.end());
    return shot;
}

void FinderWindow::CloseThroughWindowManager(const std::string& window) {
    display_.Client({"wmctrl", "-i", "-c", window});
}

}  // namespace kx::test
