// What assistive tools find in the window beyond Qt's own: the window as a
// frame, each lamp as an image named by its device and state ("Device 2,
// lost"), each row and label by its text without the padding it is drawn
// with, the status bar with its panels (status_bar_accessible.h), the log
// pane as a text that takes only offsets within it (pane_accessible.h), and
// the announcement notice as a notification.
#pragma once

namespace kx {

// Makes Qt's accessibility use these for the toolkit's widgets. Idempotent.
void InstallWindowAccessibility();

}  // namespace kx
