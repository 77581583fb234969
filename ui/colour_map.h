// The real colours of the finder's colour names: the one place that says
// what grey, lime, red, white and the button face are on screen, and which
// colour text takes on each of them.
#pragma once

#include <QColor>
#include <QPalette>

#include "colours.h"

namespace kx {

// The button face is the system's, read from `palette`.
QColor ToQColor(Colour colour, const QPalette& palette);

// The colour of text drawn on `background`. On the system's button face it
// is the system's window text; on a fixed colour it is a fixed black, so a
// white row reads the same under light and dark colour schemes.
QColor TextColourOn(Colour background, const QPalette& palette);

}  // namespace kx
