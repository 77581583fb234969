// A text label that sizes itself to its text and fills its own rectangle
// with its colour, so an occupied row shows a band exactly as wide as its
// text. Setting a value equal to the current one changes nothing.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>

namespace kx {

// The height of one line of `font` as the fonts' own Windows metrics give
// it (ascent plus descent, each rounded to pixels), which is the height the
// window's design was drawn with; FreeType's line height is often shorter.
// Fonts without those metrics give Qt's line height.
int DesignLineHeight(const QFont& font);

class TLabel : public QLabel {
public:
    explicit TLabel(const QString& caption, QWidget* parent = nullptr);
    void SetCaption(const QString& caption);
    void SetColor(const QColor& colour);
    // The colour of the caption's text.
    void SetTextColor(const QColor& colour);
    QString Caption() const { return text(); }
    QColor Color() const { return colour_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void FitToText();

    QColor colour_;
};

}  // namespace kx
