// The real finder on the desktops its users run: an X11 session with a window
// manager (icon names, caption, launcher badge), a headless Wayland
// compositor, no display at all, and a scaled X11 screen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "net/owned_fd.h"
#include "tests/support/contrast.h"
#include "tests/support/device_network.h"
#include "tests/support/finder_layout.h"
#include "tests/support/headless_weston.h"
#include "tests/support/loopback.h"
#include "tests/support/notification_server.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/session_bus.h"
#include "tests/support/settings_portal.h"
#include "tests/support/test_network.h"
#include "tests/support/x_display.h"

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

// The finder's environment: nothing of this process's display, bus, Qt
// platform or configuration folder leaks in; `extra` says what the test
// gives it. (WAYLAND_SOCKET, which no test session sets, would count even
// when empty.)
std::vector<std::string> FinderEnvironment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> values = {
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"QT_QPA_PLATFORM", ""},
        {"QT_SCALE_FACTOR", ""},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"LC_ALL", "C.UTF-8"},
        {"XDG_CONFIG_HOME", "/nonexistent/kx-test-config"}};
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

// The finder on display `x` and session bus `bus`, in the finder's
// namespace of `net`, its output in `log`.
Process StartOnX11(const XDisplay& x, const SessionBus& bus, const DeviceNetwork& net,
                   const std::string& log) {
    return Process({KX_FINDER},
                   {.env = FinderEnvironment({"DISPLAY=" + x.Name(),
                                              "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                                              "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}),
                    .netns = net.FinderNamespace(),
                    .logPath = log});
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
    Process finder = StartOnX11(x, bus, net, log);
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

// What a dock started after the finder (late_dock) found, line by line:
// "update URI COUNT visible|hidden MS", "query ...", "introspect yes|no MS".
struct DockFinding {
    std::string kind, uri, count, visibility;
    long long ms = -1;
};
std::vector<DockFinding> DockFindings(const std::string& path) {
    std::vector<DockFinding> findings;
    std::stringstream lines(FileText(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream words(line);
        DockFinding f;
        words >> f.kind;
        if (f.kind == "introspect")
            words >> f.uri >> f.ms;
        else
            words >> f.uri >> f.count >> f.visibility >> f.ms;
        findings.push_back(f);
    }
    return findings;
}

// Plasma restarted, Dash to Dock switched on again, plank started late: a
// dock that comes after the finder learns the badge within a second, by
// asking for it and by the signal sent again when the dock takes its name;
// a dock that replaces another (as Dash to Dock does) gets it too.
TEST(OnX11, DockThatStartsLaterGetsTheBadgeWithinASecond) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "xdotool", "dbus-daemon", "dbus-monitor"}));
    DeviceNetwork net(1);
    XDisplay x;
    SessionBus bus;
    BadgeListener badge(bus);
    const std::string log = x.TempDir() + "/finder.log";
    Process finder = StartOnX11(x, bus, net, log);
    ASSERT_FALSE(WaitForWindow(x, finder).empty()) << FileText(log);
    net.SetBeaconing(1, true);
    ASSERT_TRUE(badge.WaitForLast(1, true, Millis{5000})) << Describe(badge.Updates());

    const auto startDock = [&](const std::string& name, bool replace) {
        std::vector<std::string> argv = {KX_LATE_DOCK, "--finder-pid", std::to_string(finder.Pid()),
                                         "--seconds", "20"};
        if (replace) argv.push_back("--replace");
        return std::make_unique<Process>(
            argv, ProcessOptions{.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()},
                                 .logPath = x.TempDir() + "/" + name});
    };
    const auto found = [&](const std::string& name, const std::string& kind) {
        for (const DockFinding& f : DockFindings(x.TempDir() + "/" + name))
            if (f.kind == kind) return f;
        return DockFinding{};
    };
    const auto dock = startDock("dock1", false);
    ASSERT_TRUE(WaitUntil([&] { return found("dock1", "update").ms >= 0; }, Millis{3000}))
        << FileText(x.TempDir() + "/dock1");
    for (const char* kind : {"update", "query"}) {
        const DockFinding f = found("dock1", kind);
        EXPECT_EQ(f.uri, kAppUri) << kind;
        EXPECT_EQ(f.count, "1") << kind;
        EXPECT_EQ(f.visibility, "visible") << kind;
        EXPECT_GE(f.ms, 0) << kind << ": " << FileText(x.TempDir() + "/dock1");
        EXPECT_LT(f.ms, 1000) << kind;
        RecordProperty(std::string(kind) + "_ms", std::to_string(f.ms));
    }
    EXPECT_EQ(found("dock1", "introspect").uri, "yes");
    EXPECT_EQ(found("dock1", "error").kind, "") << FileText(x.TempDir() + "/dock1");

    // The device goes quiet: the answer follows the badge.
    net.SetBeaconing(1, false);
    ASSERT_TRUE(badge.WaitForLast(0, true, Millis{5000})) << Describe(badge.Updates());
    const auto replacing = startDock("dock2", true);
    ASSERT_TRUE(WaitUntil([&] { return found("dock2", "update").ms >= 0; }, Millis{3000}))
        << FileText(x.TempDir() + "/dock2");
    EXPECT_EQ(found("dock2", "update").count, "0");
    EXPECT_EQ(found("dock2", "update").visibility, "visible");
    EXPECT_LT(found("dock2", "update").ms, 1000);
    EXPECT_EQ(found("dock2", "query").count, "0");
    EXPECT_EQ(FileText(log), "") << "the finder has nothing to say";
}

