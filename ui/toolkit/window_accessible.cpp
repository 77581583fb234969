#include "ui/toolkit/window_accessible.h"

#include <QAccessibleWidget>

#include <QLabel>
#include "ui/toolkit/announcement_notice.h"
#include "ui/toolkit/lamp_accessible.h"
#include "ui/toolkit/pane_accessible.h"
#include "ui/toolkit/status_bar_accessible.h"

namespace kx {

namespace {

// A label reads as its text without the spaces it is padded with: rows are
// padded at both ends to draw their band and between the address and the
// age to line the ages up, so every run of spaces reads as one, and an empty
// row has no name at all. Every QLabel, not only
// TLabel: Qt asks for a label's interface while its QLabel part is being
// built, when it is no TLabel yet, and keeps what it got.
class LabelAccessible : public QAccessibleWidget {
public:
    explicit LabelAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText), label_(label) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && label_->accessibleName().isEmpty())
            return label_->text().simplified();
        return QAccessibleWidget::text(t);
    }

private:
    QLabel* label_;
};

QAccessibleInterface* ToolkitFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    if (auto* label = qobject_cast<QLabel*>(widget)) return new LabelAccessible(label);
    if (QAccessibleInterface* lamp = LampAccessibleFor(widget)) return lamp;
    if (QAccessibleInterface* bar = StatusBarAccessibleFor(widget)) return bar;
    if (QAccessibleInterface* pane = PaneAccessibleFor(widget)) return pane;
    if (dynamic_cast<AnnouncementNotice*>(widget) != nullptr)
        return new QAccessibleWidget(widget, QAccessible::Notification);
    // The finder's window is a plain QWidget made a window (classes without
    // a meta-object of their own report QWidget's): a frame, not a filler.
    if (widget->isWindow() && widget->metaObject() == &QWidget::staticMetaObject)
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}

}  // namespace

void InstallWindowAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&ToolkitFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace kx
