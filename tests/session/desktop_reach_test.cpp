// The real finder on the desktops its users run: an X11 session with a window
// manager (icon names, caption, launcher badge), a headless Wayland
// compositor, no display at all, and a scaled X11 screen.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "device_network.h"
#include "finder_layout.h"
#include "headless_weston.h"
#include "process.h"
#include "requirements.h"
#include "session_bus.h"
#include "test_network.h"
#include "x_display.h"

namespace kx::test {
namespace {

const std::string kCaption = "KX7300.NET quick finder";
const std::string kAppUri = "application://" KX_APPLICATION_ID ".desktop";

// A runtime folder of the finder's own below `parent`.
std::string RuntimeDir(const std::string& parent) {
    const std::string dir = parent + "/runtime";
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

// The finder's environment: nothing of this process's display, bus or Qt
// platform leaks in; `extra` says what the test gives it. (WAYLAND_SOCKET,
// which no test session sets, would count even when empty.)
std::vector<std::string> FinderEnvironment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> values = {
        {"DISPLAY", ""},         {"WAYLAND_DISPLAY", ""},          {"QT_QPA_PLATFORM", ""},
        {"QT_SCALE_FACTOR", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"LC_ALL", "C.UTF-8"}};
    for (const std::string& e : extra)
        values[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    std::vector<std::string> env;
    for (const auto& [name, value] : values)
        env.push_back(name + "=" + value);
    return env;
}

// The finder's visible window on `x`, by its process and caption.
std::string WaitForWindow(const XDisplay& x, Process& finder) {
    std::string window;
    WaitUntil(
        [&] {
            const RunResult r = x.Client({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                          std::to_string(finder.Pid()), "--name", "KX7300"});
            if (r.exitCode == 0 && !r.out.empty()) window = r.out.substr(0, r.out.find('\n'));
            return !window.empty() || !finder.Running();
        },
        Millis{15000});
    return window;
}

// The text properties of a window, by name: WM_ICON_NAME, WM_NAME, ...
std::map<std::string, std::string> TextProperties(const XDisplay& x, const std::string& window) {
    const RunResult r = x.Client(
        {"xprop", "-id", window, "WM_ICON_NAME", "_NET_WM_ICON_NAME", "WM_NAME", "_NET_WM_NAME"});
    std::map<std::string, std::string> properties;
    static const std::regex line(R"re(^(\w+)\((?:STRING|UTF8_STRING)\) = "(.*)"$)re");
    std::stringstream lines(r.out);
    std::string text;
    std::smatch m;
    while (std::getline(lines, text))
        if (std::regex_match(text, m, line)) properties[m[1]] = m[2];
    return properties;
}

// Task bars read one icon name or the other; both carry the title, and the
// caption stays as it is.
bool WaitForTitle(const XDisplay& x, const std::string& window, const std::string& title) {
    return WaitUntil(
        [&] {
            auto p = TextProperties(x, window);
            return p["WM_ICON_NAME"] == title && p["_NET_WM_ICON_NAME"] == title &&
                   p["WM_NAME"] == kCaption && p["_NET_WM_NAME"] == kCaption;
        },
        Millis{5000});
}

std::string Describe(const std::vector<BadgeUpdate>& updates) {
    std::string text;
    for (const BadgeUpdate& u : updates)
        text += "(" + u.appUri + " " + (u.count ? std::to_string(*u.count) : "-") + " " +
                (u.countVisible ? (*u.countVisible ? "visible" : "hidden") : "-") + ") ";
    return text;
}

// Whether `wanted` occurs in `updates` in this order, with others between.
bool InOrder(const std::vector<BadgeUpdate>& updates,
             const std::vector<std::pair<long long, bool>>& wanted) {
    std::size_t next = 0;
    for (const BadgeUpdate& u : updates)
        if (next < wanted.size() && u.count == wanted[next].first &&
            u.countVisible == wanted[next].second)
            ++next;
    return next == wanted.size();
}

TEST(OnX11, IconNamesCaptionAndBadgeFollowEveryTitleChange) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(
        Tools({"Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "dbus-monitor", "dbus-send"}));
    DeviceNetwork net(1);  // device 1 beacons while switched on
    XDisplay x({.windowManager = true});
    SessionBus bus;
    BadgeListener badge(bus);
    const std::string log = x.TempDir() + "/finder.log";
    Process finder({KX_FINDER},
                   {.env = FinderEnvironment({"DISPLAY=" + x.Name(),
                                              "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                                              "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}),
                    .netns = net.FinderNamespace(),
                    .logPath = log});
    const std::string window = WaitForWindow(x, finder);
    ASSERT_FALSE(window.empty()) << FileText(log);

    EXPECT_TRUE(WaitForTitle(x, window, "[0/0] KX.NET quick finder"));
    EXPECT_TRUE(badge.WaitForLast(0, false, Millis{5000})) << Describe(badge.Updates());

    net.SetBeaconing(1, true);
    EXPECT_TRUE(WaitForTitle(x, window, "[1/1] KX.NET quick finder"));
    EXPECT_TRUE(badge.WaitForLast(1, true, Millis{5000})) << Describe(badge.Updates());

    net.SetBeaconing(1, false);
    EXPECT_TRUE(WaitForTitle(x, window, "[0/1] KX.NET quick finder"));
    EXPECT_TRUE(badge.WaitForLast(0, true, Millis{5000})) << Describe(badge.Updates());

    // The clear button, at its place in the window.
    ASSERT_TRUE(x.Click(static_cast<std::uint32_t>(std::stoul(window)), kClearX, kClearY));
    EXPECT_TRUE(WaitForTitle(x, window, "[0/0] KX.NET quick finder"));
    EXPECT_TRUE(badge.WaitForLast(0, false, Millis{5000})) << Describe(badge.Updates());

    const std::vector<BadgeUpdate> updates = badge.Updates();
    EXPECT_TRUE(InOrder(updates, {{0, false}, {1, true}, {0, true}, {0, false}}))
        << Describe(updates);
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].appUri, kAppUri);
        if (i == 0) continue;
        EXPECT_FALSE(updates[i].count == updates[i - 1].count &&
                     updates[i].countVisible == updates[i - 1].countVisible)
            << "a badge is sent only when the title changes: " << Describe(updates);
    }
    EXPECT_EQ(FileText(log), "") << "the finder has nothing to say";
}

// Qt's own Wayland platform, on a compositor that logs what it was asked.
TEST(OnWayland, WindowMapsWithItsCaptionAndReportsTheDevice) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"weston", "weston-screenshooter", "identify", "convert", "dbus-daemon",
                      "dbus-monitor", "dbus-send"}));
    DeviceNetwork net(1);  // device 1 beacons while switched on
    HeadlessWeston weston;
    SessionBus bus;
    BadgeListener badge(bus);
    std::vector<std::string> env = weston.ClientEnvironment();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
    const std::string log = weston.RuntimeDir() + "/finder.log";
    Process finder({KX_FINDER},
                   {.env = FinderEnvironment(env), .netns = net.FinderNamespace(), .logPath = log});

    // Mapped: the first configure acknowledged, then a buffer attached and
    // committed.
    const auto mapped = [&] {
        bool acked = false, attached = false;
        for (const std::string& r : weston.Requests()) {
            if (r.find(".ack_configure(") != std::string::npos) acked = true;
            if (acked && r.find(".attach(wl_buffer@") != std::string::npos) attached = true;
            if (attached && r.find(".commit()") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return mapped() || !finder.Running(); }, Millis{15000}) &&
                finder.Running())
        << FileText(log);

    net.SetBeaconing(1, true);
    EXPECT_TRUE(badge.WaitForLast(1, true, Millis{5000})) << Describe(badge.Updates());
    // A lime lamp (0, 255, 0) shows somewhere on the output.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto shot = weston.Capture();
            if (!shot) return false;
            int lime = 0;
            for (int y = 0; y < shot->height; ++y)
                for (int x = 0; x < shot->width; ++x)
                    lime += shot->Pixel(x, y) == 0x00FF00;
            return lime >= 100;  // a disc 15 pixels across
        },
        Millis{5000}));

    // Every title the compositor saw is the caption; the live text went to
    // the badge instead.
    std::vector<std::string> titles;
    bool appId = false;
    for (const std::string& r : weston.Requests()) {
        if (r.find(".set_title(") != std::string::npos) titles.push_back(r);
        if (r.find(".set_app_id(\"" KX_APPLICATION_ID "\")") != std::string::npos) appId = true;
    }
    ASSERT_FALSE(titles.empty());
    for (const std::string& t : titles)
        EXPECT_NE(t.find(".set_title(\"" + kCaption + "\")"), std::string::npos) << t;
    EXPECT_TRUE(appId) << "the dock finds the window by its app id";
}

