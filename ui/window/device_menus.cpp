#include "ui/window/device_menus.h"

#include <unistd.h>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSaveFile>
#include <QTextDocument>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include "core/reachability.h"
#include "core/word_wrap.h"
#include "ui/window/name_dialog.h"

namespace kx {

namespace {

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

bool IsMenuKey(const QKeyEvent& key) {
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
           (key.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
}

// The pane's lines as they stand, each ended by a line break; no-break
// spaces stay as they are.
QString LogLines(TMemo& log) {
    log.Flush();
    QString text = log.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    text.replace(QChar::LineSeparator, u'\n');
    if (!text.isEmpty()) text += u'\n';
    return text;
}

// A tooltip names this many of an interface's networks and counts the rest,
// so that it stays a few lines high however many the interface has.
constexpr std::size_t kTooltipNetworks = 3;
// Characters a tooltip line holds at most.
constexpr std::size_t kTooltipWidth = 72;

// The sentence in lines of our own, broken only between words and never
// inside the remedy's command; the markup keeps those lines as they are.
QString ReachabilityTooltip(const Reachability& why) {
    if (why.text.empty()) return {};
    const std::string whole[] = {why.command};
    QStringList lines;
    for (const std::string& line : WrapWords(why.text, kTooltipWidth, whole))
        lines << FromStd(line).toHtmlEscaped();
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(lines.join(u'\n'));
}

// A paragraph of rich text that shows `text` as it is written.
QString PlainParagraph(const std::string& text) {
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>")
        .arg(FromStd(text).toHtmlEscaped());
}

}  // namespace

DeviceMenus::DeviceMenus(QWidget& window, const DeviceTable& table, const DeviceFactsTable& facts,
                         TMemo& log, const std::array<TShape*, kSlotCount>& lamps,
                         const std::array<TLabel*, kSlotCount>& rows,
                         const std::vector<QWidget*>& controls, DeviceMenuServices services)
    : QObject(nullptr),
      window_(window),
      table_(table),
      facts_(facts),
      log_(log),
      lamps_(lamps),
      rows_(rows),
      controls_(controls),
      services_(std::move(services)),
      names_(services_.namesPath.empty() ? WindowNamesPath() : services_.namesPath) {
    chooseLogFile = [this] {
        return QFileDialog::getSaveFileName(&window_, QStringLiteral("Save log"),
                                            QDir::home().filePath(QStringLiteral("kxnet-log.txt")));
    };
    for (QWidget* widget : lamps_)
        widget->installEventFilter(this);
    for (QWidget* widget : rows_)
        widget->installEventFilter(this);
    for (QWidget* widget : controls_)
        widget->installEventFilter(this);
    log_.installEventFilter(this);
    log_.viewport()->installEventFilter(this);
    reach_ = std::make_unique<DeviceReach>(
        window_, services_.reach,
        [this](const DeviceReach::Target& target, DeviceReach::State state) {
            ReachChanged(target, state);
        });
}

DeviceMenus::~DeviceMenus() {
    for (QPointer<DeviceDetails>& details : details_)
        delete details.data();
    delete diagnosis_.data();
}

std::unique_ptr<QMenu> DeviceMenus::DeviceMenu(unsigned slot) {
    if (!InUse(slot)) return nullptr;
    names_.Update();
    auto menu = std::make_unique<QMenu>(&window_);
    FillDeviceMenu(*menu, slot);
    return menu;
}

std::unique_ptr<QMenu> DeviceMenus::ControlMenu() {
    names_.Update();
    auto menu = std::make_unique<QMenu>(&window_);
    AddDevicesMenu(*menu);
    return menu;
}

std::unique_ptr<QMenu> DeviceMenus::LogMenu(const QPoint& viewportPosition) {
    names_.Update();
    std::unique_ptr<QMenu> menu(log_.createStandardContextMenu(viewportPosition));
    menu->addSeparator();
    // Ahead of the pane's own entries, which keep their places from the end.
    AddDiagnosisEntry(*menu);
    connect(menu->addAction(QStringLiteral("Save log…")), &QAction::triggered, this,
            [this] { services_.guard([this] { SaveLog(); }); });
    connect(menu->addAction(QStringLiteral("Copy device list")), &QAction::triggered, this,
            [this] { services_.guard([this] { CopyDeviceList(); }); });
    menu->addSeparator();
    AddDevicesMenu(*menu);
    return menu;
}

void DeviceMenus::AddDevicesMenu(QMenu& menu) {
    // Always enabled: with no device known, the diagnosis is what it is for.
    QMenu* devices = menu.addMenu(QStringLiteral("Devices"));
    for (unsigned slot = 1; slot <= table_.DeviceCount; ++slot) {
        QMenu* device = devices->addMenu(DeviceMenuTitle(slot));
        FillDeviceMenu(*device, slot);
    }
    if (table_.DeviceCount > 0) devices->addSeparator();
    if (services_.extendDevicesMenu) services_.extendDevicesMenu(*devices);
    AddDiagnosisEntry(*devices);
}

QString DeviceMenus::DeviceMenuTitle(unsigned slot) const {
    QString title = QStringLiteral("Device %1: %2").arg(slot).arg(FromStd(table_.Devices[slot].IP));
    const std::string name = Names().NameOf(table_, facts_, slot);
    // A name's "&" is shown, never taken for a mnemonic.
    if (!name.empty()) title += QStringLiteral(" (%1)").arg(FromStd(name).replace(u'&', "&&"));
    return title;
}

void DeviceMenus::AddDiagnosisEntry(QMenu& menu) {
    connect(menu.addAction(QStringLiteral("Why is nothing heard?")), &QAction::triggered, this,
            [this] { services_.guard([this] { ShowDiagnosis(); }); });
}

void DeviceMenus::ShowDiagnosis() {
    if (diagnosis_ == nullptr) diagnosis_ = services_.makeDiagnosis(window_);
    diagnosis_->show();
    diagnosis_->raise();
    diagnosis_->activateWindow();
}

void DeviceMenus::FillDeviceMenu(QMenu& menu, unsigned slot) {
    const TKarta& device = table_.Devices[slot];
    QClipboard* clipboard = QGuiApplication::clipboard();
    OnSlot(menu.addAction(QStringLiteral("Copy address")), slot,
           [this, slot, clipboard] { clipboard->setText(FromStd(table_.Devices[slot].IP)); });
    if (device.Serial != 0)
        OnSlot(menu.addAction(QStringLiteral("Copy serial number")), slot, [this, slot, clipboard] {
            clipboard->setText(QString::number(table_.Devices[slot].Serial));
        });
    if (facts_[slot].hardwareAddress)
        OnSlot(menu.addAction(QStringLiteral("Copy hardware address")), slot,
               [this, slot, clipboard] {
                   if (const auto& mac = facts_[slot].hardwareAddress)
                       clipboard->setText(FromStd(HardwareAddressText(*mac)));
               });
    OnSlot(menu.addAction(QStringLiteral("Copy row")), slot,
           [this, slot, clipboard] { clipboard->setText(rows_[slot - 1]->Caption().trimmed()); });
    menu.addSeparator();
    OnSlot(menu.addAction(QStringLiteral("Open in web browser")), slot,
           [this, slot] { OpenInBrowser(slot); });
    OnSlot(menu.addAction(QStringLiteral("Ping")), slot, [this, slot] { services_.ping(slot); });
    AddReachEntry(menu, slot);
    menu.addSeparator();
    OnSlot(menu.addAction(QStringLiteral("Details…")), slot, [this, slot] { ShowDetails(slot); });
    OnSlot(menu.addAction(QStringLiteral("Name…")), slot, [this, slot] { NameDevice(slot); });
}

void DeviceMenus::OnSlot(QAction* action, unsigned slot, std::function<void()> what) {
    const std::string address = table_.Devices[slot].IP;
    connect(action, &QAction::triggered, this, [this, slot, address, what = std::move(what)] {
        // The table may have changed while the menu was open.
        if (!InUse(slot) || table_.Devices[slot].IP != address) return;
        services_.guard(what);
    });
}

DeviceReach::Target DeviceMenus::ReachTarget(unsigned slot) const {
    const unsigned index = facts_[slot].interfaceIndex;
    return {table_.Devices[slot].IP, index, index != 0 ? services_.interfaces(index).name : ""};
}

void DeviceMenus::AddReachEntry(QMenu& menu, unsigned slot) {
    const DeviceReach::Target target = ReachTarget(slot);
    switch (reach_->StateOf(target)) {
        case DeviceReach::State::Reached:
            OnSlot(menu.addAction(QLatin1String(DeviceReach::kStopTitle)), slot,
                   [this, target] { reach_->Stop(target); });
            return;
        case DeviceReach::State::Probing:
            // A probe takes seconds, NetworkManager may wait for a password:
            // either can be called off.
            OnSlot(menu.addAction(QLatin1String(DeviceReach::kStopTitle)), slot,
                   [this, target] { reach_->Stop(target); });
            return;
        case DeviceReach::State::Removing:
            menu.addAction(QLatin1String(DeviceReach::kStopTitle))->setEnabled(false);
            return;
        case DeviceReach::State::Idle:
            if (SlotReachabilityText(table_, facts_, slot, services_.interfaces).empty()) return;
            OnSlot(menu.addAction(QLatin1String(DeviceReach::kTitle)), slot,
                   [this, target] { reach_->Start(target); });
            return;
    }
}

void DeviceMenus::ReachChanged(const DeviceReach::Target& target, DeviceReach::State state) {
    Refresh();
    if (state != DeviceReach::State::Reached) return;
    // The details window says which address was added.
    for (unsigned slot = 1; slot <= table_.DeviceCount; ++slot)
        if (ReachTarget(slot) == target) ShowDetails(slot);
}

void DeviceMenus::OpenInBrowser(unsigned slot) {
    // The URL is made from the sender address alone, re-written from its
    // number so that nothing but four decimal numbers and dots goes into it.
    const std::optional<std::uint32_t> address = ParseDottedQuad(table_.Devices[slot].IP);
    if (!address) return;
    const QUrl url(QStringLiteral("http://%1/").arg(FromStd(DottedQuad(*address))));
    if (!QDesktopServices::openUrl(url))
        QMessageBox::warning(
            &window_, QStringLiteral("Open in web browser"),
            QStringLiteral("No web browser could be started for %1.").arg(url.toString()));
}

void DeviceMenus::SaveLog() {
    const QString path = chooseLogFile();
    if (path.isEmpty()) return;
    // The bytes go to the temporary file's descriptor directly, then to the
    // disk, so that a full disk or a file-size limit is told by its errno:
    // QSaveFile's own buffered writes report those as "Unknown error".
    const auto writeAll = [](int fd, const QByteArray& bytes) -> QString {
        const char* next = bytes.constData();
        std::size_t left = static_cast<std::size_t>(bytes.size());
        while (left > 0) {
            const ssize_t written = ::write(fd, next, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0)
                return QString::fromLocal8Bit(std::strerror(written < 0 ? errno : EIO));
            next += written;
            left -= static_cast<std::size_t>(written);
        }
        // A file system that keeps no disk (EINVAL) has nothing to sync.
        if (::fsync(fd) != 0 && errno != EINVAL)
            return QString::fromLocal8Bit(std::strerror(errno));
        return {};
    };
    QSaveFile file(path);
    QString reason;
    if (!file.open(QIODevice::WriteOnly))
        reason = file.errorString();
    else
        reason = writeAll(file.handle(), LogLines(log_).toUtf8());
    if (reason.isEmpty() && !file.commit()) reason = file.errorString();
    if (!reason.isEmpty()) {
        file.cancelWriting();
        QMessageBox::warning(
            &window_, QStringLiteral("Save log"),
            QStringLiteral("The log could not be saved to %1: %2").arg(path, reason));
    }
}

void DeviceMenus::CopyDeviceList() {
    QGuiApplication::clipboard()->setText(
        FromStd(DeviceListText(table_, facts_, services_.now(), services_.interfaces, Names())));
}

QString DeviceMenus::DetailsText(unsigned slot) const {
    QString text = FromStd(
        DeviceDetailsText(table_, facts_, slot, services_.now(), services_.interfaces, Names()));
    const QString reach = reach_->DetailsLine(ReachTarget(slot));
    if (!reach.isEmpty()) text += reach + u'\n';
    return text;
}

void DeviceMenus::ShowDetails(unsigned slot) {
    QPointer<DeviceDetails>& details = details_.at(slot - 1);
    if (details == nullptr)
        details = new DeviceDetails(
            QStringLiteral("Device %1: %2").arg(slot).arg(FromStd(table_.Devices[slot].IP)),
            &window_);
    details->SetText(DetailsText(slot));
    details->show();
    details->raise();
    details->activateWindow();
}

void DeviceMenus::CloseDetails() {
    for (QPointer<DeviceDetails>& details : details_) {
        if (details == nullptr) continue;
        details->close();
        details->deleteLater();
        details = nullptr;
    }
}

QString DeviceMenus::Tooltip(unsigned slot, QString& description) const {
    description.clear();
    if (!InUse(slot)) return {};
    // Rich text: the name first, as written, then why the device can't be
    // reached in lines of their own; the same in plain text for screen readers.
    QString tip;
    QStringList plain;
    if (const std::string name = Names().NameOf(table_, facts_, slot); !name.empty()) {
        tip = PlainParagraph(name);
        plain << FromStd(name);
    }
    const Reachability why =
        SlotReachability(table_, facts_, slot, services_.interfaces, kTooltipNetworks);
    if (!why.text.empty()) {
        tip += ReachabilityTooltip(why);
        plain << FromStd(why.text);
    }
    description = plain.join(u'\n');
    return tip;
}

void DeviceMenus::NameDevice(unsigned slot) {
    names_.Update();
    const std::vector<std::string> keys = NameKeysOf(table_, facts_, slot);
    const QString path = FromStd(names_.Path());
    NameDialog dialog(QStringLiteral("Name of device %1").arg(slot),
                      QStringLiteral("Name of %1, kept under %2 in %3. An empty name removes it.")
                          .arg(FromStd(table_.Devices[slot].IP), FromStd(keys.front()), path),
                      FromStd(Names().NameOf(table_, facts_, slot)), &window_);
    if (dialog.exec() != QDialog::Accepted) return;
    const std::string failure = names_.Store(keys, dialog.Name().toStdString());
    if (!failure.empty()) {
        QMessageBox box(
            QMessageBox::Warning, QStringLiteral("Name"),
            QStringLiteral("The name could not be saved to %1: %2").arg(path, FromStd(failure)),
            QMessageBox::Ok, &window_);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    Refresh();
}

void DeviceMenus::Refresh() {
    names_.Update();
    for (unsigned slot = 1; slot <= kSlotCount; ++slot) {
        QString description;
        const QString tip = Tooltip(slot, description);
        if (tip != tooltips_[slot - 1]) {
            tooltips_[slot - 1] = tip;
            // Screen readers take the plain text, not the tooltip's markup.
            for (QWidget* widget : {static_cast<QWidget*>(lamps_[slot - 1]),
                                    static_cast<QWidget*>(rows_[slot - 1])}) {
                widget->setToolTip(tip);
                widget->setAccessibleDescription(description);
            }
        }
        if (details_[slot - 1] != nullptr && InUse(slot))
            details_[slot - 1]->SetText(DetailsText(slot));
    }
}

void DeviceMenus::Show(std::unique_ptr<QMenu> menu, const QPoint& globalPosition) {
    if (menu) menu->exec(globalPosition);
}

bool DeviceMenus::OpenFromKeyboard(QWidget* widget) {
    if (widget == &log_) {
        const QPoint at = log_.cursorRect().center();
        Show(LogMenu(at), log_.viewport()->mapToGlobal(at));
        return true;
    }
    for (QWidget* control : controls_) {
        if (control != widget) continue;
        Show(ControlMenu(), widget->mapToGlobal(widget->rect().center()));
        return true;
    }
    return false;
}

bool DeviceMenus::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return false;
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!IsMenuKey(*key)) return false;
        if (!key->isAutoRepeat()) OpenFromKeyboard(widget);
        return true;
    }
    if (event->type() != QEvent::ContextMenu) return false;
    const auto* request = static_cast<QContextMenuEvent*>(event);
    // From the keyboard the menu opens on the key press; some platforms send
    // this event for the menu key as well, and then it must not open twice.
    if (request->reason() == QContextMenuEvent::Keyboard) return true;
    for (unsigned i = 0; i < kSlotCount; ++i) {
        if (widget != lamps_[i] && widget != rows_[i]) continue;
        Show(DeviceMenu(i + 1), request->globalPos());  // nothing for an unused row
        return true;
    }
    if (widget == log_.viewport()) {
        Show(LogMenu(request->pos()), request->globalPos());
        return true;
    }
    for (QWidget* control : controls_) {
        if (control != widget) continue;
        Show(ControlMenu(), request->globalPos());
        return true;
    }
    return false;
}

}  // namespace kx
