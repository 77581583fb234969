#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "net/interface_addresses.h"
#include "tests/support/requirements.h"
#include "tests/support/window_services.h"
#include "ui/toolkit/announcement_notice.h"
#include "ui/window/KXNet_sniffer_main.h"
#include "ui/window/name_dialog.h"

using namespace kx;

namespace {

struct VendorArp : HardwareAddressService {
    MacAddress GetMac(const std::string& ip) override {
        if (ip == "10.0.0.7") return {0x00, 0x16, 0x42, 0x01, 0x02, 0x05};
        return {};
    }
};

// The entries as they read, without mnemonics and shortcuts.
QStringList Entries(const QMenu& menu) {
    QStringList texts;
    // Cutting at the tab drops the shortcut: "&Copy\tCtrl+C" would read "Copy". A submenu counts
    // as an entry under its title.
    for (const QAction* action : menu.actions())
        if (!action->isSeparator()) texts << action->text().remove('&').section('\t', 0, 0);
    return texts;
}

// What the "Devices" menu holds beside the devices.
const QStringList kWindowEntries{"Notify when a device is lost", "Notify after",
                                 "Why is nothing heard?"};

// Compares the raw text, mnemonics included, unlike Entries. A missing entry is recorded with
// ADD_FAILURE because gtest's ASSERT macros can't be used in a function that returns a value.
QAction* Entry(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text) return action;
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
}

// Runs `open` and, if it shows a popup or modal window of type W within two
// seconds, hands that to `inspect` and closes it. Returns whether one showed.
template <typename W>
bool WhileShown(const std::function<void()>& open, const std::function<void(W&)>& inspect) {
    bool seen = false;
    int polls = 0;
    QTimer poll;
    poll.setInterval(10);
    // A menu or dialog that runs its own event loop keeps open() from returning, so the look at it
    // has to come from a timer that fires inside that loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // A menu is a popup and a message box is a modal window; the popup is asked for first
        // because it lies on top when both are there.
        QWidget* shown = QApplication::activePopupWidget();
        if (shown == nullptr) shown = QApplication::activeModalWidget();
        if (auto* w = qobject_cast<W*>(shown)) {
            // Stopped before inspect runs, so events handled in there can't start a second
            // inspection.
            poll.stop();
            seen = true;
            inspect(*w);
            // Closing the window ends its event loop, and with that open() returns.
            w->close();
        } else if (++polls > 200) {
            poll.stop();
        }
    });
    // Must start before open(), which may block until the poll closes the window. If open()
    // returns without handling events, the timer never fires and the result is false at once; a
    // caller whose window comes up without blocking has to wait inside open().
    poll.start();
    open();
    poll.stop();
    return seen;
}

// A tooltip as the user reads it.
QString PlainText(const QString& richText) {
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}

// What "Name…" showed and what came of the answer.
struct NameAnswer {
    bool asked = false;
    QString offered;  // the name the dialog was opened with
    QString problem;  // why the answer was refused; the dialog was then cancelled
    QString message;  // a message box that followed
};