// Orca, the screen reader, on the finder's session: at-spi2-core's
// accessibility bus on the private session bus, Orca 43 on the private
// display. What Orca says is read from its debug file, where it writes each
// utterance as SPEECH OUTPUT: '...' (with or without a speech synthesiser).
class ScreenReaderSession {
public:
    static constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

    ScreenReaderSession(const XDisplay& x, const SessionBus& bus)
        : dir_(x.TempDir()),
          env_({"DISPLAY=" + x.Name(), "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(),
                "XDG_RUNTIME_DIR=" + RuntimeDir(dir_), "HOME=" + dir_}) {
        a11yBus_ = std::make_unique<Process>(
            std::vector<std::string>{kBusLauncher, "--launch-immediately"},
            ProcessOptions{.env = env_, .logPath = dir_ + "/a11y.log"});
        const auto gdbus = [&](const std::vector<std::string>& call) {
            std::vector<std::string> argv = {"gdbus",         "call",         "--session",
                                             "--dest",        "org.a11y.Bus", "--object-path",
                                             "/org/a11y/bus", "--method"};
            argv.insert(argv.end(), call.begin(), call.end());
            return RunToEnd(argv, {.env = env_, .capture = true});
        };
        WaitUntil([&] { return gdbus({"org.a11y.Bus.GetAddress"}).exitCode == 0; }, Millis{5000});
        // What a desktop does when the user turns the screen reader on.
        for (const char* property : {"IsEnabled", "ScreenReaderEnabled"})
            gdbus({"org.freedesktop.DBus.Properties.Set", "org.a11y.Status", property, "<true>"});
        // Orca writes its debug file through Python's buffer, which holds
        // lines back until it is full unless the file is a terminal: so it
        // runs on a terminal of script's, writing there, and script keeps the
        // file. Orca refuses to start beside another Orca of the same user;
        // the screen-reader tests run one at a time, so one that is still
        // ending after the test before is replaced.
        orca_ = std::make_unique<Process>(
            std::vector<std::string>{"script", "--quiet", "--flush", "--command",
                                     "orca --replace --debug-file=/dev/stdout",
                                     dir_ + "/orca.debug"},
            ProcessOptions{.env = env_, .logPath = dir_ + "/orca.log"});
    }

    // Orca first, so that script reaps it and then ends by itself: Orca
    // refuses to start while another Orca of the same user lives, even one
    // that is ending.
    ~ScreenReaderSession() {
        const std::string pid = std::to_string(orca_->Pid());
        std::stringstream children(FileText("/proc/" + pid + "/task/" + pid + "/children"));
        // script runs Orca's command in a session of its own: all of it.
        for (pid_t child = 0; children >> child;) {
            ::kill(-child, SIGTERM);
            WaitUntil([&] { return ::kill(-child, 0) != 0; }, Millis{5000});
        }
        orca_->WaitForExit(Millis{5000});
    }
    ScreenReaderSession(const ScreenReaderSession&) = delete;
    ScreenReaderSession& operator=(const ScreenReaderSession&) = delete;

    // The finder's environment on this session.
    const std::vector<std::string>& Environment() const { return env_; }

