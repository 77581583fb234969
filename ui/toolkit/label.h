// A text label that sizes itself to its text and fills its own rectangle
// with its colour, so an occupied row shows a band exactly as wide as its
// text. Setting a value equal to the current one changes nothing.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <optional>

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
    // The colour behind the text and the colour of the text; none: the
    // window's own, which follow the colour scheme when it changes.
    void SetColors(std::optional<QColor> background, std::optional<QColor> text);
    void SetColor(const QColor& colour) { SetColors(colour, text_); }
    QString Caption() const { return text(); }
    QColor Color() const { return palette().color(QPalette::Window); }

protected:
    void changeEvent(QEvent* event) override;

private:
    void FitToText();

    std::optional<QColor> background_;
    std::optional<QColor> text_;
};

}  // namespace kx
