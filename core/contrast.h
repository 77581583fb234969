// The contrast of two colours as WCAG 2 measures it, from 1 (the same) to
// 21 (black on white): text needs 4.5 to be readable, a control's boundary
// or an indicator 3. Colours are 8-bit red, green and blue, sRGB.
#pragma once

#include <algorithm>
#include <cmath>

namespace kx {

inline double RelativeLuminance(int red, int green, int blue) {
    const auto channel = [](int value) {
        const double v = value / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(red) + 0.7152 * channel(green) + 0.0722 * channel(blue);
}

inline double ContrastRatio(double luminanceA, double luminanceB) {
    return (std::max(luminanceA, luminanceB) + 0.05) / (std::min(luminanceA, luminanceB) + 0.05);
}

}  // namespace kx
