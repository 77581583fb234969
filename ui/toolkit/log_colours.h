// The log pane's colours: the window's button highlight behind the window's
// text, taken from the window's colour scheme now and again whenever the
// scheme changes while the finder runs (a desktop switched to a dark style).
#pragma once

#include <QWidget>

namespace kx {

void FollowWindowColours(QWidget& pane);

}  // namespace kx
