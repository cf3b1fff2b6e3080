#include "WindowPlacement.h"

#include <algorithm>

namespace app {

QPoint framePosition(const QRect &available, const QSize &frame)
{
    // QRect's right() and bottom() are the last pixels inside, hence the + 1.
    const int x = std::min(preferredFramePosition.x(), available.right() + 1 - frame.width());
    const int y = std::min(preferredFramePosition.y(), available.bottom() + 1 - frame.height());
    return {std::max(x, available.left()), std::max(y, available.top())};
}

} // namespace app