// Runs `open`, answers the name dialog it shows with `name`, and reads (and
// closes) the message box that may follow. Anything else that shows modal
// is closed after three seconds.
NameAnswer AnswerName(const std::function<void()>& open, const QString& name) {
    NameAnswer answer;
    int polls = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* shown = QApplication::activeModalWidget();
        if (auto* box = dynamic_cast<QMessageBox*>(shown)) {
            answer.message = box->text();
            box->close();
        } else if (auto* dialog = dynamic_cast<NameDialog*>(shown); dialog && !answer.asked) {
            answer.asked = true;
            answer.offered = dialog->Name();
            dialog->Edit().setText(name);
            dialog->accept();
            if (dialog->isVisible()) {
                answer.problem = dialog->Problem();
                dialog->reject();
            }
        } else if (shown != nullptr && ++polls > 300) {
            shown->close();
        }
    });
    poll.start();
    open();
    poll.stop();
    return answer;
}

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no file)");
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class DeviceMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Names come from this test's own configuration folder.
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        form = std::make_unique<TForm1>(
            application, TestFormServices(test::FreeUdpPort(), clock,
                                          [] { return std::make_unique<VendorArp>(); }));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void Beacon(const std::string& from) { HandBeacon(*form, from); }
    // A right-click on the widget: the entries of the menu it opened, or
    // nothing when none opened.
    std::optional<QStringList> RightClick(QWidget* widget) {
        std::optional<QStringList> entries;
        WhileShown<QMenu>(
            [&] {
                QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2),
                                        widget->mapToGlobal(QPoint(2, 2)));
                QApplication::sendEvent(widget, &event);
            },
            [&](QMenu& menu) { entries = Entries(menu); });
        return entries;
    }
    QString Clipboard() { return QGuiApplication::clipboard()->text(); }
    QString NamesPath() const { return config.filePath("kxnet-finder/names"); }
    NameAnswer Name(unsigned slot, const QString& name) {
        return AnswerName([&] { Entry(*form->Menus().DeviceMenu(slot), "Name…")->trigger(); },
                          name);
    }

    QTemporaryDir config;
    TApplication application;
    FakeClock* clock = nullptr;
    // Declared after application, so it is destroyed first and the application it was built with
    // is still there.
    std::unique_ptr<TForm1> form;
};

TEST_F(DeviceMenuTest, EachCopyEntryPutsItsTextOnTheClipboard) {
    clock->now = 1000;
    Beacon("10.0.0.7");
    Beacon("10.0.0.9");
    form->btnMacClick();  // 10.0.0.7 answers with the maker's prefix: serial 517
    form->RefreshTimerTimer();

    const QStringList full{"Copy address",
                           "Copy serial number",
                           "Copy hardware address",
                           "Copy row",
                           "Open in web browser",
                           "Ping",
                           "Details…",
                           "Name…"};
    const QStringList bare{"Copy address", "Copy row", "Open in web browser",
                           "Ping",         "Details…", "Name…"};
    EXPECT_EQ(Entries(*form->Menus().DeviceMenu(1)), full);
    EXPECT_EQ(Entries(*form->Menus().DeviceMenu(2)), bare)
        << "no serial and no hardware address: no entries for them";

    const struct {
        unsigned slot;
        const char* entry;
        const char* clipboard;
    } cases[] = {
        {1, "Copy address", "10.0.0.7"},
        {1, "Copy serial number", "517"},
        {1, "Copy hardware address", "00:16:42:01:02:05"},
        {1, "Copy row", "10.0.0.7   517"},
        {2, "Copy row", "10.0.0.9"},
    };
    for (const auto& c : cases) {
        QGuiApplication::clipboard()->clear();
        const auto menu = form->Menus().DeviceMenu(c.slot);
        Entry(*menu, c.entry)->trigger();
        EXPECT_EQ(Clipboard(), c.clipboard) << c.entry;
    }
}

TEST_F(DeviceMenuTest, RightClickOpensTheMenuOnOccupiedLampsAndRowsOnly) {
    Beacon("10.0.0.7");
    form->RefreshTimerTimer();
    const auto onLamp = RightClick(form->Controls().sh[0]);
    ASSERT_TRUE(onLamp);
    EXPECT_EQ(onLamp->first(), "Copy address");
    EXPECT_EQ(RightClick(form->Controls().lbl[0]), onLamp);
    EXPECT_FALSE(RightClick(form->Controls().sh[1])) << "an unused row gives no menu";
    EXPECT_FALSE(RightClick(form->Controls().lbl[9]));

    form->Controls().Button1->click();  // clear: row 1 is unused again
    EXPECT_FALSE(RightClick(form->Controls().sh[0]));
}

