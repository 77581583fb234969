// A round lamp: a filled circle with a black outline one pixel wide.
#pragma once

#include <QColor>
#include <QWidget>

namespace kx {

class TShape : public QWidget {
public:
    explicit TShape(QWidget* parent = nullptr);
    // Repaints only when the colour changes.
    void SetBrushColor(const QColor& colour);
    QColor BrushColor() const { return brush_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor brush_;
};

}  // namespace kx
