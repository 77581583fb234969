#include "label.h"

namespace kx {

TLabel::TLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {
    setAutoFillBackground(true);
    setMargin(0);
    setIndent(0);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    colour_ = palette().color(QPalette::Window);
    adjustSize();
}

void TLabel::SetCaption(const QString& caption) {
    if (caption == text()) return;
    setText(caption);
    adjustSize();
}

void TLabel::SetColor(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    QPalette p = palette();
    p.setColor(QPalette::Window, colour);
    setPalette(p);
}

}  // namespace kx
