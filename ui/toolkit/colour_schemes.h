// The application's palette when the desktop asks for a dark (or light)
// scheme that Qt's platform theme did not give: Qt 6.4's GTK theme decides
// light or dark once, at start, from the GTK theme's name, and neither reads
// the desktop's colour-scheme preference nor follows a theme switched while
// the program runs. The finder's own schemes are Fusion-like, with every text
// role at least 4.5:1 against the role it is drawn on.
#pragma once

#include <QPalette>

#include "ui/toolkit/scheme_wish.h"

namespace kx {

QPalette DarkColourScheme();
QPalette LightColourScheme();

// Dark: the window darker than its text.
bool IsDarkPalette(const QPalette& palette);

// Keeps the application's palette as the wish says: the platform's when it
// already is light or dark as wished, else one of the finder's own. Only a
// palette set here is ever replaced; going back to the platform's hands the
// application an empty palette, which Qt fills from the platform theme.
class ApplicationColourScheme {
public:
    void Follow(SchemeWish wish);
    bool OwnPaletteSet() const { return own_; }

private:
    bool own_ = false;
    SchemeWish wish_ = SchemeWish::Platform;
};

}  // namespace kx
