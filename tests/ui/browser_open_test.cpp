// "Open in web browser" as the desktop does it: Qt's X11 platform hands the
// URL to xdg-open, here a stub on PATH that records its arguments. Qt's
// offscreen platform opens no URLs, so this test runs on a private X display
// with an application of its own.
#include <gtest/gtest.h>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

#include "tests/support/requirements.h"
#include "tests/support/window_services.h"
#include "tests/support/x_display.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

TEST(OpenInWebBrowser, HandsOnlyTheAddressUrlToXdgOpen) {
    KX_REQUIRE(test::Tools({"Xvfb"}));
    test::XDisplay x;
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString record = bin.filePath("opened");
    QFile stub(bin.filePath("xdg-open"));
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    stub.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                   .arg(record)
                   .toUtf8());
    stub.close();
    stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("PATH", (bin.path().toStdString() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("DISPLAY", x.Name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("BROWSER");
    unsetenv("DEFAULT_BROWSER");
    unsetenv("WAYLAND_DISPLAY");

    int argc = 1;
    char name[] = "browser_open_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    TApplication application;
    FormServices services;
    services.listenerPort = test::FreeUdpPort();
    services.makeEcho = [] { return std::make_unique<AnsweringEcho>(); };
    services.makeArp = [] { return std::make_unique<NoArp>(); };
    TForm1 form(application, services);
    const std::vector<std::uint8_t> beacon(12, 0);
    TIdSocketHandle binding;
    binding.PeerIP = "10.0.0.7";
    binding.PeerPort = kBeaconPort;
    form.Session().IdUDPServer1UDPRead(beacon, binding);

    const auto menu = form.Menus().DeviceMenu(1);
    ASSERT_TRUE(menu);
    QAction* open = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == "Open in web browser") open = action;
    ASSERT_TRUE(open);
    open->trigger();
    for (int i = 0; i < 500 && !QFile::exists(record); ++i)
        QTest::qWait(10);
    QFile opened(record);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly)) << "xdg-open was not started";
    EXPECT_EQ(opened.readAll(), "http://10.0.0.7/\n");
}

}  // namespace
