// What a screen reader finds on a lamp: an image named by its device and
// state (the lamp's accessible name), with the "show menu" action, which
// opens that device's menu as a right-click does (an unused row has none).
#pragma once

class QAccessibleInterface;
class QWidget;

namespace kx {

// The interface for `widget` when it is a lamp, else nullptr.
QAccessibleInterface* LampAccessibleFor(QWidget* widget);

}  // namespace kx