// A screen reader's "show menu" on "Device N" opens the same menu.
TEST_F(DeviceMenuTest, ScreenReadersOpenTheDeviceMenuOnTheLamp) {
    Beacon("10.0.0.7");
    const auto showMenu = [&](int row) {
        QAccessibleActionInterface* actions =
            QAccessible::queryAccessibleInterface(form->Controls().sh[row - 1])->actionInterface();
        EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
        std::optional<QStringList> entries;
        WhileShown<QMenu>(
            [&] {
                actions->doAction(QAccessibleActionInterface::showMenuAction());
                QTest::qWait(50);
            },
            [&](QMenu& menu) { entries = Entries(menu); });
        return entries;
    };
    EXPECT_EQ(showMenu(1), Entries(*form->Menus().DeviceMenu(1)));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(form->Controls().sh[0])
                    ->text(QAccessible::Name)
                    .startsWith("Device 1, "))
        << "the lamp keeps its name and state beside the action";
    EXPECT_FALSE(showMenu(2)) << "an unused row has no menu";
}

TEST_F(DeviceMenuTest, KeyboardOpensDevicesOnControlsAndThePanesOwnMenuInTheLog) {
    const auto devicesOf = [](QMenu& menu) {
        for (QAction* a : menu.actions())
            if (a->text() == "Devices") return a;
        return static_cast<QAction*>(nullptr);
    };
    // No device known: "Devices" holds the window's own entries and the
    // diagnosis, and so is enabled.
    bool enabled = false;
    QStringList empty;
    EXPECT_TRUE(WhileShown<QMenu>([&] { QTest::keyClick(form->Controls().btnPing, Qt::Key_Menu); },
                                  [&](QMenu& m) {
                                      enabled = devicesOf(m)->isEnabled();
                                      empty = Entries(*devicesOf(m)->menu());
                                  }));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(empty, kWindowEntries);

    Beacon("10.0.0.7");
    Beacon("10.0.0.9");
    const struct {
        QWidget* widget;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {
        {form->Controls().btnPing, Qt::Key_F10, Qt::ShiftModifier},
        {form->Controls().cbLogOtherPackets, Qt::Key_Menu, Qt::NoModifier},
        {form->Controls().Button1, Qt::Key_Menu, Qt::NoModifier},
    };
    for (const auto& k : keys) {
        QStringList top, devices, first;
        EXPECT_TRUE(WhileShown<QMenu>([&] { QTest::keyClick(k.widget, k.key, k.modifiers); },
                                      [&](QMenu& m) {
                                          top = Entries(m);
                                          QMenu* sub = devicesOf(m)->menu();
                                          devices = Entries(*sub);
                                          first = Entries(*sub->actions().first()->menu());
                                      }));
        EXPECT_EQ(top, QStringList{"Devices"});
        EXPECT_EQ(devices,
                  QStringList({"Device 1: 10.0.0.7", "Device 2: 10.0.0.9"}) + kWindowEntries);
        EXPECT_EQ(first, Entries(*form->Menus().DeviceMenu(1)));
    }

    QStringList logMenu;
    EXPECT_TRUE(WhileShown<QMenu>(
        [&] { QTest::keyClick(form->Controls().Memo1, Qt::Key_F10, Qt::ShiftModifier); },
        [&](QMenu& m) { logMenu = Entries(m); }));
    ASSERT_GE(logMenu.size(), 4);
    EXPECT_TRUE(logMenu.contains("Select All")) << "the pane's standard menu stays";
    EXPECT_EQ(logMenu.mid(logMenu.size() - 4),
              (QStringList{"Why is nothing heard?", "Save log…", "Copy device list", "Devices"}));
    EXPECT_EQ(form->Controls().Memo1->LinesCount(), 2) << "the keys typed nothing";
}

// Off by default; the choice and the grace time outlive the window.
TEST_F(DeviceMenuTest, NotifyWhenLostIsOffByDefaultAndRemembered) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString settings = dir.path() + "/kxnet-finder/settings.ini";
    const auto open = [&] {
        FormServices services = TestFormServices(test::FreeUdpPort(), clock);
        services.settingsPath = settings;
        return std::make_unique<TForm1>(application, std::move(services));
    };
    {
        auto first = open();
        auto menu = first->Menus().ControlMenu();
        QMenu* devices = Entry(*menu, "Devices")->menu();
        QAction* notify = Entry(*devices, "Notify when a device is lost");
        ASSERT_TRUE(notify);
        EXPECT_TRUE(notify->isCheckable());
        EXPECT_FALSE(notify->isChecked());
        QMenu* after = Entry(*devices, "Notify after")->menu();
        EXPECT_EQ(Entries(*after), (QStringList{"1 s", "5 s", "30 s"}));
        EXPECT_TRUE(Entry(*after, "5 s")->isChecked());
        notify->trigger();
        Entry(*after, "30 s")->trigger();
    }
    EXPECT_TRUE(QFile::exists(settings)) << "its folder is made when missing";
    auto second = open();
    auto menu = second->Menus().ControlMenu();
    QMenu* devices = Entry(*menu, "Devices")->menu();
    EXPECT_TRUE(Entry(*devices, "Notify when a device is lost")->isChecked());
    EXPECT_TRUE(Entry(*Entry(*devices, "Notify after")->menu(), "30 s")->isChecked());
}

