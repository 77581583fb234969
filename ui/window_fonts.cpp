#include "window_fonts.h"

#include <QFile>
#include <QFontDatabase>

namespace kx {

namespace {

QFont PixelFont(const QString& family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace

void LoadWindowFonts() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    // Named once in the build (ui/window_fonts.cmake), which also makes the
    // Debian package depend on the package that owns these files.
    for (const char* path : {KX_WINDOW_FONT_FILES}) {
        const QString file = QString::fromUtf8(path);
        if (QFile::exists(file)) QFontDatabase::addApplicationFont(file);
    }
}

QFont WindowFont() { return PixelFont(QStringLiteral("Tahoma"), 11); }
QFont RowFont() { return PixelFont(QStringLiteral("Tahoma"), 13, true); }
QFont LogFont() { return PixelFont(QStringLiteral("Small Fonts"), 9); }

}  // namespace kx
