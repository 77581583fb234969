// A picture of a window or a screen output, 8-bit RGB row by row, as the X
// tools (import) and weston-screenshooter give it.
#pragma once

#include <cstdint>
#include <vector>

namespace kx::test {

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint32_t Pixel(int x, int y) const;  // 0xRRGGBB; 0xFFFFFFFF outside
};

}  // namespace kx::test