TEST_F(DeviceMenuTest, PingEntryLogsExactlyAsPingAllDoesForOneDevice) {
    Beacon("10.0.0.7");
    Beacon("10.0.0.9");
    form->Controls().Memo1->Clear();
    form->Controls().cbLogPackets->setChecked(true);
    Entry(*form->Menus().DeviceMenu(2), "Ping")->trigger();
    EXPECT_EQ(form->Controls().Memo1->Text(), "Ping 10.0.0.9 ... OK (0 ms)")
        << "no separator, one line";
    EXPECT_FALSE(form->Controls().cbLogPackets->isChecked());
    EXPECT_EQ(form->Session().Facts()[2].lastRoundTripMs, 0);
    EXPECT_FALSE(form->Session().Facts()[1].lastRoundTripMs) << "only that device was pinged";
}

TEST_F(DeviceMenuTest, SaveLogWritesEveryLineOrSaysWhyAndLeavesNoFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Beacon("10.0.0.7");
    form->Controls().Memo1->Add("caf\xC3\xA9 \xC2\xA0 line");  // UTF-8, a no-break space kept
    const QString before = form->Controls().Memo1->Text();

    QString target = dir.filePath("log.txt");
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older and much longer file that is replaced whole\n");
    old.close();
    form->Menus().chooseLogFile = [&] { return target; };
    EXPECT_FALSE(WhileShown<QMessageBox>(
        [&] { Entry(*form->Menus().LogMenu({}), "Save log…")->trigger(); }, [](QMessageBox&) {}));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "10.0.0.7: Discovered at 14:05:09\ncaf\xC3\xA9 \xC2\xA0 line\n");

    // A path below a plain file can't be written.
    const QString blocker = dir.filePath("plain");
    QFile plain(blocker);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    target = blocker + "/log.txt";
    QString message;
    EXPECT_TRUE(
        WhileShown<QMessageBox>([&] { Entry(*form->Menus().LogMenu({}), "Save log…")->trigger(); },
                                [&](QMessageBox& box) { message = box.text(); }));
    EXPECT_TRUE(message.startsWith("The log could not be saved to " + target + ": "))
        << message.toStdString();
    EXPECT_GT(message.size(), ("The log could not be saved to " + target + ": ").size())
        << "the reason is given";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"log.txt", "plain"}))
        << "no partial or temporary file left";
    EXPECT_EQ(form->Controls().Memo1->Text(), before) << "the pane is unchanged";

    form->Menus().chooseLogFile = [] { return QString(); };  // the dialog cancelled
    EXPECT_FALSE(WhileShown<QMessageBox>([&] { form->Menus().SaveLog(); }, [](QMessageBox&) {}));
}