TEST(NoDisplay, StartUpEndsWithOneLineAndExitCodeOne) {
    KX_REQUIRE(Tools({"true"}));
    char runtime[] = "/tmp/kxnodisplay.XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    const struct {
        std::vector<std::string> env;
        std::string tried;
    } cases[] = {
        {{}, "wayland, xcb"},
        {{"DISPLAY=:4093"}, "wayland, xcb"},  // no such X server
        {{"XDG_RUNTIME_DIR=" + std::string(runtime), "WAYLAND_DISPLAY=wayland-none"},
         "wayland, xcb"},
        {{"QT_QPA_PLATFORM=xcb"}, "xcb"},
        {{"QT_QPA_PLATFORM=wayland;xcb"}, "wayland, xcb"},
    };
    for (const auto& c : cases) {
        const RunResult r =
            RunToEnd({KX_FINDER}, {.env = FinderEnvironment(c.env), .capture = true});
        EXPECT_TRUE(r.exited) << c.tried;
        EXPECT_EQ(r.exitCode, 1) << c.tried;
        EXPECT_EQ(r.err, "KXNet_sniffer: no display could be reached (tried " + c.tried +
                             "), so the window can't be opened\n");
        EXPECT_EQ(r.out, "");
    }
    ::rmdir(runtime);
}

