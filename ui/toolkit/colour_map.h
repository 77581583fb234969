// The real colours of the finder's colour names: the one place that says
// what grey, lime, red, white and the button face are on screen, and which
// colour text takes on each of them.
#pragma once

#include <QColor>
#include <QPalette>
#include <optional>

#include "core/colours.h"

namespace kx {

// The button face is the system's, read from `palette`.
QColor ToQColor(Colour colour, const QPalette& palette);

// A row label's colours: behind its text, and of its text. None: the
// system's own (the button face, and the window text on it), which follow
// the colour scheme. On a fixed colour the text is a fixed black, so a white
// row reads the same under light and dark colour schemes.
std::optional<QColor> FixedColour(Colour colour);
std::optional<QColor> FixedTextColourOn(Colour background);

}  // namespace kx
