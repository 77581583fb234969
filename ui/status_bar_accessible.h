// What a screen reader finds in the status bar: the bar with one static
// text per panel, each named by the panel's text.
#pragma once

namespace kx {

class TStatusBar;

// Makes Qt's accessibility use the panels of every TStatusBar. Idempotent.
void InstallStatusBarAccessibility();

// Tells assistive tools that the text of panel `index` changed.
void NotifyPanelTextChanged(TStatusBar& bar, int index);

}  // namespace kx