// A bus as a wedged dbus-daemon looks to its clients: a socket that takes
// every connection into its backlog and never says a word.
class SilentBus {
public:
    explicit SilentBus(const std::string& path) : address_("unix:path=" + path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 64) != 0)
            throw std::runtime_error("silent bus socket: " + std::string(std::strerror(errno)));
    }
    ~SilentBus() { ::close(fd_); }
    const std::string& Address() const { return address_; }

private:
    int fd_ = -1;
    std::string address_;
};

// SIGTERM, and the exit code if the finder ends within `limit`.
std::optional<int> Terminate(Process& finder, Millis limit) {
    ::kill(finder.Pid(), SIGTERM);
    return finder.WaitForExit(limit);
}

TEST(SilentBus, WindowOpensAtOnceAndASignalEndsStartUpWithExitZero) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "xdotool"}));
    TestNetwork net("bus");  // a port 9021 of the finder's own
    const std::string host = net.AddHost("f");
    XDisplay x;
    const SilentBus bus(x.TempDir() + "/silent-bus");
    const std::vector<std::string> env =
        FinderEnvironment({"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                           "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()});
    {
        const std::string log = x.TempDir() + "/shown.log";
        Process finder({KX_FINDER}, {.env = env, .netns = host, .logPath = log});
        const std::string window = WaitForWindow(x, finder);
        const auto shownAfter = std::chrono::steady_clock::now() - finder.Started();
        ASSERT_FALSE(window.empty()) << FileText(log);
        EXPECT_LT(shownAfter, Millis{2000});
        EXPECT_EQ(FileText(log), "KXNet_sniffer: the session bus at " + bus.Address() +
                                     " does not answer within 500 ms: going on without it (no "
                                     "launcher badge, no screen-reader bridge)\n");
        EXPECT_EQ(Terminate(finder, Millis{1000}), 0);
    }
    {
        // Half-way through start-up, while the bus is being asked.
        const std::string log = x.TempDir() + "/early.log";
        Process finder({KX_FINDER}, {.env = env, .netns = host, .logPath = log});
        std::this_thread::sleep_until(finder.Started() + Millis{500});
        EXPECT_EQ(Terminate(finder, Millis{1000}), 0) << FileText(log);
    }
}