    // Everything Orca said so far, in order.
    std::vector<std::string> Said() const {
        std::vector<std::string> said;
        std::stringstream lines(FileText(dir_ + "/orca.debug"));
        std::string line;
        // SPEECH OUTPUT: 'the words'{voice} or 'the words'[{voice}]
        static const std::regex utterance(R"re(SPEECH OUTPUT: '(.*?)' ?[\[{])re");
        std::smatch m;
        while (std::getline(lines, line))
            if (std::regex_search(line, m, utterance)) said.push_back(m[1]);
        return said;
    }
    // Waits until Orca has said something that contains `text`.
    bool WaitToHear(const std::string& text, Millis limit) const {
        return WaitUntil([&] { return Heard(text); }, limit);
    }
    // Waits until Orca has said nothing new for `quiet`, at most `limit`.
    void WaitForQuiet(Millis quiet, Millis limit) const {
        std::size_t said = Said().size();
        auto since = std::chrono::steady_clock::now();
        WaitUntil(
            [&] {
                if (const std::size_t now = Said().size(); now != said) {
                    said = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= quiet;
            },
            limit);
    }
    bool Heard(const std::string& text) const {
        for (const std::string& s : Said())
            if (s.find(text) != std::string::npos) return true;
        return false;
    }
    // The end of Orca's debug file, for a failure's message.
    std::string DebugTail() const {
        const std::string text = FileText(dir_ + "/orca.debug");
        return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
    std::string Transcript() const {
        std::string text;
        for (const std::string& s : Said())
            text += "  " + s + "\n";
        return text;
    }

private:
    std::string dir_;
    std::vector<std::string> env_;
    std::unique_ptr<Process> a11yBus_;
    std::unique_ptr<Process> orca_;
};

// Orca on a private display and session bus, and the finder in front of it.
class WithScreenReader : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(NetworkNamespaces());
        KX_REQUIRE(Tools({"Xvfb", "openbox", "xdotool", "dbus-daemon", "gdbus", "orca", "script"}));
        KX_REQUIRE(std::filesystem::exists(ScreenReaderSession::kBusLauncher)
                       ? Unmet{}
                       : Unmet{"at-spi2-core is not installed"});
        network_ = std::make_unique<DeviceNetwork>(1);
        x_ = std::make_unique<XDisplay>(XDisplay::Options{.windowManager = true});
        bus_ = std::make_unique<SessionBus>();
        reader_ = std::make_unique<ScreenReaderSession>(*x_, *bus_);
        ASSERT_TRUE(reader_->WaitToHear("Screen reader on", Millis{20000})) << reader_->DebugTail();
    }
    // Starts the finder (with `extra` in its environment) and brings its
    // window to the front; empty when it showed none.
    std::string StartFinder(const std::vector<std::string>& extra = {}) {
        const std::string log = x_->TempDir() + "/finder.log";
        std::vector<std::string> env = reader_->Environment();
        env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir(x_->TempDir()));
        env.insert(env.end(), extra.begin(), extra.end());
        finder_ = std::make_unique<Process>(std::vector<std::string>{KX_FINDER},
                                            ProcessOptions{.env = FinderEnvironment(env),
                                                           .netns = network_->FinderNamespace(),
                                                           .logPath = log});
        const std::string window = WaitForWindow(*x_, *finder_);
        if (window.empty()) {
            ADD_FAILURE() << FileText(log);
            return window;
        }
        x_->Client({"xdotool", "windowactivate", "--sync", window});
        EXPECT_TRUE(reader_->WaitToHear("KX7300.NET quick finder frame", Millis{10000}))
            << reader_->Transcript();
        return window;
    }

    // Starts the finder and switches device 1 on; whether Orca told of its
    // discovery.
    bool StartWithDeviceFound() {
        if (StartFinder().empty()) return false;
        network_->SetBeaconing(1, true);
        const bool heard = reader_->WaitToHear(
            "notification " + DeviceNetwork::DeviceAddress(1) + ": Discovered at ", Millis{5000});
        EXPECT_TRUE(heard) << reader_->Transcript();
        return heard;
    }
    // What the finder wrote to standard error and output. Qt gives the
    // screen reader a tenth of a second to answer for each key it shows it;
    // when Orca on a loaded machine takes longer, Qt says so
    // (QSpiApplication::keyEventError, and of the late answer
    // notifyKeyboardListenerCallback) and hands the key on as ever: those
    // lines tell of Orca's pace, not of the finder.
    std::string FinderSaid() const {
        std::stringstream lines(FileText(x_->TempDir() + "/finder.log"));
        std::string said;
        for (std::string line; std::getline(lines, line);)
            if (line.find("QSpiApplication::keyEventError") == std::string::npos &&
                line.find("QSpiApplication::notifyKeyboardListenerCallback") == std::string::npos)
                said += line + "\n";
        return said;
    }

    std::unique_ptr<DeviceNetwork> network_;
    std::unique_ptr<XDisplay> x_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<ScreenReaderSession> reader_;
    std::unique_ptr<Process> finder_;
};

// Orca speaks a device's passages as they happen, once each, in the words of
// the log, wherever the focus is; and its flat review reads each lamp with
// its state.
TEST_F(WithScreenReader, OrcaSpeaksALostDeviceAndReadsTheLampsState) {
    ASSERT_TRUE(StartWithDeviceFound());
    DeviceNetwork& net = *network_;
    const XDisplay& x = *x_;
    const ScreenReaderSession& orca = *reader_;
    const std::string device = DeviceNetwork::DeviceAddress(1);
    std::this_thread::sleep_for(Millis{500});
    net.SetBeaconing(1, false);
    const auto silent = std::chrono::steady_clock::now();
    const std::string lost = "notification " + device + ": Connection lost at ";
    ASSERT_TRUE(orca.WaitToHear(lost, Millis{5000})) << orca.Transcript();
    const auto spokenAfter =
        std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - silent);
    RecordProperty("lost_spoken_after_ms", std::to_string(spokenAfter.count()));
    EXPECT_LT(spokenAfter, Millis{2000}) << "from the last beacon to Orca's words";

    // The lamp in flat review: from the top of the window, line by line
    // (the keypad's flat-review keys, Num Lock off as Xvfb starts with it on).
    x.Client({"xdotool", "key", "Num_Lock"});
    for (int i = 0; i < 8; ++i)
        x.Client({"xdotool", "key", "--delay", "150", "KP_Home"});
    for (int i = 0; i < 10 && !orca.Heard("Device 1, lost " + device); ++i) {
        x.Client({"xdotool", "key", "KP_Prior"});
        orca.WaitToHear("Device 1, lost " + device, Millis{400});
    }
    EXPECT_TRUE(orca.Heard("Device 1, lost " + device)) << orca.Transcript();

    // With the focus on a button instead of the log pane: back, then lost.
    x.Client({"xdotool", "key", "Tab"});
    EXPECT_TRUE(orca.WaitToHear("clear push button", Millis{3000})) << orca.Transcript();
    net.SetBeaconing(1, true);
    EXPECT_TRUE(
        orca.WaitToHear("notification " + device + ": Connection established at ", Millis{5000}))
        << orca.Transcript();
    std::this_thread::sleep_for(Millis{500});
    net.SetBeaconing(1, false);
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (const std::string& said : orca.Said())
            n += said.find(text) != std::string::npos;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return count(lost) == 2; }, Millis{2000})) << orca.Transcript();

    // Said once each; the growing age ("(3 sec ago)") is never announced.
    EXPECT_EQ(count("notification "), 4) << orca.Transcript();
    // Flat review asked for the box of each character of the log, the end
    // of its text included.
    EXPECT_EQ(FinderSaid(), "") << "no warning from Qt";
}