// When the file system refuses the bytes (a full disk, a file-size limit) the
// message gives the system's reason, and nothing is left of the file.
TEST_F(DeviceMenuTest, SaveLogSaysTheSystemsReasonWhenTheBytesDoNotFit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (int i = 0; i < 400; ++i)
        form->Controls().Memo1->Add("a line of the log pane that takes room on the disk");
    const QString target = dir.filePath("log.txt");
    form->Menus().chooseLogFile = [&] { return target; };
    const auto messageOfSave = [&] {
        QString message;
        EXPECT_TRUE(WhileShown<QMessageBox>(
            [&] { Entry(*form->Menus().LogMenu({}), "Save log…")->trigger(); },
            [&](QMessageBox& box) { message = box.text(); }));
        return message;
    };
    const QString prefix = "The log could not be saved to " + target + ": ";
    {
        // A soft limit of 4 KiB; the signal it raises is ignored, as a shell
        // does for its jobs, so that the write fails with EFBIG.
        rlimit original{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
        const rlimit small{4096, original.rlim_max};
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const QString message = messageOfSave();
        ::setrlimit(RLIMIT_FSIZE, &original);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(message.toStdString(),
                  (prefix + QString::fromLocal8Bit(std::strerror(EFBIG))).toStdString());
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});

    KX_REQUIRE(test::Root("mounting a small file system that fills up"));
    ASSERT_EQ(::mount("kxfull", dir.path().toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=8k"),
              0)
        << std::strerror(errno);
    const QString message = messageOfSave();
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(::umount(dir.path().toLocal8Bit().constData()), 0) << std::strerror(errno);
    EXPECT_EQ(message.toStdString(),
              (prefix + QString::fromLocal8Bit(std::strerror(ENOSPC))).toStdString());
    EXPECT_EQ(left, QStringList{}) << "no partial or temporary file left";
}

TEST_F(DeviceMenuTest, CopyDeviceListAndOneDetailsWindowPerDeviceClosedByClear) {
    clock->now = 1000;
    Beacon("10.0.0.7");
    clock->now = 3500;
    Entry(*form->Menus().LogMenu({}), "Copy device list")->trigger();
    EXPECT_EQ(Clipboard(),
              "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\t"
              "name\n"
              "10.0.0.7\t\t\tlive\t2\t\t\n");

    Entry(*form->Menus().DeviceMenu(1), "Details…")->trigger();
    QPointer<DeviceDetails> details = form->Menus().Details(1);
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->isVisible());
    EXPECT_FALSE(details->isModal());
    EXPECT_TRUE(details->Text().startsWith("Address: 10.0.0.7\n")) << details->Text().toStdString();
    EXPECT_TRUE(details->Text().contains("Last heard: 2.5 s ago"));
    Entry(*form->Menus().DeviceMenu(1), "Details…")->trigger();
    EXPECT_EQ(form->Menus().Details(1), details) << "one window per device";

    // Selectable and copyable, and a refresh keeps the selection.
    auto* text = details->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(text);
    text->selectAll();
    clock->now = 4600;
    form->RefreshTimerTimer();
    EXPECT_TRUE(details->Text().contains("Last heard: 3.6 s ago"));
    text->copy();
    EXPECT_EQ(Clipboard(), details->Text());

    form->Controls().Button1->click();
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(details) << "clear closes the details windows";
}

