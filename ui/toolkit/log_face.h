// The log pane's face follows the screen: the bitmap face at a device pixel
// ratio of 1, the scalable one above (LogFont), chosen again whenever the
// ratio the pane is drawn at changes: the window moved to a screen of
// another scale, or its screen's scale changed while it runs.
#pragma once

#include <QWidget>

namespace kx {

// Gives `pane` LogFont for its ratio now, and from then on for every ratio
// it comes to be drawn at. `viewport`, the widget the pane paints on when
// that is not the pane itself, is watched too.
void FollowScreenScale(QWidget& pane, QWidget* viewport = nullptr);

}  // namespace kx
