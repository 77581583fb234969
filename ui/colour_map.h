// The real colours of the finder's colour names: the one place that says
// what grey, lime, red, white and the button face are on screen.
#pragma once

#include <QColor>
#include <QPalette>

#include "colours.h"

namespace kx {

// The button face is the system's, read from `palette`.
QColor ToQColor(Colour colour, const QPalette& palette);

}  // namespace kx