// The loopback interface is read from the kernel: 127.0.0.1/8 holds the
// simulator's addresses, not 198.18.5.7.
TEST_F(DeviceMenuTest, TooltipAndDetailsSayWhyADeviceOutsideTheInterfacesNetworksCantBeReached) {
    const unsigned loopback = 1;
    ASSERT_EQ(InterfaceName(loopback), "lo");
    HandBeacon(*form, "198.18.5.7", 0, loopback);
    HandBeacon(*form, "127.0.0.11", 0, loopback);
    form->RefreshTimerTimer();

    // Screen readers get the sentence in plain text; the tooltip lays it into
    // lines broken between words only, with the command whole on one line.
    const QString why = form->Controls().lbl[0]->accessibleDescription();
    EXPECT_TRUE(why.startsWith("198.18.5.7 was heard on lo, whose networks are "))
        << why.toStdString();
    EXPECT_TRUE(
        why.contains("; this computer can reach it only with an address in the device's "
                     "network on lo, for example: sudo ip addr add 198.18.5.250/24 dev lo "
                     "(the prefix /24 is a guess"))
        << why.toStdString();
    EXPECT_EQ(form->Controls().sh[0]->accessibleDescription(), why);
    const QString tip = form->Controls().lbl[0]->toolTip();
    EXPECT_EQ(form->Controls().sh[0]->toolTip(), tip);
    QTextDocument shown;
    shown.setHtml(tip);
    const QStringList lines = shown.toPlainText().split(u'\n');
    EXPECT_GE(lines.size(), 3) << tip.toStdString();
    EXPECT_EQ(lines.filter("sudo ip addr add 198.18.5.250/24 dev lo").size(), 1)
        << tip.toStdString();
    for (const QString& line : lines)
        EXPECT_LE(line.size(), 72) << line.toStdString();
    EXPECT_EQ(lines.join(u' '), why) << "broken only where the sentence has a space";
    for (QWidget* widget : {static_cast<QWidget*>(form->Controls().lbl[0]),
                            static_cast<QWidget*>(form->Controls().sh[0])}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->text(QAccessible::Description), why);
    }
    EXPECT_EQ(form->Controls().lbl[1]->toolTip(), "") << "inside 127.0.0.0/8: nothing to say";
    EXPECT_EQ(form->Controls().lbl[1]->accessibleDescription(), "");
    EXPECT_EQ(form->Controls().lbl[2]->toolTip(), "");

    form->Menus().ShowDetails(1);
    const QString details = form->Menus().Details(1)->Text();
    EXPECT_TRUE(details.contains("\nInterface: lo, networks ")) << details.toStdString();
    EXPECT_TRUE(details.contains("\nReachability: 198.18.5.7 was heard on lo"))
        << details.toStdString();

    form->Controls().Button1->click();
    EXPECT_EQ(form->Controls().lbl[0]->toolTip(), "") << "an unused row has no tooltip";
    EXPECT_EQ(form->Controls().lbl[0]->accessibleDescription(), "");
}

