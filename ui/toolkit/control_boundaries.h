// Every check box's box and push button's edge stands out from the window
// by the contrast a control's boundary needs (WCAG: 3), in whatever colour
// scheme: Qt's styles draw them in shades of the window's own colour, which
// under a dark scheme leaves an unticked box a dark square on a dark window
// (1.2:1). A thin line in a shade between the window and its text is drawn
// over the style's outermost one; the colours are read from the palette at
// each paint, so a scheme switched while the program runs is followed.
#pragma once

#include <QColor>
#include <QPalette>
#include <initializer_list>

class QWidget;

namespace kx {

// The shade of the boundary on `palette`'s window: the one nearest the
// window colour, towards the window text, with a contrast of 3.2 or more.
QColor BoundaryColour(const QPalette& palette);

// Draws the boundary on these check boxes and push buttons (children of one
// window, which owns the style that does it), in the application's style.
void DrawControlBoundaries(QWidget& window, std::initializer_list<QWidget*> controls);

}  // namespace kx
