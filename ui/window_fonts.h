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
QFont LogFont();     // Small Fonts, 9 px

// A text and the width it may take, in pixels.
struct TextRoom {
    QString text;
    int room = 0;
};
// `font` unchanged when every text fits its room in it, else the same face
// condensed (narrower, of the same height) just enough that they all fit.
QFont CondensedToFit(QFont font, std::span<const TextRoom> texts);

}  // namespace kx