// With the focus in the log pane, each passage is heard once too: from the
// notification, never again from the pane. Orca reads the line the caret
// lands on when a line or character key left the caret at the end of the
// text, where new lines carry it along, and it speaks inserted text after a
// Tab that brought the focus back or a line the user typed; neither may
// happen to the finder's own lines. A caret on an earlier line stays put.
TEST_F(WithScreenReader, OrcaSpeaksEachPassageOnceWithTheFocusInTheLog) {
    ASSERT_TRUE(StartWithDeviceFound());
    DeviceNetwork& net = *network_;
    const XDisplay& x = *x_;
    const ScreenReaderSession& orca = *reader_;
    const std::string device = DeviceNetwork::DeviceAddress(1);

    using Commands = std::vector<std::vector<std::string>>;  // xdotool's
    const std::vector<std::string> tabRound = {"key", "--delay", "300", "Tab", "Tab",
                                               "Tab", "Tab",     "Tab", "Tab"};
    const struct {
        std::string where;
        Commands commands;
    } cases[] = {
        {"caret at the end by line", {{"key", "ctrl+End"}, {"key", "Up"}, {"key", "Down"}}},
        {"caret at the end by character", {{"key", "ctrl+End"}, {"key", "Left"}, {"key", "Right"}}},
        {"focus back by Tab", {tabRound}},
        {"after a line typed", {{"key", "ctrl+End"}, {"type", "x"}, {"key", "Return"}}},
        {"caret on an earlier line", {{"key", "ctrl+Home"}, {"key", "Down"}}},
    };
    const auto heard = [&](std::size_t from, const std::string& text) {
        const std::vector<std::string> said = orca.Said();
        return std::count_if(
            said.begin() + static_cast<std::ptrdiff_t>(std::min(from, said.size())), said.end(),
            [&](const std::string& s) { return s.find(text) != std::string::npos; });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        net.SetBeaconing(1, false);
        for (const std::vector<std::string>& command : c.commands) {
            std::vector<std::string> argv = {"xdotool"};
            argv.insert(argv.end(), command.begin(), command.end());
            x.Client(argv, Millis{10000});
        }
        // What the keys themselves made Orca say is over.
        orca.WaitForQuiet(Millis{1500}, Millis{10000});
        const std::size_t from = orca.Said().size();

        net.SetBeaconing(1, true);
        const std::string back = "notification " + device + ": Connection established at ";
        EXPECT_TRUE(WaitUntil([&] { return heard(from, back) > 0; }, Millis{5000}))
            << orca.Transcript();
        std::this_thread::sleep_for(Millis{500});
        net.SetBeaconing(1, false);
        const std::string lost = "notification " + device + ": Connection lost at ";
        EXPECT_TRUE(WaitUntil([&] { return heard(from, lost) > 0; }, Millis{5000}))
            << orca.Transcript();
        orca.WaitForQuiet(Millis{1500}, Millis{10000});

        const std::vector<std::string> said = orca.Said();
        const std::vector<std::string> since(
            said.begin() + static_cast<std::ptrdiff_t>(std::min(from, said.size())), said.end());
        EXPECT_EQ(since.size(), 2u) << orca.Transcript();
        if (since.size() < 2) continue;
        EXPECT_EQ(since[0].rfind(back, 0), 0u) << orca.Transcript();
        EXPECT_EQ(since[1].rfind(lost, 0), 0u) << orca.Transcript();
    }
    EXPECT_EQ(FinderSaid(), "") << "no warning from Qt";
}

// A device named in the window's names file is spoken with its name first.
TEST_F(WithScreenReader, OrcaSpeaksANamedDeviceByItsName) {
    const std::string device = DeviceNetwork::DeviceAddress(1);
    const std::string config = x_->TempDir() + "/config";
    std::filesystem::create_directories(config + "/kxnet-finder");
    std::ofstream(config + "/kxnet-finder/names") << device << " Boiler room\n";
    ASSERT_FALSE(StartFinder({"XDG_CONFIG_HOME=" + config}).empty());
    network_->SetBeaconing(1, true);
    EXPECT_TRUE(reader_->WaitToHear("notification Boiler room, " + device + ": Discovered at ",
                                    Millis{5000}))
        << reader_->Transcript();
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

    // --help and --version need no display: their text, exit code 0; a
    // standard output that can't take it gives 1 and says why.
    const RunResult help =
        RunToEnd({KX_FINDER, "--help"}, {.env = FinderEnvironment({}), .capture = true});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: KXNet_sniffer [--help | --version]\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const RunResult version =
        RunToEnd({KX_FINDER, "--version"}, {.env = FinderEnvironment({}), .capture = true});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex("KXNet_sniffer [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    EXPECT_EQ(version.err, "");
    const RunResult full = RunToEnd({"sh", "-c", "exec \"$0\" --version >/dev/full", KX_FINDER},
                                    {.env = FinderEnvironment({}), .capture = true});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err,
              "KXNet_sniffer: standard output can't be written: No space left on device\n");
}

