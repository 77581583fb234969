// Which colour scheme the desktop asks of the finder, beside what Qt's
// platform theme gave it at start. No Qt here.
#pragma once

namespace kx {

enum class SchemeWish {
    Platform,  // the platform theme's own palette, whatever it is
    Dark,      // dark: the platform's when it is dark, else the finder's own dark one
    Light,     // light: the platform's when it is light, else the finder's own light one
};

}  // namespace kx
