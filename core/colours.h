// The colours the finder paints lamps and row labels with, by the names the
// window uses. The window maps them to real colours.
#pragma once

namespace kx {

enum class Colour {
    Gray,     // idle lamp: 128, 128, 128
    Lime,     // live lamp: 0, 255, 0
    Red,      // stale lamp: 255, 0, 0
    White,    // background of a label that shows a slot
    BtnFace,  // the system's button-face colour: idle label background
};

}  // namespace kx