// A name shows where the user looks for a device (tooltip, details, the
// "Devices" entries, the device list) exactly as it is written, never as
// markup or a mnemonic; the row and the log keep their words. An edit of
// the file by hand shows at the next refresh.
TEST_F(DeviceMenuTest, NamesShowAsWrittenEverywhereButTheRowAndTheLog) {
    clock->now = 1000;
    Beacon("10.0.0.7");
    Beacon("10.0.0.9");
    form->btnMacClick();  // 10.0.0.7: serial 517
    const QString log = form->Controls().Memo1->Text();
    WriteFile(NamesPath(), "# plant\n517 R&D <b>lab</b>\n10.0.0.9 Gate  &amp; north\n");
    form->RefreshTimerTimer();

    const struct {
        unsigned slot;
        QString name;
        QString row;
        QString devicesEntry;  // as the menu holds it: "&&" shows one "&"
    } cases[] = {
        {1, "R&D <b>lab</b>", "10.0.0.7   517", "Device 1: 10.0.0.7 (R&&D <b>lab</b>)"},
        {2, "Gate  &amp; north", "10.0.0.9", "Device 2: 10.0.0.9 (Gate  &&amp; north)"},
    };
    const auto menu = form->Menus().ControlMenu();
    const QList<QAction*> devices = menu->actions().first()->menu()->actions();
    ASSERT_GE(devices.size(), 2);  // the devices first
    for (const auto& c : cases) {
        const QString tip = form->Controls().lbl[c.slot - 1]->toolTip();
        EXPECT_EQ(PlainText(tip), c.name) << tip.toStdString();
        EXPECT_EQ(form->Controls().sh[c.slot - 1]->toolTip(), tip);
        EXPECT_EQ(form->Controls().lbl[c.slot - 1]->Caption().trimmed(), c.row);
        const QAction* entry = devices[static_cast<int>(c.slot) - 1];
        EXPECT_EQ(entry->text(), c.devicesEntry);
        EXPECT_TRUE(QKeySequence::mnemonic(entry->text()).isEmpty()) << "no accelerator";
        form->Menus().ShowDetails(c.slot);
        EXPECT_TRUE(form->Menus().Details(c.slot)->Text().contains("\nName: " + c.name + "\n"))
            << form->Menus().Details(c.slot)->Text().toStdString();
    }
    Entry(*form->Menus().LogMenu({}), "Copy device list")->trigger();
    EXPECT_EQ(Clipboard().split('\n').mid(1, 2),
              (QStringList{"10.0.0.7\t517\t00:16:42:01:02:05\tlive\t0\t\tR&D <b>lab</b>",
                           "10.0.0.9\t\t\tlive\t0\t\tGate  &amp; north"}));
    EXPECT_EQ(form->Controls().Memo1->Text(), log) << "the log lines carry no names";

    // Someone else edits the file: the next refresh shows it.
    WriteFile(NamesPath(), "10.0.0.9 Gate\n");
    clock->now = 1100;
    form->RefreshTimerTimer();
    EXPECT_EQ(form->Controls().lbl[0]->toolTip(), "");
    EXPECT_EQ(PlainText(form->Controls().lbl[1]->toolTip()), "Gate");
    EXPECT_TRUE(form->Menus().Details(1)->Text().contains("\nName: none\n"));
}

