// What a screen reader finds in the status bar: the bar with one static
// text per panel, each named by the panel's text.
#pragma once

class QAccessibleInterface;
class QObject;

namespace kx {

class TStatusBar;

// The bar's interface, with its panels, when `object` is a TStatusBar; the
// toolkit's accessibility factory (window_accessible.h) asks it.
QAccessibleInterface* StatusBarAccessibleFor(QObject* object);

// Tells assistive tools that the text of panel `index` changed, at most
// once a second for each panel.
void NotifyPanelTextChanged(TStatusBar& bar, int index);

}  // namespace kx