// Under tight limits the finder works, or says in one line what is missing
// and ends with 1; it never hangs or aborts.
TEST(TightLimits, OneLineAndExitOneOrAWindowNeverAHang) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "xdotool", "sh"}));
    TestNetwork net("lim");
    const std::string host = net.AddHost("f");
    XDisplay x;
    const struct {
        std::string limit;
        std::string line;  // empty: the window opens
    } cases[] = {
        {"ulimit -n 12", "only 12 files may be open at once (ulimit -n), and the finder needs 64"},
        {"ulimit -n 8", "only 8 files may be open at once (ulimit -n), and the finder needs 64"},
        {"ulimit -v 200000",
         "the address space is limited to 195 MB (ulimit -v), and the finder needs 1536 MB"},
        {"ulimit -S -n 12", ""},  // the hard limit is enough: raised
        {"ulimit -S -v 200000", ""},
    };
    const std::vector<std::string> env =
        FinderEnvironment({"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir())});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string log = x.TempDir() + "/limits.log";
        std::filesystem::remove(log);
        Process finder({"sh", "-c", c.limit + " && exec \"$0\"", KX_FINDER},
                       {.env = env, .netns = host, .logPath = log});
        if (c.line.empty()) {
            EXPECT_FALSE(WaitForWindow(x, finder).empty()) << FileText(log);
            EXPECT_EQ(Terminate(finder, Millis{1000}), 0);
            EXPECT_EQ(FileText(log), "");
        } else {
            EXPECT_EQ(finder.WaitForExit(Millis{5000}), 1);
            EXPECT_EQ(FileText(log), "KXNet_sniffer: " + c.line + "\n");
        }
    }
}

// The processes still running whose environment holds `entry`.
std::vector<std::string> ProcessesWith(const std::string& entry) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string environ = FileText(e.path().string() + "/environ");
        std::string comm = FileText(e.path().string() + "/comm");
        if (environ.find(std::string("\0", 1) + entry + std::string("\0", 1)) ==
                std::string::npos &&
            environ.rfind(entry + std::string("\0", 1), 0) != 0)
            continue;
        found.push_back(e.path().filename().string() + " " + comm);
    }
    return found;
}

