#include "ui/toolkit/x11_icon_name.h"

#include <xcb/xcb.h>
#include <QEvent>
#include <QGuiApplication>

namespace kx {

namespace {

void WriteIconName(QWidget& window) {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;  // not on X11
    if (!window.testAttribute(Qt::WA_WState_Created)) return;    // no X window yet
    // WM_ICON_NAME is a STRING, that is Latin-1; the title is plain ASCII.
    const QByteArray text = window.windowIconText().toLatin1();
    // Errors of this request reach Qt's connection, which reports them; the
    // request goes out with Qt's own _NET_WM_ICON_NAME at its next flush.
    xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_ICON_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(text.size()),
                        text.constData());
}

class IconNameMirror : public QObject {
public:
    explicit IconNameMirror(QWidget& window) : QObject(&window), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ &&
            (event->type() == QEvent::IconTextChange || event->type() == QEvent::WinIdChange))
            WriteIconName(window_);
        return false;
    }

private:
    QWidget& window_;
};

}  // namespace

void MirrorIconNameToIcccm(QWidget& window) {
    window.installEventFilter(new IconNameMirror(window));  // owned by the window
    WriteIconName(window);
}

}  // namespace kx
