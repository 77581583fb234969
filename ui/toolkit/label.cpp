#include "ui/toolkit/label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QRawFont>
#include <cmath>

#include "ui/toolkit/window_accessible.h"

namespace kx {

namespace {

int BigEndian16(const QByteArray& table, int offset) {
    return (static_cast<unsigned char>(table[offset]) << 8) |
           static_cast<unsigned char>(table[offset + 1]);
}

}  // namespace

int DesignLineHeight(const QFont& font) {
    const QRawFont raw = QRawFont::fromFont(font);
    const QByteArray head = raw.fontTable("head");
    const QByteArray os2 = raw.fontTable("OS/2");
    // head: unitsPerEm at 18; OS/2: usWinAscent at 74, usWinDescent at 76.
    if (raw.isValid() && head.size() >= 20 && os2.size() >= 78) {
        const int unitsPerEm = BigEndian16(head, 18);
        const double pixelsPerEm = raw.pixelSize();
        if (unitsPerEm > 0 && pixelsPerEm > 0) {
            const double scale = pixelsPerEm / unitsPerEm;
            return static_cast<int>(std::lround(BigEndian16(os2, 74) * scale) +
                                    std::lround(BigEndian16(os2, 76) * scale));
        }
    }
    return QFontMetrics(font).height();
}

// Assistive tools are told of the caption while QLabel is being built, and
// Qt keeps the interface it made then: the toolkit's must be in place first.
TLabel::TLabel(const QString& caption, QWidget* parent)
    : QLabel((InstallWindowAccessibility(), caption), parent) {
    setAutoFillBackground(true);
    setMargin(0);
    setIndent(0);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    FitToText();
}

void TLabel::SetCaption(const QString& caption) {
    if (caption == text()) return;
    setText(caption);
    FitToText();
}

void TLabel::SetColors(std::optional<QColor> background, std::optional<QColor> text) {
    if (background == background_ && text == text_) return;
    background_ = background;
    text_ = text;
    QPalette own;  // only the roles set here: the others come from the window
    if (background_) own.setColor(QPalette::Window, *background_);
    if (text_) own.setColor(QPalette::WindowText, *text_);
    setPalette(own);
}

void TLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) FitToText();
}

void TLabel::FitToText() { resize(sizeHint().width(), DesignLineHeight(font())); }

}  // namespace kx
