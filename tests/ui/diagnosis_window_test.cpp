// "Why is nothing heard?" on real widgets: opened from "Devices" with no
// device known and from the log pane's menu, one window, its text plain and
// selectable, read again while it is open. The interfaces are this
// computer's (loopback at least); ufw's files are given; the system bus is
// one that is not there (the firewalld test has a real one).
#include <gtest/gtest.h>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include "net/interface_addresses.h"
#include "tests/support/window_services.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

QAction* Entry(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) return action;
        if (action->menu() != nullptr)
            if (QAction* inner = Entry(*action->menu(), text)) return inner;
    }
    return nullptr;
}

class DiagnosisWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        FormServices services = TestFormServices(0, clock);
        services.diagnosis.ufw = [this] { return ufw; };
        form = std::make_unique<TForm1>(application, std::move(services));
    }
    QString Text() { return form->Menus().Diagnosis()->Text(); }

    TApplication application;
    FakeClock* clock = nullptr;
    UfwFiles ufw{.conf = "ENABLED=yes\n",
                 .defaults = "DEFAULT_INPUT_POLICY=\"DROP\"\n",
                 .userRules = "### RULES ###\n",
                 .profileInstalled = true};
    std::unique_ptr<TForm1> form;
};

TEST_F(DiagnosisWindowTest, OpensFromDevicesAndTheLogMenuAsOnePlainSelectableWindow) {
    ASSERT_EQ(form->Session().Table().DeviceCount, 0u);
    const auto controlMenu = form->Menus().ControlMenu();
    QAction* fromDevices = Entry(*controlMenu, "Why is nothing heard?");
    ASSERT_TRUE(fromDevices) << "with no device known too";
    fromDevices->trigger();
    DiagnosisWindow* window = form->Menus().Diagnosis();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Why is nothing heard?");
    auto* view = window->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByKeyboard);

    auto logMenu = form->Menus().LogMenu(QPoint(1, 1));
    bool direct = false;
    for (QAction* action : logMenu->actions())
        direct = direct || action->text() == "Why is nothing heard?";
    EXPECT_TRUE(direct) << "an entry of the log pane's menu itself";
    Entry(*logMenu, "Why is nothing heard?")->trigger();
    EXPECT_EQ(form->Menus().Diagnosis(), window) << "one window";

    const std::string text = Text().toStdString();
    EXPECT_NE(text.find("Port 9021: held by this finder"), std::string::npos) << text;
    EXPECT_NE(text.find("No datagram to port 9021 has arrived since the finder started."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  " + InterfaceName(1) + ": 127.0.0.1/8; 0 datagrams to port 9021\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("firewalld: can't tell, the system bus can't be reached"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  ufw: enabled, default incoming policy DROP: does not let UDP 9021 in "
                        "(no rule lets UDP 9021 in, and the default incoming policy is drop)\n"
                        "    to allow it: sudo ufw allow kxnet-finder\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(Text().contains('<')) << "plain text";
}

TEST_F(DiagnosisWindowTest, TextIsReadAgainWhileOpenAndTheClearCommandKeepsIt) {
    form->Menus().ShowDiagnosis();
    const unsigned loopback = 1;
    HandBeacon(*form, "127.0.0.11", 0, loopback);
    HandBeacon(*form, "127.0.0.12", 0, loopback);
    HandBeacon(*form, "127.0.0.13", 0, 0);  // the kernel named no interface
    ufw.userRules = "### tuple ### allow udp 9021 0.0.0.0/0 any 0.0.0.0/0 kxnet-finder - in\n";
    form->Controls().Button1->click();
    // Within a few refresh periods of the window's own timer.
    const QString counted = "lo: 127.0.0.1/8; 2 datagrams to port 9021\n";
    for (int i = 0; i < 50 && !Text().contains(counted); ++i)
        QTest::qWait(100);
    EXPECT_TRUE(Text().contains(counted)) << Text().toStdString();
    EXPECT_TRUE(Text().contains("3 datagrams to port 9021 arrived since the finder started.\n"))
        << Text().toStdString();
    EXPECT_TRUE(Text().contains("  on interfaces that are down or gone: 1 datagram\n"))
        << Text().toStdString();
    EXPECT_TRUE(
        Text().contains("ufw: enabled, default incoming policy DROP: lets UDP 9021 in (the "
                        "rule for kxnet-finder lets it in)\n"))
        << Text().toStdString();
    ASSERT_TRUE(form->Menus().Diagnosis()) << "clear closes device windows, not this one";
    EXPECT_TRUE(form->Menus().Diagnosis()->isVisible());
}

// Another program holds the port: the finder says so once at start-up and
// the diagnosis says it hears nothing, with the command that names who.
TEST(DiagnosisWindowStartUp, APortTakenByAnotherProgramIsWhyNothingIsHeard) {
    auto [holder, takenPort] = BindFreePort(INADDR_ANY);
    TApplication application;
    FakeClock* clock = nullptr;
    QTimer acceptBox;
    QObject::connect(&acceptBox, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    acceptBox.start(20);
    TForm1 form(application, TestFormServices(takenPort, clock));
    acceptBox.stop();
    ASSERT_FALSE(form.Session().Running());
    form.Menus().ShowDiagnosis();
    EXPECT_TRUE(form.Menus().Diagnosis()->Text().startsWith(
        "This finder does not hold UDP port 9021, so it hears nothing: another program may hold it "
        "(sudo ss -ulpn 'sport = :9021' shows which).\n"))
        << form.Menus().Diagnosis()->Text().toStdString();
}

}  // namespace
