#include "ui/toolkit/control_boundaries.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include "core/contrast.h"

namespace kx {

namespace {

double Contrast(QColor a, QColor b) {
    return ContrastRatio(RelativeLuminance(a.red(), a.green(), a.blue()),
                         RelativeLuminance(b.red(), b.green(), b.blue()));
}

QColor Mixed(QColor from, QColor to, double share) {
    const auto channel = [share](int a, int b) {
        return static_cast<int>(a + (b - a) * share + 0.5);
    };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()),
                  channel(from.blue(), to.blue()));
}

class BoundaryStyle : public QProxyStyle {
public:
    // The application's style by name: a proxy takes its base for its own.
    BoundaryStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorCheckBox && element != PE_PanelButtonCommand) return;
        // A button that has the keyboard's focus shows it in its edge.
        if (element == PE_PanelButtonCommand && (option->state & State_HasFocus) &&
            (option->state & State_KeyboardFocusChange))
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(BoundaryColour(option->palette), 1));
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

}  // namespace

QColor BoundaryColour(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    for (int step = 1; step < 20; ++step) {
        const QColor shade = Mixed(window, text, step / 20.0);
        if (Contrast(shade, window) >= 3.2) return shade;
    }
    return text;
}

void DrawControlBoundaries(QWidget& window, std::initializer_list<QWidget*> controls) {
    auto* style = new BoundaryStyle;
    style->setParent(&window);
    for (QWidget* control : controls)
        control->setStyle(style);
}

}  // namespace kx
