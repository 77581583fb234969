#include "window_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <algorithm>

namespace kx {

namespace {

QFont PixelFont(const QString& family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// The narrowest a face is condensed to, in percent of its width.
constexpr int kNarrowestStretch = 60;

// The smallest ratio of room to width over the texts: below 1 when one of
// them doesn't fit.
double TightestFit(const QFont& font, std::span<const TextRoom> texts) {
    const QFontMetrics metrics(font);
    double tightest = 1.0;
    for (const TextRoom& text : texts) {
        const int width = metrics.horizontalAdvance(text.text);
        if (width > 0) tightest = std::min(tightest, static_cast<double>(text.room) / width);
    }
    return tightest;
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

QFont CondensedToFit(QFont font, std::span<const TextRoom> texts) {
    const double fit = TightestFit(font, texts);
    if (fit >= 1.0) return font;
    // Qt draws a scalable face at any stretch by scaling it horizontally;
    // hinting rounds the widths, so step down from the estimate until all fit.
    int stretch = std::clamp(static_cast<int>(100 * fit), kNarrowestStretch, 99);
    font.setStretch(stretch);
    while (TightestFit(font, texts) < 1.0 && stretch > kNarrowestStretch)
        font.setStretch(--stretch);
    return font;
}

}  // namespace kx
