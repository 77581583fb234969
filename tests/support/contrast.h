// The contrast of two colours as WCAG 2 measures it (core/contrast.h), for
// the tests that measure rendered windows.
#pragma once

#include "core/contrast.h"

namespace kx::test {

using kx::ContrastRatio;
using kx::RelativeLuminance;

}  // namespace kx::test
