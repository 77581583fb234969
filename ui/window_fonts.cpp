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
    for (const char* file : {"tahoma.ttf", "tahomabd.ttf", "small_fonts.ttf"}) {
        const QString path = QStringLiteral("/usr/share/wine/fonts/") + QLatin1String(file);
        if (QFile::exists(path)) QFontDatabase::addApplicationFont(path);
    }
}

QFont WindowFont() { return PixelFont(QStringLiteral("Tahoma"), 11); }
QFont RowFont() { return PixelFont(QStringLiteral("Tahoma"), 13, true); }
QFont LogFont() { return PixelFont(QStringLiteral("Small Fonts"), 9); }

}  // namespace kx
