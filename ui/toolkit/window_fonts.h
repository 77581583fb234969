// The typefaces the window is designed for, taken from Debian's fonts-wine
// where it is installed; Qt falls back to the nearest face otherwise.
#pragma once

#include <QFont>
#include <QString>
#include <span>

namespace kx {

void LoadWindowFonts();
QFont WindowFont();  // Tahoma, 11 px
QFont RowFont();     // Tahoma bold, 13 px

// The log pane's face: Small Fonts, 9 px, at a device pixel ratio of 1.
// Small Fonts is a bitmap face, which stays at its 1x size while the rest of
// a scaled window grows; above 1 the pane gets a scalable face instead,
// sized and stretched to the same design metrics: the same line height and
// the same mean character width in device-independent pixels, so that lines
// wrap where they wrap at 1x and the pane shows as many of them.
QFont LogFont(qreal devicePixelRatio = 1.0);

// A text and the width it may take, in pixels.
struct TextRoom {
    QString text;
    int room = 0;
};
// `font` unchanged when every text fits its room in it, else the same face
// condensed (narrower, of the same height) just enough that they all fit.
QFont CondensedToFit(QFont font, std::span<const TextRoom> texts);

}  // namespace kx
