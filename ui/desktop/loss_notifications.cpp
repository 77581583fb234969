#include "ui/desktop/loss_notifications.h"

#include <QActionGroup>
#include <QSettings>
#include <algorithm>
#include <cstdio>

#include "ui/desktop/config_folder.h"

namespace kx {

namespace {

const QString kEnabledKey = QStringLiteral("notifications/lostDevices");
const QString kGraceKey = QStringLiteral("notifications/graceSeconds");

bool IsGraceChoice(std::uint32_t ms) {
    return std::find(kLossGraceChoicesMs.begin(), kLossGraceChoicesMs.end(), ms) !=
           kLossGraceChoicesMs.end();
}

}  // namespace

QString LossNotifications::DefaultSettingsPath() {
    const std::string folder = ConfigFolder();
    return folder.empty() ? QString() : QString::fromStdString(folder + "/settings.ini");
}

LossNotifications::LossNotifications(QString settingsPath, QDBusConnection bus)
    : settingsPath_(std::move(settingsPath)), notifier_(std::move(bus)) {
    if (settingsPath_.isEmpty()) return;
    const QSettings settings(settingsPath_, QSettings::IniFormat);
    enabled_ = settings.value(kEnabledKey, false).toBool();
    const auto grace = settings.value(kGraceKey, kDefaultLossGraceMs / 1000).toUInt() * 1000;
    alerts_.SetGraceMs(IsGraceChoice(grace) ? grace : kDefaultLossGraceMs);
}

void LossNotifications::Poll(std::uint32_t now) {
    if (!enabled_) {
        // Nothing seen while off is told, nor paired, once turned on.
        alerts_.Forget();
        return;
    }
    for (const LossAlert& alert : alerts_.Due(now))
        notifier_.Send(alert, nameOf ? QString::fromStdString(nameOf(alert.slot)) : QString());
}

void LossNotifications::Forget() {
    alerts_.Forget();
    notifier_.Forget();
}

void LossNotifications::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    Save();
}

void LossNotifications::SetGraceMs(std::uint32_t graceMs) {
    if (!IsGraceChoice(graceMs) || graceMs == alerts_.GraceMs()) return;
    alerts_.SetGraceMs(graceMs);
    Save();
}

void LossNotifications::Save() {
    if (settingsPath_.isEmpty()) return;  // no home: the choice lasts the run
    if (const std::string failure = MakeParentDirectories(settingsPath_.toStdString());
        !failure.empty()) {
        std::fprintf(stderr, "The notification choice could not be saved: %s\n", failure.c_str());
        std::fflush(stderr);
        return;
    }
    QSettings settings(settingsPath_, QSettings::IniFormat);
    settings.setValue(kEnabledKey, enabled_);
    settings.setValue(kGraceKey, alerts_.GraceMs() / 1000);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        std::fprintf(stderr, "The notification choice could not be saved to %s\n",
                     qPrintable(settingsPath_));
        std::fflush(stderr);
    }
}

void LossNotifications::AddEntries(QMenu& devicesMenu) {
    QAction* notify = devicesMenu.addAction(QStringLiteral("Notify when a device is lost"));
    notify->setCheckable(true);
    notify->setChecked(enabled_);
    connect(notify, &QAction::toggled, this, [this](bool on) { SetEnabled(on); });

    QMenu* after = devicesMenu.addMenu(QStringLiteral("Notify after"));
    auto* choices = new QActionGroup(after);
    for (const std::uint32_t ms : kLossGraceChoicesMs) {
        QAction* choice = after->addAction(QStringLiteral("%1 s").arg(ms / 1000));
        choice->setCheckable(true);
        choice->setChecked(ms == alerts_.GraceMs());
        choices->addAction(choice);
        connect(choice, &QAction::triggered, this, [this, ms] { SetGraceMs(ms); });
    }
}

}  // namespace kx
