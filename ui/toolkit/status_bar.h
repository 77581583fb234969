// A status bar of three panels with lowered bevels and left-aligned text;
// the last panel reaches the right edge. No size grip: the window is fixed.
#pragma once

#include <QString>
#include <QWidget>
#include <array>

namespace kx {

class TStatusBar : public QWidget {
public:
    explicit TStatusBar(QWidget* parent = nullptr);
    static constexpr int kPanelCount = 3;
    // Repaints only the panel whose text changed.
    void SetPanelText(int index, const QString& text);
    QString PanelText(int index) const { return texts_.at(index); }
    QRect PanelRect(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<int, kPanelCount> widths_{200, 200, 50};
    std::array<QString, kPanelCount> texts_;
};

}  // namespace kx
