#include "ui/toolkit/status_bar.h"

#include <qdrawutil.h>
#include <QApplication>
#include <QPainter>

#include "ui/toolkit/status_bar_accessible.h"
#include "ui/toolkit/window_accessible.h"

namespace kx {

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    setFocusPolicy(Qt::NoFocus);
    setFont(QApplication::font("QStatusBar"));  // the system's status-bar font
    InstallWindowAccessibility();
}

QRect TStatusBar::PanelRect(int index) const {
    int left = 0;
    for (int i = 0; i < index; ++i)
        left += widths_.at(i);
    const bool last = index == kPanelCount - 1;
    const int width = last ? std::max(0, this->width() - left) : widths_.at(index);
    // A two-pixel gap above the panels, as status bars draw them.
    return QRect(left, 2, width - 2, height() - 2);
}

void TStatusBar::SetPanelText(int index, const QString& text) {
    if (texts_.at(index) == text) return;
    texts_.at(index) = text;
    update(PanelRect(index));
    NotifyPanelTextChanged(*this, index);
}

void TStatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (int i = 0; i < kPanelCount; ++i) {
        const QRect r = PanelRect(i);
        qDrawShadePanel(&painter, r, palette(), true, 1);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(r.adjusted(3, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, texts_.at(i));
    }
}

}  // namespace kx
