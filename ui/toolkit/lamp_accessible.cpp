#include "ui/toolkit/lamp_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QPointer>
#include <QTimer>

#include "ui/toolkit/shape.h"

namespace kx {

namespace {

class LampAccessible : public QAccessibleWidget {
public:
    explicit LampAccessible(TShape* lamp) : QAccessibleWidget(lamp, QAccessible::Graphic) {}

    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << showMenuAction();
    }

    void doAction(const QString& name) override {
        if (name != showMenuAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        // A menu runs a loop of its own: it opens once the screen reader's
        // call has returned.
        QPointer<QWidget> lamp = widget();
        QTimer::singleShot(0, lamp, [lamp] {
            if (lamp == nullptr) return;
            const QPoint centre = lamp->rect().center();
            QContextMenuEvent request(QContextMenuEvent::Other, centre, lamp->mapToGlobal(centre));
            QApplication::sendEvent(lamp, &request);
        });
    }
};

}  // namespace

QAccessibleInterface* LampAccessibleFor(QWidget* widget) {
    if (auto* lamp = dynamic_cast<TShape*>(widget)) return new LampAccessible(lamp);
    return nullptr;
}

}  // namespace kx
