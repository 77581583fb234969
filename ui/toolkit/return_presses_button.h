// Return and Enter press the focused push button exactly as Space does: the
// button goes down while the key is held and clicks when it is released.
// The button's look and its default-button settings stay as they are.
#pragma once

#include <QAbstractButton>

namespace kx {

void PressOnReturn(QAbstractButton& button);

}  // namespace kx
