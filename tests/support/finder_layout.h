// Where the finder's controls sit in its client area, and the colours its
// lamps and rows show; what a user looks at and clicks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tests/support/finder_window.h"

namespace kx::test {

inline const std::string kCaptionPattern = "^KX7300\\.NET quick finder$";
inline const std::string kErrorBoxPattern = "^KX\\.NET quick finder$";
inline const std::string kStartupErrorPattern = "^Application Error$";

inline constexpr int kClientWidth = 564;
inline constexpr int kClientHeight = 309;

// Centres of the controls.
inline constexpr int kClearX = 45, kClearY = 20;
inline constexpr int kPingX = 261, kPingY = 20;
inline constexpr int kMacX = 261, kMacY = 51;
inline constexpr int kLogPacketsBoxX = 101, kLogPacketsBoxY = 14;
inline constexpr int kLogOtherBoxX = 101, kLogOtherBoxY = 30;

// Row r (1 to 10): lamp 15 x 15 at (8, top), label at (29, top - 1), 16 high.
inline constexpr std::array<int, 10> kLampTops{67, 88, 109, 130, 151, 172, 193, 214, 235, 257};
inline constexpr int kLabelLeft = 29;
inline constexpr int kLabelHeight = 16;
inline constexpr int kLogPaneLeft = 320;

inline constexpr std::uint32_t kGrey = 0x808080, kLime = 0x00FF00, kRed = 0xFF0000,
                               kWhite = 0xFFFFFF;

inline std::uint32_t LampColour(const Screenshot& shot, int row) {
    return shot.Pixel(8 + 7, kLampTops[row - 1] + 7);
}

// How far the white band behind row `row`'s text reaches: the number of
// columns from the label's left edge up to the last one holding a white
// pixel (0 when the row shows no band).
inline int BandWidth(const Screenshot& shot, int row) {
    const int top = kLampTops[row - 1] - 1;
    int width = 0;
    for (int x = kLabelLeft; x < kLogPaneLeft; ++x)
        for (int y = top; y < top + kLabelHeight; ++y)
            if (shot.Pixel(x, y) == kWhite) width = x - kLabelLeft + 1;
    return width;
}

}  // namespace kx::test
