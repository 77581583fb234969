// What a screen reader finds on a lamp ("Device N") beyond its name and
// state: the "show menu" action, which opens that device's menu as a
// right-click does (an unused row has none).
#pragma once

namespace kx {

// Once per process; lamps built before or after alike.
void InstallLampAccessibility();

}  // namespace kx