TEST(NoBusAddress, RuntimeFoldersBusOrNoneAndNothingLaunched) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "xdotool", "dbus-daemon", "dbus-monitor", "dbus-launch"}));
    TestNetwork net("nobus");
    const std::string host = net.AddHost("f");
    XDisplay x;
    {
        // The bus in the runtime folder, as a systemd user session has it.
        SessionBus bus;
        BadgeListener badge(bus);
        const std::string prefix = "unix:path=";
        const std::string socket = bus.Address().substr(prefix.size());
        const std::string runtime = socket.substr(0, socket.rfind('/'));
        ASSERT_EQ(socket, runtime + "/bus");
        Process finder(
            {KX_FINDER},
            {.env = FinderEnvironment({"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + runtime}),
             .netns = host});
        ASSERT_FALSE(WaitForWindow(x, finder).empty());
        EXPECT_TRUE(badge.WaitForLast(0, false, Millis{5000}));
        EXPECT_EQ(Terminate(finder, Millis{1000}), 0);
    }
    {
        // No bus anywhere: none is launched for the finder (dbus-launch
        // --autolaunch would start one and leave it running). What it
        // starts inherits its environment, and the runtime folder is this
        // run's alone (a display number is used again by later tests).
        const std::string log = x.TempDir() + "/nobus.log";
        const std::string runtime = RuntimeDir(x.TempDir());
        Process finder(
            {KX_FINDER},
            {.env = FinderEnvironment({"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + runtime}),
             .netns = host,
             .logPath = log});
        ASSERT_FALSE(WaitForWindow(x, finder).empty()) << FileText(log);
        EXPECT_EQ(Terminate(finder, Millis{1000}), 0);
        EXPECT_EQ(FileText(log), "");
        const std::vector<std::string> left = ProcessesWith("XDG_RUNTIME_DIR=" + runtime);
        EXPECT_TRUE(left.empty()) << left.front();
        for (const std::string& p : left)  // ours to clean up: started for this run
            ::kill(std::stoi(p), SIGKILL);
    }
}

// The lines of dark ink inside an area of a picture: where each starts, how
// tall and how wide it is.
struct InkRun {
    int top = 0;
    int height = 0;
    int left = 0;
    int right = 0;  // one past the last inked column
};
std::vector<InkRun> InkRuns(const std::string& rgb, int width, int left, int top, int right,
                            int bottom) {
    const auto inked = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        const int sum = static_cast<unsigned char>(rgb[i]) +
                        static_cast<unsigned char>(rgb[i + 1]) +
                        static_cast<unsigned char>(rgb[i + 2]);
        return sum < 3 * 128;
    };
    std::vector<InkRun> runs;
    for (int y = top; y < bottom; ++y) {
        int first = right, last = left - 1;
        for (int x = left; x < right; ++x)
            if (inked(x, y)) {
                first = std::min(first, x);
                last = x;
            }
        if (last < first) continue;
        if (runs.empty() || runs.back().top + runs.back().height != y)
            runs.push_back({y, 0, first, last + 1});
        InkRun& run = runs.back();
        ++run.height;
        run.left = std::min(run.left, first);
        run.right = std::max(run.right, last + 1);
    }
    return runs;
}

// At a scale of 2 the log pane's text is drawn twice as tall, as the rest of
// the window is, not left at its 1x size.
TEST(OnScaledX11, LogPaneTextGrowsWithTheScale) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "openbox", "xdotool", "import"}));
    TestNetwork net("sc");
    const std::string host = net.AddHost("f");
    XDisplay x({.windowManager = true});
    std::map<int, std::vector<InkRun>> lines;
    for (const int scale : {1, 2}) {
        const std::string log = x.TempDir() + "/finder" + std::to_string(scale) + ".log";
        Process finder({KX_FINDER},
                       {.env = FinderEnvironment({"DISPLAY=" + x.Name(),
                                                  "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                                                  "QT_SCALE_FACTOR=" + std::to_string(scale)}),
                        .netns = host,
                        .logPath = log});
        const std::string window = WaitForWindow(x, finder);
        ASSERT_FALSE(window.empty()) << FileText(log);
        // The pane has the focus: type two lines, then Tab away so that no
        // cursor stands in the text.
        x.Client({"xdotool", "windowactivate", "--sync", window});
        for (const char* key :
             {"type:Discovered 127.0.0.1", "key:Return", "type:Discovered 127.0.0.1", "key:Tab"}) {
            const std::string step = key;
            const std::string verb = step.substr(0, step.find(':'));
            x.Client({"xdotool", verb, "--delay", "20", step.substr(step.find(':') + 1)});
        }
        std::this_thread::sleep_for(Millis{300});
        const RunResult picture =
            x.Client({"import", "-window", window, "-depth", "8", "rgb:-"}, Millis{10000});
        const int width = kClientWidth * scale, height = kClientHeight * scale;
        ASSERT_EQ(picture.out.size(), static_cast<std::size_t>(width) * height * 3) << scale;
        // Inside the pane's frame and left of its scroll bar.
        lines[scale] = InkRuns(picture.out, width, (kLogPaneLeft + 4) * scale, (3 + 4) * scale,
                               (kLogPaneLeft + 200) * scale, (3 + 280) * scale);
        ASSERT_EQ(lines[scale].size(), 2u) << "two lines of text at scale " << scale;
        EXPECT_EQ(FileText(log), "") << "no session bus: no badge, and nothing said";
    }
    // Glyphs twice as tall; lines twice as far apart, as the design's line
    // height scaled.
    const int height1 = lines[1][0].height, height2 = lines[2][0].height;
    const int pitch1 = lines[1][1].top - lines[1][0].top;
    const int pitch2 = lines[2][1].top - lines[2][0].top;
    RecordProperty("ink_height_1x", height1);
    RecordProperty("ink_height_2x", height2);
    RecordProperty("line_pitch_1x", pitch1);
    RecordProperty("line_pitch_2x", pitch2);
    const double ratio = static_cast<double>(height2) / height1;
    EXPECT_GE(ratio, 1.7) << height1 << " px at 1x, " << height2 << " px at 2x";
    EXPECT_LE(ratio, 2.5) << height1 << " px at 1x, " << height2 << " px at 2x";
    EXPECT_NEAR(pitch2, 2 * pitch1, 1) << pitch1 << " px apart at 1x, " << pitch2 << " at 2x";
    // The same characters take the same room, so lines wrap where they did.
    const int width1 = lines[1][0].right - lines[1][0].left;
    const int width2 = lines[2][0].right - lines[2][0].left;
    RecordProperty("line_width_1x", width1);
    RecordProperty("line_width_2x", width2);
    EXPECT_NEAR(width2, 2.0 * width1, 0.1 * width1) << width1 << " px wide at 1x, " << width2;
}

}  // namespace
}  // namespace kx::test
