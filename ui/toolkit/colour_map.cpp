#include "ui/toolkit/colour_map.h"

namespace kx {

QColor ToQColor(Colour colour, const QPalette& palette) {
    switch (colour) {
        case Colour::Gray: return QColor(128, 128, 128);
        case Colour::Lime: return QColor(0, 255, 0);
        case Colour::Red: return QColor(255, 0, 0);
        case Colour::White: return QColor(255, 255, 255);
        case Colour::BtnFace: return palette.color(QPalette::Window);
    }
    return {};
}

std::optional<QColor> FixedColour(Colour colour) {
    if (colour == Colour::BtnFace) return std::nullopt;
    return ToQColor(colour, QPalette());
}

std::optional<QColor> FixedTextColourOn(Colour background) {
    if (background == Colour::BtnFace) return std::nullopt;
    return QColor(0, 0, 0);  // the classic window text, on every fixed colour
}

}  // namespace kx
