// The window's icon name in the older ICCCM property WM_ICON_NAME, which
// many X11 task bars and window managers read instead of _NET_WM_ICON_NAME.
// Qt writes only the latter; this writes the former beside it, on the same
// connection, whenever the icon text changes and when the native window is
// made. On other platforms it does nothing.
#pragma once

#include <QWidget>

namespace kx {

// Keeps WM_ICON_NAME of `window` equal to its icon text while it lives.
void MirrorIconNameToIcccm(QWidget& window);

}  // namespace kx