// A bus as a wedged dbus-daemon looks to its clients: a socket that takes
// every connection into its backlog and never says a word.
class SilentBus {
public:
    explicit SilentBus(const std::string& path) : address_("unix:path=" + path) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        Listen(reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // On a loopback TCP port inside the network namespace `netns`, where the
    // kernel completes every connection into the backlog.
    struct TcpIn {
        std::string netns;
    };
    explicit SilentBus(const TcpIn& where) {
        std::uint16_t port = 0;
        RunInside(where.netns, [&] { fd_ = ListenOnLoopbackTcp(port); });
        address_ = "tcp:host=127.0.0.1,port=" + std::to_string(port);
    }
    const std::string& Address() const { return address_; }

private:
    void Listen(const sockaddr* address, socklen_t length) {
        if (!fd_.valid() || ::bind(fd_.get(), address, length) != 0 || ::listen(fd_.get(), 64) != 0)
            throw std::runtime_error("silent bus socket: " + std::string(std::strerror(errno)));
    }

    OwnedFd fd_;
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
    const SilentBus tcpBus(SilentBus::TcpIn{host});
    const auto environment = [&](const SilentBus& silent) {
        return FinderEnvironment({"DISPLAY=" + x.Name(),
                                  "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                                  "DBUS_SESSION_BUS_ADDRESS=" + silent.Address()});
    };
    const std::vector<std::string> env = environment(bus);
    for (const SilentBus* silent : {&bus, &tcpBus}) {
        SCOPED_TRACE(silent->Address());
        const std::string log = x.TempDir() + "/shown.log";
        std::filesystem::remove(log);
        Process finder({KX_FINDER}, {.env = environment(*silent), .netns = host, .logPath = log});
        const std::string window = WaitForWindow(x, finder);
        const auto shownAfter = std::chrono::steady_clock::now() - finder.Started();
        ASSERT_FALSE(window.empty()) << FileText(log);
        EXPECT_LT(shownAfter, Millis{2000});
        EXPECT_EQ(FileText(log), "KXNet_sniffer: the session bus at " + silent->Address() +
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
    // A user (an id of the test's own, with no other process) who may run
    // only a few processes and threads: the finder's threads can't start.
    const std::string user = std::to_string(3000000 + ::getpid() % 100000);
    for (const char* processes : {"1", "2", "4"}) {
        SCOPED_TRACE(std::string("prlimit --nproc=") + processes);
        const std::string log = x.TempDir() + "/limits.log";
        std::filesystem::remove(log);
        Process finder({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                        "prlimit", std::string("--nproc=") + processes, KX_FINDER},
                       {.env = env, .netns = host, .logPath = log});
        EXPECT_EQ(finder.WaitForExit(Millis{5000}), 1);
        const std::string text = FileText(log);
        EXPECT_TRUE(std::regex_match(
            text, std::regex(std::string("KXNet_sniffer: only ") + processes +
                             " process(es and threads| or thread) may run at once as this user "
                             "\\(ulimit -u\\), and the finder needs [0-9]+ threads beside what "
                             "else the user runs\n")))
            << text;
    }
}

// A session bus reached by TCP (plain, or with a nonce file), as a remote or
// container session has it: the badge reaches the dock over it.
TEST(TcpBus, BadgeReachesTheDockOverTcpAndNonceTcp) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "xdotool", "dbus-daemon", "dbus-monitor", "dbus-send"}));
    // The finder's namespace has an IPv4 address besides loopback, as a
    // machine has: libdbus looks TCP hosts up for configured families only.
    DeviceNetwork net(1);
    const std::string& host = net.FinderNamespace();
    XDisplay x;
    for (const auto transport : {SessionBus::Transport::Tcp, SessionBus::Transport::NonceTcp}) {
        SessionBus bus(transport, host);
        SCOPED_TRACE(bus.Address());
        BadgeListener badge(bus);
        const std::string log = x.TempDir() + "/tcp.log";
        std::filesystem::remove(log);
        Process finder({KX_FINDER},
                       {.env = FinderEnvironment({"DISPLAY=" + x.Name(),
                                                  "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                                                  "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}),
                        .netns = host,
                        .logPath = log});
        ASSERT_FALSE(WaitForWindow(x, finder).empty()) << FileText(log);
        EXPECT_TRUE(badge.WaitForLast(0, false, Millis{5000})) << Describe(badge.Updates());
        EXPECT_EQ(Terminate(finder, Millis{1000}), 0);
        EXPECT_EQ(FileText(log), "");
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

// What the finder's window shows: how light the window is beside the lamps
// of the empty rows, and row 1's band (its commonest shade) with the darkest
// ink on it, as relative luminances; nothing when no picture could be taken.
struct WindowLook {
    double window = 0.0;
    double band = 0.0;
    double ink = 1.0;
};
std::optional<WindowLook> LookAt(const XDisplay& x, const std::string& window) {
    const RunResult picture =
        x.Client({"import", "-window", window, "-depth", "8", "rgb:-"}, Millis{10000});
    if (picture.out.size() != static_cast<std::size_t>(kClientWidth) * kClientHeight * 3)
        return std::nullopt;
    const auto luminance = [&](int px, int py) {
        const std::size_t i = (static_cast<std::size_t>(py) * kClientWidth + px) * 3;
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(picture.out[k]); };
        return RelativeLuminance(byte(i), byte(i + 1), byte(i + 2));
    };
    WindowLook look;
    look.window = luminance(4, kLampTops[5]);
    const int top = kLampTops[0] - 1;
    std::map<double, int> shades;
    for (int py = top; py < top + kLabelHeight; ++py)
        for (int px = kLabelLeft; px < kLabelLeft + 60; ++px) {
            ++shades[luminance(px, py)];
            look.ink = std::min(look.ink, luminance(px, py));
        }
    look.band = std::max_element(shades.begin(), shades.end(), [](auto& a, auto& b) {
                    return a.second < b.second;
                })->first;
    return look;
}

bool IsDark(const WindowLook& look) { return look.window < 0.1; }
bool IsLight(const WindowLook& look) { return look.window > 0.5; }

// Row 1 is black text on its white band, readable (WCAG contrast of 4.5).
void ExpectRowReadable(const WindowLook& look, const std::string& when) {
    EXPECT_DOUBLE_EQ(look.band, 1.0) << when << ": the band stays white";
    EXPECT_GE(ContrastRatio(look.band, look.ink), 4.5) << when;
}

// Under GTK's dark Adwaita, through Qt's GTK platform theme (as GNOME users
// with a dark style get it), a device's row is still dark text on its white
// band, readable (WCAG contrast of at least 4.5), while the window is dark.
TEST(OnX11, RowsReadUnderADarkDesktopTheme) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "openbox", "xdotool", "import"}));
    KX_REQUIRE(
        std::filesystem::exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so")
            ? Unmet{}
            : Unmet{"Qt's GTK platform theme is not installed (qt6-gtk-platformtheme)"});
    DeviceNetwork net(1);
    XDisplay x({.windowManager = true});
    const std::string log = x.TempDir() + "/finder.log";
    Process finder({KX_FINDER},
                   {.env = FinderEnvironment(
                        {"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                         "QT_QPA_PLATFORMTHEME=gtk3", "GTK_THEME=Adwaita:dark"}),
                    .netns = net.FinderNamespace(),
                    .logPath = log});
    const std::string window = WaitForWindow(x, finder);
    ASSERT_FALSE(window.empty()) << FileText(log);
    net.SetBeaconing(1, true);
    ASSERT_TRUE(WaitForTitle(x, window, "[1/1] KX.NET quick finder"));
    std::this_thread::sleep_for(Millis{300});

    const std::optional<WindowLook> look = LookAt(x, window);
    ASSERT_TRUE(look);
    EXPECT_LT(look->window, 0.1) << "the dark theme took: the window is dark";
    ExpectRowReadable(*look, "Adwaita-dark");
    RecordProperty("row_contrast", std::to_string(ContrastRatio(look->band, look->ink)));
}

// A GNOME session's appearance as the real settings portal reports it
// (xdg-desktop-portal and its GTK backend on a bus of the test's own, reading
// GSettings), the finder on X11 through Qt's GTK platform theme, its device
// beaconing. Each step sets a key as GNOME's settings panel would and waits
// for the window to follow.
class WithSettingsPortal : public ::testing::Test {
protected:
    // `gtkTheme` is both GSettings' gtk-theme and the theme GTK itself
    // starts with (gtk-3.0/settings.ini), as on a GNOME desktop.
    void Start(const std::string& colorScheme, const std::string& gtkTheme) {
        KX_REQUIRE(NetworkNamespaces());
        KX_REQUIRE(Tools({"Xvfb", "openbox", "xdotool", "import", "dbus-daemon", "dbus-send",
                          "gsettings", "gdbus"}));
        for (const auto& [file, package] : std::vector<std::pair<std::string, std::string>>{
                 {"/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so",
                  "qt6-gtk-platformtheme"},
                 {"/usr/libexec/xdg-desktop-portal", "xdg-desktop-portal"},
                 {"/usr/libexec/xdg-desktop-portal-gtk", "xdg-desktop-portal-gtk"}})
            KX_REQUIRE(std::filesystem::exists(file) ? Unmet{}
                                                     : Unmet{file + " is missing (" + package +
                                                             ", scripts/install-deps.sh)"});
        net_ = std::make_unique<DeviceNetwork>(1);
        x_ = std::make_unique<XDisplay>(XDisplay::Options{.windowManager = true});
        bus_ = std::make_unique<SessionBus>(SessionBus::Transport::UnixSocketNoActivation);
        portal_ = std::make_unique<SettingsPortal>(
            *bus_, x_->Name(),
            std::vector<std::pair<std::string, std::string>>{{"color-scheme", colorScheme},
                                                             {"gtk-theme", gtkTheme}});
        const std::string config = x_->TempDir() + "/config";
        std::filesystem::create_directories(config + "/gtk-3.0");
        std::ofstream(config + "/gtk-3.0/settings.ini")
            << "[Settings]\ngtk-theme-name=" << gtkTheme << "\n";
        log_ = x_->TempDir() + "/finder.log";
        finder_ = std::make_unique<Process>(
            std::vector<std::string>{KX_FINDER},
            ProcessOptions{
                .env = FinderEnvironment(
                    {"DISPLAY=" + x_->Name(), "XDG_RUNTIME_DIR=" + RuntimeDir(x_->TempDir()),
                     "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), "XDG_CONFIG_HOME=" + config,
                     "QT_QPA_PLATFORMTHEME=gtk3"}),
                .netns = net_->FinderNamespace(),
                .logPath = log_});
        window_ = WaitForWindow(*x_, *finder_);
        ASSERT_FALSE(window_.empty()) << FileText(log_);
        net_->SetBeaconing(1, true);
        ASSERT_TRUE(WaitForTitle(*x_, window_, "[1/1] KX.NET quick finder"));
    }

    // Sets `key` to `value` and waits until the window is dark (or light),
    // row 1 still readable; the time it took is recorded as `step`.
    void SetAndExpect(const std::string& key, const std::string& value, bool dark,
                      const std::string& step) {
        const auto set = std::chrono::steady_clock::now();
        ASSERT_TRUE(portal_->Set(key, value)) << key << " " << value;
        ExpectLook(dark, step, set);
    }

    void ExpectLook(bool dark, const std::string& step,
                    std::chrono::steady_clock::time_point since) {
        std::optional<WindowLook> look;
        const bool followed = WaitUntil(
            [&] {
                look = LookAt(*x_, window_);
                return look && (dark ? IsDark(*look) : IsLight(*look));
            },
            kFollowLimit);
        const auto took =
            std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - since);
        RecordProperty(step + "_ms", std::to_string(took.count()));
        ASSERT_TRUE(look) << step << ": no picture of the window";
        EXPECT_TRUE(followed) << step << ": the window stays at luminance " << look->window << "\n"
                              << FileText(log_);
        ExpectRowReadable(*look, step);
    }

    // Sets `key` to `value`, which asks for no change: the window stays dark
    // (or light) for a second, many times as long as a change takes.
    void SetAndExpectStill(const std::string& key, const std::string& value, bool dark,
                           const std::string& step) {
        ASSERT_TRUE(portal_->Set(key, value)) << key << " " << value;
        std::optional<WindowLook> look;
        const bool changed = WaitUntil(
            [&] {
                look = LookAt(*x_, window_);
                return !look || (dark ? !IsDark(*look) : !IsLight(*look));
            },
            Millis{1000});
        ASSERT_TRUE(look) << step << ": no picture of the window";
        EXPECT_FALSE(changed) << step << ": the window turned to luminance " << look->window;
        ExpectRowReadable(*look, step);
    }

    // The finder ends cleanly on SIGTERM, its portal call and signal
    // subscription with it.
    void ExpectCleanEnd() { EXPECT_EQ(Terminate(*finder_, Millis{5000}), 0) << FileText(log_); }

    // Generous for a loaded machine: the portal, the finder and each
    // picture share it with other tests.
    static constexpr Millis kFollowLimit{5000};

    std::unique_ptr<DeviceNetwork> net_;
    std::unique_ptr<XDisplay> x_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<SettingsPortal> portal_;
    std::unique_ptr<Process> finder_;
    std::string log_;
    std::string window_;
};

