#include "ui/toolkit/qt_dispatcher.h"

#include <QMetaObject>

namespace kx {

QtDispatcher::QtDispatcher() = default;
QtDispatcher::~QtDispatcher() = default;

void QtDispatcher::Wake() {
    // Called on the receive thread; the functor runs on the receiver's
    // (the window) thread.
    QMetaObject::invokeMethod(
        &receiver_, [this] { RunPending(); }, Qt::QueuedConnection);
}

}  // namespace kx
