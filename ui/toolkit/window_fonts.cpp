#include "ui/toolkit/window_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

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

// The mean advance of the printable ASCII characters, in device-independent
// pixels.
qreal MeanCharWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    qreal total = 0;
    int count = 0;
    for (char c = ' '; c <= '~'; ++c, ++count)
        total += metrics.horizontalAdvance(QLatin1Char(c));
    return total / count;
}

QFont BitmapLogFont() { return PixelFont(QStringLiteral("Small Fonts"), 9); }

// DejaVu Sans, with the bitmap face's proportions of glyph to line height;
// any other sans face the system offers in its place is sized the same way.
// Unhinted, so that its metrics grow in proportion to its size: they are
// measured large, where rounding to pixels is negligible, and scaled down.
QFont ScalableLogFont(const QFont& design) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setHintingPreference(QFont::PreferNoHinting);
    constexpr qreal kProbePoints = 100.0;
    font.setPointSizeF(kProbePoints);
    const qreal probeHeight = QFontMetricsF(font).lineSpacing();
    const qreal probeWidth = MeanCharWidth(font);
    if (probeHeight <= 0 || probeWidth <= 0) return design;
    const qreal scale = QFontMetricsF(design).lineSpacing() / probeHeight;
    font.setPointSizeF(kProbePoints * scale);
    const long stretch = std::lround(100.0 * MeanCharWidth(design) / (probeWidth * scale));
    font.setStretch(static_cast<int>(std::clamp(stretch, 50L, 200L)));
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

QFont LogFont(qreal devicePixelRatio) {
    const QFont bitmap = BitmapLogFont();
    return devicePixelRatio > 1.0 ? ScalableLogFont(bitmap) : bitmap;
}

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
