#include "ui/toolkit/return_presses_button.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace kx {

namespace {

// Hands a Return or Enter key event on to the button as the same event for
// Space, so that the button's own Space handling does the rest.
class ReturnAsSpace : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        QKeyEvent space(key->type(), Qt::Key_Space, key->modifiers() & ~Qt::KeypadModifier,
                        QStringLiteral(" "), key->isAutoRepeat(), key->count());
        QCoreApplication::sendEvent(watched, &space);
        event->setAccepted(space.isAccepted());
        return space.isAccepted();
    }
};

}  // namespace

void PressOnReturn(QAbstractButton& button) {
    button.installEventFilter(new ReturnAsSpace(&button));  // owned by the button
}

}  // namespace kx