// GNOME's dark style alone (color-scheme 'prefer-dark', the portal's
// org.freedesktop.appearance color-scheme 1) under the light Adwaita: dark
// from the start, light again after 'default', dark again after
// 'prefer-dark', while the finder runs.
TEST_F(WithSettingsPortal, DarkStyleIsFollowedAtStartAndWhenSwitchedBothWays) {
    const auto started = std::chrono::steady_clock::now();
    Start("prefer-dark", "Adwaita");
    if (HasFatalFailure() || IsSkipped()) return;
    ExpectLook(true, "at_start", started);
    SetAndExpect("color-scheme", "default", false, "to_default");
    SetAndExpect("color-scheme", "prefer-dark", true, "to_prefer_dark");
    SetAndExpect("color-scheme", "prefer-light", false, "to_prefer_light");
    ExpectCleanEnd();
}

// The GTK theme switched while the finder runs, which Qt's GTK platform
// theme takes only at start: Adwaita-dark to Adwaita and back.
TEST_F(WithSettingsPortal, GtkThemeSwitchedWhileRunningIsFollowedBothWays) {
    const auto started = std::chrono::steady_clock::now();
    Start("default", "Adwaita-dark");
    if (HasFatalFailure() || IsSkipped()) return;
    ExpectLook(true, "at_start", started);
    SetAndExpect("gtk-theme", "Adwaita", false, "to_adwaita");
    SetAndExpect("gtk-theme", "Adwaita-dark", true, "to_adwaita_dark");
    // The dark style on top of a dark theme, then off: dark all along.
    SetAndExpectStill("color-scheme", "prefer-dark", true, "dark_style_on");
    SetAndExpectStill("color-scheme", "default", true, "dark_style_off");
    // A preference for light leaves the dark theme's window dark.
    SetAndExpectStill("color-scheme", "prefer-light", true, "prefer_light");
    ExpectCleanEnd();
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

// The finder with "Notify when a device is lost" on and a grace of 1 s, as
// its settings file keeps them, device 1 named "Boiler room", on display `x`
// and session bus `bus`.
Process StartNotifying(const XDisplay& x, const SessionBus& bus, const DeviceNetwork& net,
                       const std::string& log) {
    const std::string config = x.TempDir() + "/config";
    std::filesystem::create_directories(config + "/kxnet-finder");
    std::ofstream(config + "/kxnet-finder/settings.ini")
        << "[notifications]\nlostDevices=true\ngraceSeconds=1\n";
    std::ofstream(config + "/kxnet-finder/names")
        << DeviceNetwork::DeviceAddress(1) << " Boiler room\n";
    return Process({KX_FINDER},
                   {.env = FinderEnvironment(
                        {"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + RuntimeDir(x.TempDir()),
                         "XDG_CONFIG_HOME=" + config, "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}),
                    .netns = net.FinderNamespace(),
                    .logPath = log});
}

// A blip shorter than the grace tells nothing; a longer loss gives one
// notification, without sound, and the return updates that one: the server
// shows one notification, not two.
TEST(WithNotificationServer, ALossBeyondTheGraceIsNotifiedAndItsReturnReplacesIt) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "dbus-monitor", "dunst",
                      "dunstctl"}));
    DeviceNetwork net(1);
    XDisplay x({.windowManager = true});
    SessionBus bus;
    NotificationServer server(x, bus);
    const std::string log = x.TempDir() + "/finder.log";
    Process finder = StartNotifying(x, bus, net, log);
    const std::string window = WaitForWindow(x, finder);
    ASSERT_FALSE(window.empty()) << FileText(log);
    const std::string device = DeviceNetwork::DeviceAddress(1);

    net.SetBeaconing(1, true);
    ASSERT_TRUE(WaitForTitle(x, window, "[1/1] KX.NET quick finder"));
    const auto stopped = std::chrono::steady_clock::now();
    net.SetBeaconing(1, false);
    ASSERT_TRUE(WaitForTitle(x, window, "[0/1] KX.NET quick finder"));
    net.SetBeaconing(1, true);
    ASSERT_TRUE(WaitForTitle(x, window, "[1/1] KX.NET quick finder"));
    // The finder can't have taken the device for lost sooner than its live
    // window after the last beacon, itself at most a beacon period before
    // they stopped: the loss lasted at most this long.
    const auto blip = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() -
                                                         (stopped + Millis{300 - 100}));
    RecordProperty("blip_ms", std::to_string(blip.count()));
    std::this_thread::sleep_for(Millis{1500});
    if (blip < Millis{900}) {  // else the machine was too slow to make a blip
        EXPECT_TRUE(server.Calls().empty()) << "a blip is no loss";
    }

    const std::size_t before = server.Calls().size();
    net.SetBeaconing(1, false);
    ASSERT_TRUE(WaitForTitle(x, window, "[0/1] KX.NET quick finder"));
    ASSERT_TRUE(WaitUntil([&] { return server.Calls().size() == before + 1; }, Millis{5000}))
        << FileText(log);
    NotifyCall loss = server.Calls().back();
    EXPECT_EQ(loss.appName, "KX7300.NET quick finder");
    EXPECT_EQ(loss.summary, "Device lost: Boiler room (" + device + ")");
    EXPECT_EQ(loss.body.rfind(device + ": Connection lost at ", 0), 0u) << loss.body;
    EXPECT_EQ(loss.hints["category"], "string \"device.removed\"");
    EXPECT_EQ(loss.hints["desktop-entry"], "string \"" KX_APPLICATION_ID "\"");
    EXPECT_EQ(loss.hints["suppress-sound"], "boolean true");
    ASSERT_TRUE(
        WaitUntil([&] { return server.Calls().back().answeredId.has_value(); }, Millis{3000}));
    loss = server.Calls().back();

    net.SetBeaconing(1, true);
    ASSERT_TRUE(WaitUntil([&] { return server.Calls().size() == before + 2; }, Millis{5000}))
        << FileText(log);
    NotifyCall back = server.Calls().back();
    EXPECT_EQ(back.replacesId, *loss.answeredId);
    EXPECT_EQ(back.summary, "Device back: Boiler room (" + device + ")");
    EXPECT_EQ(back.body.rfind(device + ": Connection established at ", 0), 0u) << back.body;
    EXPECT_EQ(back.hints["category"], "string \"device.added\"");
    EXPECT_TRUE(WaitUntil([&] { return server.Displayed() == 1; }, Millis{3000}))
        << server.Displayed() << " shown";
    EXPECT_EQ(FileText(log), "") << "the finder has nothing to say";
}

