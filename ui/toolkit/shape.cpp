#include "ui/toolkit/shape.h"

#include <QPainter>

#include "ui/toolkit/colour_map.h"
#include "ui/toolkit/window_accessible.h"

namespace kx {

TShape::TShape(QWidget* parent) : QWidget(parent), brush_(ToQColor(Colour::Gray, palette())) {
    InstallWindowAccessibility();
    setAttribute(Qt::WA_TranslucentBackground);
}

void TShape::SetBrushColor(const QColor& colour) {
    if (colour == brush_) return;
    brush_ = colour;
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(brush_);
    painter.drawEllipse(QRect(0, 0, width() - 1, height() - 1));
}

}  // namespace kx
