// A text label that sizes itself to its text and fills its own rectangle
// with its colour, so an occupied row shows a band exactly as wide as its
// text. Setting a value equal to the current one changes nothing.
#pragma once

#include <QColor>
#include <QLabel>

namespace kx {

class TLabel : public QLabel {
public:
    explicit TLabel(const QString& caption, QWidget* parent = nullptr);
    void SetCaption(const QString& caption);
    void SetColor(const QColor& colour);
    QString Caption() const { return text(); }
    QColor Color() const { return colour_; }

private:
    QColor colour_;
};

}  // namespace kx
