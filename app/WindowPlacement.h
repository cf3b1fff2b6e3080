#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace app {

// Where the window's outer frame stands when the screen has room for it.
inline constexpr QPoint preferredFramePosition{533, 0};

// The frame's position on a screen whose free area (without panels and docks) is available:
// the preferred one when the frame fits there, otherwise moved left and up just enough to
// fit, but never past the area's left or top edge, so the title bar stays reachable.
QPoint framePosition(const QRect &available, const QSize &frame);

} // namespace app