// Without a notification server on the bus: one line on standard error,
// however many devices are lost, and the window goes on.
TEST(WithoutNotificationServer, OneLineOnStandardErrorAndTheWindowGoesOn) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "dbus-monitor"}));
    DeviceNetwork net(1);
    XDisplay x({.windowManager = true});
    SessionBus bus;
    NotifyMonitor calls(bus, x.TempDir() + "/notifications.log");
    const std::string log = x.TempDir() + "/finder.log";
    Process finder = StartNotifying(x, bus, net, log);
    const std::string window = WaitForWindow(x, finder);
    ASSERT_FALSE(window.empty()) << FileText(log);
    for (std::size_t round = 1; round <= 2; ++round) {
        net.SetBeaconing(1, true);
        ASSERT_TRUE(WaitForTitle(x, window, "[1/1] KX.NET quick finder"));
        net.SetBeaconing(1, false);
        ASSERT_TRUE(WaitForTitle(x, window, "[0/1] KX.NET quick finder"));
        ASSERT_TRUE(WaitUntil([&] { return calls.Calls().size() == round; }, Millis{5000}))
            << "loss " << round << " was sent";
    }
    // The second call's failure has had time to be told, if it were.
    std::this_thread::sleep_for(Millis{500});
    const std::string said = FileText(log);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("No desktop notification of lost devices: ", 0), 0u) << said;
    EXPECT_TRUE(finder.Running());
}

}  // namespace
}  // namespace kx::test
