// The design gives frames with the origin at the bottom left and y growing upwards; Qt places
// widgets from the top left. One conversion for every window.
#pragma once

#include <QRect>
#include <QRectF>

namespace zelqa {

// The Qt rectangle of a design frame (x, y, width, height) inside a parent `parentHeight` tall:
// top = parentHeight - y - height.
QRectF fromDesignFrame(const QRectF& designFrame, qreal parentHeight);
QRect fromDesignFrame(const QRect& designFrame, int parentHeight);

}  // namespace zelqa
