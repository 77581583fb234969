#include "ui/toolkit/colour_schemes.h"

#include <QApplication>

#include "core/contrast.h"

namespace kx {

namespace {

struct Roles {
    QColor windowText, window, base, alternateBase, button, light, midlight, mid, dark, shadow,
        highlight, highlightedText, link, linkVisited, toolTipBase, toolTipText, placeholder,
        disabledText;
};

QPalette Built(const Roles& r) {
    QPalette p(r.windowText, r.button, r.light, r.dark, r.mid, r.windowText, r.windowText, r.base,
               r.window);
    p.setColor(QPalette::ButtonText, r.windowText);
    p.setColor(QPalette::Midlight, r.midlight);
    p.setColor(QPalette::Shadow, r.shadow);
    p.setColor(QPalette::AlternateBase, r.alternateBase);
    p.setColor(QPalette::Highlight, r.highlight);
    p.setColor(QPalette::HighlightedText, r.highlightedText);
    p.setColor(QPalette::Link, r.link);
    p.setColor(QPalette::LinkVisited, r.linkVisited);
    p.setColor(QPalette::ToolTipBase, r.toolTipBase);
    p.setColor(QPalette::ToolTipText, r.toolTipText);
    p.setColor(QPalette::PlaceholderText, r.placeholder);
    p.setColor(QPalette::BrightText, r.highlightedText);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, r.disabledText);
    return p;
}

}  // namespace

// The window, text and shades are those Qt's Fusion palette has under a dark
// GTK theme, so the finder looks the same dark whichever of the two made it.
QPalette DarkColourScheme() {
    return Built({.windowText = QColor(QRgb{0xf0f0f0}),
                  .window = QColor(QRgb{0x323232}),
                  .base = QColor(QRgb{0x242424}),
                  .alternateBase = QColor(QRgb{0x2c2c2c}),
                  .button = QColor(QRgb{0x323232}),
                  .light = QColor(QRgb{0x4b4b4b}),
                  .midlight = QColor(QRgb{0x2a2a2a}),
                  .mid = QColor(QRgb{0x262626}),
                  .dark = QColor(QRgb{0x212121}),
                  .shadow = QColor(QRgb{0x191919}),
                  .highlight = QColor(QRgb{0x2b6cb0}),
                  .highlightedText = QColor(QRgb{0xffffff}),
                  .link = QColor(QRgb{0x8ab4f8}),
                  .linkVisited = QColor(QRgb{0xc58af9}),
                  .toolTipBase = QColor(QRgb{0x3c3c3c}),
                  .toolTipText = QColor(QRgb{0xf0f0f0}),
                  .placeholder = QColor(QRgb{0xa0a0a0}),
                  .disabledText = QColor(QRgb{0x828282})});
}

QPalette LightColourScheme() {
    return Built({.windowText = QColor(QRgb{0x000000}),
                  .window = QColor(QRgb{0xefefef}),
                  .base = QColor(QRgb{0xffffff}),
                  .alternateBase = QColor(QRgb{0xf7f7f7}),
                  .button = QColor(QRgb{0xefefef}),
                  .light = QColor(QRgb{0xffffff}),
                  .midlight = QColor(QRgb{0xcacaca}),
                  .mid = QColor(QRgb{0xb8b8b8}),
                  .dark = QColor(QRgb{0x9f9f9f}),
                  .shadow = QColor(QRgb{0x767676}),
                  .highlight = QColor(QRgb{0x2b6cb0}),
                  .highlightedText = QColor(QRgb{0xffffff}),
                  .link = QColor(QRgb{0x0b57d0}),
                  .linkVisited = QColor(QRgb{0x7b1fa2}),
                  .toolTipBase = QColor(QRgb{0xffffdc}),
                  .toolTipText = QColor(QRgb{0x000000}),
                  .placeholder = QColor(QRgb{0x6e6e6e}),
                  .disabledText = QColor(QRgb{0x8c8c8c})});
}

bool IsDarkPalette(const QPalette& palette) {
    const auto luminance = [](QColor c) { return RelativeLuminance(c.red(), c.green(), c.blue()); };
    return luminance(palette.color(QPalette::Window)) <
           luminance(palette.color(QPalette::WindowText));
}

void ApplicationColourScheme::Follow(SchemeWish wish) {
    if (own_ && wish == wish_) return;
    wish_ = wish;
    if (own_) {
        QApplication::setPalette(QPalette());
        own_ = false;
    }
    const bool platformDark = IsDarkPalette(QApplication::palette());
    if (wish == SchemeWish::Dark && !platformDark) {
        QApplication::setPalette(DarkColourScheme());
        own_ = true;
    } else if (wish == SchemeWish::Light && platformDark) {
        QApplication::setPalette(LightColourScheme());
        own_ = true;
    }
}

}  // namespace kx