// "Name…" opens with the device's name, files a new one under its serial
// number (its steadiest key) and keeps every other line of the file; an
// empty name removes whatever named the device; a name that can't be one is
// refused in the dialog and nothing is written.
TEST_F(DeviceMenuTest, NameEntryWritesTheFileKeepingEveryOtherLine) {
    qputenv("XDG_CONFIG_HOME", config.filePath("made/here").toUtf8());  // missing: made 0700
    form.reset();
    form = std::make_unique<TForm1>(application, TestFormServices(test::FreeUdpPort(), clock, [] {
                                        return std::make_unique<VendorArp>();
                                    }));
    const QString path = config.filePath("made/here/kxnet-finder/names");
    Beacon("10.0.0.7");
    form->btnMacClick();  // serial 517

    NameAnswer answer = Name(1, "Boiler room");
    EXPECT_TRUE(answer.asked);
    EXPECT_EQ(answer.offered, "");
    EXPECT_EQ(answer.message, "");
    EXPECT_EQ(FileBytes(path), "517 Boiler room\n");
    for (const char* made : {"made", "made/here", "made/here/kxnet-finder"}) {
        struct stat status {};
        ASSERT_EQ(::stat(config.filePath(made).toUtf8().constData(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
    }
    EXPECT_EQ(PlainText(form->Controls().lbl[0]->toolTip()), "Boiler room") << "shown at once";

    const QByteArray handWritten =
        "# the plant\n10.0.0.9 Gate\nnot a key\n10.0.0.7 By address\n00-16-42-01-02-05 Pump\n"
        "517 Boiler room\n";
    WriteFile(path, handWritten);
    const struct {
        QString name;
        QString offered;
        QString problem;
        QByteArray file;
    } steps[] = {
        {"Boiler  ", "Boiler room", "the name begins or ends with a blank", handWritten},
        {"tab\there", "Boiler room", "the name holds a control character", handWritten},
        {QString(65, u'é'), "Boiler room", "the name is longer than 64 characters", handWritten},
        {"Boiler", "Boiler room", "",
         "# the plant\n10.0.0.9 Gate\nnot a key\n10.0.0.7 By address\n00-16-42-01-02-05 Pump\n"
         "517 Boiler\n"},
        {"", "Boiler", "", "# the plant\n10.0.0.9 Gate\nnot a key\n"},
    };
    for (const auto& step : steps) {
        answer = Name(1, step.name);
        EXPECT_EQ(answer.offered, step.offered) << step.name.toStdString();
        EXPECT_EQ(answer.problem, step.problem) << step.name.toStdString();
        EXPECT_EQ(FileBytes(path), step.file) << step.name.toStdString();
    }
    EXPECT_EQ(form->Controls().lbl[0]->toolTip(), "") << "no key names the device any more";
    form->Menus().ShowDetails(1);
    EXPECT_TRUE(form->Menus().Details(1)->Text().contains("\nName: none\n"));
}

// A write that fails says the system's reason and leaves the file, and the
// names the window shows, as they were.
TEST_F(DeviceMenuTest, AFailedNameWriteSaysWhyAndChangesNothing) {
    Beacon("10.0.0.7");
    WriteFile(NamesPath(), "10.0.0.7 Gate\n");
    form->RefreshTimerTimer();

    const QString blocker = config.filePath("plain");
    WriteFile(blocker, "");
    const struct {
        QString configHome;
        QString path;
        QString reason;
    } cases[] = {
        // Nothing can be made below a plain file.
        {blocker, blocker + "/kxnet-finder/names", "Not a directory"},
        // A names "file" that can't be read is never written over.
        {config.path() + "/dir", config.path() + "/dir/kxnet-finder/names", "Is a directory"},
    };
    QDir().mkpath(config.filePath("dir/kxnet-finder/names"));
    for (const auto& c : cases) {
        qputenv("XDG_CONFIG_HOME", c.configHome.toUtf8());
        form.reset();
        form = std::make_unique<TForm1>(application, TestFormServices(test::FreeUdpPort(), clock));
        Beacon("10.0.0.7");
        const NameAnswer answer = Name(1, "New");
        EXPECT_EQ(answer.message, "The name could not be saved to " + c.path + ": " + c.reason);
        EXPECT_EQ(form->Controls().lbl[0]->toolTip(), "");
    }
    EXPECT_EQ(FileBytes(blocker), "");
    EXPECT_EQ(FileBytes(NamesPath()), "10.0.0.7 Gate\n");
}

// A named device's passages are announced with its name first.
TEST_F(DeviceMenuTest, AnnouncementsBeginWithTheDevicesName) {
    WriteFile(NamesPath(), "10.0.0.9 Gate <north>\n");
    form->RefreshTimerTimer();
    AnnouncementNotice* notice = nullptr;
    for (QObject* child : form->children())
        if (auto* n = dynamic_cast<AnnouncementNotice*>(child)) notice = n;
    ASSERT_NE(notice, nullptr);
    const auto announced = [&] { return notice->accessibleName(); };
    Beacon("10.0.0.9");
    EXPECT_EQ(announced(), "Gate <north>, 10.0.0.9: Discovered at 14:05:09");
    Beacon("10.0.0.7");
    EXPECT_TRUE(QTest::qWaitFor([&] { return announced().startsWith("10.0.0.7"); },
                                AnnouncementNotice::kSpacingMs * 10));
    EXPECT_EQ(announced(), "10.0.0.7: Discovered at 14:05:09") << "no name, no prefix";
    EXPECT_EQ(form->Controls().Memo1->Text(),
              "10.0.0.9: Discovered at 14:05:09\n10.0.0.7: Discovered at 14:05:09");
}

}  // namespace
