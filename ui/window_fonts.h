// The typefaces the window is designed for, taken from Debian's fonts-wine
// where it is installed; Qt falls back to the nearest face otherwise.
#pragma once

#include <QFont>

namespace kx {

void LoadWindowFonts();
QFont WindowFont();  // Tahoma, 11 px
QFont RowFont();     // Tahoma bold, 13 px
QFont LogFont();     // Small Fonts, 9 px

}  // namespace kx
