// The private system bus the daemon tests start: it answers on its own
// socket, and it holds the system's policies, so that a name the system
// keeps for root (NetworkManager's) is refused to anyone else there too.
#include <gtest/gtest.h>

#include "tests/support/private_system_bus.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"

namespace kx::test {
namespace {

RunResult RequestName(const PrivateSystemBus& bus, const std::vector<std::string>& asUser) {
    std::vector<std::string> argv = asUser;
    for (const char* word :
         {"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.RequestName", "string:org.freedesktop.NetworkManager", "uint32:0"})
        argv.emplace_back(word);
    argv.insert(argv.begin() + static_cast<long>(asUser.size()) + 1, "--bus=" + bus.Address());
    return RunToEnd(argv);
}

TEST(PrivateSystemBus, AnswersOnItsOwnSocketWithTheSystemsPolicies) {
    KX_REQUIRE(Root("owning a system name"));
    KX_REQUIRE(Tools({"dbus-daemon", "dbus-send", "setpriv"}));
    PrivateSystemBus bus;
    EXPECT_EQ(bus.Address().rfind("unix:path=/tmp/", 0), 0u) << bus.Address();

    const RunResult root = RequestName(bus, {});
    EXPECT_EQ(root.exitCode, 0) << root.err;
    const RunResult nobody =
        RequestName(bus, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_NE(nobody.exitCode, 0);
    EXPECT_NE(nobody.err.find("AccessDenied"), std::string::npos) << nobody.err;
}

TEST(PrivateSystemBus, ConfigurationListensOnlyWhereAskedAndIncludesAbsolutely) {
    const std::string original = R"(<busconfig>
  <!-- <fork/> in a comment -->
  <type>system</type>
  <user>messagebus</user>
  <fork/>
  <standard_system_servicedirs/>
  <servicehelper>/usr/lib/dbus-1.0/dbus-daemon-launch-helper</servicehelper>
  <pidfile>/run/dbus/pid</pidfile>
  <syslog/>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <includedir>system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
  <include ignore_missing="yes">/etc/dbus-1/system-local.conf</include>
</busconfig>)";
    const std::string copy =
        PrivateSystemBusConfig(original, "/usr/share/dbus-1", "unix:path=/tmp/x/bus");
    for (const char* gone : {"<user>", "<fork", "servicedirs", "servicehelper", "<pidfile>",
                             "<syslog", "/run/dbus/system_bus_socket"})
        EXPECT_EQ(copy.find(gone), std::string::npos) << gone << " in\n" << copy;
    EXPECT_NE(copy.find("<listen>unix:path=/tmp/x/bus</listen>"), std::string::npos) << copy;
    EXPECT_NE(copy.find("<type>system</type>"), std::string::npos);
    EXPECT_NE(copy.find("<includedir>/usr/share/dbus-1/system.d</includedir>"), std::string::npos)
        << copy;
    EXPECT_NE(copy.find("<includedir>/etc/dbus-1/system.d</includedir>"), std::string::npos);
    EXPECT_NE(copy.find(">/etc/dbus-1/system-local.conf</include>"), std::string::npos);
}

}  // namespace
}  // namespace kx::test
